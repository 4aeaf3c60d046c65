// Cells: one holder at a time, timed waits, and poisoning by a holder that
// failed while holding the lock.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "main/cell.hpp"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

TEST(Cell, GuardGivesTheValueAndReleasesOnDrop) {
  Cell<std::vector<int>> cell({1, 2});
  {
    auto g = cell.lock();
    g->push_back(3);
    // Held here, so another thread cannot have it.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return cell.try_lock().has_value(); }).get());
  }
  auto again = cell.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, (std::vector<int>{1, 2, 3}));
}

TEST(Cell, TimedCellWaitsOnlyAsLongAsAsked) {
  Cell<int, std::timed_mutex> live(7);
  auto held = std::async(std::launch::async, [&] {
    auto g = live.lock();
    std::this_thread::sleep_for(300ms);
    return *g;
  });
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(live.try_lock_for(50ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
  auto g = live.try_lock_for(5s);  // comes free when the holder ends
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 7);
  g.reset();
  EXPECT_EQ(held.get(), 7);
}

TEST(Cell, ExceptionThatIsCaughtInsideTheScopeDoesNotPoison) {
  Cell<int> cell(1);
  {
    auto g = cell.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      *g = 2;
    }
  }
  EXPECT_EQ(*cell.lock(), 2);
}

TEST(CellDeathTest, AHolderThatFailsPoisonsTheCell) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Cell<int> cell(1);
  try {
    auto g = cell.lock();
    *g = 2;  // half done
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_DEATH(cell.lock(), "kilit zehirlenmiş");
  EXPECT_DEATH(cell.try_lock(), "kilit zehirlenmiş");
}

}  // namespace
}  // namespace qv::app
