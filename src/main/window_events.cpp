#include "main/window_events.hpp"

#include <optional>
#include <string>

#include "app/application.hpp"
#include "app/events.hpp"
#include "custody/session_lock.hpp"
#include "main/watchdog.hpp"

namespace qv::app {
namespace {

constexpr std::string_view kReasonClosed = "uygulama kapandı";
constexpr std::string_view kDropFailedSuffix = " (canlı kanal düşürülemedi — bir işlem takıldı)";

// The session goes first, whatever the live chat does: lock_session never
// waits (a busy chat is marked to be emptied by its holder), so the keys
// are gone before the main thread waits for anything. Then the chat gets
// at most 3 seconds. True when the chat is empty afterwards.
bool lock_and_drop(AppState& state) {
  custody::lock_session(state);
  return drop_live_chat_blocking(*state.live_chat);
}

void on_close(Application& app) {
  const bool dropped = lock_and_drop(app.state());
  try {
    std::string text(kLockedPrefix);
    text += kReasonClosed;
    if (!dropped) text += kDropFailedSuffix;
    app.events().emit(event::locked, nlohmann::json(std::move(text)));
  } catch (...) {
    // The session is locked; only telling the page failed.
  }
}

void on_focus(Application& app, bool gained) {
  ActivityCell& activity = *app.state().activity;
  activity.focused.exchange(gained);
  if (gained) {
    // The idle time restarts when the user comes back.
    activity.last_activity.store(activity.tick.load());
    app.events().emit(event::unveil, nullptr);
  } else {
    app.events().emit(event::veil, nullptr);
  }
}

}  // namespace

void handle_window_event(Application& app, WindowEvent event) {
  switch (event) {
    case WindowEvent::close_requested:
    case WindowEvent::destroyed:
      on_close(app);
      return;
    case WindowEvent::focus_gained:
      on_focus(app, true);
      return;
    case WindowEvent::focus_lost:
      on_focus(app, false);
      return;
  }
}

void handle_exit_event(Application& app) {
  AppState& state = app.state();
  lock_and_drop(state);
  // Killed and waited for while the cell's lock is held: nothing can find
  // the cell empty and start a second tor on the same data folder while
  // this one is still running.
  auto tor = state.tor_cell.lock();
  tor->reset();
}

}  // namespace qv::app
