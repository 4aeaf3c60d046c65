// Renaming, removing a member and disbanding, each through the real
// membership change and publish against the in-memory relay; telling the
// removed member goes through a recording sender.
#include "groups/admin_changes.hpp"

#include <gtest/gtest.h>

#include "app/events.hpp"
#include "core/frame.hpp"
#include "custody/session_lock.hpp"
#include "custody/unlock.hpp"
#include "groups/admin_group_test_support.hpp"
#include "groups/group_texts.hpp"
#include "groups/sync.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using nlohmann::json;

class AdminChanges : public AdminGroupFixture {
 public:
  ControlSender sender(std::expected<void, std::string> answer) {
    return [this, answer](crypto::ByteView frame, std::uint64_t contact) {
      told_.push_back({crypto::Bytes(frame.begin(), frame.end()), contact});
      return answer;
    };
  }
  void set_contacts(std::vector<std::uint8_t> contacts) {
    auto s = state_.session->lock();
    (*s)->account.admin_group->member_contacts = std::move(contacts);
  }
  bool group_in_memory() {
    auto g = state_.group_sessions->lock();
    return !g->empty();
  }
  bool group_in_account() {
    auto s = state_.session->lock();
    return s->has_value() && !(*s)->account.groups.empty();
  }
  void lock_without_clearing() {
    auto s = state_.session->lock();
    state_.session_generation->fetch_add(1);
    s->reset();
  }

  struct Told {
    crypto::Bytes frame;
    std::uint64_t contact;
  };
  std::vector<Told> told_;
};

TEST_F(AdminChanges, RenameChecksTheTrimmedNameThenPublishesTheSameMembers) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "ş";  // 32 bytes
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: refused
  };
  const Case cases[] = {
      {sixteen, sixteen},
      {sixteen + "a", std::nullopt},
      {"  " + sixteen + "\t", sixteen},
      {"a\tb", std::nullopt},
      {"a\xC2\x85"
       "b",
       std::nullopt},
      {"  Kuzey  ", "Kuzey"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const crypto::Roster before = roster();
    const std::size_t puts = fake_.puts().size();
    auto r = group_rename(state_, relay(), 1, c.name);
    if (!c.stored) {
      EXPECT_EQ(r, std::unexpected(std::string(kBadGroupName)));
      EXPECT_EQ(fake_.puts().size(), puts);
      EXPECT_EQ(roster(), before);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    const crypto::Roster after = roster();
    EXPECT_EQ(after.group_name, *c.stored);
    EXPECT_EQ(after.version, before.version + 1);
    EXPECT_EQ(after.keys, before.keys);
  }
  EXPECT_EQ(group_rename(state_, relay(), 2, "x"), std::unexpected(std::string(kNotGroupAdmin)));
}

// A rename whose administrator record moved while its plan was built is
// not published, and the user is asked to try again: no tick retries a
// command's change.
TEST_F(AdminChanges, ARenameOverAMovedRecordAsksTheUserToTryAgain) {
  GroupRelay r = relay();
  auto solve = r.solve;
  bool moved = false;
  r.solve = [&, solve](crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
    if (!moved) {
      moved = true;
      auto session = state_.session->lock();
      (*session)->account.admin_group->box_period += 1;
    }
    return solve(d, s, p);
  };
  EXPECT_EQ(group_rename(state_, r, 1, "Kuzey"),
            std::unexpected(std::string("grup kaydı bu arada değişti — değişikliği yeniden dene")));
  EXPECT_TRUE(fake_.puts().empty());
}

// A rename whose session is locked while its parts go out: the members
// will read the new box, so its record is kept for this account. Another
// account unlocked meanwhile neither reads nor takes it; the next unlock of
// this account stores it, so a sync finds the group current and the next
// change is made (it would be refused as a record that no longer matches
// the roster).
TEST_F(AdminChanges, ARenameCutByALockLeavesTheAdministratorInControlAfterTheNextUnlock) {
  core::AccountState mine = disk_account();
  GroupRelay r = relay();
  auto put = r.put;
  std::size_t n = 0;
  r.put = [&, put](const std::string& h, const core::RelayWriteHeader& hd, const crypto::Bytes& b,
                   const std::string& l) {
    if (n++ == 4) custody::lock_session(state_);
    return put(h, hd, b, l);
  };
  EXPECT_EQ(group_rename(state_, r, 1, "Kuzey"),
            std::unexpected(std::string(kOwnSessionNotUpdated)));
  EXPECT_EQ(fake_.puts().size(), 12u);

  // Another account first: nothing of the change reaches it.
  *state_.relay_addr->lock() = std::string(kSavedRelay);
  open_session(0);
  EXPECT_EQ(custody::load_all_groups(state_), 0u);
  {
    auto s = state_.session->lock();
    EXPECT_FALSE((*s)->account.admin_group.has_value());
    EXPECT_TRUE((*s)->account.groups.empty());
  }
  EXPECT_TRUE(state_.group_sessions->lock()->empty());
  custody::lock_session(state_);

  *state_.relay_addr->lock() = std::string(kSavedRelay);
  install(std::move(mine));
  EXPECT_EQ(custody::load_all_groups(state_), 0u);
  EXPECT_EQ(roster().group_name, "Kuzey");
  EXPECT_EQ(record().roster_check, core::roster_check_of(roster()));
  EXPECT_EQ(disk_account().admin_group->roster_check, core::roster_check_of(roster()));
  EXPECT_EQ(group_sync(state_, sink_, relay(), 1), json({{"status", "current"}}));
  ASSERT_EQ(group_rename(state_, relay(), 1, "Güney"), json(nullptr));
  EXPECT_EQ(roster().group_name, "Güney");
  EXPECT_TRUE(state_.held_changes->lock()->empty());
}

// A rename whose session is locked, and the account unlocked again, while
// its parts are written (the window minimised and restored within the
// seconds the writes take), through the real unlock. The session open when
// the parts are done takes the change if it is this account's, at once and
// only once: a sync then finds the group current and the next change is made in
// that same session. A decoy session on the way neither reads nor stores
// anything of it; when it is the one open at the end, the change waits for
// this account's next unlock.
enum class Door : std::uint8_t { lock, mine, decoy };

struct AcrossUnlocks {
  std::string_view name;
  std::size_t cut;                         // the write during which the doors below are used
  std::vector<Door> during;                // used inside that write
  std::vector<Door> after;                 // used once the rename has answered
  std::optional<std::string_view> answer;  // the rename's error, none for success
};

void PrintTo(const AcrossUnlocks& c, std::ostream* os) { *os << c.name; }

class RenameAcrossUnlocks : public UnlockableAdminGroupFixture,
                            public ::testing::WithParamInterface<AcrossUnlocks> {
 public:
  void use(Door d) {
    switch (d) {
      case Door::lock:
        if (decoy_open_) expect_the_decoy_saw_nothing();
        decoy_open_ = false;
        custody::lock_session(state_);
        break;
      case Door::mine:
        ASSERT_NO_FATAL_FAILURE(unlock(kUnlockPw));
        break;
      case Door::decoy:
        ASSERT_NO_FATAL_FAILURE(unlock(kDecoyPw));
        decoy_open_ = true;
        decoy_vault_ = vault_bytes();
        break;
    }
  }

  void expect_the_decoy_saw_nothing() {
    {
      auto s = state_.session->lock();
      ASSERT_TRUE(s->has_value());
      EXPECT_FALSE((*s)->account.admin_group.has_value());
      EXPECT_TRUE((*s)->account.groups.empty());
    }
    EXPECT_TRUE(state_.group_sessions->lock()->empty());
    // Nothing was saved while it was open.
    EXPECT_EQ(vault_bytes(), decoy_vault_);
  }

  bool decoy_open_ = false;
  std::vector<char> decoy_vault_;
};

TEST_P(RenameAcrossUnlocks, TheAccountsOpenSessionTakesTheChangeOnce) {
  const AcrossUnlocks& c = GetParam();
  GroupRelay r = relay();
  auto put = r.put;
  std::size_t n = 0;
  r.put = [&, put](const std::string& h, const core::RelayWriteHeader& hd, const crypto::Bytes& b,
                   const std::string& l) {
    if (n++ == c.cut)
      for (Door d : c.during) use(d);
    return put(h, hd, b, l);
  };
  const auto answer = group_rename(state_, r, 1, "Kuzey");
  if (c.answer)
    EXPECT_EQ(answer, std::unexpected(std::string(*c.answer)));
  else
    EXPECT_EQ(answer, json(nullptr)) << (answer ? "" : answer.error());
  EXPECT_EQ(fake_.puts().size(), 12u);
  if (decoy_open_) {
    expect_the_decoy_saw_nothing();
    EXPECT_EQ(state_.held_changes->lock()->size(), 1u);
  }
  for (Door d : c.after) use(d);

  const std::uint64_t session = state_.session_generation->load();
  EXPECT_TRUE(state_.held_changes->lock()->empty());
  EXPECT_EQ(roster().group_name, "Kuzey");
  EXPECT_EQ(record().roster_check, core::roster_check_of(roster()));
  const core::AccountState disk = disk_account();
  ASSERT_TRUE(disk.admin_group.has_value());
  EXPECT_EQ(disk.admin_group->roster_check, core::roster_check_of(roster()));
  EXPECT_EQ(group_sync(state_, sink_, relay(), 1), json({{"status", "current"}}));
  ASSERT_EQ(group_rename(state_, relay(), 1, "Güney"), json(nullptr));
  EXPECT_EQ(roster().group_name, "Güney");
  EXPECT_EQ(state_.session_generation->load(), session);
  // The decoy's part of the vault never held any of it.
  const core::AccountState decoy = disk_account(kDecoyPw);
  EXPECT_FALSE(decoy.admin_group.has_value());
  EXPECT_TRUE(decoy.groups.empty());
}

using enum Door;
INSTANTIATE_TEST_SUITE_P(
    Doors, RenameAcrossUnlocks,
    ::testing::Values(
        AcrossUnlocks{"BackBeforeThePartsCount", 1, {lock, mine}, {}, std::nullopt},
        AcrossUnlocks{"BackAfterThePartsCount", 4, {lock, mine}, {}, std::nullopt},
        AcrossUnlocks{"DecoyThenBack", 4, {lock, decoy, lock, mine}, {}, std::nullopt},
        AcrossUnlocks{"DecoyOpenAtTheEnd", 4, {lock, decoy}, {lock, mine}, kOwnSessionNotUpdated}),
    [](const ::testing::TestParamInfo<AcrossUnlocks>& i) { return std::string(i.param.name); });

TEST_F(AdminChanges, RemovingAMemberReachedThroughAContactTellsIt) {
  const crypto::Array<32> c_key = key_of("c");
  EXPECT_EQ(remove_member(state_, relay(), 1, 1, sender({})), json(true));
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].contact, 5u);
  crypto::Bytes frame{0x07};
  frame.insert(frame.end(), group_id_.begin(), group_id_.end());
  EXPECT_EQ(told_[0].frame, frame);
  EXPECT_EQ(roster().keys.size(), 2u);
  EXPECT_EQ(roster().keys[1], c_key);
  EXPECT_EQ(record().member_contacts, (std::vector<std::uint8_t>{core::kContactRefSelf, 6}));

  // Telling it failed: removed all the same, the answer false.
  EXPECT_EQ(remove_member(state_, relay(), 1, 1, sender(std::unexpected("relay yok"))),
            json(false));
  EXPECT_EQ(roster().keys.size(), 1u);
}

TEST_F(AdminChanges, RemovalRefusalsAndMembersWithoutAContact) {
  struct Case {
    std::uint8_t member;
    std::string_view answer;
  };
  for (const Case& c : {Case{3, kMemberOutsideRoster}, Case{255, kMemberOutsideRoster},
                        Case{0, kAdminCannotRemoveSelf}})
    EXPECT_EQ(remove_member(state_, relay(), 1, c.member, sender({})),
              std::unexpected(std::string(c.answer)))
        << int(c.member);
  EXPECT_TRUE(fake_.puts().empty());
  EXPECT_EQ(roster().keys.size(), 3u);

  // An unknown (0xFE) and a missing (0xFF) contact: removed, nobody told.
  set_contacts({core::kContactRefSelf, 0xFE, 0xFF});
  EXPECT_EQ(remove_member(state_, relay(), 1, 2, sender({})), json(false));
  EXPECT_EQ(remove_member(state_, relay(), 1, 1, sender({})), json(false));
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(roster().keys.size(), 1u);
}

TEST_F(AdminChanges, DisbandEvictsEveryoneThenForgetsTheGroup) {
  EXPECT_EQ(group_disband(state_, sink_, relay(), 1, false), json(true));
  EXPECT_FALSE(group_in_memory());
  EXPECT_FALSE(group_in_account());
  {
    auto s = state_.session->lock();
    EXPECT_FALSE((*s)->account.admin_group.has_value());
  }
  EXPECT_EQ(sink_.named(app::event::groups_changed).size(), 1u);
  // The last box went out (a new version) before the group was forgotten.
  EXPECT_EQ(fake_.puts().size(), 12u);
}

TEST_F(AdminChanges, DisbandWhosePublishFailsKeepsTheGroupUnlessForced) {
  fake_.refuse_puts = {0};
  EXPECT_EQ(group_disband(state_, sink_, relay(), 1, false),
            std::unexpected(std::string(kNotDisbanded)));
  EXPECT_TRUE(group_in_memory());
  EXPECT_TRUE(group_in_account());
  EXPECT_TRUE(state_.pending_publish->lock()->has_value());
  EXPECT_TRUE(sink_.events().empty());

  // Forced, while the relay still refuses the box's first write.
  fake_.refuse_puts = {0, 1};
  auto forced = group_disband(state_, sink_, relay(), 1, true);
  EXPECT_EQ(forced, json(false)) << (forced ? forced->dump() : forced.error());
  EXPECT_FALSE(group_in_memory());
  EXPECT_FALSE(group_in_account());
  // The kept plan of the forgotten group cannot be retried any more.
  EXPECT_FALSE(state_.pending_publish->lock()->has_value());
  EXPECT_EQ(sink_.named(app::event::groups_changed).size(), 1u);
}

TEST_F(AdminChanges, DisbandRefusalsWithAndWithoutForce) {
  // Not the administrator.
  {
    auto s = state_.session->lock();
    (*s)->account.admin_group.reset();
  }
  EXPECT_EQ(group_disband(state_, sink_, relay(), 1, false),
            std::unexpected(std::string(kNotGroupAdmin)));
  EXPECT_TRUE(group_in_memory());
  EXPECT_EQ(group_disband(state_, sink_, relay(), 1, true), json(false));
  EXPECT_FALSE(group_in_memory());
  EXPECT_FALSE(group_in_account());
  EXPECT_TRUE(fake_.puts().empty());
}

TEST_F(AdminChanges, DisbandWithTheAccountLocked) {
  lock_without_clearing();
  EXPECT_EQ(group_disband(state_, sink_, relay(), 1, false),
            std::unexpected(std::string(kOpenAccountFirst)));
  EXPECT_TRUE(group_in_memory());
  // Forced, it still touches nothing of a session that is not its own
  // (whatever is in memory now is the lock's to clear).
  EXPECT_EQ(group_disband(state_, sink_, relay(), 1, true),
            std::unexpected(std::string(kSessionLocked)));
  EXPECT_TRUE(group_in_memory());
  EXPECT_TRUE(sink_.events().empty());
}

// The last box of a full group evicts everyone but the administrator.
TEST(DisbandStep, AFullGroupsLastBoxEvictsSixtyTwo) {
  qv::testing::GroupWorld world{3, 1};
  world.publish_first();
  std::vector<std::string> tags;
  for (int i = 0; i < 62; ++i) tags.push_back("m" + std::to_string(i));
  world.publish_next(tags);
  ASSERT_EQ(world.roster.keys.size(), 63u);
  auto input = draft_membership(world.last_plan->record, world.roster, disband_step());
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->evicted_seeds.size(), 62u);
  EXPECT_EQ(input->roster.keys.size(), 1u);
  EXPECT_EQ(input->rotations.size(), 1u);
  EXPECT_EQ(input->contacts.size(), 1u);
}

}  // namespace
}  // namespace qv::groups
