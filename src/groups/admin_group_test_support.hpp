#pragma once
// Shared by the tests of the administrator's membership changes: the user
// administers a version-3 group in slot 1 whose roster (version 2) holds
// the administrator, member "b" (contact 5) and member "c" (contact 6); the
// group session, the administrator record and the vault agree.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/anchors.hpp"
#include "custody/persist.hpp"
#include "groups/group_test_support.hpp"

namespace qv::groups::testing {

class AdminGroupFixture : public GroupsFixture {
 public:
  void SetUp() override {
    GroupsFixture::SetUp();
    now_ = world_.now;
    world_.publish_first();
    const core::PendingBoxParts first = core::pending_publish_parts(*world_.last_plan);
    world_.publish_next({"b", "c"});
    const core::PendingBoxParts second = core::pending_publish_parts(*world_.last_plan);
    open_session(0);
    const core::ControlKeys k =
        core::admin_control_keys(world_.admin_account, world_.slot, world_.generation);
    core::GroupSession own =
        core::new_admin_group_session(world_.slot, world_.admin_account, world_.generation,
                                      qv::testing::test_key("admin wrap root"), 1,
                                      core::ControlHeader{k.version, k.control_secret.clone()});
    for (const auto* box : {&first, &second}) {
      const auto views = qv::testing::part_views(box->parts);
      const auto r = core::apply_group_control_box(own, box->period, box->epoch, views).outcome;
      ASSERT_TRUE(r == core::BoxOutcome::Unlocked || r == core::BoxOutcome::Advanced);
    }
    group_id_ = own.group_id;
    auto s = state_.session->lock();
    core::AccountState& a = (*s)->account;
    a.account_secret = world_.admin_account.clone();
    a.group_generations[world_.slot] = world_.generation;
    ASSERT_TRUE(core::upsert_group_anchor(a, core::group_anchor_from_session(own)));
    core::AdminGroupRecord copy = core::clone_admin_group_record(world_.last_plan->record);
    copy.member_contacts = {core::kContactRefSelf, 5, 6};
    a.admin_group = std::move(copy);
    state_.group_sessions->lock()->push_back(std::move(own));
    ASSERT_TRUE(custody::persist_session(**s).has_value());
  }

  // The roster the administrator's own session holds now.
  crypto::Roster roster() {
    auto groups = state_.group_sessions->lock();
    return *groups->front().roster;
  }
  core::AdminGroupRecord record() {
    auto s = state_.session->lock();
    return core::clone_admin_group_record(*(*s)->account.admin_group);
  }
  crypto::Array<32> key_of(const std::string& tag) {
    return world_.member_key(qv::testing::test_key(tag + " account"));
  }
  // The vault file's bytes.
  std::vector<char> vault_bytes() {
    std::ifstream in(env_.data_dir() / "keystore.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  qv::testing::GroupWorld world_{3, 1};
  crypto::Array<32> group_id_{};
};

}  // namespace qv::groups::testing
