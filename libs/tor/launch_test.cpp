/*
 * Tests the tor launch helpers: the exact argument list tor_arguments builds from a TorLaunch and
 * the owning process id, and how bridge_args turns bridge lines and found plugins into arguments
 * or a refusal text. It also checks which output line tor_exit_reason shows when tor ends, and the
 * order in which find_tor_program and find_transport_plugins search the file system.
 * plugin_path_without_space is checked for each outcome: path kept, canonical path, link in the
 * data folder, or refusal. File-system tests run inside a TempDir, so each starts empty.
 */
#include "tor/launch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fixtures/temp_dir.hpp"

namespace qv::tor {
namespace {

using qv::testing::TempDir;
using V = std::vector<std::string>;

// Both bridge lines pass bridge_args and are compared back verbatim, so the fields after the
// address only have to survive unchanged.
const std::string kObfs4 =
    "obfs4 127.0.0.1:40001 0000000000000000000000000000000000000001 cert=x iat-mode=0";
const std::string kSnowflake =
    "snowflake 127.0.0.3:80 00000000000000000000000000000000000000F1 url=x";

// One program that the tests expect to serve obfs4, webtunnel and snowflake through a single
// --ClientTransportPlugin argument.
TransportPlugins lyrebird_only() {
  return {.lyrebird = "/opt/tb/Tor/PluggableTransports/lyrebird"};
}
// Separate obfs4 and snowflake programs; nothing in this set serves webtunnel.
TransportPlugins packaged() {
  return {.obfs4proxy = "/usr/bin/obfs4proxy", .snowflake_client = "/usr/bin/snowflake-client"};
}

// Both torrc options name torrc.none inside data_dir, and the process id given to tor_arguments
// comes last as the owning controller's value.
TEST(TorArguments, DirectLaunchIsTheFixedList) {
  TorLaunch l{.tor_exe = "/usr/bin/tor", .data_dir = "/home/u/.local/state/qv-gui/tor"};
  l.plugins = packaged();  // not looked at without lines
  const auto args = tor_arguments(l, 4242);
  ASSERT_TRUE(args) << args.error();
  const std::string d = "/home/u/.local/state/qv-gui/tor";
  EXPECT_EQ(*args, (V{"-f",
                      d + "/torrc.none",
                      "--defaults-torrc",
                      d + "/torrc.none",
                      "--ignore-missing-torrc",
                      "--SocksPort",
                      "auto",
                      "--ControlPort",
                      "auto",
                      "--ControlPortWriteToFile",
                      d + "/control_port",
                      "--CookieAuthentication",
                      "1",
                      "--ClientOnly",
                      "1",
                      "--DataDirectory",
                      d,
                      "--Log",
                      "err stdout",
                      "--__OwningControllerProcess",
                      "4242"}));
}

// Indices follow the fixed list above: 6 is the SocksPort value, 8 the ControlPort value, 18 the
// Log value. Requested ports replace "auto" in decimal, and verbose_log turns "err stdout" into
// "notice stdout".
TEST(TorArguments, PortsInDecimalAndVerboseLog) {
  TorLaunch l{.tor_exe = "/t/tor",
              .data_dir = "/d",
              .requested_socks_port = 9150,
              .requested_control_port = 80,
              .verbose_log = true};
  const auto args = tor_arguments(l, 1);
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)[6], "9150");
  EXPECT_EQ((*args)[8], "80");
  EXPECT_EQ((*args)[18], "notice stdout");
}

TEST(BridgeArgs, WithLyrebirdOnePluginServesAllThree) {
  // Surrounding blanks are trimmed and the transport word is lower-cased ("OBFS4" becomes
  // "obfs4"), while the rest of the line is kept as written.
  const auto args = bridge_args({"  " + kObfs4 + " ", "OBFS4 1.2.3.4:5 x"}, lyrebird_only());
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (V{"--UseBridges", "1", "--ClientTransportPlugin",
                      "obfs4,webtunnel,snowflake exec /opt/tb/Tor/PluggableTransports/lyrebird",
                      "--Bridge", kObfs4, "--Bridge", "obfs4 1.2.3.4:5 x"}));
  // A webtunnel line with a bracketed IPv6 address is accepted once lyrebird is present.
  EXPECT_TRUE(bridge_args({"webtunnel [::1]:443 x url=y"}, lyrebird_only()));
}

TEST(BridgeArgs, PackagedPluginsEachOnTheirOwnLine) {
  // Each packaged plugin gets its own --ClientTransportPlugin pair; all plugin pairs come before
  // the --Bridge pairs, and the bridges keep their input order.
  const auto args = bridge_args({kObfs4, kSnowflake}, packaged());
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args,
            (V{"--UseBridges", "1", "--ClientTransportPlugin", "obfs4 exec /usr/bin/obfs4proxy",
               "--ClientTransportPlugin", "snowflake exec /usr/bin/snowflake-client", "--Bridge",
               kObfs4, "--Bridge", kSnowflake}));
}

// Each case must be refused with this exact text. The first case shows that lines are checked
// before plugins are asked for; line numbers in the texts count from 1.
TEST(BridgeArgs, Refusals) {
  struct Case {
    const char* name;
    V lines;
    TransportPlugins plugins;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad line before the plugin question",
       {kObfs4, "obfs4"},
       {},
       "2. köprü satırında adres yok"},
      {"no plugin at all",
       {kObfs4},
       {},
       "köprü satırı var ama lyrebird yok (Tor/PluggableTransports)"},
      // Without lyrebird nothing here speaks webtunnel: say so instead of
      // letting tor wait out its bootstrap limit.
      {"webtunnel without lyrebird",
       {kObfs4, "WebTunnel [::1]:443 x"},
       packaged(),
       "2. köprü satırındaki `webtunnel` taşıyıcısı için bu kurulumda eklenti yok"},
      {"snowflake without its client",
       {kSnowflake},
       {.obfs4proxy = "/usr/bin/obfs4proxy"},
       "1. köprü satırındaki `snowflake` taşıyıcısı için bu kurulumda eklenti yok"},
      // Tor would run "/opt/Tor" here and hand it the bridges.
      {"plugin path with a blank",
       {kObfs4},
       {.lyrebird = "/opt/Tor Browser/lyrebird"},
       "köprü eklentisinin yolu boşluk içeriyor: /opt/Tor Browser/lyrebird"},
      {"plugin path with a tab",
       {kObfs4},
       {.obfs4proxy = "/opt/a\tb/obfs4proxy"},
       "köprü eklentisinin yolu boşluk içeriyor: /opt/a\tb/obfs4proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE above names the failing case in the test output.
    const auto r = bridge_args(c.lines, c.plugins);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // An empty line list yields an empty argument list even with no plugins at all.
  EXPECT_EQ(*bridge_args({}, {}), V{});  // no lines: plugins not looked at
}

// What tor printed before it ended, as the reason shown to the user.
TEST(TorExitReason, TheLastLineThatSaysSomethingItself) {
  // One byte short of the limit, so adding the two-byte "ğ" would exceed it. The expected result
  // drops the whole character rather than half of it, and ends with "…".
  const std::string cut(kMaxExitReasonBytes - 1, 'a');
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  // The timestamp and [level] prefix are removed, and a notice alone gives an empty reason. Lines
  // that only point back at an earlier warning are passed over, CRLF endings are handled, and a
  // line not in tor's form is taken whole. Control bytes (ESC, tab) become spaces. When the text
  // is not valid UTF-8, every non-ASCII byte is dropped, even those of a well-formed character.
  const std::vector<Case> cases = {
      // The real tor refusing a bridge line: the lines after the reason only
      // point back at it.
      {"a bridge line tor cannot parse",
       "Dec 16 01:16:00.561 [notice] Tor 0.4.9.11 running on Linux.\n"
       "Dec 16 01:16:00.562 [warn] Error parsing Bridge address 'merhaba'\n"
       "Dec 16 01:16:00.562 [warn] Failed to parse/validate config: Bridge line did not parse. "
       "See logs for details.\n"
       "Dec 16 01:16:00.562 [err] Reading config failed--see warnings above.\n",
       "Error parsing Bridge address 'merhaba'"},
      {"an error after warnings",
       "Dec 16 01:16:00.562 [warn] Path for DataDirectory is relative.\r\n"
       "Dec 16 01:16:00.563 [err] Could not bind to 127.0.0.1:9050: Address already in use\r\n",
       "Could not bind to 127.0.0.1:9050: Address already in use"},
      {"notices only", "Dec 16 01:16:00.561 [notice] Bootstrapped 0% (starting)\n", ""},
      {"nothing", "", ""},
      {"a line without tor's form", "tor: error while loading shared libraries: libevent.so\n",
       "tor: error while loading shared libraries: libevent.so"},
      {"control characters", "Jan 01 00:00:00.000 [err] a\x1b[31mb\tc", "a [31mb c"},
      {"not UTF-8 keeps its ASCII", "Jan 01 00:00:00.000 [err] k\xC3\xB6pr\xFF\xFE", "kpr"},
      {"UTF-8 kept", "Jan 01 00:00:00.000 [warn] köprü 'ğ'", "köprü 'ğ'"},
      {"too long", "Jan 01 00:00:00.000 [err] " + cut + "ğ" + std::string(50, 'b'), cut + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is checked with the case name traced.
    EXPECT_EQ(tor_exit_reason(c.output), c.want);
  }
}

// Each file created outranks the ones before, so the order is Tor/tor, then tor, then Tor/Tor/tor
// beside the program, and the system path last. With none present the result is nullopt.
TEST(FindTor, SearchOrderBesideTheProgramThenTheSystem) {
  TempDir t;
  const Path sys = t / "usr-bin-tor";
  EXPECT_EQ(find_tor_program(t.path(), sys), std::nullopt);
  std::ofstream(sys) << "";
  EXPECT_EQ(find_tor_program(t.path(), sys), sys);

  std::filesystem::create_directories(t / "Tor" / "Tor");
  std::ofstream(t / "Tor" / "Tor" / "tor") << "";
  EXPECT_EQ(find_tor_program(t.path(), sys), t / "Tor" / "Tor" / "tor");
  std::ofstream(t / "tor") << "";
  EXPECT_EQ(find_tor_program(t.path(), sys), t / "tor");
  std::ofstream(t / "Tor" / "tor") << "";
  EXPECT_EQ(find_tor_program(t.path(), sys), t / "Tor" / "tor");
}

// lyrebird is looked for in Tor/PluggableTransports, the folder holding tor. Once found, the
// packaged obfs4proxy in sys is no longer reported, and serves() answers per transport from what
// was found.
TEST(FindPlugins, LyrebirdBesideTorElsePackagedOnes) {
  TempDir t;
  const Path sys = t / "sys";
  std::filesystem::create_directories(sys);
  std::filesystem::create_directories(t / "Tor" / "PluggableTransports");
  const Path tor = t / "Tor" / "tor";

  auto p = find_transport_plugins(tor, sys);
  EXPECT_TRUE(p.empty());
  std::ofstream(sys / "obfs4proxy") << "";
  p = find_transport_plugins(tor, sys);
  EXPECT_EQ(p.obfs4proxy, sys / "obfs4proxy");
  EXPECT_EQ(p.snowflake_client, std::nullopt);
  EXPECT_TRUE(p.serves("obfs4"));
  EXPECT_FALSE(p.serves("snowflake"));
  EXPECT_FALSE(p.serves("webtunnel"));

  // A folder named lyrebird is no program.
  std::filesystem::create_directories(t / "Tor" / "PluggableTransports" / "lyrebird");
  EXPECT_EQ(find_transport_plugins(tor, sys).lyrebird, std::nullopt);
  // The folder must go before a file of the same name can be created.
  std::filesystem::remove(t / "Tor" / "PluggableTransports" / "lyrebird");
  std::ofstream(t / "Tor" / "PluggableTransports" / "lyrebird") << "";
  p = find_transport_plugins(tor, sys);
  EXPECT_EQ(p.lyrebird, t / "Tor" / "PluggableTransports" / "lyrebird");
  EXPECT_EQ(p.obfs4proxy, std::nullopt);
  EXPECT_TRUE(p.serves("webtunnel"));
}

// The data folder here has no blank, so a link placed in it gives a usable path.
TEST(PluginPath, MadeFreeOfWhiteSpace) {
  TempDir t;
  const Path real = t / "real";
  std::filesystem::create_directories(real);
  std::ofstream(real / "obfs4proxy") << "";
  const Path data = t / "data";
  std::filesystem::create_directories(data);

  // Already fine: unchanged.
  EXPECT_EQ(*plugin_path_without_space(real / "obfs4proxy", data, "obfs4proxy"),
            real / "obfs4proxy");

  // Blank only in a link on the way: the canonical path serves.
  std::filesystem::create_directory_symlink(real, t / "with blank");
  // A blank that comes only from a directory link on the way disappears once the path is resolved,
  // so no link is made.
  EXPECT_EQ(*plugin_path_without_space(t / "with blank" / "obfs4proxy", data, "obfs4proxy"),
            std::filesystem::canonical(real / "obfs4proxy"));

  // Blank in the real place: a link in the data folder.
  std::filesystem::create_directories(t / "Program Files");
  // The file itself has a blank, so only a link without one can stand in for it.
  std::ofstream(t / "Program Files" / "lyre bird") << "";
  const auto linked =
      plugin_path_without_space(t / "Program Files" / "lyre bird", data, "lyrebird");
  ASSERT_TRUE(linked) << linked.error();
  // The link lives in data/pt-links under the given name and points at the path as given, not at
  // its canonical form.
  EXPECT_EQ(*linked, data / "pt-links" / "lyrebird");
  EXPECT_EQ(std::filesystem::read_symlink(*linked), t / "Program Files" / "lyre bird");
  // Again (an earlier start left the link): replaced, not an error.
  EXPECT_TRUE(plugin_path_without_space(t / "Program Files" / "lyre bird", data, "lyrebird"));

  // No way around it.
  std::filesystem::create_directories(t / "data dir");
  // With a blank in the data folder too, neither way avoids it; the refusal uses the same text as
  // bridge_args does.
  const auto refused =
      plugin_path_without_space(t / "Program Files" / "lyre bird", t / "data dir", "lyrebird");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "köprü eklentisinin yolu boşluk içeriyor: " +
                                 (t / "Program Files" / "lyre bird").string());
}

}  // namespace
}  // namespace qv::tor
