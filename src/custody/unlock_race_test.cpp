// The account doors under concurrent calls: wrong passwords typed at the
// same moment are each counted, and two creations make one account.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "custody/door_test_support.hpp"
#include "custody/session_lock.hpp"

namespace qv::custody {
namespace {

using namespace testing;

class DoorRace : public DoorFixture {
 protected:
  // Each wrong password pauses between reading the count and writing it,
  // so calls that were not kept apart would both write the same count.
  void widen_the_window() {
    hooks_.before_count_write = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  }
};

TEST_F(DoorRace, ConcurrentWrongPasswordsAreEachCounted) {
  ASSERT_TRUE(create().has_value());
  lock_session(state_);
  widen_the_window();
  constexpr int kThreads = 4;
  constexpr int kEach = 6;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          const Result r = unlock("yanlış");
          EXPECT_FALSE(r.has_value());
        }
      });
    }
  }
  EXPECT_EQ(record().failures, static_cast<std::uint32_t>(kThreads * kEach));
}

TEST_F(DoorRace, TwoWrongPasswordsAtOnceCountTwo) {
  ASSERT_TRUE(create().has_value());
  lock_session(state_);
  widen_the_window();
  {
    std::jthread a([&] { EXPECT_EQ(unlock("bir").error(), kWrongPassword); });
    std::jthread b([&] { EXPECT_EQ(unlock("iki").error(), kWrongPassword); });
  }
  EXPECT_EQ(record().failures, 2u);
}

TEST_F(DoorRace, TwoOverlappingCreationsMakeOneAccount) {
  std::vector<Result> results(2);
  {
    std::jthread a([&] { results[0] = create("a1", "b1", "c1"); });
    std::jthread b([&] { results[1] = create("a2", "b2", "c2"); });
  }
  ASSERT_EQ(results[0].has_value() + results[1].has_value(), 1);
  const Result& refused = results[0] ? results[1] : results[0];
  EXPECT_EQ(refused.error(), kAccountExists);
  // The account on disk is the one that was made: its password opens it.
  lock_session(state_);
  const Result r = unlock(results[0] ? "a1" : "a2");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at("status"), "ok");
}

TEST_F(DoorRace, AWrongPasswordDuringTheWipeLimitChangeKeepsBoth) {
  ASSERT_TRUE(create().has_value());
  widen_the_window();
  {
    std::jthread a([&] { EXPECT_TRUE(set_limit(20).has_value()); });
    std::jthread b([&] { EXPECT_FALSE(unlock("yanlış").has_value()); });
  }
  EXPECT_EQ(record().failures, 1u);
  EXPECT_EQ(record().wipe_limit, 20u);
}

}  // namespace
}  // namespace qv::custody
