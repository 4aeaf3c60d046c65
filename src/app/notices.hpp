#pragma once
// The warnings kept for the next unlock (the notice_queue cell), and which
// session each belongs to.
//
// A warning about the open account (a pairing that failed, a relay that
// refused) belongs to the session that raised it: it must never reach the
// page after another unlock, which may open the decoy account. A warning
// about this machine (the key kept in a file, the memory lock) belongs to
// no session and waits for whichever unlock comes next.
//
// Sessions are told apart by AppState::session_generation, which the
// session lock moves on. A task that works for a session reads the
// generation when it starts (under the session lock) and queues its
// warnings under it; once that session has ended they are dropped instead
// of queued, and the lock removes every session warning still queued.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::app {

class AppState;

// The queue keeps at most this many texts through queue_notice.
inline constexpr std::size_t kNoticeQueueLimit = 16;

// A queued warning: its text and the generation of the session it belongs
// to, or none for a warning about the machine.
struct Notice {
  std::string text;
  std::optional<std::uint64_t> session;

  bool operator==(const Notice&) const = default;
};

// Whose a warning is.
struct NoticeScope {
  std::optional<std::uint64_t> session;

  static NoticeScope machine() noexcept { return {}; }
  static NoticeScope of_session(std::uint64_t generation) noexcept { return {generation}; }
};

// The scope of a warning about the session open now (or about to be
// installed: the generation moves only when a session ends).
NoticeScope current_session_scope(const AppState& state) noexcept;

// Queues `text` unless the queue already holds it, already holds 16 texts,
// or its session has ended. True when it was queued.
bool queue_notice(AppState& state, std::string text, NoticeScope scope);

// queue_notice with the warning raised on the page first. When its session
// has ended, nothing is raised or queued and the answer is false.
// Otherwise `raise` runs with the queue's lock held, then the text is
// queued by queue_notice's rules, and the answer is true (queued or not).
// Holding the lock closes a gap: a session lock removes its session's
// warnings under this lock before anyone tells the page of the lock, so a
// warning of the ending session is either raised before the page hears
// "locked" or not at all. `raise` must not touch the queue.
bool raise_and_queue_notice(AppState& state, std::string text, NoticeScope scope,
                            const std::function<void(const std::string&)>& raise);

// Raises something of a session on the page (an event that names a
// contact, a safety number, a warning that is not queued) only while that
// session is the open one: `raise` runs with the queue's lock held, for the
// reason given above, and the answer is true; once the session has ended
// nothing runs and the answer is false. `raise` must not touch the queue.
bool raise_in_session(AppState& state, NoticeScope scope, const std::function<void()>& raise);

// Appends `text` with no check for repeats and no limit (the unlock's and
// the key page's own warnings, shown once with that unlock), unless its
// session has ended.
void append_notice(AppState& state, std::string text, NoticeScope scope);

// The session lock's part: removes every warning that belongs to a
// session, keeping those about the machine.
void drop_session_notices(AppState& state);

// The unlock's part: every queued text of the current session or of no
// session, in queue order; the queue is left empty.
std::vector<std::string> take_notices(AppState& state);

}  // namespace qv::app
