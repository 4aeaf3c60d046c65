// The administrator's membership change: the consistency check, the next
// roster and the evictions for every kind of change, a publish that ends
// pending (nothing stored), and member names kept aligned by a removal.
#include "groups/membership.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "groups/admin_group_test_support.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {
namespace {

using namespace testing;

using Step = std::expected<void, std::string>;

// Copies a 32-byte secret into a plain array, so derived seeds can be compared with EXPECT_EQ and
// printed when a check fails.
crypto::Array<32> bytes_of(const crypto::Secret<32>& s) {
  crypto::Array<32> a{};
  std::copy(s.view().begin(), s.view().end(), a.begin());
  return a;
}

// Removes member `i` from every per-member list.
Step remove_at(MembershipDraft& d, std::size_t i) {
  // The caller must pass an index below every list's size; nothing is checked. The three lists are
  // erased at the same position, so entry k of each still belongs to the same member afterwards.
  d.roster.keys.erase(d.roster.keys.begin() + static_cast<std::ptrdiff_t>(i));
  d.chains.erase(d.chains.begin() + static_cast<std::ptrdiff_t>(i));
  d.contacts.erase(d.contacts.begin() + static_cast<std::ptrdiff_t>(i));
  // An empty name list means names are not in use. Erasing at position i in an empty vector would
  // be undefined, so it is erased only when it holds entries.
  if (!d.roster.member_names.empty())
    d.roster.member_names.erase(d.roster.member_names.begin() + static_cast<std::ptrdiff_t>(i));
  return {};
}

// The fixture adds nothing. The tests use AdminGroupFixture's record(), roster(), relay(), state_,
// fake_ and vault_bytes(), with slot 1 as the group the user administers.
class Membership : public AdminGroupFixture {};

TEST_F(Membership, AnInconsistentRecordIsRefusedBeforeAnyWork) {
  struct Case {
    std::string name;
    std::function<void(core::AdminGroupRecord&)> spoil;
  };
  // Each case spoils one consistency fact. One removes the last chain. One appends a copy of chain
  // 0's key at index 0, giving one chain more than the roster has keys. One flips the lowest bit
  // of roster_check.
  const std::vector<Case> cases = {
      {"a chain missing", [](core::AdminGroupRecord& r) { r.member_wrap_seeds.pop_back(); }},
      {"a chain too many",
       [](core::AdminGroupRecord& r) {
         r.member_wrap_seeds.emplace_back(r.member_wrap_seeds[0].key(), 0);
       }},
      {"another roster's check", [](core::AdminGroupRecord& r) { r.roster_check ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::AdminGroupRecord r = record();
    c.spoil(r);
    // The step only sets this flag. Expecting it false proves that the consistency check runs
    // before the step ever sees a draft.
    bool stepped = false;
    const auto out = draft_membership(r, roster(), [&](MembershipDraft&) -> Step {
      stepped = true;
      return {};
    });
    EXPECT_EQ(out.error(), kChainsDisagree);
    EXPECT_FALSE(stepped);
  }
  // Through the procedure: the stored record is inconsistent, nothing is
  // written anywhere.
  const auto before = vault_bytes();
  {
    // The braces release the session lock before the procedure is called. The spoiled value is
    // written into the stored account record, which is what admin_membership_change reads.
    auto s = state_.session->lock();
    (*s)->account.admin_group->roster_check ^= 1;
  }
  EXPECT_EQ(admin_membership_change(state_, relay(), 1, [](MembershipDraft&) -> Step { return {}; })
                .error(),
            kChainsDisagree);
  // The refusal comes before any side effect: no relay put, no pending plan kept, and vault bytes
  // identical to the snapshot.
  EXPECT_TRUE(fake_.puts().empty());
  EXPECT_FALSE(state_.pending_publish->lock()->has_value());
  EXPECT_EQ(vault_bytes(), before);
}

// Every kind of change: the roster one version on, its previous digest the
// old roster's, the evictions exactly the seeds of the members that went
// (old roster order), and the lists still one entry per member.
TEST_F(Membership, EveryKindOfChangeMovesTheVersionAndEvictsExactlyTheRemoved) {
  // Both values are fixed once, and every case drafts from these same copies. The expected
  // version, digest and seeds are therefore the same starting point for each kind of change.
  const crypto::Roster old = roster();
  const core::AdminGroupRecord rec = record();
  // A draft always moves the roster exactly one version: a version-2 roster gives 3.
  const std::uint64_t next = old.version + 1;
  // Builds the seed the draft must hand back for an old member position. It is derived from that
  // member's stored chain at the next version, so a removal evicts exactly what that member could
  // derive.
  const auto seed_of = [&](std::size_t i) {
    const auto s = crypto::onion_rotation_seed(rec.member_wrap_seeds[i], next);
    return bytes_of(*s);
  };
  const crypto::Array<32> newcomer = key_of("d");
  struct Case {
    std::string name;
    ChangeStep step;
    // These are old roster positions in old roster order, compared element by element with
    // evicted_seeds.
    std::vector<std::size_t> evicted;  // old positions
    std::size_t members;
  };
  const std::vector<Case> cases = {
      {"admit",
       [&](MembershipDraft& d) -> Step {
         // An admission grows the roster keys, the chains and the contacts together. The list-size
         // checks below require all of them to keep one entry per member.
         d.roster.keys.push_back(newcomer);
         // The newcomer's chain is started at the draft's version from its own test root.
         d.chains.push_back(
             crypto::new_group_wrap_rotation(qv::testing::test_key("d root"), d.version));
         d.contacts.push_back(7);
         return {};
       },
       {},
       4},
      {"rename",
       [](MembershipDraft& d) -> Step {
         d.roster.group_name = "yeni ad";
         return {};
       },
       {},
       3},
      {"own name",
       [](MembershipDraft& d) -> Step {
         // set_roster_member_name reports refusal by returning false, and the step turns that into
         // its own error.
         if (!crypto::set_roster_member_name(d.roster, 0, "yönetici"))
           return std::unexpected(std::string("ad"));
         return {};
       },
       {},
       3},
      {"remove the middle member", [](MembershipDraft& d) { return remove_at(d, 1); }, {1}, 2},
      {"disband",
       [](MembershipDraft& d) -> Step {
         // Removing from the end first keeps index 1 pointing at the original member 1. If 1 were
         // removed first, old member 2 would shift to index 1, and erasing at 2 would run past the
         // end of a two-entry list.
         remove_at(d, 2);
         return remove_at(d, 1);
       },
       {1, 2},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = draft_membership(rec, old, c.step);
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(input->roster.version, next);
    EXPECT_EQ(input->roster.prev_digest, crypto::roster_digest(old));
    // This is an ASSERT, so the loop below never indexes evicted_seeds out of range.
    ASSERT_EQ(input->evicted_seeds.size(), c.evicted.size());
    for (std::size_t k = 0; k < c.evicted.size(); ++k)
      EXPECT_EQ(bytes_of(input->evicted_seeds[k]), seed_of(c.evicted[k])) << k;
    EXPECT_EQ(input->roster.keys.size(), c.members);
    // The chains edited in the draft come back as rotations, and they must match the member count
    // just like keys and contacts.
    EXPECT_EQ(input->rotations.size(), c.members);
    EXPECT_EQ(input->contacts.size(), c.members);
  }
  // The step's own refusal ends it.
  EXPECT_EQ(draft_membership(rec, old,
                             [](MembershipDraft&) -> Step {
                               // The step's own error string is returned unchanged, and no other
                               // error replaces it.
                               return std::unexpected(std::string("adımın sözü"));
                             })
                .error(),
            "adımın sözü");
}

TEST_F(Membership, AnEmptyContactListBecomesOneFeBytePerMember) {
  core::AdminGroupRecord rec = record();
  // With no contact bytes stored, the draft fills one 0xFE per roster member, so three members
  // give three 0xFE bytes.
  rec.member_contacts.clear();
  std::vector<std::uint8_t> seen;
  ASSERT_TRUE(draft_membership(rec, roster(), [&](MembershipDraft& d) -> Step {
                seen = d.contacts;
                return {};
              }).has_value());
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0xFE, 0xFE, 0xFE}));
}

TEST_F(Membership, AChainPastTheNewVersionIsRefused) {
  core::AdminGroupRecord rec = record();
  // Member 1 keeps its key and only the chain index moves, to 99. An index beyond the next version
  // cannot give the seed at that version, so only this check can refuse.
  crypto::OnionRotation far(rec.member_wrap_seeds[1].key(), 99);
  rec.member_wrap_seeds[1] = std::move(far);
  EXPECT_EQ(draft_membership(rec, roster(), [](MembershipDraft&) -> Step { return {}; }).error(),
            kSeedNotDerived);
}

// Fewer than three parts accepted: the change is applied nowhere; the plan
// waits for a retry.
TEST_F(Membership, APendingPublishLeavesVaultRecordAndRosterAsTheyWere) {
  const auto vault_before = vault_bytes();
  const core::AdminGroupRecord rec_before = record();
  const crypto::Roster roster_before = roster();
  // The fake relay refuses the put listed as 1. The publish ends part-way, and its error text says
  // the plan was kept.
  fake_.refuse_puts = {1};
  const auto out = admin_membership_change(state_, relay(), 1,
                                           [](MembershipDraft& d) { return remove_at(d, 2); });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), publish_kept_text(kPartRefused));
  EXPECT_EQ(vault_bytes(), vault_before);
  const core::AdminGroupRecord rec_after = record();
  EXPECT_EQ(rec_after.roster_check, rec_before.roster_check);
  EXPECT_EQ(rec_after.wrap_index, rec_before.wrap_index);
  EXPECT_EQ(rec_after.box_period, rec_before.box_period);
  EXPECT_EQ(rec_after.member_contacts, rec_before.member_contacts);
  // Seeds are compared field by field, index and key, for every position. This proves that a
  // refused publish stored none of the new chains.
  ASSERT_EQ(rec_after.member_wrap_seeds.size(), rec_before.member_wrap_seeds.size());
  for (std::size_t i = 0; i < rec_after.member_wrap_seeds.size(); ++i) {
    EXPECT_EQ(rec_after.member_wrap_seeds[i].index(), rec_before.member_wrap_seeds[i].index());
    EXPECT_TRUE(std::ranges::equal(rec_after.member_wrap_seeds[i].key(),
                                   rec_before.member_wrap_seeds[i].key()));
  }
  EXPECT_EQ(roster(), roster_before);
  // The unpublished plan stays in pending_publish for a later retry, while vault, record and
  // roster are unchanged.
  EXPECT_TRUE(state_.pending_publish->lock()->has_value());
}

// With names in use, a removal takes the member's name with its key: the
// published roster pairs every remaining key with its own name.
TEST_F(Membership, MemberNamesStayAlignedAfterARemoval) {
  // The first change names all three members at once. Position 0 is the administrator.
  ASSERT_TRUE(admin_membership_change(state_, relay(), 1, [](MembershipDraft& d) -> Step {
                for (std::size_t i = 0; i < 3; ++i) {
                  const char* names[] = {"Yönetici", "Bora", "Cem"};
                  if (!crypto::set_roster_member_name(d.roster, i, names[i]))
                    return std::unexpected(std::string("ad"));
                }
                return {};
              }).has_value());
  // The third member's key is saved before the removal, to check that it moves to position 1
  // together with the name "Cem".
  const crypto::Array<32> c = roster().keys[2];
  ASSERT_EQ(roster().member_names, (std::vector<std::string>{"Yönetici", "Bora", "Cem"}));

  ASSERT_TRUE(admin_membership_change(state_, relay(), 1, [](MembershipDraft& d) {
                return remove_at(d, 1);
              }).has_value());
  const crypto::Roster after = roster();
  ASSERT_EQ(after.keys.size(), 2u);
  EXPECT_EQ(after.keys[1], c);
  EXPECT_EQ(after.member_names, (std::vector<std::string>{"Yönetici", "Cem"}));
  // The removed member's contact byte goes with its key, leaving the self reference and 6 in
  // order.
  EXPECT_EQ(record().member_contacts, (std::vector<std::uint8_t>{core::kContactRefSelf, 6}));
  EXPECT_EQ(record().member_wrap_seeds.size(), 2u);
}

// A second change started while the first is being published (the poll
// tick publishing a member's name while the user renames the group) waits
// for it and builds on its record: both are published, in turn, and the
// record matches the roster afterwards.
TEST_F(Membership, TwoChangesAtOnceArePublishedOneAfterTheOther) {
  // name(i, text) builds a step that sets the name at roster position i. Any refusal becomes the
  // error "ad".
  auto name = [](std::size_t i, const char* text) {
    return [=](MembershipDraft& d) -> Step {
      if (!crypto::set_roster_member_name(d.roster, i, text))
        return std::unexpected(std::string("ad"));
      return {};
    };
  };
  std::thread second;
  std::optional<Step> second_answer;
  GroupRelay racing = relay();
  // The original put is copied before racing.put is replaced, so the wrapper can forward to it
  // without calling itself.
  const auto put = racing.put;
  racing.put = [&](const std::string& host, const core::RelayWriteHeader& header,
                   const crypto::Bytes& blob, const std::string& label) {
    // The second change starts on another thread at the first put of the first change, so it
    // begins while the first is being published. joinable() keeps later puts from starting another
    // thread.
    if (!second.joinable()) {
      second = std::thread(
          [&] { second_answer = admin_membership_change(state_, relay(), 1, name(2, "Cem")); });
    }
    return put(host, header, blob, label);
  };
  const Step first = admin_membership_change(state_, racing, 1, name(1, "Bora"));
  // The join comes before any check, since second_answer is written on that thread.
  second.join();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second_answer.has_value());
  ASSERT_TRUE(second_answer->has_value()) << second_answer->error();
  const crypto::Roster now = roster();
  // Each change moves the roster one version, so two published changes put it two versions past
  // the fixture's roster.
  EXPECT_EQ(now.version, 4u);
  EXPECT_EQ(crypto::roster_member_name(now, 1), "Bora");
  EXPECT_EQ(crypto::roster_member_name(now, 2), "Cem");
  // The record's check matches the final roster. This proves the second change built on the first
  // change's record rather than the one it read before waiting.
  EXPECT_EQ(record().roster_check, core::roster_check_of(now));
  EXPECT_FALSE(state_.pending_publish->lock()->has_value());
}

TEST_F(Membership, RefusalsOfTheSessionAndTheGroup) {
  const ChangeStep nothing = [](MembershipDraft&) -> Step { return {}; };
  // Slot 2 is not the administered slot, so the procedure refuses before it looks for a roster.
  EXPECT_EQ(admin_membership_change(state_, relay(), 2, nothing).error(), kNotGroupAdmin);
  std::optional<core::GroupSession> held;
  {
    auto groups = state_.group_sessions->lock();
    // The group session is moved out and later put back. The following case then finds no roster,
    // and the one after it starts from a held roster again.
    held = std::move(groups->front());
    groups->clear();
  }
  EXPECT_EQ(admin_membership_change(state_, relay(), 1, nothing).error(), kRosterNotHeld);
  // Gone between the copy and the plan: the step takes the session away.
  state_.group_sessions->lock()->push_back(std::move(*held));
  EXPECT_EQ(admin_membership_change(state_, relay(), 1,
                                    [&](MembershipDraft&) -> Step {
                                      // The step removes every group session after the draft is
                                      // made. The procedure finds the group gone when it comes to
                                      // plan, and answers kGroupNotInMemory.
                                      state_.group_sessions->lock()->clear();
                                      return {};
                                    })
                .error(),
            kGroupNotInMemory);
  state_.session->lock()->reset();
  // With no open session the procedure refuses first. None of the refusals in this test reached
  // the relay.
  EXPECT_EQ(admin_membership_change(state_, relay(), 1, nothing).error(), kOpenAccountFirst);
  EXPECT_TRUE(fake_.puts().empty());
}

}  // namespace
}  // namespace qv::groups
