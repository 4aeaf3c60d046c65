#include "custody/remote_wipe.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "app/live_chat_drop.hpp"
#include "custody/session_lock.hpp"

namespace qv::custody {

std::vector<std::string> apply_remote_wipe(app::AppState& state) {
  return detail::apply_remote_wipe(state, {}, kRemoteWipeChatWait);
}

namespace detail {

std::vector<std::string> apply_remote_wipe(app::AppState& state, const WipeHooks& hooks,
                                           std::chrono::steady_clock::duration chat_wait) {
  // The session ends before the wipe: the wipe may wait on a keyring, and
  // the keys must not wait with it.
  lock_session(state);
  const WipeReport report = wipe_local_data(state, hooks);
  // A chat that was held at the lock goes now when its lock comes free in
  // time; otherwise its holder empties it when it lets go.
  app::drop_live_chat_within(*state.live_chat, chat_wait);
  state.notice_queue->lock()->clear();

  std::vector<std::string> lines;
  lines.emplace_back(report.complete() ? kRemoteWipeDone : kRemoteWipeIncomplete);
  for (std::string& line : format_wipe_report(report)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace detail
}  // namespace qv::custody
