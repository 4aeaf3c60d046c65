#pragma once
// Calls through the page's command table, as the page makes them, for
// tests of any floor's commands.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "main/dispatcher.hpp"

namespace qv::app::testing {

// What one call was answered with, and how often.
struct Answers {
  std::mutex mutex;
  std::vector<CommandResult> results;

  Responder responder() {
    return [this](CommandResult r) {
      std::lock_guard l(mutex);
      results.push_back(std::move(r));
    };
  }
  std::size_t count() {
    std::lock_guard l(mutex);
    return results.size();
  }
};

// One synchronous answer, taken from a call that must be answered before
// invoke_handler returns.
inline CommandResult call_sync(Application& app, std::string name, nlohmann::json args) {
  Answers answers;
  EXPECT_TRUE(invoke_handler(app, {std::move(name), std::move(args), answers.responder()}));
  EXPECT_EQ(answers.count(), 1u);
  if (answers.count() != 1) return std::unexpected(std::string("no answer"));
  return std::move(answers.results.front());
}

// One asynchronous answer, waited for.
inline CommandResult call_async(Application& app, std::string name, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  EXPECT_TRUE(invoke_handler(app, {std::move(name), std::move(args), [promise](CommandResult r) {
                                     promise->set_value(std::move(r));
                                   }}));
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::unexpected(std::string("no answer in time"));
  return future.get();
}

}  // namespace qv::app::testing
