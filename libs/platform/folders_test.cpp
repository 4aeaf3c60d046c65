/*
 * Tests where the program's folders lie. APPDATA and LOCALAPPDATA win when set; otherwise absolute
 * XDG variables, then the home folder, supply the base. Only app_data_dir creates anything, and it
 * makes the folder owner-only. Each group of checks sets its variables through ScopedEnv first,
 * since every path call reads the environment afresh.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/fixtures/temp_dir.hpp"

namespace qv::platform {
namespace {

using qv::testing::ScopedEnv;
using qv::testing::TempDir;

TEST(Folders, DataFolderUnderAppdataIsCreatedOwnerOnly) {
  TempDir t;
  const Path appdata = t / "roaming" / "deeper";
  ScopedEnv a("APPDATA", appdata.c_str());
  EXPECT_EQ(bridges_path(), appdata / "vellmoran" / "bridges.txt");
  EXPECT_EQ(data_dir_path(), appdata / "vellmoran");
  // Beside the data folder, not in it: the wipe of the folder leaves it.
  EXPECT_EQ(instance_lock_path(), appdata / "vellmoran.lock");
  // Not even the parent "roaming" exists yet, so this shows that the three path calls above made
  // nothing.
  EXPECT_FALSE(path_exists(appdata));  // the paths alone create nothing

  ASSERT_EQ(app_data_dir(), appdata / "vellmoran");
  struct stat st {};
  ASSERT_EQ(::stat((appdata / "vellmoran").c_str(), &st), 0);
  // Masking with 0777 compares only the rights bits. The folder is new, so create_private_dirs
  // made it 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Folders, DataFolderThatCannotBeCreatedIsNone) {
  TempDir t;
  std::FILE* f = std::fopen((t / "file").c_str(), "w");
  std::fclose(f);
  // APPDATA names a regular file, so no folder can be created beneath it. app_data_dir gives none,
  // while bridges_path still composes the path because it checks nothing.
  ScopedEnv a("APPDATA", (t / "file").c_str());
  EXPECT_EQ(app_data_dir(), std::nullopt);
  EXPECT_EQ(bridges_path(), t / "file" / "vellmoran" / "bridges.txt");
}

TEST(Folders, StandInsWhenTheWindowsVariablesAreUnset) {
  TempDir t;
  ScopedEnv a("APPDATA", nullptr), l("LOCALAPPDATA", nullptr);
  // TMPDIR points at /tmp so that the last group can show the tor folder never falls back to it.
  ScopedEnv tmp("TMPDIR", "/tmp");
  {
    ScopedEnv d("XDG_DATA_HOME", (t / "data").c_str()), s("XDG_STATE_HOME", (t / "state").c_str());
    EXPECT_EQ(bridges_path(), t / "data" / "vellmoran" / "bridges.txt");
    EXPECT_EQ(instance_lock_path(), t / "data" / "vellmoran.lock");
    EXPECT_EQ(tor_data_dir(), t / "state" / "qv-gui" / "tor");
    EXPECT_EQ(webview_data_dir(), t / "state" / "app.vellmoran.desktop");
  }
  {
    // Relative XDG values are ignored; the home folder decides.
    ScopedEnv d("XDG_DATA_HOME", "rel"), s("XDG_STATE_HOME", nullptr);
    // "rel" is not absolute, so xdg_path drops it and roaming_base falls through to
    // HOME/.local/share.
    ScopedEnv h("HOME", t.path().c_str());
    EXPECT_EQ(bridges_path(), t / ".local" / "share" / "vellmoran" / "bridges.txt");
    EXPECT_EQ(tor_data_dir(), t / ".local" / "state" / "qv-gui" / "tor");
    EXPECT_EQ(app_data_dir(), t / ".local" / "share" / "vellmoran");
    EXPECT_EQ(instance_lock_path(), t / ".local" / "share" / "vellmoran.lock");
  }
  {
    // Without HOME the account's home folder is used: still a per-user
    // folder, never the shared temporary folder.
    ScopedEnv d("XDG_DATA_HOME", nullptr), s("XDG_STATE_HOME", nullptr), h("HOME", nullptr);
    // With HOME unset, home_dir reads the account's entry through getpwuid_r. That folder differs
    // per account, so only its shape is checked.
    const Path tor = tor_data_dir();
    EXPECT_TRUE(tor.is_absolute()) << tor;
    EXPECT_FALSE(tor.string().starts_with("/tmp")) << tor;
  }
}

TEST(Folders, TorFolderUnderLocalappdata) {
  ScopedEnv l("LOCALAPPDATA", "/some/where");
  EXPECT_EQ(tor_data_dir(), Path("/some/where/qv-gui/tor"));
  EXPECT_EQ(webview_data_dir(), Path("/some/where/app.vellmoran.desktop"));
}

TEST(Folders, ProgramDirHoldsTheRunningTest) {
  const auto dir = program_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_TRUE(path_exists(*dir / "qv_platform_tests"));
}

}  // namespace
}  // namespace qv::platform
