/*
 * Tests for the erase layer, each in a fresh TempDir. They show that an overwrite changes the file
 * in place and does not truncate it, that anything but a regular file is refused, that presence
 * tells an absent entry from an unanswerable question, and that removing a tree leaves the targets
 * of its links alone.
 */
#include "platform/erase.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/fixtures/temp_dir.hpp"

namespace qv::platform {
namespace {

using qv::testing::TempDir;

// Writes `text` as the whole file, creating or truncating it.
void put_erasable(const Path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string get(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Views the string's characters as bytes without copying; the string must outlive the span.
std::span<const std::uint8_t> erasable_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Erase, OverwritingChangesTheFileItselfInPlace) {
  TempDir t;
  put_erasable(t / "f", "secret bytes");
  // A hard link gives the file a second name, so the test can see whether the same inode changed.
  ASSERT_EQ(::link((t / "f").c_str(), (t / "other name").c_str()), 0);
  EXPECT_EQ(entry_size(t / "f"), 12u);
  EXPECT_TRUE(overwrite_in_place(t / "f", erasable_bytes("XXXXXXXXXXXX")));
  // The same file: every name of it shows the new bytes.
  EXPECT_EQ(get(t / "other name"), "XXXXXXXXXXXX");
  // A shorter overwrite leaves the tail (no truncation).
  EXPECT_TRUE(overwrite_in_place(t / "f", erasable_bytes("ab")));
  // Only the first 2 of the 12 bytes change: "ab" followed by the ten remaining X.
  EXPECT_EQ(get(t / "f"), "abXXXXXXXXXX");
}

TEST(Erase, OverwritingRefusesWhatIsNotAPlainFileOfItsOwn) {
  TempDir t;
  put_erasable(t / "target", "elsewhere");
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(t / "dir");
  // The four cases are a symbolic link, a FIFO that would block a plain open, a folder and a
  // missing name; each must return false.
  for (const char* name : {"link", "fifo", "dir", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(overwrite_in_place(t / name, erasable_bytes("overwrite")));
  }
  EXPECT_EQ(get(t / "target"), "elsewhere");             // the link was not followed
  EXPECT_FALSE(std::filesystem::exists(t / "missing"));  // nothing created
}

TEST(Erase, PresenceTellsAbsentFromUnknown) {
  TempDir t;
  put_erasable(t / "f", "x");
  ASSERT_EQ(::symlink((t / "gone").c_str(), (t / "dangling").c_str()), 0);
  EXPECT_EQ(path_presence(t / "f"), PathPresence::present);
  EXPECT_EQ(path_presence(t / "dangling"), PathPresence::present);
  EXPECT_EQ(path_presence(t / "missing"), PathPresence::absent);
  // A parent that is a regular file makes lstat fail with ENOTDIR, which counts as absent.
  EXPECT_EQ(path_presence(t / "f" / "under a file"), PathPresence::absent);
  // A name longer than the system allows cannot be asked about.
  EXPECT_EQ(path_presence(t / std::string(300, 'n')), PathPresence::unknown);
  EXPECT_EQ(entry_size(t / "missing"), std::nullopt);
}

TEST(Erase, RemovingATreeTakesEverythingButWhatALinkPointsAt) {
  TempDir t;
  std::filesystem::create_directories(t / "tree" / "a" / "b");
  put_erasable(t / "tree" / "a" / "b" / "f", "x");
  put_erasable(t / "outside", "keep");
  ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "tree" / "link").c_str()), 0);
  remove_tree(t / "tree");
  EXPECT_EQ(path_presence(t / "tree"), PathPresence::absent);
  EXPECT_EQ(get(t / "outside"), "keep");
  // remove_all reports nothing for a missing path, and remove_tree ignores errors anyway.
  remove_tree(t / "tree");  // a missing folder is no error
}

}  // namespace
}  // namespace qv::platform
