// Cells: one holder at a time, timed waits, and poisoning by a holder that
// failed while holding the lock.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/cell.hpp"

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

TEST(Cell, AnEmptyRequestIsCarriedOutByTheHolderAtRelease) {
  Cell<std::optional<std::string>, std::timed_mutex> live(std::string("chat"));
  std::promise<void> holding, requested;
  auto holder = std::async(std::launch::async, [&] {
    auto g = live.lock();
    holding.set_value();
    requested.get_future().wait();
    // The holder still works on what it holds until it lets go.
    EXPECT_TRUE(live.empty_pending());
    return g->value_or("gone");
  });
  holding.get_future().wait();
  EXPECT_FALSE(live.try_lock().has_value());
  live.empty_on_release();  // never waits
  requested.set_value();
  EXPECT_EQ(holder.get(), "chat");
  EXPECT_FALSE(live.empty_pending());
  EXPECT_FALSE(live.lock()->has_value());

  // Carried out once: what the next holder stores stays.
  *live.lock() = "next";
  EXPECT_EQ(live.lock()->value_or(""), "next");
}

TEST(Cell, ARequestNobodyHeldForIsCarriedOutByTheNextTaker) {
  // The holder may let go between the session lock's try and its request:
  // the value must not then survive into the next holder's hands.
  Cell<std::vector<int>> cell({1, 2});
  cell.empty_on_release();
  auto g = cell.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE((*g)->empty());
  (*g)->push_back(3);
  g.reset();
  EXPECT_EQ(*cell.lock(), std::vector<int>{3});
}

}  // namespace
}  // namespace qv::app
