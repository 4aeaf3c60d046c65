/*
 * Keeps warnings in the notice_queue cell, each tagged with the session generation it belongs to,
 * or none for the machine. Every writer takes the queue's lock and checks the generation under it.
 * take_notices empties the queue and keeps only texts of no session or of the current generation.
 */
#include "app/notices.hpp"

#include <algorithm>

#include "app/app_state.hpp"

namespace qv::app {
namespace {

// Called with the queue's lock held, so a lock that moves the generation
// after this check still finds the warning queued and removes it.
bool belongs_now(const AppState& state, const NoticeScope& scope) {
  // A machine warning always belongs; a session warning only while its generation is current
  // (generation 1 against a current 2 is refused).
  return !scope.session || *scope.session == state.session_generation->load();
}

// Called with the queue's lock held.
bool add_once(std::vector<Notice>& queue, std::string text, const NoticeScope& scope) {
  if (queue.size() >= kNoticeQueueLimit) return false;
  // Repeats are matched on text alone, so a machine copy of a session text is still a repeat.
  if (std::ranges::any_of(queue, [&](const Notice& n) { return n.text == text; })) return false;
  queue.push_back({std::move(text), scope.session});
  return true;
}

}  // namespace

NoticeScope current_session_scope(const AppState& state) noexcept {
  return NoticeScope::of_session(state.session_generation->load());
}

bool queue_notice(AppState& state, std::string text, NoticeScope scope) {
  auto queue = state.notice_queue->lock();
  if (!belongs_now(state, scope)) return false;
  return add_once(*queue, std::move(text), scope);
}

bool raise_and_queue_notice(AppState& state, std::string text, NoticeScope scope,
                            const std::function<void(const std::string&)>& raise) {
  auto queue = state.notice_queue->lock();
  if (!belongs_now(state, scope)) return false;
  // The answer stays true even when add_once refuses the text as full or repeated.
  raise(text);
  add_once(*queue, std::move(text), scope);
  return true;
}

bool raise_in_session(AppState& state, NoticeScope scope, const std::function<void()>& raise) {
  auto queue = state.notice_queue->lock();
  if (!belongs_now(state, scope)) return false;
  raise();
  return true;
}

void append_notice(AppState& state, std::string text, NoticeScope scope) {
  auto queue = state.notice_queue->lock();
  if (!belongs_now(state, scope)) return;
  queue->push_back({std::move(text), scope.session});
}

void drop_session_notices(AppState& state) {
  auto queue = state.notice_queue->lock();
  std::erase_if(*queue, [](const Notice& n) { return n.session.has_value(); });
}

std::vector<std::string> take_notices(AppState& state) {
  std::vector<Notice> taken;
  {
    auto queue = state.notice_queue->lock();
    // Swapping leaves the queue empty; the generation filter below runs after the lock is
    // released.
    taken.swap(*queue);
  }
  const std::uint64_t now = state.session_generation->load();
  std::vector<std::string> texts;
  for (Notice& n : taken) {
    if (!n.session || *n.session == now) texts.push_back(std::move(n.text));
  }
  return texts;
}

}  // namespace qv::app
