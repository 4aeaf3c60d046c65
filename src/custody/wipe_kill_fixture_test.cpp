// The local wipe killed at each of its steps, as a crash or a pulled plug
// would cut it short: after every kill the next start of the program finds
// either the account untouched, or a folder it can get out of (the orphan
// reset, which finishes the wipe, or none at all), and a new account can
// be made in it, and the wrapping key is gone from the key store once
// anything of the account is. The wipe runs in a child process that kills
// itself at the chosen step; the key stores are the real key file and a
// keyring that is not there, so what the killed process left is what the
// next one sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "custody/account_create.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"
#include "custody/unlock.hpp"
#include "custody/wipe.hpp"
#include "platform/folders.hpp"

namespace qv::custody {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The account's files, each as they may be found after a kill.
const std::vector<std::string> kAccountFiles = {
    "master.bin", "keystore.bin", "attempts.bin", "lock.bin", "bridges.txt", "tor-kip",
};

class WipeKillFixture : public ::testing::Test {
 protected:
  WipeKillFixture()
      : config_("XDG_CONFIG_HOME", (env_.tmp() / "config").c_str()),
        key_file_(platform::make_key_file_store()) {
    keyring_.mode = FakeKeyStore::Mode::not_there;
    door_.key_stores = &stores_;
    door_.vault_params = kCheapVault;
  }

  Path data() const { return env_.data_dir(); }

  // The key files in the key store's folder (every key of every round).
  std::vector<std::string> key_files() const {
    std::vector<std::string> names;
    const Path dir = env_.tmp() / "config" / "vellmoran" / "keys";
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // An account with every file of the data folder (lock.bin only when
  // asked: without it master.bin alone names the key), Tor's folder and
  // the web view's folder; nothing left of an earlier round.
  void make_account(bool with_lock) {
    fs::remove_all(env_.tmp() / "roaming");
    fs::remove_all(env_.local_dir());
    fs::remove_all(env_.tmp() / "config" / "vellmoran" / "keys");
    app::AppState state;
    {
      app::BlockingPool pool;  // ended before any fork: no thread crosses it
      auto made =
          detail::create_account(state, pool, "eski şifre", "eski sahte", "eski imha", door_);
      ASSERT_TRUE(made.has_value()) << made.error();
    }
    ASSERT_TRUE(detail::set_wipe_limit(state, 5, door_).has_value());
    if (with_lock) {
      ASSERT_TRUE(save_lock_setting(stores_, 60).has_value());
    }
    ASSERT_TRUE(platform::write_private_file(data() / "bridges.txt",
                                             crypto::as_bytes(std::string_view("obfs4 x"))));
    ASSERT_TRUE(platform::write_private_file(data() / "tor-kip",
                                             crypto::as_bytes(std::string_view("obfs4"))));
    fs::create_directories(platform::tor_data_dir() / "keys");
    fs::create_directories(env_.local_dir() / "app.vellmoran.desktop" / "cache");
    for (const std::string& name : kAccountFiles) {
      if (name == "lock.bin" && !with_lock) continue;
      ASSERT_TRUE(fs::exists(data() / name)) << name;
    }
    ASSERT_EQ(detail::keystore_status(door_), "exists");
    ASSERT_EQ(key_files().size(), 1u);
  }

  // The wipe in a child that kills itself just before step `kill_at` (or
  // runs it whole when none), recording each step's name.
  std::vector<std::string> steps_of_a_whole_wipe() {
    std::vector<std::string> steps;
    app::AppState state;
    detail::WipeHooks hooks;
    hooks.key_stores = &stores_;
    hooks.at_step = [&](const std::string& step) { steps.push_back(step); };
    (void)detail::wipe_local_data(state, hooks);
    return steps;
  }
  void wipe_killed_at(std::size_t kill_at) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      app::AppState state;
      detail::WipeHooks hooks;
      hooks.key_stores = &stores_;
      std::size_t n = 0;
      hooks.at_step = [&](const std::string&) {
        if (n++ == kill_at) ::kill(::getpid(), SIGKILL);
      };
      (void)detail::wipe_local_data(state, hooks);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the wipe was not killed";
  }

  DataFolderEnv env_;
  qv::testing::ScopedEnv config_;
  FakeKeyStore keyring_;
  std::unique_ptr<platform::WrappingKeyStore> key_file_;
  const platform::KeyStores stores_{keyring_, *key_file_};
  detail::DoorHooks door_;
};

TEST_F(WipeKillFixture, EveryKillLeavesAWayToANewAccountAndNoKey) {
  for (const bool with_lock : {true, false}) {
    make_account(with_lock);
    const std::vector<std::string> steps = steps_of_a_whole_wipe();
    ASSERT_GE(steps.size(), 10u);

    for (std::size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE(std::string(with_lock ? "with" : "without") + " lock.bin, killed before step " +
                   std::to_string(k) + ": " + steps[k]);
      make_account(with_lock);
      const auto master_before = file_bytes(data() / "master.bin");
      const auto vault_before = file_bytes(data() / "keystore.bin");
      const std::vector<std::string> key_before = key_files();
      wipe_killed_at(k);

      // The next start: a process of its own, knowing only what is on disk.
      app::AppState state;
      const nlohmann::json status = detail::keystore_status(door_);
      if (status == "exists") {
        // Only a kill before anything was destroyed: the account as it was.
        EXPECT_EQ(file_bytes(data() / "master.bin"), master_before);
        EXPECT_EQ(file_bytes(data() / "keystore.bin"), vault_before);
        EXPECT_EQ(key_files(), key_before);
        continue;
      }
      // Whatever of the account the kill left, its key is gone already:
      // recovered blocks of master.bin open no more.
      EXPECT_TRUE(key_files().empty());
      if (status == "orphan") {
        // The reset the page offers finishes the wipe.
        const auto reset = detail::reset_orphan_vault(state, door_);
        ASSERT_TRUE(reset.has_value()) << reset.error();
        EXPECT_EQ(*reset, nlohmann::json::array());
        EXPECT_EQ(detail::keystore_status(door_), "new");
      } else {
        ASSERT_EQ(status, "new");
      }
      // Nothing of the wiped account is left for the new one to find.
      for (const std::string& name : kAccountFiles) {
        EXPECT_FALSE(fs::exists(data() / name)) << name;
        EXPECT_FALSE(fs::exists(data() / (name + ".tmp"))) << name;
      }
      EXPECT_FALSE(fs::exists(platform::tor_data_dir()));
      EXPECT_FALSE(fs::exists(env_.local_dir() / "app.vellmoran.desktop"));
      EXPECT_TRUE(key_files().empty());

      app::BlockingPool pool;
      const auto made =
          detail::create_account(state, pool, "yeni şifre", "yeni sahte", "yeni imha", door_);
      ASSERT_TRUE(made.has_value()) << made.error();
      EXPECT_EQ(detail::keystore_status(door_), "exists");
    }
  }
}

}  // namespace
}  // namespace qv::custody
