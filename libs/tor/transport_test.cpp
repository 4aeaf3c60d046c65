/*
 * Tests the transport table (enumerator values, stored words, shown names, limits), the attempt
 * order, and the round trip of the remembered file in a temporary folder. It also checks the form
 * and content of the built-in bridge lines. Small hand-written shape helpers (all_of,
 * is_fingerprint, is_ipv4_port, param, count_parts, ipv4_of, is_public_unicast) take apart each
 * line that split_space returns. BuiltFromTheDataFile ties the two built-in lists back to the data
 * file they are parsed from.
 */
#include "tor/transport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/fixtures/temp_dir.hpp"
#include "tor/bridges.hpp"
#include "tor/text.hpp"

namespace qv::tor {
namespace {

using qv::testing::TempDir;
using T = TorTransport;

// Each row binds an enumerator to its numeric value, word, name and limit, so renumbering or
// changing any text fails here.
TEST(Transport, WordsNamesAndLimits) {
  struct Row {
    T t;
    std::uint8_t value;
    std::string_view word, name;
    int limit;
  };
  const Row rows[] = {
      {T::Direct, 0, "dogrudan", "doğrudan Tor", 75},
      {T::Obfs4, 1, "obfs4", "gömülü obfs4 köprüleri", 90},
      {T::Snowflake, 2, "snowflake", "Snowflake", 120},
      {T::OwnBridges, 3, "kullanici", "kendi köprülerin", 180},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<std::uint8_t>(r.t), r.value);
    EXPECT_EQ(transport_word(r.t), r.word);
    EXPECT_EQ(display_name(r.t), r.name);
    EXPECT_EQ(bootstrap_limit(r.t), std::chrono::seconds(r.limit));
  }
}

// Covers no memory, OwnBridges, and each of the three others; a remembered Direct gives the
// default order because Direct already leads it.
TEST(Transport, AttemptOrder) {
  using V = std::vector<T>;
  EXPECT_EQ(transport_attempt_order(std::nullopt), (V{T::Direct, T::Obfs4, T::Snowflake}));
  EXPECT_EQ(transport_attempt_order(T::OwnBridges), (V{T::Direct, T::Obfs4, T::Snowflake}));
  EXPECT_EQ(transport_attempt_order(T::Direct), (V{T::Direct, T::Obfs4, T::Snowflake}));
  EXPECT_EQ(transport_attempt_order(T::Obfs4), (V{T::Obfs4, T::Direct, T::Snowflake}));
  EXPECT_EQ(transport_attempt_order(T::Snowflake), (V{T::Snowflake, T::Direct, T::Obfs4}));
}

TEST(Transport, ReadingTheRememberedTransport) {
  TempDir t;
  const Path kip = t / "tor-kip";
  struct Case {
    std::string content;
    std::optional<T> want;
  };
  // The last two cases sit at the cap: "obfs4" plus 59 blanks is 64 bytes and is read, while one
  // more blank makes 65 bytes and gives none, even though it would trim to obfs4.
  const std::vector<Case> cases = {
      {"obfs4", T::Obfs4},
      {"obfs4\n", T::Obfs4},
      {"  snowflake\r\n", T::Snowflake},
      {"dogrudan", T::Direct},
      {"Obfs4", std::nullopt},      // case matters
      {"kullanici", std::nullopt},  // the user's lines do not carry over
      {"doğrudan", std::nullopt},
      {"obfs4\xFF", std::nullopt},  // not UTF-8
      {"", std::nullopt},
      // Up to the cap a file is read; past it, it is not.
      {"obfs4" + std::string(kMaxTransportModeFileBytes - 5, ' '), T::Obfs4},
      {"obfs4" + std::string(kMaxTransportModeFileBytes - 4, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    // Truncating keeps a shorter case from leaving the tail of the previous one in the file.
    std::ofstream(kip, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(read_transport_mode(kip), c.want) << c.content;
  }
  EXPECT_EQ(read_transport_mode(t / "missing"), std::nullopt);
  // A folder path yields none rather than a failure.
  EXPECT_EQ(read_transport_mode(t.path()), std::nullopt);  // a folder
}

TEST(Transport, WritingTheRememberedTransport) {
  TempDir t;
  const Path kip = t / "tor-kip";
  // The loop ends on Obfs4 so the read below checks a round trip; OwnBridges' word is written as
  // it is, though reading it gives none.
  for (auto tr : {T::Snowflake, T::Direct, T::OwnBridges, T::Obfs4}) {
    write_transport_mode(kip, tr);
    std::ifstream in(kip, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), transport_word(tr));  // the word alone, no line end
  }
  EXPECT_EQ(read_transport_mode(kip), T::Obfs4);
  struct stat st {};
  ASSERT_EQ(::stat(kip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failed write is ignored: a folder in the file's place stays a folder.
  std::filesystem::create_directory(t / "taken");
  // With a folder at the path the write fails; it throws nothing and leaves the folder in place.
  write_transport_mode(t / "taken", T::Obfs4);
  EXPECT_TRUE(std::filesystem::is_directory(t / "taken"));
}

// Small shape checks (std::regex trips false warnings in sanitizer builds).
bool all_of(std::string_view s, std::string_view allowed) {
  // An empty string fails, so an empty field fails every shape check built on this.
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}
// Exactly 40 upper-case hex characters; lower-case hex fails.
bool is_fingerprint(std::string_view s) { return s.size() == 40 && all_of(s, "0123456789ABCDEF"); }
// Checks shape only: it splits at the last colon, requires 1 to 5 port digits (equal to `port`
// when given), and four dot-separated runs of 1 to 3 digits. Octet and port values are not
// range-checked.
bool is_ipv4_port(std::string_view s, std::optional<std::string_view> port = std::nullopt) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto host = s.substr(0, colon), p = s.substr(colon + 1);
  if (port && p != *port) return false;
  if (!all_of(p, "0123456789") || p.size() > 5) return false;
  int dots = 0;
  std::size_t run = 0;
  for (const char c : host) {
    if (c == '.') {
      // A run of 0 rejects a leading or doubled dot; a run over 3 rejects a long group.
      if (run == 0 || run > 3) return false;
      ++dots, run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  // The final run check rejects a trailing dot: "1.2.3." has 3 dots but a run of 0.
  return dots == 3 && run >= 1 && run <= 3;
}
// The text after the key when `word` starts with it, e.g. "cert=abc" with "cert=" gives "abc";
// otherwise none.
std::optional<std::string_view> param(std::string_view word, std::string_view key) {
  if (!word.starts_with(key)) return std::nullopt;
  return word.substr(key.size());
}
// Commas plus one, or 0 for an empty list; empty parts count, so "a,,b" gives 3.
std::size_t count_parts(std::string_view list) {
  std::size_t n = 1;
  for (const char c : list) n += c == ',';
  return list.empty() ? 0 : n;
}

TEST(BuiltinBridges, SevenObfs4AndTwoSnowflakeLinesOfTheRightForm) {
  const auto obfs4 = builtin_bridge_lines(T::Obfs4);
  const auto snowflake = builtin_bridge_lines(T::Snowflake);
  EXPECT_TRUE(builtin_bridge_lines(T::Direct).empty());
  EXPECT_TRUE(builtin_bridge_lines(T::OwnBridges).empty());

  ASSERT_EQ(obfs4.size(), 7u);
  int iat0 = 0, iat1 = 0;
  for (const auto& line : obfs4) {
    SCOPED_TRACE(line);
    const auto w = split_space(line);
    // Five words: transport, address:port, fingerprint, cert= and iat-mode=.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0], "obfs4");
    EXPECT_TRUE(is_ipv4_port(w[1]));
    EXPECT_TRUE(is_fingerprint(w[2]));
    const auto cert = param(w[3], "cert=");
    ASSERT_TRUE(cert);
    // The cert is 70 characters from the base64 alphabet with no padding.
    EXPECT_EQ(cert->size(), 70u);
    EXPECT_TRUE(all_of(*cert, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
    // Each comparison adds 0 or 1; since 5 + 2 equals all 7 lines, every line must carry one of
    // these two modes.
    iat0 += w[4] == "iat-mode=0";
    iat1 += w[4] == "iat-mode=1";
  }
  EXPECT_EQ(iat0, 5);
  EXPECT_EQ(iat1, 2);

  ASSERT_EQ(snowflake.size(), 2u);
  for (const auto& line : snowflake) {
    SCOPED_TRACE(line);
    const auto w = split_space(line);
    // Eight words: transport, address:port, fingerprint, then fingerprint=, url=, fronts=, ice=
    // and utls-imitate=.
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[0], "snowflake");
    EXPECT_TRUE(is_ipv4_port(w[1], "80"));
    EXPECT_TRUE(is_fingerprint(w[2]));
    // The fingerprint= argument must repeat the third word exactly.
    EXPECT_EQ(param(w[3], "fingerprint="), w[2]);
    EXPECT_TRUE(param(w[4], "url=").has_value());
    const auto fronts = param(w[5], "fronts=");
    ASSERT_TRUE(fronts);
    EXPECT_EQ(count_parts(*fronts), 2u);
    const auto ice = param(w[6], "ice=");
    ASSERT_TRUE(ice);
    // Eight comma-separated ICE servers.
    EXPECT_EQ(count_parts(*ice), 8u);
    EXPECT_TRUE(param(w[7], "utls-imitate=").has_value());
  }

  // Beyond the shape checks above, the lines must also pass the bridge-line validator.
  EXPECT_TRUE(validate_bridge_lines(obfs4));
  EXPECT_TRUE(validate_bridge_lines(snowflake));
  // Each call hands out a new list.
  auto again = builtin_bridge_lines(T::Obfs4);
  // Clearing one returned list must not change what the next call returns.
  again.clear();
  EXPECT_EQ(builtin_bridge_lines(T::Obfs4), obfs4);
}

// The four numbers of "a.b.c.d:port"; the shape test above has checked it.
std::array<int, 4> ipv4_of(std::string_view address_port) {
  std::array<int, 4> out{};
  std::istringstream in(std::string(address_port.substr(0, address_port.rfind(':'))));
  char dot = 0;
  in >> out[0] >> dot >> out[1] >> dot >> out[2] >> dot >> out[3];
  return out;
}

// An address no public bridge can have: this machine, private networks,
// shared and link-local space, the documentation ranges, multicast and up.
bool is_public_unicast(const std::array<int, 4>& a) {
  const auto in = [&](int a0, int a1, int prefix) {
    const std::uint32_t v = (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) |
                            (std::uint32_t(a[2]) << 8) | std::uint32_t(a[3]);
    const std::uint32_t net = (std::uint32_t(a0) << 24) | (std::uint32_t(a1) << 16);
    return (v >> (32 - prefix)) == (net >> (32 - prefix));
  };
  // The documentation ranges are /24s, which need three octets, so they are compared directly
  // instead of through `in`.
  const bool doc = (a[0] == 192 && a[1] == 0 && a[2] == 2) ||
                   (a[0] == 198 && a[1] == 51 && a[2] == 100) ||
                   (a[0] == 203 && a[1] == 0 && a[2] == 113);
  // 0/8, private, shared 100.64/10, loopback, link-local, 198.18/15 (198.18 and 198.19),
  // documentation, and a[0] of 224 or more for multicast and above.
  return !(in(0, 0, 8) || in(10, 0, 8) || in(100, 64, 10) || in(127, 0, 8) || in(169, 254, 16) ||
           in(172, 16, 12) || in(192, 168, 16) || in(198, 18, 15) || doc || a[0] >= 224);
}

TEST(BuiltinBridges, NameDistinctPublicBridges) {
  // The fallback is only worth having when the lines can connect: the obfs4
  // bridges must sit at public addresses, and nothing may name a host that
  // can never resolve. (The snowflake addresses are placeholders by design:
  // snowflake reaches its bridge through the broker at the url, and the
  // fingerprint names the bridge.)
  EXPECT_TRUE(is_public_unicast({146, 57, 248, 225}));
  // One sample from each excluded range, so a wrong prefix in is_public_unicast fails here.
  for (const auto& bad : std::vector<std::array<int, 4>>{{127, 0, 0, 1},
                                                         {10, 1, 2, 3},
                                                         {172, 31, 0, 1},
                                                         {192, 168, 1, 1},
                                                         {192, 0, 2, 3},
                                                         {100, 64, 0, 1},
                                                         {169, 254, 1, 1},
                                                         {0, 1, 2, 3},
                                                         {224, 0, 0, 1},
                                                         {198, 19, 0, 1}}) {
    EXPECT_FALSE(is_public_unicast(bad)) << bad[0] << "." << bad[1];
  }

  // One fingerprint set covers both transports, so a bridge repeated across obfs4 and snowflake is
  // caught as well; insert's `second` is false for a duplicate.
  std::set<std::string> fingerprints, hosts;
  for (const auto& line : builtin_bridge_lines(T::Obfs4)) {
    SCOPED_TRACE(line);
    const auto w = split_space(line);
    ASSERT_GE(w.size(), 3u);
    EXPECT_TRUE(is_public_unicast(ipv4_of(w[1])));
    EXPECT_TRUE(fingerprints.insert(std::string(w[2])).second) << "the same bridge twice";
    // The host is kept without its port, so two ports on one machine count once.
    hosts.insert(std::string(w[1].substr(0, w[1].rfind(':'))));
  }
  // Spread over several machines, so one blocked address does not take the
  // whole fallback with it.
  EXPECT_GE(hosts.size(), 5u);
  for (const auto& line : builtin_bridge_lines(T::Snowflake)) {
    SCOPED_TRACE(line);
    const auto w = split_space(line);
    ASSERT_GE(w.size(), 5u);
    EXPECT_TRUE(fingerprints.insert(std::string(w[2])).second) << "the same bridge twice";
    // The snowflake broker must be reached over https.
    EXPECT_TRUE(w[4].starts_with("url=https://"));
  }
  for (const auto t : {T::Obfs4, T::Snowflake}) {
    for (const auto& line : builtin_bridge_lines(t)) {
      // No line may name a .invalid or localhost host, the kinds used by the offline placeholders.
      EXPECT_EQ(line.find(".invalid"), std::string::npos) << line;
      EXPECT_EQ(line.find("localhost"), std::string::npos) << line;
    }
  }
}

// QV_BUILTIN_BRIDGES_FILE is defined at build time.
TEST(BuiltinBridges, BuiltFromTheDataFile) {
  std::ifstream in(QV_BUILTIN_BRIDGES_FILE);
  std::stringstream ss;
  ss << in.rdbuf();
  auto all = builtin_bridge_lines(T::Obfs4);
  const auto sf = builtin_bridge_lines(T::Snowflake);
  all.insert(all.end(), sf.begin(), sf.end());
  // Equality with the whole parsed file means it holds only obfs4 and snowflake lines, with all
  // obfs4 lines before the snowflake ones.
  EXPECT_EQ(all, split_bridge_lines(ss.str()));
}

}  // namespace
}  // namespace qv::tor
