#pragma once
// The pool of blocking workers: relay requests over Tor, the Tor bring-up,
// vault work (Argon2id) and the proof of work of one-to-one messages run
// here, so that the threads of commands and tasks are never the ones that
// sit in a network wait for minutes.
//
// A job is a closure that owns everything it needs (copies of its inputs)
// and takes no lock. Once started it runs to its end even when nobody waits
// for it any more: dropping its handle only drops the interest in its
// value. Its value, or the failure of a job that did not complete, goes
// back unchanged to whoever waits on the handle.
//
// The pool is bounded: at most `max_workers` threads, started when jobs
// arrive and no worker is free, each ending after `keep_alive` without work.
// Jobs beyond that wait in arrival order for a free worker.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qv::app {

// Why a job gave no value: it stopped with an exception, or it was dropped
// by the pool before it started (the pool was shut down).
struct JobFailure {
  std::string description;
};

inline constexpr std::string_view kJobFailedPrefix = "arka plan işi tamamlanamadı: ";
inline constexpr std::string_view kJobCancelled = "arka plan işi iptal edildi";
inline constexpr std::string_view kJobNotStarted = "arka plan işi başlatılamadı";

namespace detail {

template <typename T>
struct JobState {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<std::expected<T, JobFailure>> result;

  void finish(std::expected<T, JobFailure> r) {
    {
      std::lock_guard l(mutex);
      result.emplace(std::move(r));
    }
    ended.notify_all();
  }
};

}  // namespace detail

// The caller's side of one job. Dropping it leaves the job running.
template <typename T>
class JobHandle {
 public:
  explicit JobHandle(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}

  // Waits until the job has ended and hands over its value or its failure.
  // Call once; the handle is empty afterwards.
  std::expected<T, JobFailure> wait() {
    std::unique_lock l(state_->mutex);
    state_->ended.wait(l, [&] { return state_->result.has_value(); });
    auto r = std::move(*state_->result);
    state_->result.reset();
    l.unlock();
    state_.reset();
    return r;
  }

  // Waits at most `limit`; true when the job has ended by then (also after
  // wait() took its value).
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> limit) {
    if (!state_) return true;
    std::unique_lock l(state_->mutex);
    return state_->ended.wait_for(l, limit, [&] { return state_->result.has_value(); });
  }

  bool done() const {
    if (!state_) return true;
    std::lock_guard l(state_->mutex);
    return state_->result.has_value();
  }

 private:
  std::shared_ptr<detail::JobState<T>> state_;
};

class BlockingPool {
 public:
  struct Options {
    std::size_t max_workers = 64;
    std::chrono::milliseconds keep_alive{10000};
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  // Stops taking jobs, fails those not yet started with kJobCancelled, and
  // waits for the running ones to end (without a time limit).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Hands `job` to a worker. Its value (the job must return one) reaches
  // the handle; an exception becomes a failure starting with
  // kJobFailedPrefix followed by its message.
  template <typename F>
  auto spawn(F job) -> JobHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "a blocking job hands back a value");
    auto state = std::make_shared<detail::JobState<R>>();
    submit(Task{.run =
                    [state, job = std::move(job)]() mutable {
                      std::optional<std::expected<R, JobFailure>> r;
                      try {
                        r.emplace(job());
                      } catch (const std::exception& e) {
                        r.emplace(
                            std::unexpected(JobFailure{std::string(kJobFailedPrefix) + e.what()}));
                      } catch (...) {
                        r.emplace(std::unexpected(JobFailure{std::string(kJobFailedPrefix) + "?"}));
                      }
                      state->finish(std::move(*r));
                    },
                .fail =
                    [state](std::string_view why) {
                      state->finish(std::unexpected(JobFailure{std::string(why)}));
                    }});
    return JobHandle<R>(std::move(state));
  }

  // Live worker threads, and those of them waiting for work (for tests).
  std::size_t workers() const;
  std::size_t idle_workers() const;

 private:
  struct Task {
    std::move_only_function<void()> run;
    std::move_only_function<void(std::string_view)> fail;
  };
  struct Shared;

  void submit(Task task);
  static void work(std::shared_ptr<Shared> shared);

  // Shared with the worker threads, which may outlive a moment of the
  // pool's destruction while they unwind.
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::app
