// Admitting a member: who may be admitted, the roster entry a new member
// gets (its key, chain, contact byte and pending name), the admission frame
// the member derives its chain from, a full group, and what stays when a
// step fails.
#include "groups/admit.hpp"

#include <gtest/gtest.h>

#include "chat/chat_texts.hpp"
#include "core/channel.hpp"
#include "core/frame.hpp"
#include "core/slots.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/wauth.hpp"
#include "groups/admin_group_test_support.hpp"
#include "groups/group_texts.hpp"
#include "groups/membership.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using qv::testing::test_key;
using json = nlohmann::json;

class Admit : public AdminGroupFixture {
 public:
  // A contact in the next free slot; `via_group`: paired through this
  // group's invite.
  std::size_t add_contact(bool via_group) {
    core::Channel channel = chat::testing::sendable_channel();
    if (via_group) {
      // The inviter's side: its own write key is the group's.
      channel.write_auth = true;
      channel.own_write_seed =
          crypto::group_wauth_seed(world_.admin_account, world_.slot, world_.generation);
      const auto peer = crypto::wauth_public_key(crypto::wauth_key_from_seed(test_key("peer")));
      channel.peer_write_key = crypto::Secret<32>(crypto::View<32>(peer));
    }
    return add_contact_with(channel, chat::testing::tag_of(next_tag_++));
  }
  void ask(std::uint64_t contact, const crypto::Array<32>& key) {
    state_.join_requests->lock()->push_back({contact, key});
  }
  void name_request(std::uint64_t contact, const crypto::Array<32>& group, std::string name) {
    app::NameChangeRequest r;
    std::copy(group.begin(), group.end(), r.group_id.begin());
    r.contact_index = contact;
    r.name = std::move(name);
    state_.name_change_requests->lock()->push_back(std::move(r));
  }
  std::expected<json, std::string> admit(std::uint64_t contact,
                                         std::optional<GroupRelay> through = std::nullopt) {
    return detail::group_admit(
        state_, through ? *through : relay(),
        [this](crypto::ByteView frame, std::uint64_t to) -> std::expected<void, std::string> {
          sent_.push_back({crypto::Bytes(frame.begin(), frame.end()), to});
          if (send_error_) return std::unexpected(*send_error_);
          return {};
        },
        1, static_cast<std::uint32_t>(contact));
  }
  std::vector<std::uint64_t> requesters() {
    std::vector<std::uint64_t> out;
    for (const auto& r : *state_.join_requests->lock()) out.push_back(r.contact_index);
    return out;
  }

  struct Sent {
    crypto::Bytes frame;
    std::uint64_t to = 0;
  };
  std::vector<Sent> sent_;
  std::optional<std::string> send_error_;
  std::size_t next_tag_ = 0;
};

TEST_F(Admit, OnlyAContactPairedThroughThisGroupsInviteWithAValidKeyIsAdmitted) {
  const std::size_t ordinary = add_contact(false);
  const std::size_t invited = add_contact(true);
  crypto::Array<32> zero{};
  crypto::Array<32> one{};
  one[0] = 1;
  struct Case {
    std::string name;
    std::uint64_t contact;
    std::optional<crypto::Array<32>> key;  // the join request's, none: no request
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no request", invited, std::nullopt, std::string(kNoJoinRequest)},
      {"ordinary invite", ordinary, key_of("d"), std::string(kOrdinaryInvite)},
      {"no such contact", 9, key_of("d"), std::string(kOrdinaryInvite)},
      {"index past the table", 300, key_of("d"), std::string(kOrdinaryInvite)},
      {"the zero point", invited, zero, std::string(kDegenerateMemberKey)},
      {"a low-order point", invited, one, std::string(kDegenerateMemberKey)},
  };
  const crypto::Roster before = roster();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.join_requests->lock()->clear();
    if (c.key) ask(c.contact, *c.key);
    EXPECT_EQ(admit(c.contact).error(), c.answer);
    EXPECT_EQ(requesters().size(), c.key ? 1u : 0u);  // a failure keeps the request
  }
  EXPECT_TRUE(fake_.puts().empty());
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(roster(), before);
  state_.session->lock()->reset();
  ask(invited, key_of("d"));
  EXPECT_EQ(admit(invited).error(), chat::kAccountClosed);
}

// A new member: its key last in the roster with the pending name of this
// group (another group's request ignored), its contact byte, and a chain
// whose root reaches it in a 76-byte admission frame. Only its own join
// requests go.
// The admission carries a fresh wrap root: when the session ends while
// the box is being published (its notice goes out after the save), the
// admission is not sent into whatever session is open by then.
TEST_F(Admit, NoAdmissionLeavesIntoAnotherSession) {
  const std::size_t newcomer = add_contact(true);
  ask(newcomer, key_of("d"));
  GroupRelay locking = relay();
  const auto append = locking.append;
  locking.append = [&](const std::string& host, const relay::Address& inbox, std::uint64_t work,
                       const crypto::Bytes& blob, const std::string& label) {
    state_.session_generation->fetch_add(1);  // locked and opened again
    return append(host, inbox, work, blob, label);
  };
  EXPECT_EQ(admit(newcomer, locking).error(), kGroupGoneUnlockAgain);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Admit, ANewMemberGetsItsEntryAndItsAdmission) {
  const std::size_t other = add_contact(true);
  const std::size_t newcomer = add_contact(true);
  ask(other, key_of("e"));
  ask(newcomer, key_of("stale"));
  ask(newcomer, key_of("d"));  // the latest request counts
  crypto::Array<32> elsewhere{};
  elsewhere.fill(0x77);
  name_request(newcomer, elsewhere, "Başka");
  name_request(newcomer, group_id_, "  Deniz ");

  ASSERT_EQ(admit(newcomer).value(), nullptr);
  const crypto::Roster r = roster();
  ASSERT_EQ(r.keys.size(), 4u);
  EXPECT_EQ(r.keys[3], key_of("d"));
  EXPECT_EQ(crypto::roster_member_name(r, 3), "Deniz");
  const core::AdminGroupRecord rec = record();
  EXPECT_EQ(rec.member_contacts, (std::vector<std::uint8_t>{core::kContactRefSelf, 5, 6,
                                                            static_cast<std::uint8_t>(newcomer)}));
  EXPECT_EQ(requesters(), std::vector<std::uint64_t>{other});

  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].to, newcomer);
  const crypto::Bytes& frame = sent_[0].frame;
  ASSERT_EQ(frame.size(), 76u);
  EXPECT_EQ(frame[0], 0x04);
  EXPECT_EQ(frame[1], 0x01);
  auto admission = core::parse_group_admission(crypto::ByteView(frame).subspan(2));
  ASSERT_TRUE(admission.has_value());
  EXPECT_EQ(admission->slot, 1);
  EXPECT_EQ(admission->epoch, r.version);
  // The member's chain from the root is the one the box was wrapped for.
  const crypto::OnionRotation derived =
      crypto::new_group_wrap_rotation(admission->wrap_root, admission->epoch);
  ASSERT_EQ(rec.member_wrap_seeds.size(), 4u);
  EXPECT_TRUE(std::ranges::equal(derived.key(), rec.member_wrap_seeds[3].key()));
  EXPECT_EQ(admission->control.version, 3);
}

TEST_F(Admit, AFailedSendKeepsTheRequestAndASecondAdmissionRenewsTheChain) {
  const std::size_t newcomer = add_contact(true);
  ask(newcomer, key_of("d"));
  send_error_ = "gönderilemedi — yok";
  EXPECT_EQ(admit(newcomer).error(), "gönderilemedi — yok");
  EXPECT_EQ(requesters(), std::vector<std::uint64_t>{newcomer});
  ASSERT_EQ(roster().keys.size(), 4u);  // published all the same
  const crypto::Array<32> first_chain = [&] {
    crypto::Array<32> k{};
    const core::AdminGroupRecord held = record();  // the key's span points into it
    const auto key = held.member_wrap_seeds[3].key();
    std::copy(key.begin(), key.end(), k.begin());
    return k;
  }();

  send_error_.reset();
  ASSERT_EQ(admit(newcomer).value(), nullptr);
  const crypto::Roster r = roster();
  EXPECT_EQ(r.keys.size(), 4u);  // renewed, not added twice
  EXPECT_FALSE(std::ranges::equal(record().member_wrap_seeds[3].key(), first_chain));
  EXPECT_TRUE(requesters().empty());
  EXPECT_EQ(sent_.size(), 2u);
}

// 63 members: a new key is refused, a member's chain is still renewed
// (through the contact it now asks from).
TEST_F(Admit, AFullGroupRefusesANewcomerButRenewsAMember) {
  ASSERT_TRUE(admin_membership_change(
                  state_, relay(), 1,
                  [this](MembershipDraft& d) -> std::expected<void, std::string> {
                    for (int i = 0; d.roster.keys.size() < 63; ++i) {
                      const auto k = test_key("filler " + std::to_string(i));
                      d.roster.keys.push_back(crypto::group_identity_public(k, group_id_));
                      d.chains.push_back(crypto::new_group_wrap_rotation(k, d.version));
                      d.contacts.push_back(0xFE);
                    }
                    return {};
                  })
                  .has_value());
  ASSERT_EQ(roster().keys.size(), 63u);
  const std::size_t newcomer = add_contact(true);
  const std::size_t b_again = add_contact(true);
  ask(newcomer, key_of("d"));
  EXPECT_EQ(admit(newcomer).error(), kGroupFull63);
  ask(b_again, key_of("b"));
  ASSERT_EQ(admit(b_again).value(), nullptr);
  EXPECT_EQ(roster().keys.size(), 63u);
  EXPECT_EQ(record().member_contacts[1], b_again);
  EXPECT_EQ(requesters(), std::vector<std::uint64_t>{newcomer});
}

}  // namespace
}  // namespace qv::groups
