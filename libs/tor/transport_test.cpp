#include "tor/transport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/fixtures/temp_dir.hpp"
#include "tor/bridges.hpp"

namespace qv::tor {
namespace {

using qv::testing::TempDir;
using T = TorTransport;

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
  const std::vector<Case> cases = {
      {"obfs4", T::Obfs4},         {"obfs4\n", T::Obfs4},       {"  snowflake\r\n", T::Snowflake},
      {"dogrudan", T::Direct},     {"Obfs4", std::nullopt},  // case matters
      {"kullanici", std::nullopt},                           // the user's lines do not carry over
      {"doğrudan", std::nullopt},  {"obfs4\xFF", std::nullopt},  // not UTF-8
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(kip, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(read_transport_mode(kip), c.want) << c.content;
  }
  EXPECT_EQ(read_transport_mode(t / "missing"), std::nullopt);
  EXPECT_EQ(read_transport_mode(t.path()), std::nullopt);  // a folder
}

TEST(Transport, WritingTheRememberedTransport) {
  TempDir t;
  const Path kip = t / "tor-kip";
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
  write_transport_mode(t / "taken", T::Obfs4);
  EXPECT_TRUE(std::filesystem::is_directory(t / "taken"));
}

TEST(BuiltinBridges, SevenObfs4AndTwoSnowflakeLinesOfTheRightForm) {
  const auto obfs4 = builtin_bridge_lines(T::Obfs4);
  const auto snowflake = builtin_bridge_lines(T::Snowflake);
  EXPECT_TRUE(builtin_bridge_lines(T::Direct).empty());
  EXPECT_TRUE(builtin_bridge_lines(T::OwnBridges).empty());

  const std::regex obfs4_form(
      R"(obfs4 (\d{1,3}\.){3}\d{1,3}:\d{1,5} [0-9A-F]{40} cert=[A-Za-z0-9+/]{70} iat-mode=([01]))");
  ASSERT_EQ(obfs4.size(), 7u);
  int iat1 = 0;
  for (const auto& line : obfs4) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, obfs4_form)) << line;
    iat1 += m[2] == "1";
  }
  EXPECT_EQ(iat1, 2);  // five with 0, two with 1

  const std::regex snowflake_form(
      R"(snowflake (\d{1,3}\.){3}\d{1,3}:80 ([0-9A-F]{40}) fingerprint=([0-9A-F]{40}) url=\S+ )"
      R"(fronts=[^,\s]+,[^,\s]+ ice=([^,\s]+,){7}[^,\s]+ utls-imitate=\S+)");
  ASSERT_EQ(snowflake.size(), 2u);
  for (const auto& line : snowflake) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, snowflake_form)) << line;
    EXPECT_EQ(m[2], m[3]) << "the fingerprint parameter repeats the fingerprint";
  }

  EXPECT_TRUE(validate_bridge_lines(obfs4));
  EXPECT_TRUE(validate_bridge_lines(snowflake));
  // Each call hands out a new list.
  auto again = builtin_bridge_lines(T::Obfs4);
  again.clear();
  EXPECT_EQ(builtin_bridge_lines(T::Obfs4), obfs4);
}

TEST(BuiltinBridges, BuiltFromTheDataFile) {
  std::ifstream in(QV_BUILTIN_BRIDGES_FILE);
  std::stringstream ss;
  ss << in.rdbuf();
  auto all = builtin_bridge_lines(T::Obfs4);
  const auto sf = builtin_bridge_lines(T::Snowflake);
  all.insert(all.end(), sf.begin(), sf.end());
  EXPECT_EQ(all, split_bridge_lines(ss.str()));
}

}  // namespace
}  // namespace qv::tor
