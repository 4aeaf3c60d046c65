#pragma once
// A value behind its own lock, and the guard that gives access to it.
//
// Every shared cell of the application state is a Cell. A thread that leaves
// a guard's scope by an exception (it failed while holding the lock) leaves
// the cell poisoned: the value may be half changed, so the next thread that
// takes the lock stops the process instead of working on it. A guard left
// normally never poisons.
//
// The mutex is std::mutex for ordinary cells and std::timed_mutex for the
// live chat, whose holders may wait for it with a time limit.
//
// A cell can also be asked to empty itself at its holder's release
// (empty_on_release): the session lock does that to the live chat when
// another task holds it, because the lock must never wait, yet no key of
// the open chat may outlive it.

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/fatal.hpp"

namespace qv::app {

// The text with which a poisoned lock stops the process.
inline constexpr std::string_view kPoisonedLock =
    "kilit zehirlenmiş: onu tutan bir iş parçacığı yarıda kaldı";

template <typename T, typename Mutex = std::mutex>
class Cell {
 public:
  // Access to the value while the lock is held; releases it when dropped.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : cell_(std::exchange(other.cell_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (cell_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) cell_->poisoned_ = true;
      cell_->apply_pending_empty();  // still under the lock (lock_ goes after this body)
    }

    T& operator*() noexcept { return cell_->value_; }
    T* operator->() noexcept { return &cell_->value_; }

   private:
    friend class Cell;
    Guard(Cell& cell, std::unique_lock<Mutex> lock) noexcept
        : cell_(&cell), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {
      if (cell_->poisoned_) qv::fatal(kPoisonedLock);
      // A request made while nobody held the lock (or just as its holder let
      // go) is carried out by the next taker, before it sees the value.
      cell_->apply_pending_empty();
    }

    Cell* cell_;
    std::unique_lock<Mutex> lock_;
    int exceptions_;
  };

  Cell() = default;
  explicit Cell(T initial) : value_(std::move(initial)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // Waits for the lock. Stops the process when the cell is poisoned.
  Guard lock() { return Guard(*this, std::unique_lock<Mutex>(mutex_)); }

  // The lock when it is free at this moment, else none.
  std::optional<Guard> try_lock() {
    std::unique_lock<Mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(*this, std::move(l));
  }

  // Asks that the value be set to T{} (an optional emptied, a list
  // cleared) by the current holder when it lets go, or by the next taker
  // when nobody holds the lock. Never waits. A holder sees the value as it
  // was until its guard ends; the request is carried out once.
  void empty_on_release() noexcept { empty_pending_.store(true, std::memory_order_release); }

  // Whether such a request is still waiting (a holder may check it to stop
  // early: what it holds is about to be dropped).
  bool empty_pending() const noexcept { return empty_pending_.load(std::memory_order_acquire); }

  // The lock when it comes free within `limit`, else none (timed cells only).
  template <typename Rep, typename Period>
  std::optional<Guard> try_lock_for(std::chrono::duration<Rep, Period> limit) requires
      requires(Mutex m) {
    m.try_lock_for(limit);
  }
  {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer (GCC 12's) does not see a lock taken through
    // pthread_mutex_clocklock, which the steady-clock wait uses, and then
    // reports every access under that lock as a race. Its build waits
    // against the wall clock (pthread_mutex_timedlock, which it does see).
    std::unique_lock<Mutex> l(mutex_, std::chrono::system_clock::now() + limit);
#else
    std::unique_lock<Mutex> l(mutex_, limit);
#endif
    if (!l.owns_lock()) return std::nullopt;
    return Guard(*this, std::move(l));
  }

 private:
  // Called with the lock held.
  void apply_pending_empty() {
    if (empty_pending_.load(std::memory_order_acquire) &&
        empty_pending_.exchange(false, std::memory_order_acq_rel)) {
      value_ = T{};
    }
  }

  Mutex mutex_;
  bool poisoned_ = false;  // written and read only under mutex_
  std::atomic<bool> empty_pending_{false};
  T value_{};
};

}  // namespace qv::app
