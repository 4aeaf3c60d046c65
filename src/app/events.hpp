#pragma once
// The events the application raises on the page, and the warning path of
// the background tasks.
//
// Everything the application tells the page on its own goes out as one of
// fourteen named events through the EventSink; nothing comes back. The
// background tasks (pairing, the receive loops, pairing completion) report
// their warnings through push_notice: the page hears a text at most once a
// minute, and the text waits in the notice queue for the next unlock, so a
// warning raised while nobody looks is not lost.

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_sink.hpp"
#include "app/notices.hpp"

namespace qv::app {

class Application;
class AppState;

// The event names, each with its payload.
namespace event {
// {"index": number or null, "text": string}
inline constexpr std::string_view message = "qv-message";
// {"index", "kind": "image" or "audio", "src": data URL, "note"}
inline constexpr std::string_view media = "qv-media";
// {"index", "count"}
inline constexpr std::string_view unread = "qv-unread";
// {"contact", "sas", "role": "davetçi" or "davetli"}
inline constexpr std::string_view paired = "qv-paired";
// {"index", "sas"}
inline constexpr std::string_view pair_request = "qv-pair-request";
// {"index", "fp"}
inline constexpr std::string_view resumed = "qv-resumed";
// the string "Bu kişi gruba katılmak istiyor."
inline constexpr std::string_view join_request = "qv-join-req";
// null
inline constexpr std::string_view groups_changed = "qv-groups-changed";
// array of strings: what happened, then one line per part left undone
inline constexpr std::string_view deputy_wiped = "qv-deputy-wiped";
// the string "oturum kilitlendi — " and the reason
inline constexpr std::string_view locked = "qv-locked";
// null
inline constexpr std::string_view veil = "qv-veil";
// null
inline constexpr std::string_view unveil = "qv-unveil";
// one progress line (string)
inline constexpr std::string_view log = kLogEvent;
// one warning (string)
inline constexpr std::string_view error = "qv-error";

inline constexpr std::array<std::string_view, 14> all = {
    message,        media,        unread, paired, pair_request, resumed, join_request,
    groups_changed, deputy_wiped, locked, veil,   unveil,       log,     error};
}  // namespace event

// The start of every "qv-locked" text; the reason follows it.
inline constexpr std::string_view kLockedPrefix = "oturum kilitlendi — ";

// The page's payload of "qv-join-req".
inline constexpr std::string_view kJoinRequestText = "Bu kişi gruba katılmak istiyor.";

// The texts raised lately and when, on the monotonic clock: one table for
// the process, behind its own lock, never cleared by a session lock.
class RecentNotices {
 public:
  using Clock = std::chrono::steady_clock;
  // A repeat sooner than this after the last raise is dropped.
  static constexpr Clock::duration kRepeatWindow = std::chrono::seconds(60);
  // Old entries are swept only when the table holds more than this.
  static constexpr std::size_t kSweepAbove = 64;

  // Whether `text` may be raised at `now`: false for a repeat within the
  // window (a last raise stamped later than `now` counts as within it);
  // otherwise `now` becomes its last raise and the answer is true. Before
  // looking, a table of more than 64 entries loses every entry raised 60
  // seconds or more before `now`.
  bool admit(const std::string& text, Clock::time_point now);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> last_raised_;
};

// The process's table.
RecentNotices& recent_notices();

// push_notice: a background warning of `scope` (the session it belongs to,
// or the machine). Dropped whole when its session has ended (nothing of one
// session reaches the page after a lock: the next unlock may be the
// decoy's) or when the same text was raised less than 60 seconds ago.
// Otherwise it raises "qv-error" with the text and queues it for the next
// unlock (queue_notice's rules: at most 16, no repeats). Never fails.
void push_notice(Application& app, std::string text, NoticeScope scope);

// emit_deputy_wiped: "qv-deputy-wiped" with the lines as a JSON array.
void emit_deputy_wiped(Application& app, std::vector<std::string> lines) noexcept;

// emit_groups_changed: "qv-groups-changed" with null.
void emit_groups_changed(Application& app) noexcept;

namespace detail {

// push_notice over its parts, with the time and the table given (tests
// drive the clock).
void push_notice_at(EventSink& sink, AppState& state, RecentNotices& recent, std::string text,
                    NoticeScope scope, RecentNotices::Clock::time_point now);

}  // namespace detail
}  // namespace qv::app
