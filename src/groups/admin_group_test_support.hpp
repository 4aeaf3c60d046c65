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
#include "custody/account_door.hpp"
#include "custody/persist.hpp"
#include "custody/unlock.hpp"
#include "groups/group_test_support.hpp"
#include "platform/user_protection.hpp"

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

  // The roster the administrator's own session holds now; the test fails
  // and an empty roster comes back when there is none (a group rebuilt at
  // an unlock has none until a box is applied).
  crypto::Roster roster() {
    auto groups = state_.group_sessions->lock();
    const bool held = !groups->empty() && groups->front().roster.has_value();
    EXPECT_TRUE(held) << "no roster in memory";
    return held ? *groups->front().roster : crypto::Roster{};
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

// The same group on a vault that the real unlock opens: the master key
// behind key stores of the test's own, kUnlockPw opening this account (its
// relay saved in it) and kDecoyPw the decoy's (disk_account(kDecoyPw)
// reads that one).
class UnlockableAdminGroupFixture : public AdminGroupFixture {
 public:
  static constexpr std::string_view kUnlockPw = "unlock pw";
  static constexpr std::string_view kDecoyPw = "decoy pw";

  void SetUp() override {
    AdminGroupFixture::SetUp();
    ASSERT_TRUE(custody::save_master_key(stores_, chat::testing::kMaster).has_value());
    hooks_.key_stores = &stores_;
    auto s = state_.session->lock();
    core::set_relay_address((*s)->account, kSavedRelay);
    ASSERT_TRUE(custody::persist_session(**s).has_value());
  }

  // The unlock command's body with `password`; the test fails unless it
  // opened an account.
  void unlock(std::string_view password) {
    auto r = custody::detail::unlock_account(state_, app_.app().blocking(), password, hooks_);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->at("status"), "ok");
  }

  custody::testing::FakeKeyStore keyring_, key_file_;
  const platform::KeyStores stores_{keyring_, key_file_};
  custody::detail::DoorHooks hooks_;
};

}  // namespace qv::groups::testing
