// The focus-lock setting: its checks in order, memory changed only after
// lock.bin was written, and the two other commands around the watchdog.
#include "custody/lock_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_test_support.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"

namespace qv::custody {
namespace {

using app::testing::TestApp;

// An application in its own folders whose wrapping key goes to the key file
// (no session bus), so lock.bin is really sealed and written.
struct Rig {
  TestApp t{300};
  qv::testing::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  qv::testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", (t.tmp() / "run").c_str()};

  Path data_dir() const { return t.tmp() / "roaming" / "vellmoran"; }
  void open_session() {
    t.state().session->lock()->emplace(testing::make_session(
        testing::account_named("r.onion", 1), testing::filled(2), testing::filled(3)));
  }
  std::uint64_t in_memory() { return t.state().activity->focus_lock_secs.load(); }
};

TEST(SetFocusLock, ChecksInOrderAndMemoryFollowsOnlyAWrittenFile) {
  struct Case {
    const char* name;
    bool session;
    std::function<void(Rig&)> spoil;  // what is wrong with the folders
    std::uint64_t secs;
    std::string error;  // empty: success; a trailing '*' matches a prefix
  };
  const std::vector<Case> cases = {
      {"not a choice, no session", false, nullptr, 120, "geçersiz süre"},
      {"not a choice, session open", true, nullptr, 61, "geçersiz süre"},
      {"a choice without a session", false, nullptr, 900, "önce hesabını aç"},
      {"no data folder can be made", true,
       [](Rig& r) {
         // APPDATA names a file: no folder can be made under it.
         std::ofstream(r.t.tmp() / "roaming") << "x";
       },
       900, std::string(kNoDataFolder)},
      {"sealing fails", true,
       [](Rig& r) {
         // The key file's folder cannot be made: a file is in its way.
         std::filesystem::create_directories(r.t.tmp() / "config");
         std::ofstream(r.t.tmp() / "config" / "vellmoran") << "x";
       },
       900, std::string(kProtectFailed) + "*"},
      {"the write fails", true,
       [](Rig& r) { std::filesystem::create_directories(r.data_dir() / "lock.bin"); }, 900, "*"},
      {"900", true, nullptr, 900, ""},
      {"0 turns the focus lock off", true, nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    Rig r;
    if (c.session) r.open_session();
    if (c.spoil) c.spoil(r);
    const auto result = set_focus_lock(r.t.state(), c.secs);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_TRUE(result->is_null()) << c.name;
      EXPECT_EQ(r.in_memory(), c.secs) << c.name;
      // The file says the same, and the key's home in a file was noted.
      EXPECT_EQ(read_lock_setting().secs, c.secs) << c.name;
      EXPECT_EQ(app::take_notices(r.t.state()),
                std::vector<std::string>{std::string(kKeyFileNotice)})
          << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.name << ": " << result.error();
      EXPECT_FALSE(result.error().empty()) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    EXPECT_EQ(r.in_memory(), 300u) << c.name;
    EXPECT_TRUE(app::take_notices(r.t.state()).empty()) << c.name;
  }
}

TEST(SetFocusLock, AFailedChangeLeavesTheEarlierChoiceInMemoryAndFile) {
  Rig r;
  r.open_session();
  ASSERT_TRUE(set_focus_lock(r.t.state(), 60).has_value());
  // lock.bin cannot be replaced any more: a folder stands where the
  // writer's temporary file goes.
  std::filesystem::create_directories(r.data_dir() / "lock.bin.tmp" / "x");
  const auto result = set_focus_lock(r.t.state(), 900);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(r.in_memory(), 60u);
  EXPECT_EQ(read_lock_setting().secs, 60u);
}

TEST(LockPolicy, ReportsTheCurrentTimeTheIdleLimitAndTheChoices) {
  Rig r;
  EXPECT_EQ(
      lock_policy(r.t.state()),
      (nlohmann::json{{"focusSecs", 300}, {"idleSecs", 600}, {"choices", {0, 60, 300, 900}}}));
  r.open_session();
  ASSERT_TRUE(set_focus_lock(r.t.state(), 900).has_value());
  EXPECT_EQ(lock_policy(r.t.state()).at("focusSecs"), 900);
}

TEST(NoteActivity, CountsOnlyWhileTheWindowIsFocused) {
  TestApp t;
  app::ActivityCell& a = *t.state().activity;
  a.tick.store(42);
  a.focused.store(false);
  EXPECT_TRUE(note_activity(t.state()).is_null());
  EXPECT_EQ(a.last_activity.load(), 0u);
  a.focused.store(true);
  EXPECT_TRUE(note_activity(t.state()).is_null());
  EXPECT_EQ(a.last_activity.load(), 42u);
}

}  // namespace
}  // namespace qv::custody
