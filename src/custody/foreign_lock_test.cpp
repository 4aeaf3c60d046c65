// A process of another user holding flock(LOCK_EX) on the data folder (it
// opened the folder while others could still enter it): every write of the
// account gives up after the bounded wait with a text naming the folder,
// every file stays as it was, and the account door is not held for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>

#include "custody/door_test_support.hpp"
#include "custody/persist.hpp"
#include "platform/durable_file.hpp"

namespace qv::custody {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bound the tests wait with, in place of the production seconds.
constexpr auto kWait = 300ms;

class ForeignFolderLock : public DoorFixture {
 protected:
  ForeignFolderLock() : before_(platform::detail::replace_folder_lock_wait(kWait)) {}
  ~ForeignFolderLock() override {
    release();
    platform::detail::replace_folder_lock_wait(before_);
  }

  // Its own open file description: against our writers it stands as
  // another process's lock would.
  void hold_folder() {
    foreign_ = ::open(env_.data_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(foreign_, 0);
    ASSERT_EQ(::flock(foreign_, LOCK_EX), 0);
  }
  void release() {
    if (foreign_ >= 0) ::close(foreign_);
    foreign_ = -1;
  }

  // Every entry of the data folder with its content.
  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(env_.data_dir())) {
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  // The call's error text, when it answered in time; when it did not, the
  // lock is let go (so the test ends, failing, instead of hanging) and the
  // answer is none.
  std::optional<std::string> answer_within(std::chrono::milliseconds limit,
                                           std::function<std::string()> call) {
    auto future = std::async(std::launch::async, std::move(call));
    if (future.wait_for(limit) != std::future_status::ready) {
      release();
      (void)future.get();
      return std::nullopt;
    }
    return future.get();
  }

  std::chrono::milliseconds before_;
  int foreign_ = -1;
};

template <typename T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("(success)") : r.error();
}

TEST_F(ForeignFolderLock, EveryWriteOfTheAccountGivesUpInBoundedTimeAndChangesNothing) {
  ASSERT_TRUE(create().has_value());
  ASSERT_TRUE(set_limit(5).has_value());
  ASSERT_TRUE(save_lock_setting(stores_, 60).has_value());
  const auto files = folder();
  ASSERT_TRUE(files.contains("attempts.bin") && files.contains("lock.bin"));
  const std::string locked = platform::folder_locked_text(env_.data_dir());
  // Every refused write names its file before the folder's reason.
  const auto refused = [&](const char* name) {
    return std::string(name) + " yazılamadı: " + locked;
  };

  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string expected_start;
    std::function<void()> prepare = [] {};
  };
  const std::vector<Case> cases = {
      {"a setting (lock.bin)", [&] { return error_of(save_lock_setting(stores_, 900)); },
       refused("lock.bin")},
      {"the wipe limit (attempts.bin)", [&] { return error_of(set_limit(10)); },
       refused("attempts.bin")},
      {"a save of the open account (keystore.bin)",
       [&] {
         auto session = state_.session->lock();
         return error_of(persist_session(**session));
       },
       refused("keystore.bin")},
      {"an unlock's count of a wrong password (attempts.bin, limit on)",
       [&] { return error_of(unlock("yanlış şifre denemesi")); },
       "Deneme sayacı diske yazılamadı (" + refused("attempts.bin") + ")"},
      {"a new account's master.bin", [&] { return error_of(create()); }, refused("master.bin"),
       // No account: creation may go on to write.
       [&] { fs::remove(file("keystore.bin")); }},
  };
  hold_folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto on_disk = folder();
    const auto text = answer_within(10s, c.call);
    ASSERT_TRUE(text.has_value()) << "no answer while the folder was locked";
    EXPECT_TRUE(text->starts_with(c.expected_start)) << *text;
    EXPECT_EQ(folder(), on_disk);  // nothing written, no temporary file left
  }
  // Let go, the same writes go through.
  release();
  EXPECT_TRUE(save_lock_setting(stores_, 900).has_value());
  EXPECT_TRUE(set_limit(10).has_value());
}

}  // namespace
}  // namespace qv::custody
