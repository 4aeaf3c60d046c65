// A frame sealed on a closed chat's checkpoint while the background sweep
// holds a newer state of that chat: the seal starts from the sweep's state
// and takes it over, so no record the sweep read is read again, and a
// group left while its administrator's chat is closed stays left.
//
// Sends go to the test relays through the SOCKS fixture (the peer reads
// them there); the peer's records reach the sweep and the open chat's loop
// from relays answered in memory.
#include <gtest/gtest.h>

#include <memory>

#include "app/events.hpp"
#include "chat/contacts.hpp"
#include "chat/open_chat_poll.hpp"
#include "chat/paired_relays_test_support.hpp"
#include "chat/receive_test_support.hpp"
#include "chat/unread_sweep.hpp"
#include "core/frame.hpp"
#include "custody/session_lock.hpp"
#include "groups/accept_admission.hpp"
#include "groups/control_send.hpp"
#include "groups/leave.hpp"

namespace qv::groups {
namespace {

using namespace chat::testing;
using namespace std::chrono_literals;

class ControlHandOver : public PairedChatFixture {
 protected:
  void SetUp() override {
    PairedChatFixture::SetUp();
    // As the application's start installs it.
    state_.accept_group_admission = accept_group_admission;
    fresh_memory();
  }

  // New relays in memory for the receive side, and seams that read them.
  void fresh_memory() {
    memory_ = std::make_unique<MemoryRelays>();
    poll_.batch_get = memory_->batch_get();
    poll_.fetch_one = memory_->fetch_one();
    poll_.default_relay = std::string(core::kDefaultRelayOnion);
    poll_.pause = [](std::chrono::milliseconds, std::stop_token stop) {
      return !stop.stop_requested();
    };
    poll_.notice = [](app::Application&, std::string, app::NoticeScope) {};
  }

  // Contact 0 from a real pairing, our side the inviter (no send chain
  // until the peer's first message is read) or the invitee.
  void pair_as(bool inviter) {
    core::AccountState account = custody::testing::account_named("aaaa.onion", 1);
    const Handshakes h = pairing_handshakes();
    auto mine = chat::establish_paired_channel(inviter ? h.inviter : h.invitee);
    auto theirs = chat::establish_paired_channel(inviter ? h.invitee : h.inviter);
    ASSERT_TRUE(mine && theirs);
    if (!inviter) {
      // The peer, the inviter, can write only after reading our first
      // record: it reads one here, off the relays.
      auto first = core::channel_send(*mine, core::text_frame("ilk").view());
      ASSERT_TRUE(first.has_value());
      ASSERT_TRUE(core::channel_receive(*theirs, 0, first->blob).has_value());
    }
    core::Contact c = contact_with(core::encode_channel_checkpoint(*mine), tag_of(0));
    c.sas_verified = true;
    core::insert_contact(account.contacts, std::move(c));
    peers_.push_back(std::move(*theirs));
    install(std::move(account));
    ASSERT_TRUE(custody::persist_session(**state_.session->lock()).has_value());
  }

  void peer_sends(const crypto::SecretBytes& frame) {
    auto record = core::channel_send(peers_[0], frame.view());
    ASSERT_TRUE(record.has_value());
    memory_->put(*record);
  }

  void sweep() {
    ASSERT_TRUE(chat::detail::run_unread_sweep_round(app_.app(), poll_, sweep_number_));
  }

  std::expected<void, std::string> send(const crypto::SecretBytes& frame) {
    return detail::send_group_control(app_.app(), frame.view(), 0, seams_);
  }

  std::vector<std::string> unread() {
    std::vector<std::string> out;
    auto u = state_.unread_texts->lock();
    if (auto it = u->find(0); it != u->end()) {
      for (const auto& l : it->second) out.push_back(l.text);
    }
    return out;
  }

  std::unique_ptr<MemoryRelays> memory_;
  chat::detail::PollSeams poll_;
  std::uint64_t sweep_number_ = 0;
};

// The peer's first text came in through the sweep, so only the sweep's
// state of the chat can send (on the inviter's side) and only it is past
// that text. A control frame sealed now goes out, and the text waits once.
TEST_F(ControlHandOver, ASealOnTheCheckpointTakesTheSweepsState) {
  crypto::Array<32> group_id{};
  group_id.fill(0x5a);
  const crypto::SecretBytes frame = core::member_name_frame(group_id, "Ayşe");
  for (const bool inviter : {true, false}) {
    SCOPED_TRACE(inviter ? "our side invited" : "our side was invited");
    custody::lock_session(state_);
    peers_.clear();
    fresh_relays();
    fresh_memory();
    pair_as(inviter);

    peer_sends(core::text_frame("merhaba"));
    sweep();
    ASSERT_EQ(unread(), std::vector<std::string>{"merhaba"});
    ASSERT_TRUE(state_.deferred_checkpoints->lock()->contains(0));

    const auto sent = send(frame);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(peer_reads(0), std::vector<crypto::Bytes>{bytes_of(frame)});
    // The sweep's state was taken over: in the vault, past the text.
    EXPECT_FALSE(state_.deferred_checkpoints->lock()->contains(0));
    EXPECT_EQ(restored(stored(0)).recv_cursor, 1u);
    EXPECT_EQ(restored(on_disk(0)).recv_cursor, 1u);

    // Later sweeps read only what is new.
    peer_sends(core::text_frame("ikinci"));
    for (int n = 0; n < 3; ++n) sweep();
    EXPECT_EQ(unread(), (std::vector<std::string>{"merhaba", "ikinci"}));

    sink_.clear();
    ASSERT_TRUE(open(0).has_value());
    std::vector<std::string> shown;
    for (const auto& e : sink_.named(app::event::message))
      shown.push_back(e.payload["text"].get<std::string>());
    EXPECT_EQ(shown, (std::vector<std::string>{"merhaba", "ikinci"}));
  }
}

// The administrator admits us while their chat is closed; we leave the
// group with their chat still closed (the leave notice goes on the
// checkpoint road). Sweep after sweep, the group stays left: the admission
// is never taken a second time.
TEST_F(ControlHandOver, AGroupLeftWhileTheAdministratorsChatIsClosedStaysLeft) {
  pair_as(false);
  const crypto::Array<32> key = filled(0x42);
  peer_sends(core::group_admission_frame(1, 2, crypto::Key32(key), std::nullopt));
  peer_sends(core::text_frame("hoş geldin"));
  for (int n = 0; n < 2; ++n) sweep();
  if (state_.group_sessions->lock()->empty()) {
    // The admission waits for the open chat: the chat is opened, its loop
    // takes the admission, and the chat is closed again.
    ASSERT_TRUE(open(0).has_value());
    chat::detail::run_open_chat_round(app_.app(), poll_, 1);
    chat::close_contact(state_, sink_);
  }
  std::uint8_t slot = 0;
  {
    auto groups = state_.group_sessions->lock();
    ASSERT_EQ(groups->size(), 1u);
    slot = groups->front().slot_number;
  }
  ASSERT_FALSE(state_.active_chat->lock()->has_value());

  sink_.clear();
  const ControlSender tell = [&](crypto::ByteView frame, std::uint64_t contact) {
    return detail::send_group_control(app_.app(), frame, contact, seams_);
  };
  const auto left = leave_group(state_, sink_, slot, tell);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_TRUE(*left);
  EXPECT_EQ(peer_reads(0), (std::vector<crypto::Bytes>{crypto::Bytes{4, 2, slot}}));

  for (int n = 0; n < 4; ++n) sweep();
  EXPECT_TRUE(state_.group_sessions->lock()->empty());
  {
    auto session = state_.session->lock();
    EXPECT_TRUE((*session)->account.groups.empty());
  }
  EXPECT_EQ(sink_.named(app::event::groups_changed).size(), 1u);  // the leave's own
  EXPECT_TRUE(sink_.named(app::event::log).empty());
}

}  // namespace
}  // namespace qv::groups
