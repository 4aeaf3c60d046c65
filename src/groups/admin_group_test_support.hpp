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
    open_session(0);
    ASSERT_NO_FATAL_FAILURE(install_administered_group(world_, state_, {"b", "c"},
                                                       {core::kContactRefSelf, 5, 6}, group_id_));
    auto s = state_.session->lock();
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
