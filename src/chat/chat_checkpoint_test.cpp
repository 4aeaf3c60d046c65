// persist_channel against a real vault on disk: what is stored where, and
// what the page hears when the disk fails.
#include "chat/chat_checkpoint.hpp"

#include <gtest/gtest.h>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "chat/chat_test_support.hpp"
#include "custody/session_lock.hpp"

namespace qv::chat {
namespace {

using namespace testing;

class ChatCheckpoint : public ChatFixture {
 protected:
  std::vector<std::uint8_t> keystore_file() { return file_bytes(env_.data_dir() / "keystore.bin"); }
  void put_live(std::uint8_t index, core::Channel channel) {
    state_.live_chat->lock()->emplace(app::LiveChat{index, 1, std::move(channel)});
  }
  void send_on_live(int n) {
    auto chat = state_.live_chat->lock();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(core::channel_send((*chat)->channel, crypto::as_bytes("mesaj")).has_value());
    }
  }
};

TEST_F(ChatCheckpoint, WithNothingToSaveNothingIsWrittenAndNothingRaised) {
  open_session(1);
  const auto before = keystore_file();
  // No chat open.
  EXPECT_FALSE(persist_channel(state_, sink_));
  // A chat filed under a slot that holds no contact.
  put_live(5, sendable_channel());
  EXPECT_FALSE(persist_channel(state_, sink_));
  // The session locked (the lock empties the chat; one opened after it).
  custody::lock_session(state_);
  put_live(0, sendable_channel());
  EXPECT_FALSE(persist_channel(state_, sink_));
  EXPECT_EQ(keystore_file(), before);
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(ChatCheckpoint, TheChannelIsFiledUnderTheContactTheLiveChatNames) {
  open_session(2);
  const crypto::SecretBytes first_before = stored(0);
  put_live(1, restored(stored(1)));
  send_on_live(2);
  // What active_chat says has no say in where the channel goes.
  *state_.active_chat->lock() = 0;
  EXPECT_TRUE(persist_channel(state_, sink_));
  EXPECT_EQ(restored(stored(1)).send_cursor, 2u);
  EXPECT_EQ(restored(on_disk(1)).send_cursor, 2u);
  EXPECT_TRUE(stored(0) == first_before);
  EXPECT_TRUE(on_disk(0) == first_before);
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(ChatCheckpoint, AFailedWriteWarnsKeepsTheStateInMemoryAndTheNextSaveCatchesUp) {
  open_session(1);
  put_live(0, restored(stored(0)));
  ASSERT_TRUE(persist_channel(state_, sink_));
  send_on_live(1);
  break_the_disk();
  EXPECT_FALSE(persist_channel(state_, sink_));
  const auto errors = sink_.named(app::event::error);
  ASSERT_EQ(errors.size(), 1u);
  const std::string text = errors[0].payload.get<std::string>();
  EXPECT_TRUE(text.starts_with(kChatNotSaved)) << text;
  EXPECT_GT(text.size(), kChatNotSaved.size());  // the vault's own error follows
  EXPECT_EQ(restored(stored(0)).send_cursor, 1u);
  mend_the_disk();
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 0u);  // the vault kept the previous one

  send_on_live(1);
  EXPECT_TRUE(persist_channel(state_, sink_));
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 2u);
  EXPECT_EQ(sink_.named(app::event::error).size(), 1u);
}

TEST_F(ChatCheckpoint, TheWarningOfASessionThatHasEndedIsDropped) {
  const std::uint64_t generation = open_session(1);
  const ChatSave failed{false, generation, "disk dolu"};
  custody::lock_session(state_);
  report_chat_save(state_, sink_, failed);
  EXPECT_TRUE(sink_.events().empty());
  // The same failure within its session is raised, and not queued (the
  // warning is about a save the page is waiting on now).
  const std::uint64_t next = open_session(1);
  report_chat_save(state_, sink_, ChatSave{false, next, "disk dolu"});
  ASSERT_EQ(sink_.named(app::event::error).size(), 1u);
  EXPECT_EQ(sink_.named(app::event::error)[0].payload, std::string(kChatNotSaved) + "disk dolu");
  EXPECT_TRUE(app::take_notices(state_).empty());
}

}  // namespace
}  // namespace qv::chat
