// Settings and saves that arrive while the local wipe runs, in the same
// process: each is refused, and after the wipe nothing of the account is
// left, neither a file, nor the data folder, nor a wrapping key.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "core/attempts.hpp"
#include "custody/account_create.hpp"
#include "custody/data_files.hpp"
#include "custody/lock_policy.hpp"
#include "custody/test_support.hpp"
#include "custody/wipe.hpp"
#include "platform/folders.hpp"
#include "platform/wipe_gate.hpp"
#include "tor/bridges.hpp"
#include "tor/transport.hpp"

namespace qv::custody {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// One writer of the account's files as the rest of the program calls it.
// `ours`: it asks for the data folder (or the write) before anything else,
// so a refusal is the wipe's own text; the others may first meet the
// folder the wipe has already removed.
struct Writer {
  const char* name;
  bool ours;
  std::function<std::expected<void, std::string>(app::AppState&)> write;
};

const crypto::Array<32> kVaultKey = filled(0x12);
const crypto::Array<32> kMasterKey = filled(0x13);

template <typename T>
std::expected<void, std::string> done(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

std::vector<Writer> writers() {
  return {
      {"focus lock", true, [](app::AppState& s) { return done(set_focus_lock(s, 60)); }},
      {"lock.bin", true, [](app::AppState&) { return done(save_lock_setting(900)); }},
      {"vault save", true,
       [](app::AppState&) {
         const crypto::Bytes vault(64, 0x11);
         return save_keystore(vault, crypto::Key32(kVaultKey));
       }},
      {"new master key", true,
       [](app::AppState&) { return done(save_master_key(crypto::Key32(kMasterKey))); }},
      {"bridges.txt", true,
       [](app::AppState&) {
         return done(tor::set_bridges(platform::bridges_path(), "obfs4 192.0.2.1:443 AAAA"));
       }},
      {"attempts.bin", false,
       [](app::AppState&) -> std::expected<void, std::string> {
         const auto dir = platform::data_dir_path();
         core::AttemptsRecord r;
         r.failures = 1;
         return core::write_attempts_file(*dir / "attempts.bin", crypto::Key32(kVaultKey), r);
       }},
      {"tor-kip", false,
       [](app::AppState&) -> std::expected<void, std::string> {
         // Its writer answers nothing; only the disk shows what it did.
         tor::write_transport_mode(*platform::data_dir_path() / "tor-kip",
                                   tor::TorTransport::Obfs4);
         return {};
       }},
  };
}

class WipeRace : public ::testing::Test {
 protected:
  WipeRace()
      : config_("XDG_CONFIG_HOME", (env_.tmp() / "config").c_str()),
        no_bus_("DBUS_SESSION_BUS_ADDRESS", nullptr),
        runtime_("XDG_RUNTIME_DIR", (env_.tmp() / "run").c_str()) {}

  Path data() const { return env_.data_dir(); }
  Path keys() const { return env_.tmp() / "config" / "vellmoran" / "keys"; }

  // An account made as the program makes it (its key in the key file: no
  // session bus), left open in `state_`, with its settings written.
  void make_account() {
    detail::DoorHooks door;
    door.vault_params = kCheapVault;
    {
      app::BlockingPool pool;
      auto made = detail::create_account(state_, pool, "şifre", "sahte", "imha", door);
      ASSERT_TRUE(made.has_value()) << made.error();
    }
    for (const Writer& w : writers()) {
      if (std::string_view(w.name) == "new master key") continue;
      auto written = w.write(state_);
      ASSERT_TRUE(written.has_value()) << w.name << ": " << written.error();
    }
    ASSERT_TRUE(fs::exists(data() / "lock.bin"));
    ASSERT_EQ(key_files().size(), 1u);
  }

  std::vector<std::string> key_files() const {
    std::vector<std::string> names;
    if (!fs::exists(keys())) return names;
    for (const auto& e : fs::directory_iterator(keys())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Nothing of the account after the wipe.
  void expect_nothing_left(const WipeReport& report) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(data())));
    EXPECT_TRUE(key_files().empty());
    EXPECT_TRUE(report.complete());
    EXPECT_TRUE(format_wipe_report(report).empty());
  }

  DataFolderEnv env_;
  qv::testing::ScopedEnv config_, no_bus_, runtime_;
  app::AppState state_;
};

TEST_F(WipeRace, EveryWriteBetweenTheWipesStepsIsRefused) {
  make_account();
  struct Refusal {
    std::string step, writer, answer;
    bool ours;
  };
  std::vector<Refusal> seen;
  std::size_t steps = 0;
  detail::WipeHooks hooks;
  hooks.at_step = [&](const std::string& step) {
    ++steps;
    for (const Writer& w : writers()) {
      auto written = w.write(state_);
      seen.push_back({step, w.name, written ? std::string("written") : written.error(), w.ours});
    }
  };

  const WipeReport report = detail::wipe_local_data(state_, hooks);
  ASSERT_GE(steps, 10u);
  for (const Refusal& r : seen) {
    SCOPED_TRACE(r.writer + " before " + r.step);
    if (r.writer == "tor-kip") continue;
    EXPECT_NE(r.answer, "written");
    if (r.ours) {
      EXPECT_EQ(r.answer, platform::kWipeBegunText);
    }
  }
  expect_nothing_left(report);

  // Once the wipe is over the program writes again: a new account.
  app::BlockingPool pool;
  detail::DoorHooks door;
  door.vault_params = kCheapVault;
  const auto made = detail::create_account(state_, pool, "yeni", "yeni sahte", "yeni imha", door);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(set_focus_lock(state_, 900).has_value());
}

TEST_F(WipeRace, WritesHammeringFromOtherThreadsLeaveNothingBehind) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    make_account();
    std::atomic<bool> began{false};
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<std::string> written_during;
    std::vector<std::jthread> hammer;
    const auto write_all = [&] {
      const std::vector<Writer> all = writers();
      while (!stop.load()) {
        for (const Writer& w : all) {
          // A fresh master key replaces master.bin: that is the creation's,
          // which never runs beside an account.
          if (std::string_view(w.name) == "new master key") continue;
          const bool during = began.load();
          auto written = w.write(state_);
          if (!during) continue;
          if (written && std::string_view(w.name) != "tor-kip") {
            std::lock_guard l(m);
            written_during.emplace_back(w.name);
          }
        }
      }
    };
    for (int i = 0; i < 3; ++i) hammer.emplace_back(write_all);

    detail::WipeHooks hooks;
    hooks.at_step = [&](const std::string& step) {
      began.store(true);
      // The last step: the writers end here, under the wipe's mark, so no
      // write can come after the wipe has looked for what is left.
      if (step == "remove " + data().string()) {
        stop.store(true);
        hammer.clear();
      }
    };
    const WipeReport report = detail::wipe_local_data(state_, hooks);
    stop.store(true);
    hammer.clear();
    EXPECT_TRUE(written_during.empty()) << written_during.front();
    expect_nothing_left(report);
  }
}

}  // namespace
}  // namespace qv::custody
