// One program per data folder, with whole processes: a second start on the
// folder of a running instance is refused at once (a non-zero exit, the
// reason on standard error) and changes nothing, whatever the first is
// doing; the first goes on untouched; instances on other folders run side
// by side; and the folder is free again once the first has ended, however
// it ended.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/start.hpp"
#include "platform/durable_file.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/headless/cheap_work.hpp"
#include "tests/headless/headless_client.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using Answer = HeadlessInstance::Answer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kReal = "gerçek şifre", kDecoy = "sahte şifre", kWipe = "imha şifresi";

HeadlessInstance::Options options(const fs::path& root, bool wait_ready = true) {
  return {.program = QV_HEADLESS,
          .root = root,
          .env = {},
          .args = {std::string(kCheapWorkOption)},
          .wait_ready = wait_ready};
}

// Everything an instance keeps on disk (its APPDATA, LOCALAPPDATA and key
// folder), each entry with its type, mode and content.
using DiskState = std::map<std::string, std::string>;
DiskState disk_state(const fs::path& root) {
  DiskState out;
  for (const char* sub : {"appdata", "localappdata", "config", "data", "state"}) {
    const fs::path top = root / sub;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot look at " << it->path();
        continue;
      }
      std::string& what = out[fs::relative(it->path(), root).string()];
      what = std::to_string(st.st_mode) + " ";
      if (S_ISREG(st.st_mode)) {
        std::ifstream in(it->path(), std::ios::binary);
        what += std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
  }
  return out;
}

// A start on `root` that must be refused: its exit status and what it
// wrote on standard error.
struct Refusal {
  int status;
  std::string text;
};
Refusal start_refused(const fs::path& root) {
  HeadlessInstance second(options(root, /*wait_ready=*/false));
  const int status = second.wait_exit(20000ms);
  return {status, second.stderr_text()};
}

void expect_refused(const fs::path& root, const HeadlessInstance& first) {
  const Refusal r = start_refused(root);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.text, app::already_running_text(first.data_dir().string()) + "\n");
}

Answer create(HeadlessInstance& i) {
  return i.call("create_account", {{"unlockPw", kReal}, {"decoyPw", kDecoy}, {"wipePw", kWipe}},
                60000ms);
}

// The account opens with its password, and its settings are as left.
void expect_account_intact(HeadlessInstance& i, std::uint32_t failures, std::uint32_t limit) {
  EXPECT_EQ(i.call("keystore_status"), Answer("exists"));
  EXPECT_EQ(i.call("unlock_gate")->at("failures"), failures);
  EXPECT_EQ(i.call("unlock_gate")->at("wipeAfter"), limit);
  const Answer opened = i.call("unlock_account", {{"password", kReal}}, 60000ms);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)["status"], "ok");
}

TEST(OneInstancePerFolder, ASecondStartIsRefusedChangesNothingAndTheFirstGoesOn) {
  TempDir tmp;
  const fs::path root = tmp / "a";
  DiskState before;
  {
    HeadlessInstance first(options(root));
    ASSERT_TRUE(create(first).has_value());
    EXPECT_EQ(first.call("set_focus_lock", {{"secs", 60}}), Answer(Json(nullptr)));
    EXPECT_EQ(first.call("set_wipe_limit", {{"limit", 5}}), Answer(Json(nullptr)));
    // Wider rights than the start would leave: a second start that narrowed
    // anything before finding the folder taken would show here.
    fs::permissions(first.data_dir(), fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::add);
    before = disk_state(root);

    expect_refused(root, first);
    EXPECT_EQ(disk_state(root), before);

    // Another folder is another installation: it starts and runs beside it.
    HeadlessInstance other(options(tmp / "b"));
    EXPECT_EQ(other.call("keystore_status"), Answer("new"));

    // The first is untouched: its session is still open and it still
    // answers and writes.
    EXPECT_EQ(first.call("get_relay"), Answer(""));
    EXPECT_EQ(first.call("set_focus_lock", {{"secs", 300}}), Answer(Json(nullptr)));
    first.window("close");
    first.wait_event("qv-locked");
    expect_account_intact(first, 0, 5);

    first.window("exit");
    EXPECT_EQ(first.wait_exit(), 0);
  }
  // Once it has ended the folder is free, and the account is there.
  {
    HeadlessInstance next(options(root));
    expect_account_intact(next, 0, 5);
    // Ended by SIGKILL (its object goes without an exit line): the lock
    // goes with the process, the file it lay in stays and holds no one out.
  }
  HeadlessInstance after_kill(options(root));
  EXPECT_EQ(after_kill.call("keystore_status"), Answer("exists"));
}

// Two processes on one folder lost accounts, counts and wipes to each
// other. With one program per folder each of those races comes down to
// this: while the first is at it, the second does not start, and what the
// first did stands whole.
TEST(OneInstancePerFolder, WhateverTheFirstIsDoingASecondStartIsRefusedAndNothingIsLost) {
  struct Case {
    const char* name;
    bool with_account;  // the first has an account and is locked
    // What the first sets going just before the second start; answers the
    // ids to wait for.
    std::function<std::vector<std::uint64_t>(HeadlessInstance&)> start;
    std::function<void(HeadlessInstance&, const std::vector<Answer>&)> check;
  };
  const std::vector<Case> cases = {
      {"creating an account (create against create)", false,
       [](HeadlessInstance& i) {
         return std::vector{i.send("create_account",
                                   {{"unlockPw", kReal}, {"decoyPw", kDecoy}, {"wipePw", kWipe}})};
       },
       [](HeadlessInstance& i, const std::vector<Answer>& a) {
         EXPECT_EQ(a[0], Answer(Json(nullptr)));
         i.window("close");
         i.wait_event("qv-locked");
         expect_account_intact(i, 0, 0);
       }},
      {"counting wrong passwords (wrong passwords from both)", true,
       [](HeadlessInstance& i) {
         std::vector<std::uint64_t> ids;
         for (const char* pw : {"yanlış 1", "yanlış 2"})
           ids.push_back(i.send("unlock_account", {{"password", pw}}));
         return ids;
       },
       [](HeadlessInstance& i, const std::vector<Answer>& a) {
         for (const Answer& x : a)
           EXPECT_EQ(x, Answer(std::unexpected(std::string("yanlış şifre"))));
         // Every wrong password counted, none lost to another process.
         expect_account_intact(i, 2, 20);
       }},
      {"wiping (settings or an unlock against a wipe)", true,
       [](HeadlessInstance& i) {
         return std::vector{i.send("unlock_account", {{"password", kWipe}})};
       },
       [](HeadlessInstance& i, const std::vector<Answer>& a) {
         ASSERT_TRUE(a[0].has_value()) << a[0].error();
         EXPECT_EQ((*a[0])["status"], "wiped");
         // No other process brought anything of the account back.
         EXPECT_FALSE(fs::exists(i.data_dir()));
         EXPECT_EQ(i.call("keystore_status"), Answer("new"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = tmp / "a";
    HeadlessInstance first(options(root));
    if (c.with_account) {
      ASSERT_TRUE(create(first).has_value());
      ASSERT_EQ(first.call("set_wipe_limit", {{"limit", 20}}), Answer(Json(nullptr)));
      first.window("close");
      first.wait_event("qv-locked");
    }
    const std::vector<std::uint64_t> ids = c.start(first);
    expect_refused(root, first);
    std::vector<Answer> answers;
    for (std::uint64_t id : ids) answers.push_back(first.wait_answer(id, 60000ms));
    c.check(first, answers);
    // The claim outlives the wipe and the re-creation of the folder.
    expect_refused(root, first);
    if (!fs::exists(first.data_dir())) {
      ASSERT_TRUE(create(first).has_value());
      expect_refused(root, first);
    }
  }
}

// A process of another user that opened the data folder while others could
// still enter it holds flock(LOCK_EX) on it: the instance's writes give up
// after the production wait with the folder named, every file stays as it
// was, and the account door is free again for the next answer.
TEST(ForeignLockOnTheFolder, TheAnswersComeWithinSecondsAndNothingIsWritten) {
  TempDir tmp;
  HeadlessInstance i(options(tmp / "a"));
  ASSERT_TRUE(create(i).has_value());
  ASSERT_EQ(i.call("set_wipe_limit", {{"limit", 5}}), Answer(Json(nullptr)));
  const DiskState before = disk_state(i.root());

  const int foreign = ::open(i.data_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(::flock(foreign, LOCK_EX), 0);
  // Each answer within the wait and a margin for a loaded machine; an
  // unbounded wait fails here instead of hanging (the lock goes with the
  // test's descriptor).
  const auto limit =
      std::chrono::duration_cast<HeadlessInstance::Ms>(platform::kFolderLockWait + 20s);
  const std::string locked = platform::folder_locked_text(i.data_dir());
  // The count of a wrong password runs as a task; the setting is answered
  // on the host's own thread meanwhile.
  const auto wrong = i.send("unlock_account", {{"password", "yanlış"}});
  const auto setting = i.send("set_focus_lock", {{"secs", 900}});
  Answer counted, stored;
  try {
    counted = i.wait_answer(wrong, limit);
    stored = i.wait_answer(setting, limit);
  } catch (const HeadlessTimeout&) {
    ::close(foreign);
    FAIL() << "no answer while the folder was locked";
  }
  ASSERT_FALSE(counted.has_value());
  EXPECT_TRUE(counted.error().starts_with(
      "Deneme sayacı diske yazılamadı (attempts.bin yazılamadı: " + locked + ")"))
      << counted.error();
  EXPECT_EQ(stored, Answer(std::unexpected("lock.bin yazılamadı: " + locked)));
  EXPECT_EQ(disk_state(i.root()), before);
  ::close(foreign);

  // Let go, the instance writes again and counts.
  EXPECT_EQ(i.call("set_focus_lock", {{"secs", 900}}), Answer(Json(nullptr)));
  EXPECT_EQ(i.call("unlock_account", {{"password", "yanlış"}}, 60000ms),
            Answer(std::unexpected(std::string("yanlış şifre"))));
  EXPECT_EQ(i.call("unlock_gate")->at("failures"), 1);
}

}  // namespace
}  // namespace qv::testing
