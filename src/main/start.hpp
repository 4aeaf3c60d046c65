#pragma once
// Process start, shared by the window shell and the headless host.
//
// start_application does what must happen before any window exists, in
// this order: the web view's browser arguments in the environment, the
// removal of a stale web-view profile when no account exists, and the
// application with the focus-lock time read from lock.bin. setup runs once
// the window exists: it keeps the window out of screen captures (or warns
// that it cannot) and starts the auto-lock watchdog.

#include <memory>

namespace qv::app {

class Application;
class EventSink;
class WindowHost;

std::unique_ptr<Application> start_application(EventSink& events, WindowHost& window);

void setup(Application& app);

}  // namespace qv::app
