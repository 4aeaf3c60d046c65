#pragma once
// Shared by the application's tests: an event sink that records, a window
// whose answers the test sets, and an application built on both with its
// data folders in a temporary directory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "app/event_sink.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qv::app::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

// Records every event; tests read them or wait for one by name.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) noexcept override {
    {
      std::lock_guard l(mutex_);
      events_.push_back({std::string(name), payload});
    }
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard l(mutex_);
    return events_;
  }

  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  // The first event called `name` raised within `limit`, or none.
  std::optional<RecordedEvent> wait_for(std::string_view name,
                                        std::chrono::milliseconds limit) const {
    std::unique_lock l(mutex_);
    std::optional<RecordedEvent> found;
    changed_.wait_for(l, limit, [&] {
      for (auto& e : events_)
        if (e.name == name) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

  void clear() {
    std::lock_guard l(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// A window whose state the test sets; every answer is 0, 1 or 2.
class FakeWindow final : public WindowHost {
 public:
  std::atomic<std::uint8_t> minimised_answer{kNo};
  std::atomic<std::uint8_t> focused_answer{kYes};
  std::atomic<bool> capture_exclusion_works{false};

  std::uint8_t minimised() noexcept override { return minimised_answer.load(); }
  std::uint8_t focused() noexcept override { return focused_answer.load(); }
  bool exclude_from_capture() noexcept override { return capture_exclusion_works.load(); }
};

// An application with APPDATA, LOCALAPPDATA and the XDG folders inside a
// temporary directory of its own, so no test touches the user's files.
class TestApp {
 public:
  explicit TestApp(std::uint64_t focus_lock_secs = kDefaultFocusLockSecs)
      : appdata_("APPDATA", (tmp_ / "roaming").c_str()),
        local_("LOCALAPPDATA", (tmp_ / "local").c_str()),
        config_("XDG_CONFIG_HOME", (tmp_ / "config").c_str()),
        data_("XDG_DATA_HOME", (tmp_ / "data").c_str()),
        state_("XDG_STATE_HOME", (tmp_ / "state").c_str()),
        app_(std::make_unique<Application>(sink, window, focus_lock_secs)) {}

  Application& app() { return *app_; }
  AppState& state() { return app_->state(); }
  const qv::testing::TempDir& tmp() const { return tmp_; }

  RecordingSink sink;
  FakeWindow window;

 private:
  qv::testing::TempDir tmp_;
  qv::testing::ScopedEnv appdata_, local_, config_, data_, state_;
  std::unique_ptr<Application> app_;
};

}  // namespace qv::app::testing
