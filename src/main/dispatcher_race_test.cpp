// The dispatcher under concurrent calls: a slow asynchronous command never
// holds up synchronous ones issued after it, and every handled call is
// answered exactly once whichever thread calls and whichever answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_test_support.hpp"
#include "app/application.hpp"
#include "app/blocking_pool.hpp"
#include "main/dispatcher.hpp"

namespace qv::app {
namespace {

using json = nlohmann::json;
using testing::TestApp;

TEST(DispatcherRace, ASlowAsynchronousCommandAnswersAfterASynchronousOneIssuedLater) {
  auto release = std::make_shared<std::latch>(1);
  auto started = std::make_shared<std::promise<void>>();
  auto started_future = started->get_future();
  const CommandTable table({
      {"start_tor",
       {{"torPath", ArgType::string}},
       CommandMode::async,
       [release, started](Application&, const CommandArgs&) -> CommandResult {
         started->set_value();
         release->wait();  // Tor's bootstrap, held until the test lets go
         return json(nullptr);
       }},
      {"lock_policy",
       {},
       CommandMode::sync,
       [](Application&, const CommandArgs&) -> CommandResult { return json("policy"); }},
  });

  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard l(mutex);
    order.push_back(std::move(what));
  };
  std::promise<void> slow_answered;
  auto slow_future = slow_answered.get_future();
  // Last, so that its task pool has ended before what the answers touch goes.
  TestApp t;

  EXPECT_TRUE(
      detail::dispatch(t.app(), table, {"start_tor", json{{"torPath", ""}}, [&](CommandResult r) {
                                          record(r ? "start_tor" : "start_tor failed");
                                          slow_answered.set_value();
                                        }}));
  // The slow body is running on a task; the caller was not held.
  ASSERT_EQ(started_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(
      detail::dispatch(t.app(), table, {"lock_policy", json::object(), [&](CommandResult r) {
                                          record(r ? "lock_policy" : "lock_policy failed");
                                        }}));
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(order, std::vector<std::string>{"lock_policy"});
  }
  release->count_down();
  ASSERT_EQ(slow_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard l(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"lock_policy", "start_tor"}));
}

TEST(DispatcherRace, EveryHandledCallIsAnsweredExactlyOnceFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kCallsEach = 200;
  std::atomic<int> body_runs{0};
  // One counter per call: how often it was answered.
  std::vector<std::atomic<int>> answered(kThreads * kCallsEach);
  std::atomic<int> total{0};
  std::atomic<int> refused{0};
  std::latch all_answered(kThreads * kCallsEach);
  const CommandTable table({
      {"group_sync",
       {{"index", ArgType::u8}},
       CommandMode::async,
       [&](Application&, const CommandArgs& a) -> CommandResult {
         body_runs.fetch_add(1);
         return json(a.u8(0));
       }},
      {"group_list",
       {},
       CommandMode::sync,
       [&](Application&, const CommandArgs&) -> CommandResult {
         body_runs.fetch_add(1);
         return json::array();
       }},
  });
  // After everything the answers touch: its task pool ends first.
  TestApp t;

  std::vector<std::jthread> callers;
  for (int th = 0; th < kThreads; ++th) {
    callers.emplace_back([&, th] {
      for (int i = 0; i < kCallsEach; ++i) {
        const int id = th * kCallsEach + i;
        const char* name = (i % 3 == 0) ? "group_list" : "group_sync";
        // Every fifth asynchronous call carries a bad argument: answered
        // with the argument error, body not run.
        json args = (i % 5 == 1) ? json{{"index", 300}} : json{{"index", i % 256}};
        const bool handled =
            detail::dispatch(t.app(), table, {name, std::move(args), [&, id](CommandResult r) {
                                                if (!r) refused.fetch_add(1);
                                                answered[id].fetch_add(1);
                                                total.fetch_add(1);
                                                all_answered.count_down();
                                              }});
        EXPECT_TRUE(handled);
        // A name outside the table is never answered.
        EXPECT_FALSE(detail::dispatch(
            t.app(), table,
            {"group_sync ", json::object(), [&](CommandResult) { total.fetch_add(1000000); }}));
      }
    });
  }
  callers.clear();  // joins
  all_answered.wait();
  EXPECT_EQ(total.load(), kThreads * kCallsEach);
  for (auto& a : answered) EXPECT_EQ(a.load(), 1);
  int bad = 0;
  for (int i = 0; i < kCallsEach; ++i) bad += (i % 3 != 0 && i % 5 == 1);
  EXPECT_EQ(refused.load(), kThreads * bad);
  EXPECT_EQ(body_runs.load(), kThreads * kCallsEach - kThreads * bad);
}

// What the dispatcher hands the task pool for an asynchronous call carries
// the call's answer; when the pool shuts down with the task still queued,
// dropping the task answers it.
TEST(DispatcherRace, ATaskDroppedUnrunByAStoppingPoolStillAnswersOnce) {
  std::mutex mutex;
  std::vector<CommandResult> seen;
  std::latch release(1);
  std::latch running(1);
  auto pool = std::make_unique<BlockingPool>(BlockingPool::Options{.max_workers = 1});
  auto busy = pool->spawn([&] {
    running.count_down();
    release.wait();
    return 0;
  });
  running.wait();  // the one worker is taken
  auto queued = pool->spawn([answer = detail::AnswerOnce([&](CommandResult r) {
                               std::lock_guard l(mutex);
                               seen.push_back(std::move(r));
                             })]() mutable {
    answer.send(json("ran"));
    return 0;
  });
  std::jthread stopper([&] { pool.reset(); });
  // The stopping pool fails the queued task before it waits for the busy
  // worker; only then may the worker come free.
  while (!queued.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release.count_down();
  stopper.join();
  EXPECT_EQ(busy.wait(), 0);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_FALSE(seen[0]);
  EXPECT_EQ(seen[0].error(), kJobNotStarted);
}

}  // namespace
}  // namespace qv::app
