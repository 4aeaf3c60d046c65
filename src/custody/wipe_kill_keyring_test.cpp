// The local wipe killed at each of its steps with the account's wrapping
// key in a real keyring (run inside tests/keyring/with_keyring.sh): after
// every kill the keyring item is there only while the account is whole,
// and after the reset that follows it is gone. The wipe runs in a fresh
// process of this program started for one step (a fork would carry the
// keyring connection over half-made), which kills itself there.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "custody/account_create.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"
#include "custody/wipe.hpp"
#include "platform/folders.hpp"

extern char** environ;

namespace qv::custody {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr const char* kKillAt = "QV_WIPE_KILL_AT";

// In the child: the whole wipe with the system's stores, killed before
// step `kill_at`.
[[noreturn]] void wipe_and_die(std::size_t kill_at) {
  app::AppState state;
  detail::WipeHooks hooks;
  std::size_t n = 0;
  hooks.at_step = [&](const std::string&) {
    if (n++ == kill_at) ::kill(::getpid(), SIGKILL);
  };
  (void)detail::wipe_local_data(state, hooks);
  std::_Exit(3);  // ran whole: the parent counts that as a fault
}

// Whether the keyring holds the key `id` names.
bool keyring_holds(const platform::KeyId& id, const Path& data) {
  auto keyring = platform::make_secret_service_store();
  auto found = keyring->find(platform::KeyName{id, data});
  EXPECT_TRUE(found.has_value()) << found.error();
  return found && found->has_value();
}

TEST(WipeKillKeyring, EveryKillEndsWithTheKeyringItemGone) {
  if (const char* at = std::getenv(kKillAt)) wipe_and_die(std::stoul(at));

  DataFolderEnv env;
  const Path data = env.data_dir();
  detail::DoorHooks door;
  door.vault_params = kCheapVault;

  // A fresh account in the folder (its key in the keyring), with lock.bin
  // when asked; answers the key's id.
  const auto make_account = [&](app::AppState& state, bool with_lock) -> platform::KeyId {
    fs::remove_all(env.tmp() / "roaming");
    fs::remove_all(env.local_dir());
    {
      app::BlockingPool pool;
      const auto made = detail::create_account(state, pool, "şifre", "sahte", "imha", door);
      EXPECT_TRUE(made.has_value()) << made.error();
    }
    if (with_lock) {
      EXPECT_TRUE(save_lock_setting(60).has_value());
    }
    const auto master = file_bytes(data / "master.bin");
    EXPECT_EQ(master.at(1), static_cast<std::uint8_t>(platform::KeyLocation::secret_service));
    const platform::KeyId id = platform::blob_key(master).value().id.value();
    EXPECT_TRUE(keyring_holds(id, data));
    return id;
  };

  // The steps of a whole wipe.
  std::size_t steps = 0;
  {
    app::AppState state;
    const platform::KeyId id = make_account(state, true);
    detail::WipeHooks count;
    count.at_step = [&](const std::string&) { ++steps; };
    (void)detail::wipe_local_data(state, count);
    ASSERT_GE(steps, 10u);
    EXPECT_FALSE(keyring_holds(id, data));
  }

  for (const bool with_lock : {true, false}) {
    for (std::size_t k = 0; k < steps; ++k) {
      SCOPED_TRACE(std::string(with_lock ? "with" : "without") + " lock.bin, killed before step " +
                   std::to_string(k));
      app::AppState state;
      const platform::KeyId id = make_account(state, with_lock);
      if (::testing::Test::HasFailure()) return;

      const std::string step = std::to_string(k);
      ::setenv(kKillAt, step.c_str(), 1);
      std::string self = fs::read_symlink("/proc/self/exe").string();
      std::string filter = "--gtest_filter=WipeKillKeyring.*";
      std::vector<char*> argv{self.data(), filter.data(), nullptr};
      pid_t child = 0;
      const int spawned =
          ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ);
      ::unsetenv(kKillAt);
      ASSERT_EQ(spawned, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the wipe was not killed";

      const nlohmann::json after = detail::keystore_status(door);
      if (after == "exists") {
        EXPECT_TRUE(keyring_holds(id, data));
        // The account is whole; the next round starts afresh.
        (void)platform::forget_user_key(
            data, std::vector<platform::BlobKey>{{platform::KeyLocation::secret_service, id}});
        continue;
      }
      EXPECT_FALSE(keyring_holds(id, data));
      if (after == "orphan") {
        const auto reset = detail::reset_orphan_vault(state, door);
        ASSERT_TRUE(reset.has_value()) << reset.error();
        EXPECT_EQ(*reset, nlohmann::json::array());
      }
      EXPECT_EQ(detail::keystore_status(door), "new");
      EXPECT_FALSE(keyring_holds(id, data));
    }
  }
}

}  // namespace
}  // namespace qv::custody
