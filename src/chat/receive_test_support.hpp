#pragma once
// Shared by the receive loops' tests: relays answered from memory.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/blocking_pool.hpp"
#include "chat/batch_fetch.hpp"
#include "chat/receive_fetch.hpp"
#include "core/wire.hpp"

namespace qv::chat::testing {

inline relay::Blob noise(const relay::Address& a) {
  relay::Blob b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(a[i % 32] * 7 + i);
  return b;
}

// Relays answered from memory on a pool of their own: what each slot
// holds (noise where nothing was written), which requests came, and
// switches that make them fail.
class MemoryRelays {
 public:
  struct Batch {
    std::string host;
    std::string label;
    std::vector<relay::Address> addresses;
  };

  void put(const core::RelayRecord& record) {
    std::lock_guard l(mutex_);
    slots_[record.address] = record.blob;
  }

  detail::BatchGetStarter batch_get() {
    return [this](std::string host, std::vector<relay::Address> addresses, std::string label) {
      {
        std::lock_guard l(mutex_);
        batches_.push_back({host, label, addresses});
      }
      return pool_.spawn([this, addresses]() -> relay::Result<std::vector<relay::Blob>> {
        hold();
        std::lock_guard l(mutex_);
        if (batch_down) return std::unexpected("toplu GET v1: bağlantı yok");
        std::vector<relay::Blob> out;
        for (const auto& a : addresses) out.push_back(answer(a));
        return out;
      });
    };
  }

  detail::FetchOneStarter fetch_one() {
    return [this](std::vector<std::string>, relay::Address address, std::string label) {
      {
        std::lock_guard l(mutex_);
        singles_.push_back(address);
        single_labels_.push_back(std::move(label));
      }
      return pool_.spawn([this, address] {
        std::lock_guard l(mutex_);
        relay::RelayFetchReport report;
        if (singles_down) {
          report.all_failed = report.any_failed = true;
        } else {
          report.blobs.push_back(answer(address));
        }
        return report;
      });
    };
  }

  std::vector<Batch> batches() {
    std::lock_guard l(mutex_);
    return batches_;
  }
  std::vector<relay::Address> singles() {
    std::lock_guard l(mutex_);
    return singles_;
  }
  // The label of each single fetch, in the order of singles().
  std::vector<std::string> single_labels() {
    std::lock_guard l(mutex_);
    return single_labels_;
  }

  // Holds every batch answer until release() (a round caught mid-fetch).
  void hold_answers() {
    std::lock_guard l(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard l(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until a batch answer is being held.
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, limit, [&] { return waiting_ > 0; });
  }

  bool batch_down = false;
  bool singles_down = false;

 private:
  relay::Blob answer(const relay::Address& a) {
    auto it = slots_.find(a);
    return it == slots_.end() ? noise(a) : it->second;
  }
  void hold() {
    std::unique_lock l(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(l, [&] { return !held_; });
    --waiting_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<relay::Address, relay::Blob> slots_;
  std::vector<Batch> batches_;
  std::vector<relay::Address> singles_;
  std::vector<std::string> single_labels_;
  bool held_ = false;
  int waiting_ = 0;
  app::BlockingPool pool_;
};

}  // namespace qv::chat::testing
