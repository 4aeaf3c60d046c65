// Leaving the open chat while a send works on it: the close waits for the
// send's seal and save, and no seal gets in between the close's save and
// its drop of the chat.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

#include "chat/chat_checkpoint.hpp"
#include "chat/chat_test_support.hpp"
#include "chat/contacts.hpp"
#include "chat/open_chat.hpp"
#include "chat/race_test_support.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using testing::PausePoint;

// What a send does with the open chat: seal and save in one hold of its
// lock, only on the chat of the contact it was meant for. Whether it sealed.
bool seal_and_save(app::AppState& state, app::EventSink& events, std::uint8_t contact,
                   const ChatHooks& hooks = {}) {
  ChatSave save;
  {
    auto chat = state.live_chat->lock();
    if (!chat->has_value() || (*chat)->contact_index != contact) return false;
    if (!core::channel_send((*chat)->channel, crypto::as_bytes("mesaj"))) return false;
    save = save_live_chat(**chat, state, hooks);
  }
  report_chat_save(state, events, save);
  return save.stored;
}

class ContactsRace : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    open_session(1);
    ASSERT_EQ(install_chat(state_, sink_, 0, restored(stored(0)), state_.session_generation->load(),
                           true),
              Installed::installed);
  }
};

TEST_F(ContactsRace, ACloseWaitsForASendUnderWayAndKeepsWhatItSealed) {
  PausePoint paused(kPointSaveEncoded);
  std::atomic<bool> closed{false};
  bool sealed = false;
  {
    ChatHooks send_hooks = paused.hooks();
    std::jthread send([&] { sealed = seal_and_save(state_, sink_, 0, send_hooks); });
    paused.wait_until_there();  // sealed, encoded, not yet stored
    std::jthread closer([&] {
      close_contact(state_, sink_);
      closed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(closed.load());  // the close waits for the chat
    EXPECT_TRUE(state_.active_chat->lock()->has_value());
    paused.release();
  }
  EXPECT_TRUE(sealed);
  EXPECT_FALSE(live().has_value());
  EXPECT_FALSE(state_.active_chat->lock()->has_value());
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 1u);
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(ContactsRace, NoSendSlipsBetweenTheClosingSaveAndTheDrop) {
  PausePoint paused(kPointCloseSaved);
  std::atomic<bool> send_done{false};
  bool sealed = true;
  {
    ChatHooks close_hooks = paused.hooks();
    std::jthread closer([&] { close_contact(state_, sink_, close_hooks); });
    paused.wait_until_there();  // the close has saved the chat it is about to drop
    std::jthread send([&] {
      sealed = seal_and_save(state_, sink_, 0);
      send_done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(send_done.load());  // the send waits for the chat
    paused.release();
  }
  // The send found the chat closed and sealed nothing: the user has left
  // the chat, and its channel was dropped with the state that was saved.
  EXPECT_FALSE(sealed);
  EXPECT_FALSE(live().has_value());
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 0u);
  EXPECT_EQ(restored(stored(0)).send_cursor, 0u);
}

}  // namespace
}  // namespace qv::chat
