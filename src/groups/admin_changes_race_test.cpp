// A rename's parts are done at the moment the same account is unlocked
// again (the session was locked during the writes): the publish and the
// unlock each try to give the change to the account's session, on two
// threads. Whichever comes first, the session takes it exactly once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <thread>

#include "custody/session_lock.hpp"
#include "groups/admin_changes.hpp"
#include "groups/admin_group_test_support.hpp"
#include "groups/group_texts.hpp"
#include "groups/sync.hpp"

namespace qv::groups {
namespace {

using nlohmann::json;

// A door one side opens, once or more, and the other waits at.
class Gate {
 public:
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class RenameUnlockRace : public testing::UnlockableAdminGroupFixture {};

TEST_F(RenameUnlockRace, TheChangeIsTakenOnceWhicheverFinishesFirst) {
  // Where the publish, its last part written, and the unlock, about to
  // install the session, meet: the one that arrives second lets the other
  // go and runs on at once, a head start of a thread's wake-up, so each
  // side wins some rounds; or the publish goes on only once the unlock is
  // over, so it finds the new session.
  enum class Meet { publish_starts, unlock_starts, unlock_first };
  constexpr Meet kMeets[] = {Meet::publish_starts, Meet::unlock_starts, Meet::unlock_first};
  constexpr int kRounds = 18;
  constexpr std::size_t kWrites = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const Meet meet = kMeets[round % 3];
    const std::string name = "ad " + std::to_string(round);
    Gate go, ready, release, unlocked;
    // The side that arrives first says so and waits; the other lets it go.
    auto arrive_first = [&] {
      ready.open();
      release.wait();
    };
    auto arrive_second = [&] {
      ready.wait();
      release.open();
    };

    hooks_.before_install = [&] {
      if (meet == Meet::publish_starts) arrive_first();
      if (meet == Meet::unlock_starts) arrive_second();
    };
    GroupRelay r = relay();
    auto put = r.put;
    std::size_t n = 0;
    r.put = [&, put](const std::string& h, const core::RelayWriteHeader& hd, const crypto::Bytes& b,
                     const std::string& l) {
      if (n == kWrites - 1) {
        custody::lock_session(state_);
        go.open();
      }
      auto out = put(h, hd, b, l);
      if (++n == kWrites) {
        if (meet == Meet::publish_starts) arrive_second();
        if (meet == Meet::unlock_starts) arrive_first();
        if (meet == Meet::unlock_first) unlocked.wait();
      }
      return out;
    };
    std::expected<json, std::string> answer;
    {
      std::jthread unlocker([&] {
        go.wait();
        unlock(kUnlockPw);
        // An unlock that opened nothing leaves no one waiting for it.
        ready.open();
        release.open();
        unlocked.open();
      });
      answer = group_rename(state_, r, 1, name);
      // Nor does a rename that stopped before its last write.
      go.open();
      ready.open();
      release.open();
    }
    if (HasFatalFailure()) return;

    // The publish gave it to the open session, or held it for the unlock,
    // which took it: nothing is left held either way, and the session, its
    // vault and the relay agree.
    if (!answer) {
      EXPECT_EQ(answer.error(), kOwnSessionNotUpdated);
      EXPECT_NE(meet, Meet::unlock_first);
    }
    EXPECT_TRUE(state_.held_changes->lock()->empty());
    EXPECT_EQ(roster().group_name, name);
    EXPECT_EQ(record().roster_check, core::roster_check_of(roster()));
    const core::AccountState disk = disk_account();
    ASSERT_TRUE(disk.admin_group.has_value());
    EXPECT_EQ(disk.admin_group->roster_check, core::roster_check_of(roster()));
    EXPECT_EQ(group_sync(state_, sink_, relay(), 1), json({{"status", "current"}}));
  }
}

}  // namespace
}  // namespace qv::groups
