// handle_open_chat_frame acts on a frame a peer sealed into the open chat,
// after the channel opened it. Whatever the bytes, every event it raises
// must be one the page can be sent (its payload serialises: texts are
// valid UTF-8), the queues keep at most one join request per contact and
// one name per group and contact, and the media buffer stays within its
// limits.
#include <string>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "chat/frame_dispatch.hpp"
#include "core/group_session.hpp"
#include "groups/accept_admission.hpp"
#include "fuzz_check.hpp"

using namespace qv;
using qv::fuzz::check;

namespace {

class CheckingSink final : public app::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json& payload) noexcept override {
    try {
      (void)payload.dump();
    } catch (...) {
      std::abort();
    }
  }
};

struct World {
  app::AppState state;
  CheckingSink sink;
  chat::RoundChat round;

  World() {
    // The group side takes admissions, as the application's start installs.
    state.accept_group_admission = groups::accept_group_admission;
    // A group the user administers, so member names are queued.
    crypto::Array<32> k{};
    k.fill(1);
    core::GroupSession g = core::new_group_session(0, core::kContactRefSelf, k, k, 0, k);
    state.group_sessions->lock()->push_back(std::move(g));
    round = {2, 0, state.session_generation->load()};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  const crypto::ByteView frame(data, size);
  (void)chat::detail::handle_open_chat_frame(w.state, w.sink, w.round, frame, {});
  check(w.state.join_requests->lock()->size() <= 1);
  check(w.state.name_change_requests->lock()->size() <= 1);
  {
    auto media = w.state.partial_media->lock();
    check(media->assembler.pending.size() <= core::kMaxPendingMediaPerSender);
    check(media->assembler.dropped == 0);
  }
  return 0;
}
