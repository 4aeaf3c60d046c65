/*
 * Starts a qv_headless process in its own folders and environment, writes it JSON command lines
 * over a pipe and collects its output on two reader threads. The stdout reader splits lines and
 * files each as the ready flag, a queued event or an answer keyed by request id; the stderr reader
 * appends raw text. That state sits under one mutex, and waiters block on one condition variable,
 * notified per stdout line and when either stream closes. end_process closes stdin, kills a
 * still-running process and joins the readers before closing their descriptors.
 */
#include "tests/headless/headless_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qv::testing {
namespace {

// Reports errno's text, so a caller whose failing call returns its error code must copy it into
// errno first, as the spawn failure does.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

HeadlessInstance::HeadlessInstance(Options options) : root_(std::move(options.root)) {
  // A write to an instance that has ended must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  for (const char* sub : {"appdata", "localappdata", "home", "config", "data", "state", "cache"})
    std::filesystem::create_directories(root_ / sub);

  // The instance sees only its own folders; PATH and the sanitizers'
  // settings come from the test's environment.
  std::vector<std::string> env = {
      "APPDATA=" + (root_ / "appdata").string(),
      "LOCALAPPDATA=" + (root_ / "localappdata").string(),
      "HOME=" + (root_ / "home").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_DATA_HOME=" + (root_ / "data").string(),
      "XDG_STATE_HOME=" + (root_ / "state").string(),
      "XDG_CACHE_HOME=" + (root_ / "cache").string(),
  };
  // Only these are taken from the test's environment; options.env entries are appended after them.
  for (const char* keep :
       {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  for (auto& [name, value] : options.env) env.push_back(name + "=" + value);
  // envp points into env's strings, which are not touched again, so the pointers stay valid
  // through the spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // O_CLOEXEC keeps every pipe end out of the child; the dup2 actions give it fresh descriptors 0
  // to 2 without the flag, so those are all it inherits.
  int in[2], out[2], err[2];
  check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(err, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
  std::string program = options.program.string();
  std::vector<char*> argv{program.data()};
  for (auto& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawn returns its error number instead of setting errno.
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With the child's ends closed above, only the child holds the write ends, so its exit brings
  // the readers end of file.
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The descriptors are stored before this throw.
  if (rc != 0) {
    errno = rc;
    check(false, "posix_spawn qv_headless");
  }
  out_reader_ = std::thread([this] { read_stdout(); });
  err_reader_ = std::thread([this] { read_stderr(); });

  if (!options.wait_ready) return;
  std::unique_lock l(mutex_);
  // Closed stdout also ends the wait, so a process that dies early fails at once instead of after
  // ready_limit; the second test tells that from a real ready.
  if (!changed_.wait_for(l, options.ready_limit, [&] { return ready_ || out_closed_; }) ||
      !ready_) {
    l.unlock();
    const std::string err = stderr_text();
    // No destructor runs for an object whose constructor threw: the
    // process and the readers are ended here.
    end_process();
    throw HeadlessTimeout("qv_headless did not become ready; stderr: " + err);
  }
}

HeadlessInstance::~HeadlessInstance() { end_process(); }

// Safe to call twice: descriptors go to -1 and exit_status_ is set, so a second call neither kills
// nor waits. The kill comes before the joins because the readers stop only at end of file; a
// killed process records 128 + 9 = 137.
void HeadlessInstance::end_process() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  if (!exit_status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_status_ = 128 + SIGKILL;
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

void HeadlessInstance::write_line(const Json& line) { write_text(line.dump()); }

// write may take fewer bytes than asked, hence the loop; with SIGPIPE ignored, writing to an ended
// instance fails here with EPIPE and throws.
void HeadlessInstance::write_text(std::string text) {
  text += "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(in_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    check(n > 0, "write to qv_headless");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Bytes collect in buffer until a newline, so a line split across reads waits for its rest; bytes
// after the last newline are dropped at end of file.
void HeadlessInstance::read_stdout() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      // Parsing without exceptions yields a discarded value instead of throwing on this thread.
      Json line = Json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      std::lock_guard l(mutex_);
      if (line.is_discarded() || !line.is_object()) {
        stderr_ += "[client] a line that is not a JSON object came out\n";
      } else if (line.contains("ready")) {
        ready_ = true;
      } else if (line.contains("event")) {
        events_.emplace_back(line["event"].get<std::string>(), line["payload"]);
      } else if (line.contains("id")) {
        const auto id = line["id"].get<std::uint64_t>();
        if (line.contains("ok")) {
          // emplace keeps the first answer if an id repeats.
          answers_.emplace(id, Answer(line["ok"]));
        } else {
          answers_.emplace(id, Answer(std::unexpected(line["err"].get<std::string>())));
        }
      }
      changed_.notify_all();
    }
  }
  std::lock_guard l(mutex_);
  out_closed_ = true;
  changed_.notify_all();
}

void HeadlessInstance::read_stderr() {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // No notify per chunk; waiters learn only of err_closed_.
    std::lock_guard l(mutex_);
    stderr_.append(chunk, static_cast<std::size_t>(n));
  }
  std::lock_guard l(mutex_);
  err_closed_ = true;
  changed_.notify_all();
}

std::uint64_t HeadlessInstance::send(const std::string& cmd, Json args) {
  // next_id_ is read outside the mutex, so sends must come from one thread; ids start at 1.
  const std::uint64_t id = next_id_++;
  write_line(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  return id;
}

std::uint64_t HeadlessInstance::send_text(const std::string& cmd, const std::string& args_text) {
  const std::uint64_t id = next_id_++;
  // The command name is escaped through Json; args_text goes out verbatim.
  write_text("{\"id\":" + std::to_string(id) + ",\"cmd\":" + Json(cmd).dump() +
             ",\"args\":" + args_text + "}");
  return id;
}

HeadlessInstance::Answer HeadlessInstance::wait_answer(std::uint64_t id, Ms limit) {
  std::unique_lock l(mutex_);
  if (!changed_.wait_for(l, limit, [&] { return answers_.contains(id) || out_closed_; }) ||
      !answers_.contains(id)) {
    throw HeadlessTimeout("no answer to request " + std::to_string(id));
  }
  // Extracting removes the answer, so a second wait on the same id throws.
  auto node = answers_.extract(id);
  return std::move(node.mapped());
}

bool HeadlessInstance::answered(std::uint64_t id) {
  std::lock_guard l(mutex_);
  return answers_.contains(id);
}

HeadlessInstance::Answer HeadlessInstance::call(const std::string& cmd, Json args, Ms limit) {
  return wait_answer(send(cmd, std::move(args)), limit);
}

HeadlessInstance::Json HeadlessInstance::wait_event(const std::string& name, Ms limit) {
  std::unique_lock l(mutex_);
  std::optional<Json> found;
  // Scans oldest first; an event already queued is still found after stdout closed, and otherwise
  // closure ends the wait with found empty.
  auto take = [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->first == name) {
        found = std::move(it->second);
        events_.erase(it);
        return true;
      }
    }
    return out_closed_;
  };
  changed_.wait_for(l, limit, take);
  if (!found) throw HeadlessTimeout("no event " + name);
  return std::move(*found);
}

// Copies matches and leaves the queue as it was.
std::vector<HeadlessInstance::Json> HeadlessInstance::events_named(const std::string& name) {
  std::lock_guard l(mutex_);
  std::vector<Json> out;
  for (auto& [n, payload] : events_)
    if (n == name) out.push_back(payload);
  return out;
}

void HeadlessInstance::window(const std::string& what) { write_line(Json{{"window", what}}); }

int HeadlessInstance::wait_exit(Ms limit) {
  if (exit_status_) return *exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Polled every 20 ms; a death by signal 11 gives 128 + 11 = 139.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What it wrote last may still be in the pipe: read to its end.
      std::unique_lock l(mutex_);
      // This shares the deadline, and only stderr's closure is awaited, not stdout's.
      changed_.wait_until(l, deadline, [&] { return err_closed_; });
      return *exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw HeadlessTimeout("qv_headless did not end");
    std::this_thread::sleep_for(Ms{20});
  }
}

std::string HeadlessInstance::stderr_text() {
  std::lock_guard l(mutex_);
  return stderr_;
}

}  // namespace qv::testing
