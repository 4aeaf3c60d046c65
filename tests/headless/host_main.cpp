// qv_headless: one whole application instance without a window, for
// end-to-end tests. It speaks JSON lines:
//
//   in:  {"id":N,"cmd":"name","args":{...}}     a page command
//        {"window":"focus-lost"|"focus-gained"|"minimised"|"restored"|"close"|"exit"}
//   out: {"id":N,"ok":value} / {"id":N,"err":"text"}   one answer per command,
//                                                       asynchronous ones in any order
//        {"event":"qv-...","payload":value}            every event the page would get
//        {"ready":true}                                once, when commands may come
//
// The instance's folders are its environment's (APPDATA, LOCALAPPDATA and
// the XDG folders), so each process is one installation; a second process
// on the same folders is refused at start, like the program (exit status 1,
// the reason on standard error, no ready line). The end of input is an
// exit. A line that is not one of the above is reported on standard
// error and skipped.
//
// Two start options, each installed before the application exists; the
// program proper has neither:
//   --default-relay ADDRESS  puts the relay at that v3 onion address in the
//                            place of the built-in default relay, for
//                            instances inside a private Tor network whose
//                            test relay has an address of its own;
//   --cheap-work             makes every relay write's proof of work and
//                            every new vault's Argon2id cheap (the
//                            parameters of cheap_work.hpp, through
//                            crypto::replace_work_params_before_start), so
//                            whole-instance tests do not pay production
//                            work for each account and write; their world's
//                            test relay then demands the same cheap rule,
//                            and one with the production rule refuses the
//                            instance's writes. A vault keeps its
//                            parameters in its header: it opens, in any
//                            process, with those it was created with.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "app/event_sink.hpp"
#include "cheap_work.hpp"
#include "crypto/work_params.hpp"
#include "main/dispatcher.hpp"
#include "main/start.hpp"
#include "main/window_events.hpp"
#include "relay/default_relay.hpp"

namespace {

using nlohmann::json;

// Every line out goes through here, whole, so lines of different threads
// never interleave.
class LineWriter {
 public:
  void write(const json& line) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard l(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class LineSink final : public qv::app::EventSink {
 public:
  explicit LineSink(LineWriter& out) : out_(out) {}
  void emit(std::string_view name, const json& payload) noexcept override {
    try {
      out_.write(json{{"event", name}, {"payload", payload}});
    } catch (...) {
    }
  }

 private:
  LineWriter& out_;
};

// The window the script drives: its state changes only by the input's
// window lines. Like any window on X11 or Wayland it cannot be kept out of
// screen captures.
class ScriptedWindow final : public qv::app::WindowHost {
 public:
  std::atomic<std::uint8_t> is_minimised{kNo};
  std::atomic<std::uint8_t> is_focused{kYes};

  std::uint8_t minimised() noexcept override { return is_minimised.load(); }
  std::uint8_t focused() noexcept override { return is_focused.load(); }
  bool exclude_from_capture() noexcept override { return false; }
};

[[noreturn]] void exit_now(qv::app::Application& app) {
  qv::app::handle_exit_event(app);
  std::fflush(stdout);
  // Like the window shell, the process ends from here: tasks still waiting
  // on the network are not waited for.
  std::_Exit(0);
}

void window_line(qv::app::Application& app, ScriptedWindow& window, const std::string& what) {
  using qv::app::WindowEvent;
  using qv::app::WindowHost;
  if (what == "focus-lost") {
    window.is_focused = WindowHost::kNo;
    qv::app::handle_window_event(app, WindowEvent::focus_lost);
  } else if (what == "focus-gained") {
    window.is_focused = WindowHost::kYes;
    qv::app::handle_window_event(app, WindowEvent::focus_gained);
  } else if (what == "minimised") {
    window.is_minimised = WindowHost::kYes;
  } else if (what == "restored") {
    window.is_minimised = WindowHost::kNo;
  } else if (what == "close") {
    qv::app::handle_window_event(app, WindowEvent::close_requested);
  } else if (what == "exit") {
    exit_now(app);
  } else {
    std::cerr << "qv_headless: unknown window event\n";
  }
}

void command_line(qv::app::Application& app, LineWriter& out, json& line) {
  // The id is copied and written back out, both by recursion: it must be
  // shallow. The arguments are moved, never copied; the dispatcher caps
  // their nesting and answers a call nested too deep.
  if (qv::app::json_deeper_than(line.at("id"), 1)) {
    std::cerr << "qv_headless: a request id nested too deep\n";
    return;
  }
  const json id = line.at("id");
  if (!line.contains("cmd") || !line["cmd"].is_string()) {
    std::cerr << "qv_headless: a request needs a string cmd\n";
    return;
  }
  std::string name = line["cmd"].get<std::string>();
  json args = line.contains("args") ? std::move(line["args"]) : json::object();
  qv::app::Invocation call{
      .name = name,
      .args = std::move(args),
      .respond =
          [&out, id](qv::app::CommandResult r) {
            if (r) {
              out.write(json{{"id", id}, {"ok", std::move(*r)}});
            } else {
              out.write(json{{"id", id}, {"err", std::move(r.error())}});
            }
          },
  };
  if (!qv::app::invoke_handler(app, std::move(call))) {
    out.write(json{{"id", id}, {"err", qv::app::command_not_found_text(name)}});
  }
}

// The start options; false, with the reason on standard error, for any
// other argument or an address that is no v3 onion address.
bool read_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--default-relay" && i + 1 < argc) {
      if (!qv::relay::replace_default_relay_before_start(argv[++i])) {
        std::cerr << "qv_headless: --default-relay needs a v3 onion address\n";
        return false;
      }
    } else if (arg == qv::testing::kCheapWorkOption) {
      if (!qv::crypto::replace_work_params_before_start(qv::testing::kCheapWork)) {
        std::cerr << "qv_headless: the cheap work parameters are not usable\n";
        return false;
      }
    } else {
      std::cerr << "qv_headless: unknown argument " << arg << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the application exists: nothing may have read the default relay
  // or the work parameters.
  if (!read_options(argc, argv)) return 2;
  static LineWriter out;
  static LineSink sink(out);
  static ScriptedWindow window;
  // Kept until the process ends, as in the window shell. A start refused
  // (another instance on this data folder) says why on standard error and
  // never reports ready.
  auto started = qv::app::start_application(sink, window);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto* app = started->release();
  qv::app::setup(*app);
  out.write(json{{"ready", true}});

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty()) continue;
    json line = json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
      std::cerr << "qv_headless: not a JSON object line\n";
      continue;
    }
    if (line.contains("window") && line["window"].is_string()) {
      window_line(*app, window, line["window"].get<std::string>());
    } else if (line.contains("id")) {
      command_line(*app, out, line);
    } else {
      std::cerr << "qv_headless: a line needs an id or a window event\n";
    }
  }
  exit_now(*app);
}
