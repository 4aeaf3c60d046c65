// The window's cost: how long the program takes from its start until its
// page has loaded, and how much memory it holds then, beside a minimal
// WebKitGTK window showing an empty page (qv_empty_window) in the same run.
// The aim is at most 30 MiB over the empty window.
//
// Memory is the proportional set size (PSS, shared pages divided among the
// processes that map them) summed over the UI process, its web processes
// and its network process, taken two seconds after the page has loaded.
// The web process runs inside bubblewrap (with xdg-dbus-proxy beside it),
// so it is not a child of the UI process: the whole process tree below the
// program is walked in /proc and every process is sorted by its name. The
// sandbox's own helpers are shown apart and not added in.
//
// Every run gets folders of its own (APPDATA, LOCALAPPDATA, the XDG folders,
// HOME), and everything runs on a private X server: the benchmark starts
// itself again under xvfb-run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if !defined(QV_EMPTY_WINDOW) || !defined(QV_BENCH_WINDOW)
#error "bench_window needs the window programs (not built with the sanitizers)"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kLoadedLine = "qv-bench: page loaded\n";
constexpr auto kLoadTimeout = 60s;
constexpr auto kSettle = 2s;
constexpr double kGoalMiB = 30;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The process's name as the kernel keeps it (at most 15 characters).
std::string comm(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Gone, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

// `root` and every process below it, through each thread's children list
// (a process started by another thread of its parent is listed there).
std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(all[i]) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::istringstream children(read_file(task.path() / "children"));
      for (pid_t child; children >> child;) all.push_back(child);
    }
  }
  return all;
}

// PSS in MiB, from smaps_rollup (kB); 0 when the process is gone.
double pss_mib(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pss:")) return std::strtod(line.c_str() + 4, nullptr) / 1024.0;
  }
  return 0;
}

struct Memory {
  double ui = 0, web = 0, network = 0, helpers = 0;
  std::map<std::string, int> helper_names;
  double sum() const { return ui + web + network; }
};

Memory measure(pid_t ui) {
  Memory m;
  for (pid_t pid : tree(ui)) {
    const double mib = pss_mib(pid);
    const std::string name = comm(pid);
    if (pid == ui) {
      m.ui += mib;
    } else if (name.starts_with("WebKitWebProces")) {
      m.web += mib;
    } else if (name.starts_with("WebKitNetworkPr")) {
      m.network += mib;
    } else {
      m.helpers += mib;
      ++m.helper_names[name];
    }
  }
  return m;
}

// The run's runtime folder (0700), removed when the run ends.
const fs::path& runtime_dir() {
  static const struct Folder {
    fs::path path;
    Folder() {
      char pattern[] = "/tmp/qv-bench-runtime-XXXXXX";
      if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
      path = pattern;
    }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } folder;
  return folder.path;
}

// One started window: its process, the read end of its standard output and
// the folder that holds its folders.
class Window {
 public:
  explicit Window(const char* program, const char* option = nullptr) {
    char pattern[] = "/tmp/qv-bench-window-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    home_ = pattern;

    std::vector<std::string> env;
    const std::set<std::string> own = {"APPDATA",       "LOCALAPPDATA",   "XDG_CONFIG_HOME",
                                       "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                       "HOME"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("XDG_RUNTIME_DIR=")) continue;
      if (!own.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const std::string& name : own) {
      fs::create_directories(home_ / name);
      fs::permissions(home_ / name, fs::perms::owner_all);
      env.push_back(name + "=" + (home_ / name).string());
    }
    // One runtime folder for the whole run: the first window leaves the
    // accessibility bus's address (in its runtime folder) on the X server,
    // and the web process sandbox of every later window binds that folder.
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir().string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // WebKit's warnings about the missing accessibility bus and the like.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(option), nullptr};
    started_ = Clock::now();
    const int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      fs::remove_all(home_);
      throw std::runtime_error(std::string("cannot start ") + program + ": " + std::strerror(rc));
    }
    out_ = out[0];
  }

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  ~Window() {
    stop();
    ::close(out_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  pid_t pid() const { return pid_; }

  // Seconds from the start until the program said its page loaded; none
  // when it ended or stayed silent for kLoadTimeout.
  std::optional<double> wait_loaded() {
    std::string seen;
    const auto deadline = started_ + kLoadTimeout;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) break;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find(kLoadedLine) != std::string::npos)
        return std::chrono::duration<double>(Clock::now() - started_).count();
    }
    return std::nullopt;
  }

 private:
  // Ends the program and everything it started. The benchmark is their
  // subreaper, so the helpers the UI process leaves behind are reaped here.
  void stop() {
    const std::vector<pid_t> all = tree(pid_);
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      bool left = false;
      for (pid_t p : all) left = left || !gone(p);
      if (!left) break;
      if (Clock::now() > deadline) {
        for (pid_t p : all)
          if (!gone(p)) ::kill(p, SIGKILL);
      }
      std::this_thread::sleep_for(20ms);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  fs::path home_;
  pid_t pid_ = -1;
  int out_ = -1;
  Clock::time_point started_;
};

std::map<std::string, double> g_memory;  // by benchmark: mean PSS sum in MiB

void BM_Window(benchmark::State& state, const char* program, const char* option, const char* name) {
  Memory total;
  int runs = 0;
  for (auto _ : state) {
    Window window(program, option);
    const std::optional<double> loaded = window.wait_loaded();
    if (!loaded) {
      state.SkipWithError("the window did not load its page");
      break;
    }
    state.SetIterationTime(*loaded);
    std::this_thread::sleep_for(kSettle);
    const Memory m = measure(window.pid());
    if (m.web == 0 || m.network == 0) {
      state.SkipWithError("no web or no network process found below the window");
      break;
    }
    total.ui += m.ui;
    total.web += m.web;
    total.network += m.network;
    total.helpers += m.helpers;
    total.helper_names = m.helper_names;
    ++runs;
  }
  if (runs == 0) return;
  using benchmark::Counter;
  state.counters["ui_MiB"] = Counter(total.ui, Counter::kAvgIterations);
  state.counters["web_MiB"] = Counter(total.web, Counter::kAvgIterations);
  state.counters["network_MiB"] = Counter(total.network, Counter::kAvgIterations);
  state.counters["sum_MiB"] = Counter(total.sum(), Counter::kAvgIterations);
  state.counters["helpers_MiB"] = Counter(total.helpers, Counter::kAvgIterations);
  std::string label;
  for (const auto& [helper, count] : total.helper_names)
    label += (label.empty() ? "helpers: " : ", ") + helper + " x" + std::to_string(count);
  state.SetLabel(label.empty() ? "no helpers" : label);
  g_memory[name] = total.sum() / runs;
}

BENCHMARK_CAPTURE(BM_Window, empty_page, QV_EMPTY_WINDOW, nullptr, "empty")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Not the yardstick: the part of the difference the sandbox alone makes.
BENCHMARK_CAPTURE(BM_Window, empty_page_sandboxed, QV_EMPTY_WINDOW, "--sandbox", "empty, sandboxed")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Window, vellmoran, QV_BENCH_WINDOW, nullptr, "vellmoran")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same program again on a private X server, unless this is that run.
void run_under_xvfb(char** argv) {
  if (std::getenv("QV_BENCH_UNDER_XVFB") != nullptr) return;
  ::setenv("QV_BENCH_UNDER_XVFB", "1", 1);
  std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                             const_cast<char*>("-s"), const_cast<char*>("-screen 0 1280x1024x24")};
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  args.push_back(const_cast<char*>(self.c_str()));
  for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::execvp("xvfb-run", args.data());
  std::perror("bench_window: xvfb-run");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  run_under_xvfb(argv);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_memory.contains("empty") && g_memory.contains("vellmoran")) {
    const double over = g_memory["vellmoran"] - g_memory["empty"];
    std::printf(
        "PSS over the UI, web and network processes: vellmoran %.1f MiB, empty page %.1f MiB, "
        "%.1f MiB more (aim: at most %.0f MiB more) — %s\n",
        g_memory["vellmoran"], g_memory["empty"], over, kGoalMiB,
        over <= kGoalMiB ? "within the aim" : "OVER the aim");
  }
  if (g_memory.contains("empty") && g_memory.contains("empty, sandboxed"))
    std::printf("of which the web process sandbox alone (empty page, sandboxed): %.1f MiB\n",
                g_memory["empty, sandboxed"] - g_memory["empty"]);
  return 0;
}
