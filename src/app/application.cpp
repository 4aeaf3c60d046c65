/*
 * Builds both pools and, on destruction, stops and joins the adopted threads first, then shuts
 * down the task pool and finally the blocking pool.
 */
#include "app/application.hpp"

namespace qv::app {

Application::Application(EventSink& events, WindowHost& window, std::uint64_t focus_lock_secs)
    : events_(events),
      window_(window),
      state_(focus_lock_secs),
      blocking_(std::make_unique<BlockingPool>()),
      tasks_(std::make_unique<BlockingPool>()) {}

Application::~Application() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard l(threads_mutex_);
    // The threads are joined after the lock is released, so a stopping thread that calls
    // adopt_thread does not deadlock on threads_mutex_.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  threads.clear();  // joins
  tasks_.reset();
  blocking_.reset();
}

void Application::adopt_thread(std::jthread thread) {
  std::lock_guard l(threads_mutex_);
  threads_.push_back(std::move(thread));
}

}  // namespace qv::app
