#include "app/events.hpp"

#include "app/app_state.hpp"
#include "app/application.hpp"

namespace qv::app {

bool RecentNotices::admit(const std::string& text, Clock::time_point now) {
  std::lock_guard l(mutex_);
  // Swept only past 64 entries, so an ordinary report costs one lookup.
  if (last_raised_.size() > kSweepAbove) {
    std::erase_if(last_raised_, [&](const auto& e) { return now - e.second >= kRepeatWindow; });
  }
  auto it = last_raised_.find(text);
  if (it != last_raised_.end()) {
    // A stamp later than now (a clock read on another thread just before
    // ours) makes a negative difference: a repeat.
    if (now - it->second < kRepeatWindow) return false;
    it->second = now;
    return true;
  }
  last_raised_.emplace(text, now);
  return true;
}

std::size_t RecentNotices::size() const {
  std::lock_guard l(mutex_);
  return last_raised_.size();
}

RecentNotices& recent_notices() {
  static RecentNotices table;
  return table;
}

namespace detail {

void push_notice_at(EventSink& sink, AppState& state, RecentNotices& recent, std::string text,
                    NoticeScope scope, RecentNotices::Clock::time_point now) {
  // A warning of an ended session is not even remembered as raised: the
  // next session's own report of the same text must be heard.
  if (scope.session && *scope.session != state.session_generation->load()) return;
  if (!recent.admit(text, now)) return;
  raise_and_queue_notice(state, std::move(text), scope, [&](const std::string& t) {
    try {
      sink.emit(event::error, nlohmann::json(t));
    } catch (...) {
      // The payload could not be built; the text is still queued.
    }
  });
}

}  // namespace detail

void push_notice(Application& app, std::string text, NoticeScope scope) {
  detail::push_notice_at(app.events(), app.state(), recent_notices(), std::move(text), scope,
                         RecentNotices::Clock::now());
}

void emit_deputy_wiped(Application& app, std::vector<std::string> lines) noexcept {
  try {
    nlohmann::json payload = nlohmann::json::array();
    for (std::string& line : lines) payload.push_back(std::move(line));
    app.events().emit(event::deputy_wiped, payload);
  } catch (...) {
  }
}

void emit_groups_changed(Application& app) noexcept {
  app.events().emit(event::groups_changed, nullptr);
}

}  // namespace qv::app
