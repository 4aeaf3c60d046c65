// Process start: the web view's arguments, the stale profile, the
// focus-lock time from lock.bin, and setup's capture warning and watchdog.
#include "main/start.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_test_support.hpp"
#include "platform/durable_file.hpp"
#include "platform/files.hpp"
#include "platform/user_protection.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;

// A machine of its own: APPDATA, LOCALAPPDATA and XDG folders in a
// temporary folder, no session bus (the wrapping key goes to the key file).
struct Machine {
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", (tmp / "roaming").c_str()};
  ScopedEnv local{"LOCALAPPDATA", (tmp / "local").c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").c_str()};
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (tmp / "run").c_str()};
  testing::RecordingSink sink;
  testing::FakeWindow window;

  fs::path data_dir() const { return tmp / "roaming" / "vellmoran"; }
  fs::path profile() const { return tmp / "local" / "app.vellmoran.desktop"; }

  // lock.bin holding `plain`, sealed for this user and data folder.
  void seal_lock_file(std::span<const std::uint8_t> plain) {
    ASSERT_TRUE(platform::create_private_dirs(data_dir()).has_value());
    auto sealed = platform::protect_for_user(data_dir(), plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;
    ASSERT_TRUE(platform::write_file_atomic(data_dir() / "lock.bin", sealed->blob).has_value());
  }
  std::unique_ptr<Application> start() {
    auto started = start_application(sink, window);
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : nullptr;
  }
};

std::vector<std::uint8_t> le64(std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

TEST(Start, TheFocusLockTimeComesFromLockBinOrIs300) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> write;  // none: no lock.bin
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"missing", nullptr, 300},
      {"60", [](Machine& m) { m.seal_lock_file(le64(60)); }, 60},
      {"0: no focus lock", [](Machine& m) { m.seal_lock_file(le64(0)); }, 0},
      {"900", [](Machine& m) { m.seal_lock_file(le64(900)); }, 900},
      {"61", [](Machine& m) { m.seal_lock_file(le64(61)); }, 300},
      {"-1", [](Machine& m) { m.seal_lock_file(le64(~std::uint64_t{0})); }, 300},
      {"16 clear bytes",
       [](Machine& m) {
         auto b = le64(60);
         b.resize(16);
         m.seal_lock_file(b);
       },
       300},
      {"7 clear bytes",
       [](Machine& m) {
         auto b = le64(60);
         b.resize(7);
         m.seal_lock_file(b);
       },
       300},
      {"garbage that does not open",
       [](Machine& m) {
         ASSERT_TRUE(platform::create_private_dirs(m.data_dir()).has_value());
         std::vector<std::uint8_t> junk(64, 0x5A);
         ASSERT_TRUE(platform::write_file_atomic(m.data_dir() / "lock.bin", junk).has_value());
       },
       300},
      {"a folder in its place",
       [](Machine& m) { fs::create_directories(m.data_dir() / "lock.bin"); }, 300},
  };
  for (const Case& c : cases) {
    Machine m;
    if (c.write) c.write(m);
    auto app = m.start();
    EXPECT_EQ(app->state().activity->focus_lock_secs.load(), c.expected) << c.name;
    if (!c.write) {
      EXPECT_FALSE(fs::exists(m.data_dir() / "lock.bin")) << c.name;
    }
  }
}

TEST(Start, FoldersOfOursThatOthersCanEnterAreNarrowed) {
  Machine m;
  m.seal_lock_file(le64(60));  // makes the key file's folder too
  // No file to read: the start's own check is what narrows them.
  fs::remove(m.data_dir() / "lock.bin");
  const fs::path keys = m.tmp / "config" / "vellmoran" / "keys";
  ASSERT_TRUE(fs::is_directory(keys));
  for (const fs::path& dir : {m.data_dir(), keys}) fs::permissions(dir, fs::perms::all);
  auto app = m.start();
  for (const fs::path& dir : {m.data_dir(), keys}) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
}

void fill_profile(const fs::path& profile) {
  fs::create_directories(profile / "Cache" / "deep");
  std::ofstream(profile / "Cache" / "deep" / "blob") << "site data";
  std::ofstream(profile / "Cookies") << "c";
}

TEST(Start, AStaleProfileGoesOnlyWhenNoAccountExists) {
  {
    Machine m;
    fill_profile(m.profile());
    auto app = m.start();
    EXPECT_FALSE(fs::exists(m.profile()));
  }
  {
    Machine m;
    fill_profile(m.profile());
    fs::create_directories(m.data_dir());
    std::ofstream(m.data_dir() / "keystore.bin") << "vault";
    auto app = m.start();
    EXPECT_TRUE(fs::exists(m.profile() / "Cache" / "deep" / "blob"));
    EXPECT_TRUE(fs::exists(m.data_dir() / "keystore.bin"));
  }
  {
    // No profile at all: nothing happens, nothing is created.
    Machine m;
    auto app = m.start();
    EXPECT_FALSE(fs::exists(m.profile()));
    EXPECT_FALSE(fs::exists(m.data_dir()));
  }
}

TEST(Start, TheRemovalNeverFollowsALink) {
  Machine m;
  const fs::path outside = m.tmp / "elsewhere";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "file") << "not ours";
  // A link inside the profile, and a profile that is itself a link.
  fill_profile(m.profile());
  fs::create_directory_symlink(outside, m.profile() / "link");
  detail::remove_stale_webview_profile();
  EXPECT_FALSE(fs::exists(fs::symlink_status(m.profile())));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));

  fs::create_directory_symlink(outside, m.profile());
  detail::remove_stale_webview_profile();
  EXPECT_FALSE(fs::exists(fs::symlink_status(m.profile())));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
}

TEST(Start, ASecondStartOnTheFolderIsRefusedBeforeItTouchesAnything) {
  Machine m;
  auto first = m.start();
  ASSERT_NE(first, nullptr);
  // What a start removes or narrows when it runs: a stale profile (no
  // account here) and a data folder that others may enter.
  fill_profile(m.profile());
  fs::create_directories(m.data_dir());
  fs::permissions(m.data_dir(), fs::perms::all);

  auto second = start_application(m.sink, m.window);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), already_running_text(m.data_dir().string()));
  EXPECT_TRUE(fs::exists(m.profile() / "Cache" / "deep" / "blob"));
  EXPECT_EQ(fs::status(m.data_dir()).permissions() & fs::perms::all, fs::perms::all);

  // The first application let go, the folder is free.
  first.reset();
  EXPECT_NE(m.start(), nullptr);
}

TEST(Start, ALockFileThatCannotBeTrustedRefusesTheStart) {
  Machine m;
  fs::create_directories(m.tmp / "roaming");
  std::ofstream(m.tmp / "elsewhere") << "not ours";
  fs::create_symlink(m.tmp / "elsewhere", m.tmp / "roaming" / "vellmoran.lock");
  fill_profile(m.profile());
  auto started = start_application(m.sink, m.window);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), std::string(kInstanceLockUnusable) + ": " +
                                 (m.tmp / "roaming" / "vellmoran.lock").string() +
                                 " bir sembolik bağlantı (izlenmez)");
  EXPECT_TRUE(fs::exists(m.profile() / "Cache" / "deep" / "blob"));
}

std::string captured(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST(Setup, WarnsOnceWhenTheWindowCannotBeProtectedAndStartsTheWatchdog) {
  for (bool protects : {false, true}) {
    Machine m;
    m.window.capture_exclusion_works = protects;
    const bool flag_before = capture_protection_failed.exchange(false);
    auto app = m.start();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    detail::setup(*app, err, 5ms);
    EXPECT_EQ(captured(err), protects ? "" : std::string(kCaptureWarningLine)) << protects;
    EXPECT_EQ(capture_protection_failed.load(), !protects) << protects;
    capture_protection_failed.store(flag_before);
    std::fclose(err);
    // The watchdog runs either way: its rounds move the tick on.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (app->state().activity->tick.load() < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(app->state().activity->tick.load(), 3u) << protects;
    app.reset();  // stops and joins the watchdog
  }
  // The warning line is plain ASCII and one line.
  for (char ch : kCaptureWarningLine) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
  EXPECT_EQ(kCaptureWarningLine.find('\n'), kCaptureWarningLine.size() - 1);
}

}  // namespace
}  // namespace qv::app
