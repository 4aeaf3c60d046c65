// Group control to one contact against the test relays: the road each
// situation takes, every refusal of the checkpoint road and what it leaves
// in memory and in the vault, the relay outcomes, and the races the road
// must survive (two sends to one contact, a chat opened between a restore
// and its install, a session locked between the seal and the save).
#include "groups/control_send.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chat/paired_relays_test_support.hpp"
#include "core/frame.hpp"
#include "custody/session_lock.hpp"

namespace qv::groups {
namespace {

using namespace chat::testing;
using qv::testing::RelayStep;

const std::string kNowhere = onion_of("nowhere");  // not forwarded: unreachable
const std::string kUnreachable = "gönderilemedi — SOCKS CONNECT reddi rep=4";

crypto::SecretBytes name_frame(std::string_view name) {
  crypto::Array<32> group_id{};
  group_id.fill(0x5a);
  return core::member_name_frame(group_id, name);
}

class ControlSend : public PairedChatFixture {
 protected:
  std::expected<void, std::string> send(std::uint64_t index, const crypto::SecretBytes& frame) {
    return detail::send_group_control(app_.app(), frame.view(), index, seams_);
  }
  std::uint64_t cursor_on_disk(std::size_t i) { return restored(on_disk(i)).send_cursor; }
  std::uint64_t cursor_in_memory(std::size_t i) { return restored(stored(i)).send_cursor; }
  void refuse_on(qv::testing::TestRelay& relay, std::uint32_t times) {
    RelayStep refusal;
    refusal.result = 0x01;
    for (std::uint32_t i = 0; i < times; ++i) relay.push_step(refusal);
  }
};

// Each case starts from fresh relays and two contacts (the one in slot 1
// never chatted with); `prepare` sets the situation, then one send to `index`.
TEST_F(ControlSend, RoadsRefusalsAndRelayOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::uint64_t index = 0;
    std::string answer;             // empty: sent
    std::uint64_t disk_cursor;      // contact 0's send cursor in the vault afterwards
    std::uint64_t memory_cursor;    // and in the session
    bool read_from_backup = false;  // the peer finds it on the saved relay
    std::size_t requests;           // relay requests in all
  };
  const crypto::SecretBytes frame = name_frame("Ayşe");
  const auto nobody_saved = [this] { state_.relay_addr->lock()->reset(); };
  const std::vector<Case> cases = {
      {"closed chat", nobody_saved, 0, "", 1, 1, false, 1},
      {"active chat without a live channel",
       [&] {
         nobody_saved();
         state_.active_chat->lock()->emplace(0);
       },
       0, "", 1, 1, false, 1},
      {"index 24", nobody_saved, 24, std::string(chat::kNoContact), 0, 0, false, 0},
      {"never chatted", nobody_saved, 1, std::string(kNoChannelWithContact), 0, 0, false, 0},
      {"first unreachable, second accepts",
       [&] {
         seams_.default_relay = kNowhere;
         state_.relay_addr->lock()->emplace(kSavedRelay);
       },
       0, "", 1, 1, true, 1},
      {"first refuses, second unreachable",
       [&] {
         refuse_on(relays_->a, 1);
         state_.relay_addr->lock()->emplace(kNowhere);
       },
       0, kUnreachable, 1, 1, false, 1},
      {"every relay refuses every time",
       [&] {
         refuse_on(relays_->a, kControlAttempts);
         refuse_on(relays_->b, kControlAttempts);
         state_.relay_addr->lock()->emplace(kSavedRelay);
       },
       0, control_refused_text(kControlAttempts), 1, 1, false, 2 * kControlAttempts},
      {"no relay at all",
       [&] {
         seams_.default_relay = std::nullopt;
         state_.relay_addr->lock()->reset();
       },
       0, std::string(chat::kPairFirst), 0, 0, false, 0},
      {"the vault cannot be written",
       [&] {
         nobody_saved();
         break_the_disk();
       },
       0, std::string(kVaultNotWrittenPrefix), 0, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers_.clear();
    fresh_relays();
    seams_.default_relay = core::kDefaultRelayOnion;
    state_.active_chat->lock()->reset();
    pair(2);
    {
      auto session = state_.session->lock();
      core::replace_checkpoint(*core::contact_at((*session)->account.contacts, 1), {});
    }
    ASSERT_TRUE(custody::persist_session(**state_.session->lock()).has_value());
    c.prepare();

    const auto r = send(c.index, frame);
    mend_the_disk();
    if (c.answer.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      const auto& relay = c.read_from_backup ? relays_->b : relays_->a;
      EXPECT_EQ(peer_reads(0, relay), std::vector<crypto::Bytes>{bytes_of(frame)});
    } else {
      ASSERT_FALSE(r.has_value());
      // A failed write answers the vault's own text after the prefix.
      EXPECT_EQ(r.error().substr(0, c.answer.size()), c.answer);
      if (c.answer != kVaultNotWrittenPrefix) {
        EXPECT_EQ(r.error(), c.answer);
      } else {
        EXPECT_GT(r.error().size(), c.answer.size());
      }
    }
    EXPECT_EQ(cursor_on_disk(0), c.disk_cursor);
    EXPECT_EQ(cursor_in_memory(0), c.memory_cursor);
    EXPECT_EQ(relays_->requests(), c.requests);
    EXPECT_FALSE(live().has_value());  // no road opens a chat
  }
}

TEST_F(ControlSend, TheOpenChatSendsOnItsLiveChannel) {
  pair(2);
  ASSERT_TRUE(open(0).has_value());
  const crypto::SecretBytes frame = name_frame("Deniz");
  ASSERT_TRUE(send(0, frame).has_value());
  ASSERT_TRUE(live().has_value());
  EXPECT_EQ(live()->send_cursor, 1u);
  EXPECT_EQ(cursor_on_disk(0), 1u);  // saved the way every open-chat send is
  EXPECT_EQ(peer_reads(0), std::vector<crypto::Bytes>{bytes_of(frame)});

  // A contact whose chat is not the open one goes the checkpoint road; the
  // open chat is left as it was.
  ASSERT_TRUE(send(1, frame).has_value());
  EXPECT_EQ(live()->index, 0);
  EXPECT_EQ(live()->send_cursor, 1u);
  EXPECT_EQ(cursor_on_disk(1), 1u);
  EXPECT_EQ(peer_reads(1), std::vector<crypto::Bytes>{bytes_of(frame)});

  // The next message on the open chat takes the next slot.
  ASSERT_EQ(chat::detail::send_message(app_.app(), "sonra", seams_).value(), nullptr);
  EXPECT_EQ(peer_reads(0).size(), 1u);
}

// A lock between the seal and the save: nothing saved, nothing sent. The
// same when the account was opened again meanwhile: the channel of one
// session never lands in another's contact.
TEST_F(ControlSend, ASessionEndedBetweenSealAndSaveSavesAndSendsNothing) {
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "locked and opened again" : "locked");
    peers_.clear();
    fresh_relays();
    pair(1);
    on_point_ = [&](std::string_view point) {
      if (point != kPointControlSealed) return;
      custody::lock_session(state_);
      if (reopened) pair(1);
    };
    const auto r = send(0, name_frame("Ece"));
    on_point_ = nullptr;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), chat::kAccountClosed);
    EXPECT_EQ(relays_->requests(), 0u);
    if (reopened) {
      EXPECT_EQ(cursor_in_memory(0), 0u);
    }
    EXPECT_EQ(cursor_on_disk(0), 0u);
  }
}

// Two sends to one closed chat at once: the second waits for the first's
// save, so they seal distinct slots and the peer reads both.
TEST_F(ControlSend, TwoSendsToOneContactSealDistinctSlots) {
  pair(1);
  std::atomic<bool> second_started{false};
  std::atomic<int> restores{0};
  on_point_ = [&](std::string_view point) {
    if (point != kPointControlRestored || restores.fetch_add(1) != 0) return;
    // The first send waits here, its checkpoint restored, until the second
    // has started and had time to reach its own restore.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!second_started.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  const crypto::SecretBytes first = name_frame("bir");
  const crypto::SecretBytes second = name_frame("iki");
  std::expected<void, std::string> a, b;
  std::thread ta([&] { a = send(0, first); });
  while (restores.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread tb([&] {
    second_started.store(true);
    b = send(0, second);
  });
  ta.join();
  tb.join();
  on_point_ = nullptr;
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(cursor_on_disk(0), 2u);
  EXPECT_EQ(peer_reads(0), (std::vector<crypto::Bytes>{bytes_of(first), bytes_of(second)}));
}

// A chat opened while a control frame is sealed on its checkpoint: the
// opening restored the older state, finds the stored checkpoint moved and
// restores again, so the next message does not reuse the control's slot.
TEST_F(ControlSend, AnOpeningThatRestoredBeforeTheControlRestoresAgain) {
  pair(1);
  const crypto::SecretBytes frame = name_frame("Can");
  int restores = 0;
  chat::ChatHooks hooks{[&](std::string_view point) {
    if (point == chat::kPointOpenRestored && restores++ == 0) {
      ASSERT_TRUE(send(0, frame).has_value());
    }
  }};
  ASSERT_TRUE(
      chat::detail::open_contact(state_, sink_, 0, {hooks, core::kDefaultRelayOnion}).has_value());
  EXPECT_EQ(restores, 2);
  ASSERT_TRUE(live().has_value());
  EXPECT_EQ(live()->send_cursor, 1u);
  ASSERT_EQ(chat::detail::send_message(app_.app(), "açtım", seams_).value(), nullptr);
  EXPECT_EQ(peer_reads(0),
            (std::vector<crypto::Bytes>{bytes_of(frame), bytes_of(core::text_frame("açtım"))}));
}

}  // namespace
}  // namespace qv::groups
