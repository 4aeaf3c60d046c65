#pragma once
// Shared by the race tests of the open chat: a pause point that holds one
// path at a named point of the code while the test runs another.

#include <atomic>
#include <semaphore>
#include <string_view>

#include "chat/chat_checkpoint.hpp"

namespace qv::chat::testing {

// Holds the first path that reaches `point` there until release().
class PausePoint {
 public:
  explicit PausePoint(std::string_view point) : point_(point) {}
  ChatHooks hooks() {
    return {[this](std::string_view p) {
      if (p != point_ || taken_.exchange(true)) return;
      arrived_.release();
      go_.acquire();
    }};
  }
  void wait_until_there() { arrived_.acquire(); }
  void release() { go_.release(); }

 private:
  std::string_view point_;
  std::atomic<bool> taken_{false};
  std::binary_semaphore arrived_{0}, go_{0};
};

}  // namespace qv::chat::testing
