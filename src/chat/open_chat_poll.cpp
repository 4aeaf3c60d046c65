/*
 * Runs the open chat's receive loop: each round reads the active contact and live chat, builds a
 * cover plan that hides the window's addresses among others, and fetches it from the relays in two
 * batches, or in waves of eight when a batch fails. After each wave, and once more at the end, it
 * dispatches what was found. Round accumulates the fetched map and the dispatch results in
 * Gathered. round_with then applies a remote wipe, or updates the channel's miss count, confirms
 * the contact, saves, raises notices and records timing. Every step after the fetch checks that
 * the session and live chat are still the round's own. open_chat_poll_task repeats rounds with a
 * random pause between them until stop is requested.
 */
#include "chat/open_chat_poll.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "app/events.hpp"
#include "chat/poll_timing.hpp"
#include "core/cover.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "custody/remote_wipe.hpp"
#include "platform/random.hpp"
#include "relay/default_relay.hpp"
#include "relay/jobs.hpp"

namespace qv::chat {

namespace {

// Misses from which the chat counts as lost.
constexpr std::uint32_t kLostAfterMisses = 24;
// Addresses of one fallback wave.
constexpr std::size_t kFallbackWave = 8;

// The production forms of the seams left empty.
detail::PollSeams with_production(app::Application& app, detail::PollSeams s) {
  // Each seam is filled only when the caller left it empty, so tests can replace any single one
  // and keep production forms for the rest.
  if (!s.batch_get) {
    s.batch_get = [&app](std::string host, std::vector<relay::Address> addresses,
                         std::string label) {
      return relay::batch_get_job(app.blocking(), std::move(host), std::move(addresses),
                                  std::move(label));
    };
  }
  if (!s.fetch_one) {
    s.fetch_one = [&app](std::vector<std::string> hosts, relay::Address address,
                         std::string label) {
      return relay::fetch_from_relays_job(app.blocking(), std::move(hosts), address,
                                          std::move(label));
    };
  }
  if (!s.pause) {
    s.pause = [](std::chrono::milliseconds length, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The predicate is always false, so the wait ends only at the timeout or at a stop request;
      // true means the full pause passed without a stop.
      cv.wait_for(l, stop, length, [] { return false; });
      return !stop.stop_requested();
    };
  }
  if (!s.draw_u16) {
    s.draw_u16 = [] {
      std::array<std::uint8_t, 2> r{};
      platform::random_bytes(r);
      // The two random bytes are combined little-endian into a value from 0 to 65535.
      return static_cast<std::uint16_t>(r[0] | (r[1] << 8));
    };
  }
  if (!s.now) s.now = [] { return std::chrono::steady_clock::now(); };
  if (!s.notice) s.notice = app::push_notice;
  if (!s.remote_wipe)
    s.remote_wipe = [](app::AppState& state) { return custody::apply_remote_wipe(state); };
  // The built-in relay is used only when the seams allow it and no relay was given.
  if (s.use_built_in_default_relay && !s.default_relay) {
    s.default_relay = std::string(relay::default_relay_onion());
  }
  return s;
}

std::string label_of(std::optional<std::uint8_t> contact) {
  return contact ? "k" + std::to_string(*contact) : std::string("genel");
}

// What the round gathered while it fetched and dispatched.
struct Gathered {
  RoundMap map;
  std::uint64_t gets = 0;
  std::uint64_t waves = 0;
  // The number of the first wave in which the window's front address was found; it stays empty
  // when that address never turns up.
  std::optional<std::uint64_t> cursor_wave;
  std::optional<std::uint64_t> last_opened;
  bool opened = false;
  bool wipe = false;
  std::optional<std::string> relay_error;
};

// Holds references to seams, chat and window, so it must not outlive the locals of round_with that
// own them.
class Round {
 public:
  Round(app::Application& app, const detail::PollSeams& seams, const RoundChat& chat,
        const std::vector<core::SlotAddress>& window, std::string label,
        std::vector<std::string> relays)
      : app_(app),
        seams_(seams),
        chat_(chat),
        window_(window),
        label_(std::move(label)),
        relays_(std::move(relays)) {}

  // One wave: its addresses counted, then found in `batch` (one batch GET
  // answered) or fetched one by one, then dispatched.
  void wave(std::span<const relay::Address> addresses, const RoundMap* batch) {
    // Every requested address counts as a GET, whether or not it was found.
    g_.gets += addresses.size();
    g_.waves += 1;
    if (batch != nullptr) {
      for (const relay::Address& a : addresses) {
        if (auto it = batch->find(a); it != batch->end()) g_.map[a] = it->second;
      }
    } else {
      fetch_one_by_one(addresses);
    }
    // Set once, at the first wave whose map holds the window's front address.
    if (!g_.cursor_wave && !window_.empty() && g_.map.contains(window_.front().address)) {
      g_.cursor_wave = g_.waves;
    }
    // After a dispatch asks for a wipe, later waves still fetch but are no longer dispatched.
    if (!g_.wipe) take(dispatch(DispatchMode::first_wave));
  }

  void final_dispatch() {
    if (g_.wipe) return;
    DispatchOutcome out = dispatch(DispatchMode::final);
    // Only the final dispatch's relay error is kept; it decides later whether the round counts as
    // an outage.
    g_.relay_error = out.relay_error;
    take(std::move(out));
  }

  Gathered& gathered() { return g_; }

 private:
  void fetch_one_by_one(std::span<const relay::Address> addresses) {
    detail::fetch_one_by_one(
        seams_.fetch_one, relays_, addresses, [this](const relay::Address&) { return label_; },
        g_.map);
  }

  DispatchOutcome dispatch(DispatchMode mode) {
    return dispatch_open_chat_frames(app_.state(), app_.events(), chat_, g_.last_opened, window_,
                                     g_.map, mode, seams_.dispatch);
  }

  // last_opened is replaced on each dispatch, while opened and wipe, once set, stay set for the
  // rest of the round.
  void take(DispatchOutcome out) {
    g_.last_opened = out.last_opened;
    g_.opened = g_.opened || out.opened;
    g_.wipe = g_.wipe || out.wipe;
  }

  app::Application& app_;
  const detail::PollSeams& seams_;
  const RoundChat& chat_;
  const std::vector<core::SlotAddress>& window_;
  std::string label_;
  std::vector<std::string> relays_;
  Gathered g_;
};

bool session_is(const app::AppState& state, std::uint64_t session) {
  return state.session_generation->load() == session;
}

// The live chat is the round's: open, of the window's generation, not
// marked to be emptied, and the round's session still the open one.
bool live_is_rounds(app::AppState& state, const std::optional<app::LiveChat>& live,
                    const RoundChat& chat) {
  // Requires generation, contact index and session to all match, and no pending empty of the live
  // chat; an empty active_chat never matches.
  return live.has_value() && live->generation == chat.chat_generation &&
         chat.contact == live->contact_index && !state.live_chat->empty_pending() &&
         session_is(state, chat.session);
}

}  // namespace

std::string relay_paused_notice(std::string_view detail) {
  return "⚠ Relay'e ulaşılamıyor — mesaj alma DURAKLATILDI (hiçbir mesaj kaybolmadı, bağlantı "
         "gelince kaldığı yerden sürer). Ayrıntı: " +
         std::string(detail);
}

std::vector<core::SlotAddress> receive_round_window(const core::Channel& channel) {
  std::vector<core::SlotAddress> window =
      core::recv_window_addresses(channel, receive_window_size(channel.empty_rounds));
  std::vector<core::SlotAddress> probes = core::recv_probe_addresses(channel, false, 0);
  window.insert(window.end(), probes.begin(), probes.end());
  return window;
}

// Adds (r*601)>>16, which is 0 to 600, to 1700 ms; r=0 gives 1700, r=32768 gives 2000, r=65535
// gives 2300.
std::chrono::milliseconds round_pause(std::uint16_t r) noexcept {
  return std::chrono::milliseconds(1700 + ((std::uint32_t{r} * 601) >> 16));
}

void spawn_open_chat_poll(app::Application& app) {
  app.adopt_thread(detail::open_chat_poll_thread(app, {}));
}

namespace {

// A round with every seam filled.
void round_with(app::Application& app, const detail::PollSeams& seams, std::uint64_t round,
                std::stop_token stop) {
  app::AppState& state = app.state();

  // With no relay to ask, the round does nothing, and no timing is recorded.
  const std::vector<std::string> relays = receive_relays(state, seams.default_relay);
  if (relays.empty()) return;

  RoundChat chat;
  chat.contact = *state.active_chat->lock();
  const std::string label = label_of(chat.contact);

  crypto::Secret<32> key;
  {
    auto session = state.session->lock();
    // No session, no key: a plan under a key of zeros would show the relay
    // the same cover addresses from every locked client.
    if (!session->has_value()) return;
    key = core::cover_key((*session)->account.account_secret.view());
    chat.session = state.session_generation->load();
  }

  std::vector<core::SlotAddress> window;
  {
    auto live = state.live_chat->lock();
    if (live->has_value()) {
      chat.chat_generation = (*live)->generation;
      // A window is built only for the round's own live chat; otherwise the window stays empty and
      // no fetch is done.
      if (live_is_rounds(state, *live, chat)) window = receive_round_window((*live)->channel);
    }
  }

  const auto start = seams.now();
  Round r(app, seams, chat, window, label, relays);
  if (!window.empty()) {
    std::vector<core::CoverAddress> entries;
    entries.reserve(window.size());
    for (const core::SlotAddress& w : window) entries.push_back(w.address);
    // The plan depends on the window, the account's cover key and the round number; the key is
    // wiped as soon as the plan exists.
    const core::CoverPlan plan = core::build_cover_plan(entries, key.view(), round);
    key.wipe();
    // Two batches per round; each is filled with kCoverBatchAddresses addresses from the plan.
    for (std::size_t k = 0; k < 2; ++k) {
      if (stop.stop_requested()) return;
      FetchGroup group{label, {}};
      for (std::size_t i = 0; i < core::kCoverBatchAddresses; ++i) {
        relay::Address a{};
        const auto v = plan.address(k, i);
        std::copy(v.begin(), v.end(), a.begin());
        group.addresses.push_back(a);
      }
      const std::optional<RoundMap> batch =
          detail::batch_fetch(seams.batch_get, relays, std::span(&group, 1));
      const std::span<const relay::Address> all(group.addresses);
      if (batch) {
        r.wave(all, &*batch);
      } else {
        // When the batch failed, addresses are fetched one by one in waves of eight, checking for
        // a stop before each wave.
        for (std::size_t w = 0; w < all.size(); w += kFallbackWave) {
          if (stop.stop_requested()) return;
          r.wave(all.subspan(w, kFallbackWave), nullptr);
        }
      }
    }
  }
  // Also covers the empty-window path, where the key was not wiped after a plan.
  key.wipe();
  r.final_dispatch();
  Gathered& g = r.gathered();

  // A wipe ends the round at once: no channel update, save or notice follows.
  if (g.wipe) {
    if (seams.remote_wipe) app::emit_deputy_wiped(app, seams.remote_wipe(state));
    return;
  }
  // A round of an ended session leaves nothing behind: the next unlock may
  // be the decoy's.
  if (!session_is(state, chat.session)) return;

  // The active contact may have changed during the fetch; the miss count is touched only if it is
  // still the round's.
  const bool same = *state.active_chat->lock() == chat.contact;
  bool changed = false;
  bool lost = false;
  if (same && !window.empty()) {
    auto live = state.live_chat->lock();
    if (live_is_rounds(state, *live, chat)) {
      core::Channel& channel = (*live)->channel;
      // An outage is not silence: the window does not widen while the relay
      // cannot be read.
      if (!g.relay_error) changed = core::note_poll_round(channel, g.opened);
      // Lost after 24 or more recorded empty rounds; the notice is raised below, outside the live
      // chat's lock.
      lost = channel.empty_rounds >= kLostAfterMisses;
    }
  }

  // Saves when the channel changed or a frame was opened, rechecking that the active contact has
  // not moved since the check above.
  if ((changed || g.opened) && *state.active_chat->lock() == chat.contact) {
    if (g.opened && chat.contact) {
      auto session = state.session->lock();
      if (session->has_value() && session_is(state, chat.session)) {
        if (core::Contact* c = core::contact_at((*session)->account.contacts, *chat.contact)) {
          c->confirmed = true;
        }
      }
    }
    // Uses seams.chat; the contact's confirmed flag is set under the session lock just before
    // this, and only for the round's own session.
    persist_channel(state, app.events(), seams.chat);
  }

  const app::NoticeScope scope = app::NoticeScope::of_session(chat.session);
  if (lost) seams.notice(app, std::string(kSyncLostNotice), scope);
  if (g.relay_error) seams.notice(app, relay_paused_notice(*g.relay_error), scope);

  const auto elapsed = seams.now() - start;
  // A clock that went backwards gives 0 ms rather than wrapping to a huge unsigned value.
  const std::uint64_t ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  app::PollTiming timing{g.cursor_wave, ms, g.gets, g.waves};
  // Timing of an ended session is dropped, like every other result of the round.
  if (session_is(state, chat.session)) *state.poll_timing_cell->lock() = timing;
}

}  // namespace

namespace detail {

PollSeams production_seams(app::Application& app, PollSeams seams) {
  return with_production(app, std::move(seams));
}

void run_open_chat_round(app::Application& app, const PollSeams& seams, std::uint64_t round,
                         std::stop_token stop) {
  round_with(app, with_production(app, seams), round, stop);
}

void open_chat_poll_task(app::Application& app, const PollSeams& given, std::stop_token stop) {
  const PollSeams seams = with_production(app, given);
  // Rounds are numbered from 1; the number feeds the cover plan.
  std::uint64_t round = 0;
  while (!stop.stop_requested()) {
    ++round;
    round_with(app, seams, round, stop);
    // The pause returns false when stop was requested, which ends the task without another round.
    if (!seams.pause(round_pause(seams.draw_u16()), stop)) return;
  }
}

std::jthread open_chat_poll_thread(app::Application& app, PollSeams seams) {
  // The thread captures app by reference, so the Application must outlive it; adopt_thread in
  // spawn_open_chat_poll hands it the jthread.
  return std::jthread([&app, seams = std::move(seams)](std::stop_token stop) {
    open_chat_poll_task(app, seams, stop);
  });
}

}  // namespace detail
}  // namespace qv::chat
