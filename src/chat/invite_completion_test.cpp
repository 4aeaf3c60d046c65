// The inviter's side of an approved pairing: the handshake becomes the
// invite slot's Active contact, the vault is written, the invite is closed
// and the new chat is the open one; each failure leaves what it should.
#include <gtest/gtest.h>

#include "app/events.hpp"
#include "chat/chat_test_support.hpp"
#include "chat/invite_task.hpp"
#include "custody/persist.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using nlohmann::json;

constexpr std::uint8_t kInviteSlot = 1;
constexpr std::uint64_t kToken = 41;

class InviterCompletion : public ChatFixture {
 protected:
  // Contact 0 is paired and its chat open; slot 1 holds the open invite,
  // whose bundle the invitee has answered.
  void SetUp() override {
    ChatFixture::SetUp();
    core::AccountState account = account_named("aaaa.onion", 1);
    core::Channel channel = sendable_channel();
    core::insert_contact(account.contacts,
                         contact_with(core::encode_channel_checkpoint(channel), tag_of(0)));
    crypto::InviteSecrets secrets = crypto::new_invite_secrets();
    const crypto::PrekeyBundle bundle =
        crypto::build_prekey_bundle(secrets, crypto::expiry_minutes(kNow + 600));
    ASSERT_EQ(core::reserve_contact_slot(account.contacts, std::move(secrets)), kInviteSlot);
    session_ = install(std::move(account));
    *state_.pending_invite->lock() = app::PendingInvite{.slot_index = kInviteSlot, .token = kToken};
    state_.live_chat->lock()->emplace(app::LiveChat{0, 0, restored(stored(0))});
    *state_.active_chat->lock() = 0;

    auto accepted = crypto::answer_prekey_bundle(bundle, kNow + 60);
    ASSERT_TRUE(accepted.has_value());
    answer_ = std::move(accepted->response);
    invitee_ = std::move(accepted->handshake);
  }

  // Completes the handshake under the session lock, as the task does, and
  // hands it over; `change` may spoil the handshake first.
  void approve(const std::function<void(crypto::PairingHandshake&)>& change = {}) {
    auto session = state_.session->lock();
    crypto::InviteSecrets* secrets = (*session)->account.contacts[kInviteSlot].pending_secrets();
    ASSERT_NE(secrets, nullptr);
    auto completed = crypto::complete_invite(*secrets, answer_);
    ASSERT_TRUE(completed.has_value());
    if (change) change(completed->handshake);
    complete_inviter_pairing(app_.app(), ApprovedPairing{.session = std::move(session),
                                                         .slot_index = kInviteSlot,
                                                         .token = kToken,
                                                         .completed = std::move(*completed),
                                                         .response = answer_,
                                                         .session_generation = session_});
  }

  core::ContactSlotState slot_state() {
    auto session = state_.session->lock();
    return (*session)->account.contacts[kInviteSlot].state();
  }

  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : sink_.named(app::event::error))
      out.push_back(e.payload.get<std::string>());
    return out;
  }

  std::uint64_t session_ = 0;
  crypto::InviteResponse answer_;
  crypto::PairingHandshake invitee_;
};

TEST_F(InviterCompletion, TheAnswerBecomesTheSlotsContactOnDiskAndTheOpenChat) {
  // A hand-over of whoever held the slot before must not reach the new
  // contact.
  state_.deferred_checkpoints->lock()->emplace(
      kInviteSlot, app::DeferredCheckpoint{.base = {}, .newer = stored(0)});

  approve();

  EXPECT_EQ(slot_state(), core::ContactSlotState::Active);
  {
    auto session = state_.session->lock();
    const core::Contact* c = core::contact_at((*session)->account.contacts, kInviteSlot);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->identity_key, answer_.ik_ed);
    EXPECT_EQ(c->dh_key, answer_.ik_x);
    EXPECT_TRUE(c->petname.empty());
    EXPECT_EQ(c->deputy_role, core::DeputyRole::None);
  }
  EXPECT_FALSE(state_.deferred_checkpoints->lock()->contains(kInviteSlot));
  EXPECT_FALSE(state_.pending_invite->lock()->has_value());

  // On disk, and it continues the invitee's conversation.
  core::Channel mine = restored(on_disk(kInviteSlot));
  auto invitee = establish_paired_channel(invitee_);
  ASSERT_TRUE(invitee.has_value());
  auto record = core::channel_send(*invitee, crypto::as_bytes("merhaba"));
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(core::channel_receive(mine, 0, record->blob).has_value());

  const auto live = this->live();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->index, kInviteSlot);
  EXPECT_EQ(*state_.active_chat->lock(), kInviteSlot);
  const auto paired = sink_.named(app::event::paired);
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].payload,
            (json{{"contact", kInviteSlot}, {"sas", invitee_.safety_number}, {"role", "davetçi"}}));
  EXPECT_TRUE(errors().empty());
}

TEST_F(InviterCompletion, AnInviteMadeMeanwhileIsNotClosedByTheOlderOnesEnd) {
  // Once the slot turned Active the invite counts as finished, and a new one
  // may be open before the task gets to close its own.
  *state_.pending_invite->lock() = app::PendingInvite{.slot_index = 2, .token = kToken + 1};
  approve();
  const auto open = *state_.pending_invite->lock();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->token, kToken + 1);
}

TEST_F(InviterCompletion, AVaultThatCannotBeWrittenIsToldAndThePairingStillCompletes) {
  break_the_disk();
  approve();
  const auto errs = errors();
  ASSERT_FALSE(errs.empty());
  EXPECT_TRUE(errs[0].starts_with(kContactNotSavedPrefix)) << errs[0];
  EXPECT_EQ(slot_state(), core::ContactSlotState::Active);
  EXPECT_EQ(sink_.named(app::event::paired).size(), 1u);
  // Written with the next save.
  mend_the_disk();
  {
    auto session = state_.session->lock();
    ASSERT_TRUE(custody::persist_session(**session).has_value());
  }
  EXPECT_FALSE(on_disk(kInviteSlot).empty());
}

TEST_F(InviterCompletion, ARefusedWriteKeyStoresNothingAndKeepsTheOpenChat) {
  approve([](crypto::PairingHandshake& h) {
    h.peer_write_key = {};
    h.peer_write_key[0] = 2;  // not a point
  });
  EXPECT_EQ(errors(), std::vector<std::string>{std::string(kPairingRefusedPrefix) +
                                               std::string(kBadPeerWriteKey)});
  EXPECT_EQ(slot_state(), core::ContactSlotState::Pending);
  EXPECT_TRUE(state_.pending_invite->lock()->has_value());
  EXPECT_EQ(live()->index, 0);
  EXPECT_TRUE(sink_.named(app::event::paired).empty());
}

}  // namespace
}  // namespace qv::chat
