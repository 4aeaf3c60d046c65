#pragma once
// What the shell tells the application about its window and its end.
//
// Both handlers run on the shell's main thread (the headless host's input
// thread in tests) and block it for at most about 3 seconds.

#include <cstdint>

namespace qv::app {

class Application;

enum class WindowEvent : std::uint8_t {
  close_requested,
  destroyed,
  focus_gained,
  focus_lost,
};

void handle_window_event(Application& app, WindowEvent event);

// The application is about to end: the session is locked and the running
// tor is stopped and waited for. No event is raised.
void handle_exit_event(Application& app);

}  // namespace qv::app
