// The end of a pairing: the channel both sides build from the handshake,
// and the new chat taking the place of the open one.
#include "chat/pairing_complete.hpp"

#include <gtest/gtest.h>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "chat/chat_test_support.hpp"
#include "chat/open_chat.hpp"
#include "custody/session_lock.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using json = nlohmann::json;

// Copies decrypted bytes into a plain string so assertions can compare them with literals.
std::string text_of(const crypto::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Each side builds its channel from its own half of one fixture handshake; both must agree on
// pair_id, and each side's write public key must equal the peer write key the other side was
// given.
TEST(EstablishPairedChannel, BothEndsBuildOneConversation) {
  const Handshakes h = pairing_handshakes();
  auto invitee = establish_paired_channel(h.invitee);
  auto inviter = establish_paired_channel(h.inviter);
  ASSERT_TRUE(invitee.has_value() && inviter.has_value());
  EXPECT_EQ(invitee->pair_id, inviter->pair_id);
  EXPECT_TRUE(invitee->write_auth && inviter->write_auth);
  EXPECT_EQ(core::channel_write_public_key(*invitee), h.inviter.peer_write_key);
  EXPECT_EQ(core::channel_write_public_key(*inviter), h.invitee.peer_write_key);

  // The inviter waits for the invitee's first message; then both talk.
  EXPECT_EQ(core::channel_send(*inviter, crypto::as_bytes("erken")).error(),
            core::ChannelError::NoSendChain);
  // The invitee opens the conversation, and its first message must land at the inviter's receive
  // slot 0, so the address is checked before decryption.
  auto hello = core::channel_send(*invitee, crypto::as_bytes("merhaba"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(core::recv_slot_address(*inviter, 0)->address, hello->address);
  auto got = core::channel_receive(*inviter, 0, hello->blob);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(*got), "merhaba");
  // Once the inviter has received, it has a send chain, and the invitee reads the reply from its
  // own slot 0.
  auto reply = core::channel_send(*inviter, crypto::as_bytes("hoş geldin"));
  ASSERT_TRUE(reply.has_value());
  auto back = core::channel_receive(*invitee, 0, reply->blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(text_of(*back), "hoş geldin");
}

// Each bad key is set on a fresh handshake pair and on each side separately, so one side's refusal
// cannot hide a missing check on the other.
TEST(EstablishPairedChannel, APeerWriteKeyThatIsNoUsablePointIsRefusedOnBothSides) {
  crypto::Array<32> off_curve{};
  off_curve[0] = 2;
  crypto::Array<32> neutral{};
  neutral[0] = 1;
  for (const auto& bad : {off_curve, neutral}) {
    Handshakes h = pairing_handshakes();
    for (crypto::PairingHandshake* side : {&h.invitee, &h.inviter}) {
      side->peer_write_key = bad;
      const auto refused = establish_paired_channel(*side);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), kBadPeerWriteKey);
    }
  }
}

class CompletePairing : public ChatFixture {};

// Slot 0 is live and active with one unsaved send, so its send cursor of 1 only reaches disk if
// completion saves it before installing contact 1's channel.
TEST_F(CompletePairing, TheNewChatReplacesTheOpenOneWhichIsSavedFirst) {
  const std::uint64_t session = open_session(2);
  state_.live_chat->lock()->emplace(app::LiveChat{0, 0, restored(stored(0))});
  *state_.active_chat->lock() = 0;
  {
    auto chat = state_.live_chat->lock();
    ASSERT_TRUE(core::channel_send((*chat)->channel, crypto::as_bytes("x")).has_value());
  }

  complete_pairing(state_, sink_, 1, restored(stored(1)), "123 456", kRoleInviter, session);

  const auto chat = live();
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->index, 1);
  // The replaced chat was installed as generation 0, so its successor is generation 1.
  EXPECT_EQ(chat->generation, 1u);
  EXPECT_EQ(*state_.active_chat->lock(), 1);
  // The chat it replaced was saved, not dropped.
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 1u);
  const auto paired = sink_.named(app::event::paired);
  ASSERT_EQ(paired.size(), 1u);
  // The role kRoleInviter appears in the payload as "davetçi", next to the contact index and the
  // SAS string.
  EXPECT_EQ(paired[0].payload, (json{{"contact", 1}, {"sas", "123 456"}, {"role", "davetçi"}}));
  EXPECT_TRUE(sink_.named(app::event::error).empty());
  EXPECT_TRUE(state_.receive_loops_started->load());
}

// The channel is prepared in the first session, which is then locked and followed by a new one, so
// completing with the old generation must change and raise nothing in the new session.
TEST_F(CompletePairing, APairingWhoseSessionHasEndedLeavesNoTraceInTheNext) {
  const std::uint64_t session = open_session(1);
  core::Channel channel = restored(stored(0));
  custody::lock_session(state_);
  open_session(1);  // the next unlock, perhaps the decoy's

  complete_pairing(state_, sink_, 0, std::move(channel), "123 456", kRoleInvitee, session);
  EXPECT_FALSE(state_.live_chat->lock()->has_value());
  EXPECT_FALSE(state_.active_chat->lock()->has_value());
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_TRUE(app::take_notices(state_).empty());
  EXPECT_FALSE(state_.receive_loops_started->load());
}

TEST_F(CompletePairing, ALockWhileTheReplacedChatIsSavedUndoesTheInstall) {
  const std::uint64_t session = open_session(2);
  state_.live_chat->lock()->emplace(app::LiveChat{0, 0, restored(stored(0))});
  // The hook locks the session at kPointSaveEncoded, while the replaced chat is being saved; the
  // install must then be undone, leaving no live or active chat and no events.
  const ChatHooks lock_there{[this](std::string_view point) {
    if (point == kPointSaveEncoded) custody::lock_session(state_);
  }};
  complete_pairing(state_, sink_, 1, restored(stored(1)), "123 456", kRoleInviter, session,
                   lock_there);
  EXPECT_FALSE(state_.live_chat->lock()->has_value());
  EXPECT_FALSE(state_.active_chat->lock()->has_value());
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_FALSE(state_.receive_loops_started->load());
}

// Slot 0 holds a live chat of an earlier contact that has already sent once; completing a pairing
// into slot 0 must not checkpoint that stale channel over the new contact's.
TEST_F(CompletePairing, AStaleChatUnderTheNewContactsIndexIsNotSavedOverIt) {
  const std::uint64_t session = open_session(1);
  const crypto::SecretBytes fresh = stored(0);
  // A chat of whoever held slot 0 before, still live.
  core::Channel old = sendable_channel();
  ASSERT_TRUE(core::channel_send(old, crypto::as_bytes("eski")).has_value());
  state_.live_chat->lock()->emplace(app::LiveChat{0, 0, std::move(old)});

  complete_pairing(state_, sink_, 0, restored(stored(0)), "123 456", kRoleInvitee, session);
  // The new contact's checkpoint is its own channel's (saved again by the
  // completion), not the stale one's.
  EXPECT_TRUE(stored(0) == fresh);
  EXPECT_TRUE(on_disk(0) == fresh);
  EXPECT_EQ(live()->index, 0);
  EXPECT_EQ(sink_.named(app::event::paired).size(), 1u);
}

}  // namespace
}  // namespace qv::chat
