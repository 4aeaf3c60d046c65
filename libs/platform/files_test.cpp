#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "tests/fixtures/temp_dir.hpp"

namespace qv::platform {
namespace {

using qv::testing::TempDir;

unsigned file_mode_of(const Path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Files, PrivateWriteReplacesContentAndNarrowsAnOldFile) {
  TempDir t;
  const Path f = t / "bridges.txt";
  ASSERT_TRUE(write_private_file(f, bytes("first, longer text\n")));
  EXPECT_EQ(file_mode_of(f), 0600u);
  ASSERT_TRUE(write_private_file(f, bytes("second\n")));
  EXPECT_EQ(*read_file(f, 100), bytes("second\n"));  // truncated, not overlaid

  // A file left readable by everyone becomes the owner's only on the next write.
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(write_private_file(f, bytes("")));
  EXPECT_EQ(file_mode_of(f), 0600u);
  EXPECT_TRUE(read_file(f, 100)->empty());
  EXPECT_FALSE(std::filesystem::exists(t / "bridges.txt.tmp"));
}

TEST(Files, ReadAndWriteFailuresCarryTheSystemsText) {
  TempDir t;
  EXPECT_EQ(read_file(t / "missing", 100).error(), "No such file or directory");
  EXPECT_EQ(read_file(t.path(), 100).error(), "Is a directory");
  // A folder where the file should be makes the write fail, also as root,
  // and is left as it was.
  std::filesystem::create_directory(t / "taken");
  std::ofstream(t / "taken" / "inside") << "kept";
  EXPECT_EQ(write_private_file(t / "taken", bytes("x")).error(),
            "taken yazılamadı: Is a directory");
  EXPECT_TRUE(std::filesystem::exists(t / "taken" / "inside"));
  EXPECT_FALSE(std::filesystem::exists(t / "taken.tmp"));
}

TEST(Files, ReadTakesAFileUpToItsCap) {
  TempDir t;
  std::vector<std::uint8_t> big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_private_file(t / "big", big));
  EXPECT_EQ(*read_file(t / "big", big.size()), big);
  EXPECT_EQ(read_file(t / "big", big.size() - 1).error(),
            (t / "big").string() + " çok büyük (en çok 199999 bayt)");
  ASSERT_TRUE(write_private_file(t / "empty", {}));
  EXPECT_TRUE(read_file(t / "empty", 0)->empty());

  // A file that tells no size (as those of /proc do) is read to its end, and
  // cut off at the cap all the same.
  const Path unsized = "/proc/self/cmdline";
  const auto whole = read_file(unsized, 1 << 16);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_GT(whole->size(), 1u);
  EXPECT_EQ(read_file(unsized, whole->size()), whole);
  EXPECT_EQ(
      read_file(unsized, whole->size() - 1).error(),
      unsized.string() + " çok büyük (en çok " + std::to_string(whole->size() - 1) + " bayt)");
}

TEST(Files, ReadRefusesWhatIsNotAFileWithoutWaiting) {
  using namespace std::chrono_literals;
  TempDir t;
  const Path fifo = t / "bridges.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, t / "link-to-fifo");
  std::ofstream(t / "plain") << "content";
  std::filesystem::create_symlink(t / "plain", t / "link-to-plain");

  for (const Path& p : {fifo, Path("/dev/zero")}) {
    SCOPED_TRACE(p);
    // Nobody ever writes to the FIFO: a reader that waits for one would
    // never return by itself.
    auto pending = std::async(std::launch::async, [&] {
      const auto r = read_file(p, 1 << 16);
      return r ? std::string("read") : r.error();
    });
    if (pending.wait_for(2s) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits";
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
      if (w >= 0) ::close(w);
    }
    EXPECT_EQ(pending.get(), p.string() + " bir dosya değil");
  }
}

TEST(Files, ReadNeverFollowsALinkAndTellsAMissingFileApart) {
  using namespace std::chrono_literals;
  TempDir t;
  const Path fifo = t / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(t / "outside") << "not ours";
  std::filesystem::create_directory(t / "folder");
  std::filesystem::create_symlink(t / "outside", t / "link");
  std::filesystem::create_symlink(fifo, t / "link-to-fifo");
  std::filesystem::create_symlink(t / "gone", t / "dangling");
  std::filesystem::create_directory_symlink(t / "folder", t / "link-to-folder");

  struct Case {
    Path path;
    std::string text;
  };
  const Case cases[] = {
      {t / "link", (t / "link").string() + " bir sembolik bağlantı (izlenmez)"},
      {t / "link-to-fifo", (t / "link-to-fifo").string() + " bir sembolik bağlantı (izlenmez)"},
      {t / "dangling", (t / "dangling").string() + " bir sembolik bağlantı (izlenmez)"},
      {t / "link-to-folder", (t / "link-to-folder").string() + " bir sembolik bağlantı (izlenmez)"},
      {fifo, fifo.string() + " bir dosya değil"},
      {t / "folder", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto pending = std::async(std::launch::async, [&] { return read_regular_file(c.path, 100); });
    if (pending.wait_for(2s) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits";
      const int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // lets it go
      if (w >= 0) ::close(w);
    }
    const auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    // There is something at the path: never "missing", which callers may
    // take for a file that is gone.
    EXPECT_FALSE(r.error().missing);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(read_file(c.path, 100).error(), c.text);
  }
  const auto missing = read_regular_file(t / "gone", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  // A link among the folders above the file is followed.
  std::ofstream(t / "folder" / "inside") << "content";
  EXPECT_EQ(*read_file(t / "link-to-folder" / "inside", 100), bytes("content"));
}

TEST(Files, CreatePrivateDirsMakesEachNewFolderOwnerOnly) {
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  const Path deep = t / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dirs(deep));
  EXPECT_EQ(file_mode_of(t / "a"), 0700u);
  EXPECT_EQ(file_mode_of(t / "a" / "b"), 0700u);
  EXPECT_EQ(file_mode_of(deep), 0700u);
  EXPECT_EQ(file_mode_of(t.path()), 0755u);     // an existing folder is left alone
  EXPECT_TRUE(create_private_dirs(deep));  // existing is success
  EXPECT_TRUE(create_private_dirs(deep.string() + "/"));

  std::ofstream(t / "file") << "x";
  EXPECT_EQ(create_private_dirs(t / "file" / "sub").error(), "Not a directory");
  EXPECT_EQ(create_private_dirs(t / "file").error(), "Not a directory");
}

TEST(Files, CheckPrivateDirNarrowsOwnFolderAndRefusesOthers) {
  TempDir t;
  const Path d = t / "tor";
  std::filesystem::create_directory(d);
  ::chmod(d.c_str(), 0755);
  ASSERT_TRUE(check_private_dir(d));
  EXPECT_EQ(file_mode_of(d), 0700u);

  std::ofstream(t / "plain") << "x";
  EXPECT_EQ(check_private_dir(t / "plain").error(), (t / "plain").string() + " bir klasör değil");
  EXPECT_FALSE(check_private_dir(t / "missing"));

  // A parent that anyone may write to (and that is not sticky) lets another
  // user replace the folder after the check.
  ::chmod(t.path().c_str(), 0777);
  EXPECT_EQ(check_private_dir(d).error(),
            d.string() + " başkalarının değiştirebildiği bir klasörün içinde");
  // check_own_dir judges the folder alone, and narrows it just the same.
  ::chmod(d.c_str(), 0777);
  ASSERT_TRUE(check_own_dir(d));
  EXPECT_EQ(file_mode_of(d), 0700u);
  EXPECT_EQ(check_own_dir(t / "plain").error(), (t / "plain").string() + " bir klasör değil");
  ::chmod(t.path().c_str(), 01777);  // sticky, like /tmp
  EXPECT_TRUE(check_private_dir(d));
  EXPECT_TRUE(check_private_dir(d.string() + "/"));
  ::chmod(t.path().c_str(), 0700);
}

TEST(Files, CheckPrivateDirRefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir t;
  const Path d = t / "tor";
  std::filesystem::create_directory(d, t.path());
  ::chmod(d.c_str(), 0700);
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_private_dir(d).error(), d.string() + " başka bir kullanıcıya ait");
  EXPECT_EQ(check_own_dir(d).error(), d.string() + " başka bir kullanıcıya ait");
  // An owner-only parent of another user is just as untrusted.
  ASSERT_EQ(::chown(d.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(t.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_private_dir(d).error(),
            d.string() + " başkalarının değiştirebildiği bir klasörün içinde");
  ASSERT_EQ(::chown(t.path().c_str(), 0, 0), 0);
}

TEST(Files, SmallQueries) {
  TempDir t;
  std::ofstream(t / "f") << "x";
  EXPECT_TRUE(is_plain_file(t / "f"));
  EXPECT_FALSE(is_plain_file(t.path()));
  EXPECT_TRUE(path_exists(t.path()));
  EXPECT_FALSE(path_exists(t / "nope"));
  remove_file_quietly(t / "f");
  remove_file_quietly(t / "f");  // missing: ignored
  EXPECT_FALSE(path_exists(t / "f"));
}

}  // namespace
}  // namespace qv::platform
