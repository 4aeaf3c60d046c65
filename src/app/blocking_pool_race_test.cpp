// The blocking pool: values and failures reach the waiter, a job runs to
// its end without one, the bound holds, idle workers retire, and a pool
// that shuts down cancels what it never started.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/blocking_pool.hpp"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// A gate a job waits at until the test opens it.
struct Gate {
  std::promise<void> open_p;
  std::shared_future<void> opened = open_p.get_future().share();
  void open() { open_p.set_value(); }
};

bool eventually(const std::function<bool()>& what, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (what()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return what();
}

TEST(BlockingPool, ValueOrFailureReachesTheWaiterUnchanged) {
  BlockingPool pool;
  auto value = pool.spawn([] { return std::expected<int, std::string>(std::unexpected("ağ")); });
  auto thrown = pool.spawn([]() -> int { throw std::runtime_error("patladı"); });
  auto r = value.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error(), "ağ");  // a job's own error value is a value
  auto f = thrown.wait();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().description, std::string(kJobFailedPrefix) + "patladı");
}

TEST(BlockingPool, AJobNobodyWaitsForRunsToItsEnd) {
  BlockingPool pool;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Gate gate;
  {
    auto handle = pool.spawn([finished, opened = gate.opened] {
      opened.wait();
      finished->store(true);
      return 1;
    });
    EXPECT_FALSE(handle.wait_for(20ms));
  }  // the waiter gives up and drops its handle
  gate.open();
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

TEST(BlockingPool, AtMostMaxWorkersRunAndTheRestWaitTheirTurn) {
  BlockingPool pool({.max_workers = 2, .keep_alive = 10000ms});
  Gate gate;
  std::atomic<int> running{0}, peak{0}, started{0};
  std::vector<JobHandle<int>> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(pool.spawn([&, opened = gate.opened, i] {
      ++started;
      const int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      opened.wait();
      --running;
      return i;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started.load(), 2);  // the other three wait for a worker
  EXPECT_EQ(pool.workers(), 2u);
  gate.open();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(jobs[i].wait(), i);
  EXPECT_EQ(peak.load(), 2);
}

TEST(BlockingPool, JobsRunSideBySideUpToTheBound) {
  // Blocking jobs wait on the network for minutes: a second one must not
  // queue behind the first while workers are free.
  BlockingPool pool({.max_workers = 8, .keep_alive = 10000ms});
  std::atomic<int> in{0};
  std::vector<JobHandle<bool>> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(pool.spawn([&] {
      ++in;
      return eventually([&] { return in.load() == 4; });
    }));
  }
  for (auto& j : jobs) EXPECT_EQ(j.wait(), true);
}

TEST(BlockingPool, IdleWorkersRetireAfterTheKeepAlive) {
  BlockingPool pool({.max_workers = 4, .keep_alive = 50ms});
  EXPECT_EQ(pool.spawn([] { return 1; }).wait(), 1);
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
  EXPECT_EQ(pool.spawn([] { return 2; }).wait(), 2);  // a new worker comes
}

TEST(BlockingPool, ShutdownCancelsJobsNotStartedAndWaitsForRunningOnes) {
  auto pool = std::make_unique<BlockingPool>(BlockingPool::Options{.max_workers = 1});
  Gate gate;
  std::atomic<bool> first_done{false};
  auto first = pool->spawn([&, opened = gate.opened] {
    opened.wait();
    first_done = true;
    return 1;
  });
  auto second = pool->spawn([] { return 2; });
  ASSERT_TRUE(eventually([&] { return pool->idle_workers() == 0; }));
  auto destroyed = std::async(std::launch::async, [&] { pool.reset(); });
  EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);  // the running job holds it
  gate.open();
  destroyed.get();
  EXPECT_TRUE(first_done.load());
  EXPECT_EQ(first.wait(), 1);
  auto r = second.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description, kJobCancelled);
}

}  // namespace
}  // namespace qv::app
