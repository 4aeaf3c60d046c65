// open_contact: its refusals in order, what the page hears, the sweep's
// hand-over, switching chats and reopening the open one.
#include "chat/open_chat.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "app/events.hpp"
#include "chat/chat_test_support.hpp"
#include "custody/session_lock.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using json = nlohmann::json;

// The fixture neither starts Tor nor opens a session, so each test sets up only what its case
// needs.
class OpenChat : public ChatFixture {
 protected:
  // Always passes the built-in default relay, so a missing saved relay never causes a refusal
  // here.
  std::expected<json, std::string> open(std::uint64_t index, const ChatHooks& hooks = {}) {
    return detail::open_contact(state_, sink_, index, {hooks, core::kDefaultRelayOnion});
  }
  // Seals n records under one hold of the open chat's lock without saving, so the stored
  // checkpoint falls n records behind the live channel. Requires an open chat, since the optional
  // is dereferenced.
  void send_on_live(int n) {
    auto chat = state_.live_chat->lock();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(core::channel_send((*chat)->channel, crypto::as_bytes("mesaj")).has_value());
    }
  }
  // Reads contact i from the open session's table; requires an open session and an occupied slot.
  std::string fingerprint(std::size_t i) {
    auto session = state_.session->lock();
    return core::contact_fingerprint(*core::contact_at((*session)->account.contacts, i));
  }
};

// Each case starts from a locked session with no Tor and no saved relay. Its setup passes only the
// checks before the one it expects, so the answers show the order of the refusals. Every refusal
// must leave no open chat, no active index, no receive loops and no events.
TEST_F(OpenChat, RefusalsComeInTheirOrderAndChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(OpenChat&)> setup;
    std::uint64_t index;
    std::optional<std::string_view> default_relay;
    std::string_view answer;
  };
  // Slot 0 restores, slot 1 has no checkpoint, slot 2 holds bytes that the test expects not to
  // restore, and slot 3 is reserved for a pending invite.
  const auto account_with_odd_slots = [](OpenChat& t) {
    core::AccountState account = account_named("aaaa.onion", 1);
    core::Channel channel = sendable_channel();
    core::insert_contact(account.contacts,
                         contact_with(core::encode_channel_checkpoint(channel), tag_of(0)));
    core::insert_contact(account.contacts, contact_with(std::nullopt, tag_of(1)));
    crypto::SecretBytes garbage(40);
    core::insert_contact(account.contacts, contact_with(std::move(garbage), tag_of(2)));
    core::reserve_contact_slot(account.contacts, crypto::new_invite_secrets());  // slot 3
    t.install(std::move(account));
  };
  const std::vector<Case> cases = {
      {"no Tor, whatever the index", [](OpenChat&) {}, 99, core::kDefaultRelayOnion, kChatNeedsTor},
      {"no usable relay at all", [](OpenChat& t) { t.start_tor(); }, 0, std::nullopt,
       kSaveRelayFirst},
      {"a saved relay stands in for the default",
       [](OpenChat& t) {
         // Without a default relay, a saved relay is enough to pass the relay check, so the next
         // refusal is the closed account.
         t.start_tor();
         *t.state_.relay_addr->lock() = "x.onion";
       },
       0, std::nullopt, kAccountClosed},
      {"no session", [](OpenChat& t) { t.start_tor(); }, 0, core::kDefaultRelayOnion,
       kAccountClosed},
      {"index past the table",
       [&](OpenChat& t) {
         t.start_tor();
         account_with_odd_slots(t);
       },
       24, core::kDefaultRelayOnion, kNoContact},
      {"an index that would alias slot 0",
       [&](OpenChat& t) {
         t.start_tor();
         account_with_odd_slots(t);
       },
       256, core::kDefaultRelayOnion, kNoContact},
      {"a pending slot",
       [&](OpenChat& t) {
         t.start_tor();
         account_with_odd_slots(t);
       },
       3, core::kDefaultRelayOnion, kNoContact},
      {"no checkpoint yet",
       [&](OpenChat& t) {
         t.start_tor();
         account_with_odd_slots(t);
       },
       1, core::kDefaultRelayOnion, kNoCheckpointYet},
      {"a checkpoint that does not restore",
       [&](OpenChat& t) {
         t.start_tor();
         account_with_odd_slots(t);
       },
       2, core::kDefaultRelayOnion, kChannelNotRestored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset runs before setup so that no case inherits the previous case's Tor, relay, session
    // or events.
    custody::lock_session(state_);
    state_.tor_cell.lock()->reset();
    state_.relay_addr->lock()->reset();
    sink_.clear();
    c.setup(*this);
    // open_contact is called directly rather than through open() so that a case can pass no
    // default relay.
    const auto answer = detail::open_contact(state_, sink_, c.index, {{}, c.default_relay});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.answer);
    EXPECT_FALSE(state_.live_chat->lock()->has_value());
    EXPECT_FALSE(state_.active_chat->lock()->has_value());
    EXPECT_FALSE(state_.receive_loops_started->load());
    EXPECT_TRUE(sink_.events().empty());
  }
}

TEST_F(OpenChat, ThePageHearsTheResumeAndTheWaitingLinesBeforeTheAnswer) {
  start_tor();
  open_session(2);
  (*state_.unread_texts->lock())[1] = {{"bir"}, {"iki"}, {"⚠ 2 mesaj teslim edilmedi"}};
  (*state_.unread_texts->lock())[0] = {{"başkasının"}};
  // Contact 1 has three waiting lines and contact 0 has one; only contact 1's lines may reach the
  // page.
  const auto answer = open(1);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The answer itself is JSON null; everything the page learns comes through events that were
  // already emitted.
  EXPECT_EQ(*answer, json(nullptr));

  const auto events = sink_.events();
  // Four events: one resumed event, then contact 1's three waiting lines in their stored order.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, app::event::resumed);
  EXPECT_EQ(events[0].payload, (json{{"index", 1}, {"fp", fingerprint(1)}}));
  EXPECT_EQ(fingerprint(1), "111111111111");
  const char* lines[] = {"bir", "iki", "⚠ 2 mesaj teslim edilmedi"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i + 1].name, app::event::message);
    EXPECT_EQ(events[i + 1].payload, (json{{"index", 1}, {"text", lines[i]}}));
  }
  // Delivered lines leave the unread store, so a later reopen does not show them twice.
  EXPECT_FALSE(state_.unread_texts->lock()->contains(1));
  EXPECT_TRUE(state_.unread_texts->lock()->contains(0));  // another chat's lines wait on

  const auto chat = live();
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->index, 1);
  // Generation 1 means this is the first install since the session opened.
  EXPECT_EQ(chat->generation, 1u);
  EXPECT_EQ(*state_.active_chat->lock(), 1);
  EXPECT_TRUE(state_.receive_loops_started->load());
}

TEST_F(OpenChat, SwitchingSavesTheReplacedChatUnderItsOwnContactFirst) {
  start_tor();
  open_session(2);
  const crypto::SecretBytes second_before = stored(1);
  ASSERT_TRUE(open(0).has_value());
  send_on_live(3);  // sealed since the last save
  ASSERT_TRUE(open(1).has_value());

  // Opening contact 1 first saved chat 0's three unsaved seals, both in the vault and on disk,
  // while contact 1's record stayed as it was.
  EXPECT_EQ(restored(stored(0)).send_cursor, 3u);
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 3u);
  EXPECT_TRUE(stored(1) == second_before);
  const auto chat = live();
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->index, 1);
  // Generation 2: the switch installed a second chat, which opened from contact 1's checkpoint
  // with cursor 0.
  EXPECT_EQ(chat->generation, 2u);
  EXPECT_EQ(chat->send_cursor, 0u);
  EXPECT_EQ(*state_.active_chat->lock(), 1);
}

TEST_F(OpenChat, ReopeningTheOpenChatKeepsItsLiveStateAndTheNextRecordTakesTheNextSlot) {
  start_tor();
  open_session(1);
  ASSERT_TRUE(open(0).has_value());
  std::optional<core::RelayRecord> first;
  {
    auto chat = state_.live_chat->lock();
    auto r = core::channel_send((*chat)->channel, crypto::as_bytes("bir"));
    ASSERT_TRUE(r.has_value());
    first = std::move(*r);
    (*chat)->channel.empty_rounds = 7;  // counted but not yet saved
  }
  sink_.clear();
  // Reopening the chat that is already open must not restore it from the checkpoint saved before
  // the send.
  ASSERT_TRUE(open(0).has_value());

  const auto chat = live();
  ASSERT_TRUE(chat.has_value());
  // Generation stays 1 because nothing was installed, so the live cursor 1 and the unsaved
  // empty_rounds of 7 survive.
  EXPECT_EQ(chat->generation, 1u);  // nothing was installed
  EXPECT_EQ(chat->send_cursor, 1u);
  {
    auto held = state_.live_chat->lock();
    EXPECT_EQ((*held)->channel.empty_rounds, 7u);
    auto second = core::channel_send((*held)->channel, crypto::as_bytes("iki"));
    ASSERT_TRUE(second.has_value());
    // The next record takes a new slot; a rollback to the checkpoint would have reused the first
    // record's slot.
    EXPECT_NE(second->slot, first->slot);
  }
  // The sink was cleared before the reopen, so exactly one resumed event means the page is told
  // even when nothing was installed.
  EXPECT_EQ(sink_.named(app::event::resumed).size(), 1u);  // the page still hears it
}

TEST_F(OpenChat, TheSweepsHandOverIsAdoptedOnlyOverTheStateItStartedFrom) {
  start_tor();
  open_session(2);
  // Builds a checkpoint that is `sends` records ahead of what is stored for contact i.
  const auto newer_than = [this](std::size_t i, int sends) {
    core::Channel channel = restored(stored(i));
    for (int k = 0; k < sends; ++k) {
      EXPECT_TRUE(core::channel_send(channel, crypto::as_bytes("x")).has_value());
    }
    return core::encode_channel_checkpoint(channel);
  };

  // Its base is what is stored: adopted, saved, and the chat opens from it.
  (*state_.deferred_checkpoints->lock())[0] = {stored(0), newer_than(0, 2)};
  // The hand-over's base equals stored(0), so its newer state with cursor 2 is adopted, written to
  // disk, and opened.
  ASSERT_TRUE(open(0).has_value());
  EXPECT_EQ(restored(stored(0)).send_cursor, 2u);
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 2u);
  EXPECT_EQ(live()->send_cursor, 2u);

  // Its base is not what is stored (the chat was saved since): dropped.
  const crypto::SecretBytes second_before = stored(1);
  // One send ahead of the stored record, this base no longer matches, so the five-send state must
  // be dropped.
  crypto::SecretBytes stale_base = newer_than(1, 1);
  (*state_.deferred_checkpoints->lock())[1] = {std::move(stale_base), newer_than(1, 5)};
  ASSERT_TRUE(open(1).has_value());
  EXPECT_TRUE(stored(1) == second_before);
  EXPECT_EQ(live()->send_cursor, 0u);
  // Both entries are consumed, whether adopted or dropped.
  EXPECT_TRUE(state_.deferred_checkpoints->lock()->empty());
}

TEST_F(OpenChat, AHandOverThatCannotBeWrittenIsTakenBackAndTheWriteErrorAnswered) {
  start_tor();
  open_session(1);
  const crypto::SecretBytes before = stored(0);
  core::Channel channel = restored(stored(0));
  ASSERT_TRUE(core::channel_send(channel, crypto::as_bytes("x")).has_value());
  (*state_.deferred_checkpoints->lock())[0] = {stored(0), core::encode_channel_checkpoint(channel)};
  // With the disk broken, the adoption's write fails: the open answers the write error, and the
  // vault keeps its old record.
  break_the_disk();
  const auto answer = open(0);
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().empty());
  EXPECT_TRUE(stored(0) == before);
  EXPECT_FALSE(state_.live_chat->lock()->has_value());
  // The failed hand-over is removed as well, not kept for a later retry.
  EXPECT_TRUE(state_.deferred_checkpoints->lock()->empty());
}

TEST_F(OpenChat, ALockBetweenTheRestoreAndTheInstallOpensNothing) {
  start_tor();
  open_session(2);
  ASSERT_TRUE(open(0).has_value());
  sink_.clear();
  const ChatHooks lock_there{[this](std::string_view point) {
    // The lock comes after contact 1 is restored but before it is installed.
    if (point == kPointOpenRestored) custody::lock_session(state_);
  }};
  const auto answer = open(1, lock_there);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kLockedBeforeOpen);
  // Afterwards neither the old chat nor the new one is open.
  EXPECT_FALSE(state_.live_chat->lock()->has_value());
  EXPECT_FALSE(state_.active_chat->lock()->has_value());
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(OpenChat, ALockDuringTheInstallIsUndoneBeforeTheChatIsLetGo) {
  start_tor();
  open_session(2);
  ASSERT_TRUE(open(0).has_value());
  sink_.clear();
  // The replaced chat's save is under way (the session check already
  // passed) when the lock comes.
  const ChatHooks lock_there{[this](std::string_view point) {
    // At kPointSaveEncoded the replaced chat 0 is being saved and the session check has already
    // passed.
    if (point == kPointSaveEncoded) custody::lock_session(state_);
  }};
  const auto answer = open(1, lock_there);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kLockedBeforeOpen);
  EXPECT_FALSE(state_.live_chat->lock()->has_value());
  EXPECT_FALSE(state_.active_chat->lock()->has_value());
  EXPECT_TRUE(sink_.events().empty());
}

// Only the first claim starts the loops; neither a second claim nor a claim after a lock starts
// them again.
TEST_F(OpenChat, OnlyTheFirstCallerStartsTheReceiveLoops) {
  int started = 0;
  state_.start_receive_loops = [&] { ++started; };
  EXPECT_TRUE(claim_receive_loops(state_));
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(claim_receive_loops(state_));
  custody::lock_session(state_);
  EXPECT_FALSE(claim_receive_loops(state_));
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace qv::chat
