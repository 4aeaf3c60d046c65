// Many callers asking for a start of Tor at once: starts never overlap, the
// callers that waited for a failing start all answer with its failure and
// start nothing, and a start that worked lets each waiter take its own turn.
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/tor_start_turns.hpp"

namespace qv::app {
namespace {

using Answer = std::expected<int, std::string>;

constexpr std::size_t kCallers = 8;

// A start that counts its runs, notes whether another start ran at the
// same time, and answers only once every other caller waits for it (the
// first one) or at once (later ones).
struct CountingStart {
  TorStartTurns& turns;
  bool fail;
  std::atomic<int> runs{0}, running{0};
  std::atomic<bool> overlapped{false};

  Answer operator()() {
    if (running.fetch_add(1) != 0) overlapped = true;
    const int n = runs.fetch_add(1) + 1;
    if (n == 1) turns.wait_for_waiting(kCallers - 1);
    running.fetch_sub(1);
    if (fail) return std::unexpected("başarısız " + std::to_string(n));
    return n;
  }
};

std::vector<Answer> call_all(TorStartTurns& turns, CountingStart& start) {
  std::vector<Answer> answers(kCallers);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { answers[i] = turns.run([&] { return start(); }); });
  }
  for (auto& c : callers) c.join();
  return answers;
}

TEST(TorStartTurns, WaitersShareAFailureAndStartNothing) {
  TorStartTurns turns;
  CountingStart start{turns, true};
  for (const Answer& a : call_all(turns, start)) {
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "başarısız 1");
  }
  EXPECT_EQ(start.runs.load(), 1);
  EXPECT_FALSE(start.overlapped.load());

  // Asked again once nothing runs: a new start.
  const Answer again = turns.run([&] { return start(); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "başarısız 2");
  EXPECT_EQ(start.runs.load(), 2);
}

TEST(TorStartTurns, AfterAStartThatWorkedEachWaiterTakesItsOwnTurnOneAtATime) {
  TorStartTurns turns;
  CountingStart start{turns, false};
  for (const Answer& a : call_all(turns, start)) EXPECT_TRUE(a.has_value());
  EXPECT_EQ(start.runs.load(), static_cast<int>(kCallers));
  EXPECT_FALSE(start.overlapped.load());
}

TEST(TorStartTurns, AStartThatThrowsLetsTheWaiterStartOnItsOwn) {
  TorStartTurns turns;
  std::atomic<int> runs{0};
  std::promise<void> started;
  std::thread first([&] {
    EXPECT_THROW(turns.run([&]() -> Answer {
      ++runs;
      started.set_value();
      turns.wait_for_waiting(1);
      throw std::runtime_error("çöktü");
    }),
                 std::runtime_error);
  });
  started.get_future().wait();
  // The thrower leaves no answer to share: this call runs a start of its
  // own.
  const Answer second = turns.run([&]() -> Answer {
    ++runs;
    return 7;
  });
  first.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 7);
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace qv::app
