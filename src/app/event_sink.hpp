#pragma once
// How the application raises events on the page.
//
// The application knows nothing of the window: it hands every event to an
// EventSink, which the window shell implements (raising it on every window
// of the page) and tests implement by recording. An event that cannot be
// raised is dropped by the sink; the code that raised it never learns of it
// and goes on.

#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Raises `name` with `payload` on every window of the page. Must not
  // throw; a failure is the sink's to drop.
  virtual void emit(std::string_view name, const nlohmann::json& payload) noexcept = 0;
};

// The event that carries one progress line for the page's log.
inline constexpr std::string_view kLogEvent = "qv-log";

// Raises "qv-log" with `line` as its JSON string payload.
void emit_log(EventSink& sink, std::string_view line) noexcept;

}  // namespace qv::app
