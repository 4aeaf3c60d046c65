// The open chat under concurrent seals, saves and openings, each race
// forced with a pause point: a seal never lands under another contact, an
// older save never overwrites a newer one, and reopening the open chat
// never rolls it back to its checkpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "chat/chat_checkpoint.hpp"
#include "chat/chat_test_support.hpp"
#include "chat/open_chat.hpp"
#include "chat/race_test_support.hpp"
#include "app/events.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using testing::PausePoint;

// What the send path does with the open chat: seal on it and save it in
// one hold of its lock, for the contact the user chose; nothing when that
// contact's chat is not the open one. The record's slot, or none.
std::optional<crypto::Array<32>> seal_and_save_live(app::AppState& state, app::EventSink& events,
                                               std::uint8_t contact, const ChatHooks& hooks = {}) {
  ChatSave save;
  std::optional<crypto::Array<32>> slot;
  {
    auto chat = state.live_chat->lock();
    if (!chat->has_value() || (*chat)->contact_index != contact) return std::nullopt;
    auto record = core::channel_send((*chat)->channel, crypto::as_bytes("mesaj"));
    if (!record) return std::nullopt;
    save = save_live_chat(**chat, state, hooks);
    if (save.stored) slot = record->slot;
  }
  report_chat_save(state, events, save);
  return slot;
}

class OpenChatRace : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    start_tor();
    open_session(2);
  }
  std::expected<nlohmann::json, std::string> open(std::uint64_t index,
                                                  const ChatHooks& hooks = {}) {
    return detail::open_contact(state_, sink_, index, {hooks, core::kDefaultRelayOnion});
  }
};

TEST_F(OpenChatRace, ASwitchWaitsForASaveUnderWayAndTheChannelStaysWithItsContact) {
  ASSERT_TRUE(open(0).has_value());
  const crypto::SecretBytes second_before = stored(1);
  PausePoint paused(kPointSaveEncoded);
  std::atomic<bool> switch_installing{false};
  std::optional<crypto::Array<32>> sealed;
  std::expected<nlohmann::json, std::string> switched;
  {
    ChatHooks seal_hooks = paused.hooks();
    std::jthread seal([&] { sealed = seal_and_save_live(state_, sink_, 0, seal_hooks); });
    paused.wait_until_there();  // contact 0's channel encoded, not yet stored
    std::jthread opener([&] {
      switched = open(1, {[&](std::string_view p) {
                        if (p == kPointInstallLocked) switch_installing = true;
                      }});
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(switch_installing.load());  // the switch waits for the chat
    paused.release();
  }
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(switched.has_value()) << switched.error();
  EXPECT_EQ(restored(stored(0)).send_cursor, 1u);
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 1u);
  EXPECT_TRUE(stored(1) == second_before);
  EXPECT_TRUE(on_disk(1) == second_before);
  EXPECT_EQ(live()->index, 1);
  EXPECT_EQ(*state_.active_chat->lock(), 1);
}

TEST_F(OpenChatRace, ASealDuringASwitchIsSavedForItsContactOrRefused) {
  ASSERT_TRUE(open(0).has_value());
  const crypto::SecretBytes second_before = stored(1);
  PausePoint paused(kPointOpenRestored);
  std::expected<nlohmann::json, std::string> switched;
  {
    ChatHooks open_hooks = paused.hooks();
    std::jthread opener([&] { switched = open(1, open_hooks); });
    paused.wait_until_there();  // contact 1 restored, chat 0 still open
    EXPECT_TRUE(seal_and_save_live(state_, sink_, 0).has_value());
    paused.release();
  }
  ASSERT_TRUE(switched.has_value()) << switched.error();
  // The seal made while chat 0 was open is in contact 0's record, on disk,
  // and was not rolled back by the switch's own save of chat 0.
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 1u);
  EXPECT_TRUE(on_disk(1) == second_before);
  // A seal for contact 0 after the switch finds another chat open and is
  // refused: it never goes out on contact 1's channel.
  EXPECT_FALSE(seal_and_save_live(state_, sink_, 0).has_value());
  EXPECT_EQ(live()->send_cursor, 0u);
  EXPECT_TRUE(stored(1) == second_before);
}

TEST_F(OpenChatRace, AnOlderSaveNeverOverwritesANewerOne) {
  ASSERT_TRUE(open(0).has_value());
  PausePoint paused(kPointSaveEncoded);
  std::atomic<bool> sealed{false};
  bool older_stored = false;
  {
    ChatHooks save_hooks = paused.hooks();
    std::jthread older([&] { older_stored = persist_channel(state_, sink_, save_hooks); });
    paused.wait_until_there();  // the state before any seal, encoded
    std::jthread newer([&] {
      EXPECT_TRUE(seal_and_save_live(state_, sink_, 0).has_value());
      sealed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(sealed.load());  // no seal while an older save is unfinished
    paused.release();
  }
  EXPECT_TRUE(older_stored);
  EXPECT_EQ(restored(stored(0)).send_cursor, 1u);
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 1u);
}

TEST_F(OpenChatRace, ManySealsAndSavesAtOnceLeaveTheNewestStateOnDisk) {
  ASSERT_TRUE(open(0).has_value());
  constexpr int kSenders = 3;
  constexpr int kEach = 4;
  std::atomic<int> sent{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kSenders; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          if (seal_and_save_live(state_, sink_, 0)) ++sent;
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) persist_channel(state_, sink_);
    });
  }
  EXPECT_EQ(sent.load(), kSenders * kEach);
  EXPECT_EQ(live()->send_cursor, static_cast<std::uint64_t>(kSenders * kEach));
  EXPECT_EQ(restored(on_disk(0)).send_cursor, static_cast<std::uint64_t>(kSenders * kEach));
  EXPECT_TRUE(sink_.named(app::event::error).empty());
}

TEST_F(OpenChatRace, ReopeningTheOpenChatDuringASealKeepsTheNextSlot) {
  ASSERT_TRUE(open(0).has_value());
  PausePoint paused(kPointOpenRestored);
  std::optional<crypto::Array<32>> first;
  std::expected<nlohmann::json, std::string> reopened;
  {
    ChatHooks open_hooks = paused.hooks();
    std::jthread opener([&] { reopened = open(0, open_hooks); });
    paused.wait_until_there();  // restored from the checkpoint of before the seal
    first = seal_and_save_live(state_, sink_, 0);
    paused.release();
  }
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(live()->generation, 1u);
  const auto second = seal_and_save_live(state_, sink_, 0);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);  // the next index, not the same one again
  EXPECT_EQ(live()->send_cursor, 2u);
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 2u);
}

}  // namespace
}  // namespace qv::chat
