// Where start_tor finds tor: the search beside the program and the checks
// of a path the user typed.
#include <gtest/gtest.h>

#include <fstream>

#include "app/app_state.hpp"
#include "custody/session_lock.hpp"
#include "platform/process.hpp"
#include "relay/connection.hpp"
#include "relay/tor_start.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tor/text.hpp"

namespace qv::relay {
namespace {

using qv::testing::TempDir;

void touch(const Path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

TEST(ResolveTorPath, BlankSearchesBesideTheProgramInItsOrder) {
  TempDir t;
  const Path prog = t / "prog";
  const Path none = t / "no-system-tor";
  std::filesystem::create_directories(prog);
  // Nothing anywhere.
  EXPECT_EQ(resolve_tor_path("", prog, none).error(),
            "tor bulunamadı — uygulamanın yanındaki Tor klasörünü kontrol et ya da yolu elle "
            "gir");
  EXPECT_EQ(resolve_tor_path(" \t", std::nullopt, none).error(), "uygulama dizini bulunamadı");
  // The system's packaged tor comes last.
  touch(t / "system" / "tor");
  EXPECT_EQ(resolve_tor_path("", prog, t / "system" / "tor"), t / "system" / "tor");
  touch(prog / "Tor" / "Tor" / "tor");
  EXPECT_EQ(resolve_tor_path("", prog, none), prog / "Tor" / "Tor" / "tor");
  touch(prog / "tor");
  EXPECT_EQ(resolve_tor_path("", prog, none), prog / "tor");
  // A blank text is trimmed of Unicode white space (a no-break space here).
  touch(prog / "Tor" / "tor");
  EXPECT_EQ(resolve_tor_path("\u00a0 ", prog, none), prog / "Tor" / "tor");
}

TEST(ResolveTorPath, TypedPathsAreCheckedInOrder) {
  TempDir t;
  touch(t / "Tor" / "tor");
  touch(t / "TOR");
  touch(t / "tor.bak");
  const std::string dir = t.path().string();
  struct Case {
    std::string given;
    std::string want_error;  // empty: accepted as the trimmed text
  } cases[] = {
      {"  " + dir + "/Tor/tor\n", ""},
      {dir + "/TOR", ""},  // letter case of the name is ignored
      {"//server/share/tor", "tor yolu UNC/göreli olamaz"},
      {"\\\\server\\share\\tor", "tor yolu UNC/göreli olamaz"},
      {dir + "/Tor/../Tor/tor", "tor yolu UNC/göreli olamaz"},
      {"Tor/tor", "tor yolu mutlak olmalı"},
      {dir + "/tor.bak", "yalnız tor başlatılabilir"},
      {dir + "/Tor/", "yalnız tor başlatılabilir"},
      {dir + "/bin/tor", "tor bulunamadı: " + dir + "/bin/tor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto r = resolve_tor_path(c.given, t.path(), t / "none");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->string(), std::string(tor::trim_space(c.given)));
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), c.want_error);
    }
  }
  // A folder named tor is not a program.
  std::filesystem::create_directories(t / "d" / "tor");
  EXPECT_EQ(resolve_tor_path(dir + "/d/tor", t.path()).error(),
            "tor bulunamadı: " + dir + "/d/tor");
}

// Tor belongs to the machine, not to the session: a lock leaves it running.
TEST(TorAcrossLock, TorKeepsRunningAcrossALock) {
  app::AppState state;
  auto child = platform::ChildProcess::spawn("/bin/sleep", {"600"});
  ASSERT_TRUE(child.has_value()) << child.error();
  state.tor_cell.lock()->emplace(std::move(*child), tor::TorLaunch{});
  const auto port_before = socks_port.exchange(9050);
  EXPECT_EQ(is_tor_ready(state).value(), true);
  custody::lock_session(state);
  EXPECT_TRUE(state.tor_cell.lock()->has_value());
  EXPECT_EQ(is_tor_ready(state).value(), true);
  socks_port.store(port_before);
}

}  // namespace
}  // namespace qv::relay
