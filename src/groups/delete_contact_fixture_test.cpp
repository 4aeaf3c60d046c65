// Deleting a contact against the test relays: each relay outcome of the
// farewell and whether the contact goes, the silent road, the groups
// joined through the contact, what of other contacts must stay, and the
// farewell to a contact whose chat is open.
#include "groups/delete_contact.hpp"

#include <gtest/gtest.h>

#include "app/events.hpp"
#include "chat/paired_relays_test_support.hpp"
#include "core/frame.hpp"
#include "core/group_session.hpp"
#include "custody/session_lock.hpp"

namespace qv::groups {
namespace {

using namespace chat::testing;
using json = nlohmann::json;

const std::string kFarewellNowhere = onion_of("nowhere");  // not forwarded: unreachable

class DeleteContact : public PairedChatFixture {
 protected:
  std::expected<json, std::string> erase(std::uint64_t i, bool notify) {
    return detail::delete_contact(app_.app(), i, notify, seams_);
  }
  bool active(std::size_t i) {
    auto session = state_.session->lock();
    return core::contact_at((*session)->account.contacts, i) != nullptr;
  }
  std::uint64_t cursor_on_disk(std::size_t i) { return restored(on_disk(i)).send_cursor; }
  std::uint64_t cursor_in_memory(std::size_t i) { return restored(stored(i)).send_cursor; }

  // A group joined through contact `admin` in group slot `slot`, in the
  // account and in memory.
  void join_group(std::uint8_t slot, std::uint8_t admin) {
    core::GroupSession g = core::new_group_session(
        slot, admin, crypto::View<32>(filled(static_cast<std::uint8_t>(0x60 + slot))),
        crypto::View<32>(filled(0x61)), 0, crypto::View<32>(filled(0x62)));
    {
      auto session = state_.session->lock();
      (*session)->account.groups.push_back(core::group_anchor_from_session(g));
    }
    state_.group_sessions->lock()->push_back(std::move(g));
  }
  std::vector<std::uint8_t> group_slots_in_memory() {
    std::vector<std::uint8_t> out;
    for (const auto& g : *state_.group_sessions->lock()) out.push_back(g.slot_number);
    return out;
  }
  std::vector<std::uint8_t> group_slots_in_account() {
    std::vector<std::uint8_t> out;
    auto session = state_.session->lock();
    for (const auto& a : (*session)->account.groups) out.push_back(a.slot_number);
    return out;
  }
};

TEST_F(DeleteContact, TheContactGoesOnlyWhenTheDefaultRelayTookTheFarewell) {
  const std::string unreachable = std::string(kFarewellNotLeftPrefix) + "SOCKS CONNECT reddi rep=4";
  struct Case {
    std::string name;
    std::optional<std::string> default_relay;
    std::optional<std::string> saved;
    std::string answer;  // "" for deleted
  };
  const std::vector<Case> cases = {
      {"the default relay took it", std::string(core::kDefaultRelayOnion), std::nullopt, ""},
      {"both took it", std::string(core::kDefaultRelayOnion), kSavedRelay, ""},
      {"only the backup took it", kFarewellNowhere, kSavedRelay, std::string(kFarewellBackupOnly)},
      {"nobody could be reached", kFarewellNowhere, std::nullopt, unreachable},
      {"no relay at all", std::nullopt, std::nullopt, std::string(kNoRelayAddress)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers_.clear();
    fresh_relays();
    pair(2);
    seams_.default_relay = c.default_relay;
    state_.relay_addr->lock()->reset();
    if (c.saved) state_.relay_addr->lock()->emplace(*c.saved);
    const auto r = erase(0, true);
    state_.relay_addr->lock()->reset();
    if (c.answer.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_FALSE(active(0));
      EXPECT_EQ(peer_reads(0), std::vector<crypto::Bytes>{bytes_of(core::contact_removed_frame())});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.answer);
      EXPECT_TRUE(active(0));
      // Sealed and saved before it was offered (except with no relay at
      // all): a retry seals the next slot.
      const std::uint64_t moved = c.default_relay ? 1u : 0u;
      EXPECT_EQ(cursor_on_disk(0), moved);
      EXPECT_EQ(cursor_in_memory(0), moved);
    }
    EXPECT_TRUE(active(1));
    EXPECT_EQ(cursor_in_memory(1), 0u);
  }
}

TEST_F(DeleteContact, TheSilentRoadAndTheSlotsItCanMeet) {
  pair(2);
  {
    // Contact 1 was never chatted with; slot 2 is an invite in progress.
    auto session = state_.session->lock();
    core::replace_checkpoint(*core::contact_at((*session)->account.contacts, 1), {});
    ASSERT_EQ(
        core::reserve_contact_slot((*session)->account.contacts, crypto::new_invite_secrets()), 2u);
  }
  EXPECT_EQ(erase(1, true).error(), kNeverChatted);
  EXPECT_TRUE(active(1));
  EXPECT_EQ(erase(2, true).error(), chat::kNoContact);
  EXPECT_EQ(erase(24, true).error(), chat::kNoContact);
  EXPECT_EQ(relays_->requests(), 0u);

  EXPECT_EQ(erase(1, false).value(), nullptr);
  EXPECT_EQ(erase(2, false).value(), nullptr);
  EXPECT_EQ(erase(2, false).error(), chat::kNoContact);  // empty now
  EXPECT_EQ(erase(24, false).error(), chat::kNoContact);
  {
    auto session = state_.session->lock();
    EXPECT_TRUE((*session)->account.contacts[2].empty());
  }
  EXPECT_TRUE(on_disk(1).view().empty());
  EXPECT_TRUE(active(0));
  EXPECT_EQ(relays_->requests(), 0u);

  custody::lock_session(state_);
  EXPECT_EQ(erase(0, false).error(), chat::kAccountClosed);
  EXPECT_EQ(erase(0, true).error(), chat::kAccountClosed);
}

TEST_F(DeleteContact, GroupsThroughTheContactAndItsRuntimeEntriesGoOthersStay) {
  pair(3);
  join_group(0, 1);
  join_group(1, 2);
  join_group(3, 1);
  ASSERT_TRUE(custody::persist_session(**state_.session->lock()).has_value());
  for (std::uint8_t i : {1, 2}) {
    (*state_.unread_texts->lock())[i].push_back({"okunmamış " + std::to_string(i)});
    core::MediaChunk piece{};
    piece.index = 0;
    piece.count = 2;
    piece.kind = 1;
    const crypto::Bytes data(10, i);
    piece.data = data;
    core::reassemble_media_chunk(state_.partial_media->lock()->assembler, i, piece);
  }
  ASSERT_TRUE(open(0).has_value());

  EXPECT_EQ(erase(1, false).value(), nullptr);
  EXPECT_EQ(group_slots_in_memory(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(group_slots_in_account(), std::vector<std::uint8_t>{1});
  EXPECT_FALSE(active(1));
  EXPECT_TRUE(active(0) && active(2));
  EXPECT_EQ(state_.unread_texts->lock()->count(1), 0u);
  EXPECT_EQ(state_.unread_texts->lock()->count(2), 1u);
  {
    auto media = state_.partial_media->lock();
    ASSERT_EQ(media->assembler.pending.size(), 1u);
    EXPECT_EQ(media->assembler.pending.begin()->first.first, 2);
  }
  // The other contact's chat stays open.
  EXPECT_EQ(*state_.active_chat->lock(), std::optional<std::uint8_t>(0));
  EXPECT_TRUE(live().has_value());
  EXPECT_EQ(live()->index, 0);
}

// What was kept by the contact's index goes with it: its join requests and
// name-change requests do not pass to the next contact of the slot. And a
// pairing that lands in the freed slot while the deletion finishes keeps
// its new chat open: only the deleted contact's own chat is closed.
TEST_F(DeleteContact, TheSlotsRequestsGoAndANewChatInTheFreedSlotStaysOpen) {
  pair(2);
  crypto::Array<32> group_id{};
  group_id.fill(0x5a);
  for (std::uint64_t i : {0, 1}) {
    state_.join_requests->lock()->push_back({i, filled(static_cast<std::uint8_t>(0x70 + i))});
    state_.name_change_requests->lock()->push_back({group_id, i, "ad " + std::to_string(i)});
  }
  ASSERT_TRUE(open(0).has_value());
  const std::uint64_t deleted_chat = live()->generation;

  // The new contact's pairing completes in slot 0 right after the slot was
  // cleared, and opens its chat as a pairing does.
  std::optional<std::uint64_t> new_chat;
  on_point_ = [&](std::string_view point) {
    if (point != kPointDeleteCleared) return;
    core::Channel fresh = sendable_channel();
    ASSERT_EQ(add_contact_with(fresh, 0x40), 0u);
    ASSERT_EQ(chat::install_chat(state_, sink_, 0, std::move(fresh),
                                 state_.session_generation->load(), false),
              chat::Installed::installed);
    new_chat = live()->generation;
  };
  EXPECT_EQ(erase(0, false).value(), nullptr);
  on_point_ = nullptr;

  {
    auto joins = state_.join_requests->lock();
    ASSERT_EQ(joins->size(), 1u);
    EXPECT_EQ(joins->front().contact_index, 1u);
    auto names = state_.name_change_requests->lock();
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ(names->front().contact_index, 1u);
  }
  ASSERT_TRUE(new_chat.has_value());
  EXPECT_NE(*new_chat, deleted_chat);
  ASSERT_TRUE(live().has_value());
  EXPECT_EQ(live()->generation, *new_chat);
  EXPECT_EQ(*state_.active_chat->lock(), std::optional<std::uint8_t>(0));
}

// With notice, the groups the contact administers are left the way a
// member leaves: after the farewell, the contact reads one "member left"
// frame per group, and the groups are gone here.
TEST_F(DeleteContact, WithNoticeTheContactsGroupsAreLeftAndItIsToldOfEach) {
  pair(3);
  join_group(0, 1);
  join_group(1, 2);
  join_group(3, 1);
  ASSERT_TRUE(custody::persist_session(**state_.session->lock()).has_value());

  ASSERT_EQ(erase(1, true).value(), nullptr);
  const crypto::Bytes left0{4, 2, 0}, left3{4, 2, 3};
  EXPECT_EQ(peer_reads(1),
            (std::vector<crypto::Bytes>{bytes_of(core::contact_removed_frame()), left0, left3}));
  EXPECT_EQ(group_slots_in_memory(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(group_slots_in_account(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(sink_.named(app::event::groups_changed).size(), 2u);
  EXPECT_FALSE(active(1));
  // The other contacts' channels were not touched.
  EXPECT_EQ(cursor_in_memory(0), 0u);
  EXPECT_EQ(cursor_in_memory(2), 0u);
}

TEST_F(DeleteContact, DeletingTheOpenChatsContactClosesIt) {
  pair(1);
  ASSERT_TRUE(open(0).has_value());
  EXPECT_EQ(erase(0, true).value(), nullptr);
  EXPECT_FALSE(live().has_value());
  EXPECT_FALSE(state_.active_chat->lock()->has_value());
  EXPECT_EQ(chat::detail::send_message(app_.app(), "hâlâ orada mısın", seams_).error(),
            chat::kNoOpenChat);
  EXPECT_EQ(peer_reads(0), std::vector<crypto::Bytes>{bytes_of(core::contact_removed_frame())});
}

// The farewell to the contact whose chat is open goes on the live channel:
// a kept contact's live channel and stored checkpoint agree, and the next
// message goes in the next slot, which the peer opens after the farewell.
TEST_F(DeleteContact, AFarewellOnTheOpenChatReusesNoSlot) {
  pair(1);
  ASSERT_TRUE(open(0).has_value());
  ASSERT_EQ(chat::detail::send_message(app_.app(), "ilk", seams_).value(), nullptr);
  state_.relay_addr->lock()->emplace(kSavedRelay);
  seams_.default_relay = kFarewellNowhere;  // only the backup takes it: the contact stays
  EXPECT_EQ(erase(0, true).error(), kFarewellBackupOnly);
  EXPECT_TRUE(active(0));
  ASSERT_TRUE(live().has_value());
  EXPECT_EQ(live()->send_cursor, 2u);
  EXPECT_EQ(cursor_in_memory(0), 2u);
  EXPECT_EQ(cursor_on_disk(0), 2u);

  seams_.default_relay = core::kDefaultRelayOnion;
  state_.relay_addr->lock()->reset();
  ASSERT_EQ(chat::detail::send_message(app_.app(), "sonra", seams_).value(), nullptr);
  EXPECT_EQ(live()->send_cursor, 3u);
  // The peer reads the first text from the default relay, the farewell
  // from the backup, and the last text from the default relay again: three
  // slots, none sealed twice.
  core::Channel& peer = peers_[0];
  std::vector<crypto::Bytes> read;
  for (std::uint64_t index = 0; index < 3; ++index) {
    const auto at = core::recv_slot_address(peer, index);
    ASSERT_TRUE(at.has_value());
    auto blob = relays_->a.stored(at->address);
    if (!blob) blob = relays_->b.stored(at->address);
    ASSERT_TRUE(blob.has_value()) << index;
    auto frame = core::channel_receive(peer, index, *blob);
    ASSERT_TRUE(frame.has_value()) << index;
    read.push_back(bytes_of(*frame));
  }
  EXPECT_EQ(read, (std::vector<crypto::Bytes>{bytes_of(core::text_frame("ilk")),
                                              bytes_of(core::contact_removed_frame()),
                                              bytes_of(core::text_frame("sonra"))}));
}

}  // namespace
}  // namespace qv::groups
