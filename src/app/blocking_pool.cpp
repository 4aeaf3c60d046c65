#include "app/blocking_pool.hpp"

#include <system_error>
#include <thread>
#include <vector>

namespace qv::app {

struct BlockingPool::Shared {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable work_arrived;
  std::condition_variable worker_ended;
  std::deque<Task> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(Options options) : shared_(std::make_shared<Shared>()) {
  if (options.max_workers == 0) options.max_workers = 1;
  shared_->options = options;
}

BlockingPool::~BlockingPool() {
  std::deque<Task> not_started;
  std::unique_lock l(shared_->mutex);
  shared_->stopping = true;
  not_started.swap(shared_->queue);
  l.unlock();
  shared_->work_arrived.notify_all();
  for (auto& t : not_started) t.fail(kJobCancelled);
  l.lock();
  shared_->worker_ended.wait(l, [&] { return shared_->workers == 0; });
}

std::size_t BlockingPool::workers() const {
  std::lock_guard l(shared_->mutex);
  return shared_->workers;
}

std::size_t BlockingPool::idle_workers() const {
  std::lock_guard l(shared_->mutex);
  return shared_->idle;
}

void BlockingPool::submit(Task task) {
  std::unique_lock l(shared_->mutex);
  if (shared_->stopping) {
    l.unlock();
    task.fail(kJobCancelled);
    return;
  }
  shared_->queue.push_back(std::move(task));
  // Every queued job beyond the idle workers gets a new worker, up to the
  // bound; later jobs wait for a worker to come free.
  if (shared_->queue.size() > shared_->idle && shared_->workers < shared_->options.max_workers) {
    ++shared_->workers;
    ++shared_->idle;
    try {
      std::thread(&BlockingPool::work, shared_).detach();
    } catch (const std::system_error&) {
      --shared_->workers;
      --shared_->idle;
      if (shared_->workers == 0) {
        // No thread can be had and none will come back for this job.
        Task lost = std::move(shared_->queue.back());
        shared_->queue.pop_back();
        l.unlock();
        lost.fail(kJobNotStarted);
        return;
      }
    }
  }
  l.unlock();
  shared_->work_arrived.notify_one();
}

void BlockingPool::work(std::shared_ptr<Shared> shared) {
  std::unique_lock l(shared->mutex);
  for (;;) {
    if (!shared->queue.empty()) {
      Task task = std::move(shared->queue.front());
      shared->queue.pop_front();
      --shared->idle;
      l.unlock();
      task.run();
      task = Task{};  // the job's captures end on this worker, outside the lock
      l.lock();
      ++shared->idle;
      continue;
    }
    if (shared->stopping) break;
    const bool woke = shared->work_arrived.wait_for(
        l, shared->options.keep_alive, [&] { return !shared->queue.empty() || shared->stopping; });
    if (!woke) break;  // idle for the whole keep-alive time
  }
  --shared->idle;
  --shared->workers;
  shared->worker_ended.notify_all();
}

}  // namespace qv::app
