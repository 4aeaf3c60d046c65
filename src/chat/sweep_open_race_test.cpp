// Opening a chat while the background sweep reads it: every line reaches
// the page once. What the sweep read is either taken by the opening (its
// lines shown, its state adopted) or left to the open chat, which reads
// those records itself; never both.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "app/events.hpp"
#include "chat/chat_test_support.hpp"
#include "chat/contacts.hpp"
#include "chat/open_chat.hpp"
#include "chat/open_chat_poll.hpp"
#include "chat/race_test_support.hpp"
#include "chat/receive_test_support.hpp"
#include "chat/unread_sweep.hpp"
#include "core/frame.hpp"
#include "custody/persist.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kSweepRaceRelay(core::kDefaultRelayOnion);

class SweepOpenRace : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    start_tor();
    seams_.batch_get = relays_.batch_get();
    seams_.fetch_one = relays_.fetch_one();
    seams_.default_relay = kSweepRaceRelay;
    seams_.pause = [](std::chrono::milliseconds, std::stop_token stop) {
      return !stop.stop_requested();
    };
    seams_.notice = [](app::Application&, std::string, app::NoticeScope) {};

    // Contact 0, our side the inviter; the peer writes to the relays.
    core::AccountState account = account_named("aaaa.onion", 1);
    Handshakes h = pairing_handshakes();
    auto peer = establish_paired_channel(h.invitee);
    auto ours = establish_paired_channel(h.inviter);
    ASSERT_TRUE(peer && ours);
    core::insert_contact(account.contacts,
                         contact_with(core::encode_channel_checkpoint(*ours), tag_of(0)));
    peer_.emplace(std::move(*peer));
    install(std::move(account));
    ASSERT_TRUE(custody::persist_session(**state_.session->lock()).has_value());
  }

  void peer_says(const std::string& text) {
    auto record = core::channel_send(*peer_, core::text_frame(text).view());
    ASSERT_TRUE(record.has_value());
    relays_.put(*record);
  }

  bool sweep(std::uint64_t& number) {
    return detail::run_unread_sweep_round(app_.app(), seams_, number);
  }
  void open_chat_round(std::uint64_t n) { detail::run_open_chat_round(app_.app(), seams_, n); }

  std::expected<nlohmann::json, std::string> open(const ChatHooks& hooks = {}) {
    return detail::open_contact(state_, sink_, 0, {hooks, kSweepRaceRelay});
  }

  // How often each text reached the page as a line of contact 0.
  std::map<std::string, int> shown() {
    std::map<std::string, int> out;
    for (const auto& e : sink_.named(app::event::message)) {
      ++out[e.payload.value("text", std::string())];
    }
    return out;
  }

  std::optional<core::Channel> peer_;
  MemoryRelays relays_;
  detail::PollSeams seams_;
};

// The sweep files a text after the opening restored the chat and before it
// installs it: the opening finds the newer state, restores again from it,
// and shows the text once; the open chat does not read it again.
TEST_F(SweepOpenRace, ATextFiledWhileTheChatOpensIsShownOnce) {
  std::uint64_t sweeps = 0;
  peer_says("bir");
  ASSERT_TRUE(sweep(sweeps));
  peer_says("iki");

  PausePoint paused(kPointOpenRestored);
  std::expected<nlohmann::json, std::string> opened;
  {
    ChatHooks hooks = paused.hooks();
    std::jthread opener([&] { opened = open(hooks); });
    paused.wait_until_there();  // restored, not yet installed
    ASSERT_TRUE(sweep(sweeps));
    paused.release();
  }
  ASSERT_TRUE(opened.has_value()) << opened.error();
  for (std::uint64_t n = 1; n <= 3; ++n) open_chat_round(n);
  EXPECT_EQ(shown(), (std::map<std::string, int>{{"bir", 1}, {"iki", 1}}));
  EXPECT_TRUE(state_.unread_texts->lock()->empty());
  EXPECT_FALSE(state_.deferred_checkpoints->lock()->contains(0));
  EXPECT_EQ(restored(on_disk(0)).recv_cursor, 2u);
}

// A sweep reads a join request, and before it files what it read the chat
// is opened and the open chat reads the same request: the sweep's walk is
// dropped, and with it its request; the request is queued and announced
// once, by the open chat.
TEST_F(SweepOpenRace, AJoinRequestOfADroppedWalkIsTakenOnce) {
  crypto::Array<32> group{};
  group.fill(0x51);
  auto record = core::channel_send(*peer_, core::group_join_request_frame(group).view());
  ASSERT_TRUE(record.has_value());
  relays_.put(*record);

  PausePoint paused(kPointSweepWalked);
  seams_.chat = paused.hooks();
  {
    std::jthread sweeper([&] {
      std::uint64_t sweeps = 0;
      sweep(sweeps);
    });
    paused.wait_until_there();  // walked past the request, nothing filed
    ASSERT_TRUE(open().has_value());
    open_chat_round(1);
    paused.release();
  }
  EXPECT_EQ(sink_.named(app::event::join_request).size(), 1u);
  EXPECT_EQ(state_.join_requests->lock()->size(), 1u);
  EXPECT_FALSE(state_.deferred_checkpoints->lock()->contains(0));
  auto unread = state_.unread_texts->lock();
  EXPECT_TRUE(!unread->contains(0) || unread->at(0).empty());
}

// The sweep runs on without pause while the chat is opened, read and
// closed again and again, and the peer keeps writing: whichever side reads
// a text, the page gets it once.
TEST_F(SweepOpenRace, OpeningsAndClosingsAgainstARunningSweepShowEachTextOnce) {
  std::atomic<bool> done{false};
  std::jthread sweeper([&] {
    std::uint64_t sweeps = 0;
    while (!done.load()) sweep(sweeps);
  });
  constexpr int kTexts = 24;
  std::uint64_t rounds = 0;
  for (int i = 0; i < kTexts; ++i) {
    peer_says("metin " + std::to_string(i));
    if (i % 3 == 0) std::this_thread::sleep_for(2ms);
    if (i % 2 == 0) {
      ASSERT_TRUE(open().has_value());
      if (i % 4 == 0) open_chat_round(++rounds);
      close_contact(state_, sink_);
    }
  }
  done = true;
  sweeper.join();
  // Whatever is left: the sweep's lines come with the opening, the rest
  // with the open chat's rounds.
  ASSERT_TRUE(open().has_value());
  for (int n = 0; n < 3; ++n) open_chat_round(++rounds);

  std::map<std::string, int> expected;
  for (int i = 0; i < kTexts; ++i) expected["metin " + std::to_string(i)] = 1;
  EXPECT_EQ(shown(), expected);
}

}  // namespace
}  // namespace qv::chat
