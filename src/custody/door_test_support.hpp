/*
 * Gives each account-creation and unlock test a DoorFixture whose hooks send every door to the
 * fixture's two fake stores, its movable clock and kCheapVault. The wrappers call the detail doors
 * with the shared state_ and pool_. master() re-reads master.bin through stores_ on every call, so
 * record() and put_record() only work once an account has been created.
 */
#pragma once
// Shared by the tests of account creation and unlock: a data folder of
// their own, key stores that answer as told, a clock the test moves, the
// cheap vault parameters, and the doors called through those seams.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "core/attempts.hpp"
#include "custody/account_create.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"
#include "custody/unlock.hpp"

namespace qv::custody::testing {

using Result = std::expected<nlohmann::json, std::string>;

// These are the default arguments of create(), in the order they are passed to create_account.
inline constexpr std::string_view kRealPw = "gerçek şifre";
inline constexpr std::string_view kDecoyPw = "sahte şifre";
inline constexpr std::string_view kWipePw = "imha şifresi";

class DoorFixture : public ::testing::Test {
 protected:
  DoorFixture() {
    hooks_.key_stores = &stores_;
    // Reads the atomic on every call, so a store to clock_ is seen by the next door call.
    hooks_.now = [this] { return clock_.load(); };
    hooks_.vault_params = kCheapVault;
  }

  Result create(std::string_view a = kRealPw, std::string_view b = kDecoyPw,
                std::string_view c = kWipePw) {
    return detail::create_account(state_, pool_, a, b, c, hooks_);
  }
  Result unlock(std::string_view pw) { return detail::unlock_account(state_, pool_, pw, hooks_); }
  nlohmann::json gate() { return detail::unlock_gate(hooks_); }
  Result set_limit(std::uint32_t n) { return detail::set_wipe_limit(state_, n, hooks_); }
  nlohmann::json status() { return detail::keystore_status(hooks_); }
  Result reset() { return detail::reset_orphan_vault(state_, hooks_); }

  // The master key as this folder's master.bin holds it.
  crypto::Secret<32> master() {
    auto m = load_master_key(stores_);
    EXPECT_TRUE(m.has_value());
    // On failure the EXPECT records the error and an empty Secret is returned, so the test can
    // still run to its end.
    return m ? std::move(m->key) : crypto::Secret<32>{};
  }
  Path file(std::string_view name) const { return env_.data_dir() / name; }
  core::AttemptsRecord record() { return core::read_attempts_file(file("attempts.bin"), master()); }
  void put_record(std::uint32_t failures, std::uint32_t limit, std::uint64_t last_failure) {
    core::AttemptsRecord r;
    r.failures = failures;
    // A limit of 0 leaves wipe_limit at AttemptsRecord's default instead of storing zero.
    if (limit != 0) r.wipe_limit = limit;
    r.last_failure = last_failure;
    ASSERT_TRUE(core::write_attempts_file(file("attempts.bin"), master(), r).has_value());
  }
  bool session_open() { return state_.session->lock()->has_value(); }

  DataFolderEnv env_;
  FakeKeyStore keyring_, key_file_;
  // Declared after keyring_ and key_file_ so that the references it holds bind to members that are
  // already constructed; hooks_ points at it.
  const platform::KeyStores stores_{keyring_, key_file_};
  std::atomic<std::uint64_t> clock_{1'800'000'000};
  detail::DoorHooks hooks_;
  app::AppState state_;
  app::BlockingPool pool_;
};

}  // namespace qv::custody::testing
