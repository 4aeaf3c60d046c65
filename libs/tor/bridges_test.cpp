/*
 * Exercises the bridge-line functions against a temporary folder. It covers the reading rule on
 * mixed line ends, comments and Unicode spaces, each validation error and where its bounds fall,
 * and the lower-casing of the transport word. It also runs set_bridges, get_bridges and
 * load_bridge_lines round trips, covering file modes, deletion on empty input, refusal over the
 * file cap, a write that fails partway and the default path. kLine is the well-formed obfs4 line
 * used throughout.
 */
#include "tor/bridges.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/fixtures/temp_dir.hpp"

namespace qv::tor {
namespace {

using qv::testing::TempDir;

// Only needs to pass validate_bridge_lines, which looks at the transport word and the presence of
// a second word.
const std::string kLine =
    "obfs4 127.0.0.1:40001 0000000000000000000000000000000000000001 cert=x iat-mode=0";

// Reads the file as raw bytes so tests compare the exact saved content, line ends included.
std::string slurp(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BridgeLines, ReadingRule) {
  // Mixes a leading blank line, a comment, spaces around a CRLF line, a tab-only line, a CRLF
  // comment, no-break spaces (C2 A0) around a line and a last line without a newline; only three
  // lines are kept.
  const std::string text =
      "\n# yorum\n  " + kLine + "  \r\n\t\n#x\r\n\xC2\xA0webtunnel a b\xC2\xA0\nlast";
  EXPECT_EQ(split_bridge_lines(text), (std::vector<std::string>{kLine, "webtunnel a b", "last"}));

  std::string_view rest = "a\r\r\nb";      // only one "\r" before "\n" is the line end
  EXPECT_EQ(next_bridge_line(rest), "a");  // the other is white space, trimmed
  EXPECT_EQ(next_bridge_line(rest), "b");
  EXPECT_EQ(next_bridge_line(rest), std::nullopt);
  EXPECT_TRUE(split_bridge_lines("").empty());
  EXPECT_TRUE(split_bridge_lines("# only\n\n  #too\n").empty());
}

TEST(BridgeLines, Checks) {
  // 2048 minus the six bytes of "obfs4 " is 2042 'a's, making the longest line that passes; one
  // more byte fails.
  const std::string long_tail(2048 - std::string("obfs4 ").size(), 'a');
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;  // empty: passes
  };
  // Each case pairs an input with its expected first error or none; the last case shows trimming
  // happens before the control-character check, so "obfs4\t" fails only for its missing address.
  const std::vector<Case> cases = {
      {"no lines", {}, ""},
      {"good", {kLine, "snowflake 1.2.3.4:80 x", "webtunnel [::1]:443 x"}, ""},
      {"capitals pass", {"OBFS4 1.2.3.4:1 x"}, ""},
      {"blank", {kLine, "  "}, "2. köprü satırı boş"},
      {"2048 bytes", {"obfs4 " + long_tail}, ""},
      {"2049 bytes",
       {"obfs4 " + long_tail + "a"},
       "1. köprü satırı çok uzun ya da denetim karakteri taşıyor"},
      {"tab inside",
       {"obfs4\t1.2.3.4:1"},
       "1. köprü satırı çok uzun ya da denetim karakteri taşıyor"},
      {"tabs around", {"\tobfs4 1.2.3.4:1\t"}, ""},
      {"DEL", {"obfs4 1.2.3.4:1\x7F"}, "1. köprü satırı çok uzun ya da denetim karakteri taşıyor"},
      {"C1 control",
       {"obfs4 1.2.3.4:1\xC2\x9Fx"},
       "1. köprü satırı çok uzun ya da denetim karakteri taşıyor"},
      {"not UTF-8",
       {"obfs4 1.2.3.4:1 \xFF"},
       "1. köprü satırı çok uzun ya da denetim karakteri taşıyor"},
      {"other transport",
       {kLine, "Meek_Lite 1.2.3.4:1"},
       "2. köprü satırı `obfs4`, `webtunnel` ya da `snowflake` ile başlamalı (`meek_lite` "
       "desteklenmiyor)"},
      {"no address", {"obfs4"}, "1. köprü satırında adres yok"},
      {"order of checks", {"obfs4\t"}, "1. köprü satırında adres yok"},  // trimmed first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = validate_bridge_lines(c.lines);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST(BridgeLines, TransportWordIsLowerCasedAndTheRestKept) {
  EXPECT_EQ(bridge_transport_word("  SnowFlake 1.2.3.4:80 x"), "snowflake");
  // Only the first word is lowered and the ends trimmed; the inner double space and the case of
  // later words survive.
  EXPECT_EQ(normalise_bridge_line("  OBFS4 1.2.3.4:1  AbC=Def  "), "obfs4 1.2.3.4:1  AbC=Def");
  EXPECT_EQ(normalise_bridge_line(" "), "");
}

TEST(SetBridges, SavesKeptLinesAndGetBridgesShowsThem) {
  TempDir t;
  // set_bridges must create the missing folder, and its 0700 mode is checked below.
  const Path file = t / "vellmoran" / "bridges.txt";  // its folder does not exist yet
  // One kept line among a comment and blanks: the answer is 1 and the file holds just that line
  // plus one newline.
  const auto r = set_bridges(file, "\n# yorum\n   " + kLine + "   \r\n\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nlohmann::json(1));
  EXPECT_EQ(slurp(file), kLine + "\n");
  EXPECT_EQ(*get_bridges(file), nlohmann::json(kLine));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // bridge lines are the owner's only
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second save replaces the first; its last line, given without a newline, still ends with one
  // in the file, while get_bridges shows none.
  ASSERT_TRUE(set_bridges(file, "snowflake 1.2.3.4:80 a\nwebtunnel 5.6.7.8:443 b"));
  EXPECT_EQ(slurp(file), "snowflake 1.2.3.4:80 a\nwebtunnel 5.6.7.8:443 b\n");
  EXPECT_EQ(*get_bridges(file), nlohmann::json("snowflake 1.2.3.4:80 a\nwebtunnel 5.6.7.8:443 b"));
}

TEST(SetBridges, TransportWordIsSavedLowerCased) {
  // Tor refuses "OBFS4" (no such transport), so the word is saved the way
  // Tor knows it; the rest of the line is kept as written.
  TempDir t;
  const Path file = t / "bridges.txt";
  ASSERT_EQ(*set_bridges(file, "OBFS4 1.2.3.4:1 Cert=AbC\nSnowFlake 1.2.3.4:80 X"),
            nlohmann::json(2));
  EXPECT_EQ(slurp(file), "obfs4 1.2.3.4:1 Cert=AbC\nsnowflake 1.2.3.4:80 X\n");
}

TEST(SetBridges, BadLineTouchesNothingAndCountsOnlyKeptLines) {
  TempDir t;
  const Path file = t / "bridges.txt";
  ASSERT_TRUE(set_bridges(file, kLine));
  // The comment is skipped, so the bad line is numbered 1, counting kept lines rather than text
  // lines.
  const auto r = set_bridges(file, "# comment first\nfoo 1.2.3.4:1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "1. köprü satırı `obfs4`, `webtunnel` ya da `snowflake` ile başlamalı (`foo` "
            "desteklenmiyor)");
  EXPECT_EQ(slurp(file), kLine + "\n");  // the old content stays

  // Blank and comment lines in between do not count, which makes "obfs4" the second kept line.
  const auto r2 = set_bridges(file, kLine + "\n\n#x\nobfs4");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "2. köprü satırında adres yok");
}

TEST(SetBridges, EmptyTextDeletesTheFile) {
  TempDir t;
  const Path file = t / "bridges.txt";
  ASSERT_TRUE(set_bridges(file, kLine));
  // The second pass runs on a file already gone and must still answer 0.
  for (const char* text : {"", "  \n# all comments\n\r\n"}) {
    const auto r = set_bridges(file, text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nlohmann::json(0));
    EXPECT_FALSE(std::filesystem::exists(file));  // also fine when already gone
  }
  EXPECT_EQ(*get_bridges(file), nlohmann::json(""));
}

TEST(SetBridges, NoDataFolderAndFailedWrites) {
  // The checks come before the folder question.
  EXPECT_EQ(set_bridges(std::nullopt, "obfs4").error(), "1. köprü satırında adres yok");
  EXPECT_EQ(set_bridges(std::nullopt, kLine).error(), platform::kNoDataFolderText);
  // Even an empty text needs a folder, because the folder check precedes the deletion branch.
  EXPECT_EQ(set_bridges(std::nullopt, "").error(), platform::kNoDataFolderText);
  EXPECT_EQ(*get_bridges(std::nullopt), nlohmann::json(""));

  TempDir t;
  std::ofstream(t / "file") << "x";
  // A regular file where the folder should be makes folder creation fail with the bare system
  // text.
  EXPECT_EQ(set_bridges(t / "file" / "bridges.txt", kLine).error(), "Not a directory");
  std::filesystem::create_directory(t / "bridges.txt");
  // A folder at the file's own path makes the write fail, and that error names the file before the
  // system text.
  EXPECT_EQ(set_bridges(t / "bridges.txt", kLine).error(),
            "bridges.txt yazılamadı: Is a directory");
}

TEST(SetBridges, LinesOverTheFileCapAreRefusedAndTheCapItselfIsReadBack) {
  TempDir t;
  const Path file = t / "bridges.txt";
  // 32 lines of 2047 bytes, each with its line end, fill the cap exactly.
  const std::string line = "obfs4 1.2.3.4:1 " + std::string(2047 - 16, 'x');
  std::string text;
  for (int i = 0; i < 32; ++i) text += line + "\n";
  ASSERT_EQ(text.size(), kMaxBridgesFileBytes);
  ASSERT_EQ(*set_bridges(file, text), nlohmann::json(32));
  // A file exactly at the cap is still read back, so the write limit and the read limit agree.
  EXPECT_EQ(load_bridge_lines(file), std::vector<std::string>(32, line));

  // One byte more would be a file never read back: refused before anything
  // is touched, like a bad line.
  const auto r = set_bridges(file, text + "snowflake 1.2.3.4:80 z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "köprü satırları toplamda çok uzun (en çok 65536 bayt)");
  EXPECT_EQ(slurp(file), text);
  // The size check also comes before the folder question, so it answers even without a data
  // folder.
  EXPECT_EQ(set_bridges(std::nullopt, text + text).error(),
            "köprü satırları toplamda çok uzun (en çok 65536 bayt)");
}

TEST(SetBridges, AWriteThatFailsMidwayKeepsTheOldLines) {
  TempDir t;
  const Path file = t / "bridges.txt";
  ASSERT_TRUE(set_bridges(file, kLine));
  // A child whose files may not grow past 40 bytes: the save of longer
  // lines stops partway through with "File too large", as a full disk would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A 40-byte RLIMIT_FSIZE lets the new content of over 100 bytes start but not finish; SIGXFSZ
    // is ignored so the write fails with an error instead of killing the child.
    const rlimit small{40, 40};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(3);
    const auto r =
        set_bridges(file, "snowflake 1.2.3.4:80 " + std::string(100, 'a') + "\n" + kLine);
    ::_exit(!r && r.error() == "bridges.txt yazılamadı: File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Back in the parent, the old line still loads and no temporary file is left beside it.
  EXPECT_EQ(load_bridge_lines(file), std::vector<std::string>{kLine});
  EXPECT_FALSE(std::filesystem::exists(t / "bridges.txt.tmp"));
}

TEST(LoadBridgeLines, UnreadableOrNotUtf8IsNoLines) {
  TempDir t;
  EXPECT_TRUE(load_bridge_lines(t / "missing").empty());
  // A folder is not a regular file and yields no lines.
  EXPECT_TRUE(load_bridge_lines(t.path()).empty());
  // kLine plus 65536 '#' bytes is over the cap, so even its valid first line is not returned.
  std::ofstream(t / "huge", std::ios::binary) << kLine << "\n"
                                              << std::string(kMaxBridgesFileBytes, '#');
  EXPECT_TRUE(load_bridge_lines(t / "huge").empty());
  std::ofstream(t / "bad", std::ios::binary) << kLine << "\n\xFF\xFE\n";
  EXPECT_TRUE(load_bridge_lines(t / "bad").empty());
  std::ofstream(t / "good", std::ios::binary) << "# c\r\n" << kLine << "\r\n";
  EXPECT_EQ(load_bridge_lines(t / "good"), std::vector<std::string>{kLine});
}

TEST(LoadBridgeLines, DefaultPathFollowsTheDataFolder) {
  TempDir t;
  // With APPDATA pointed at the temporary folder, bridges_path() resolves inside it: nothing loads
  // at first, then the line saved under its subfolder does.
  qv::testing::ScopedEnv a("APPDATA", t.path().c_str());
  EXPECT_TRUE(load_bridge_lines().empty());
  ASSERT_TRUE(set_bridges(t / "vellmoran" / "bridges.txt", kLine));
  EXPECT_EQ(load_bridge_lines(), std::vector<std::string>{kLine});
}

}  // namespace
}  // namespace qv::tor
