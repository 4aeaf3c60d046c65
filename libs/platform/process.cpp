#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

extern char** environ;

namespace qv::platform {
namespace {

std::string process_os_error(int err) { return std::system_category().message(err); }

// Called through syscall(): the C library's own wrappers are newer than
// some of the systems we build on.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false, actions_ok = false;
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const Path& program,
                                                             const std::vector<std::string>& args,
                                                             const SpawnOptions& options) {
  SpawnSetup s;
  int rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return std::unexpected(process_os_error(rc));
  s.attr_ok = true;
  rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return std::unexpected(process_os_error(rc));
  s.actions_ok = true;

  // The child starts with no blocked signal and every signal at its default
  // action, whatever this program's threads had set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  std::string output;
  if (!options.inherit_output && options.output_file) {
    output = options.output_file->string();
    posix_spawn_file_actions_addopen(&s.actions, 1, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  } else if (!options.inherit_output) {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else crosses over: not a socket, not a file another thread just
  // opened without close-on-exec.
  rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc != 0) return std::unexpected(process_os_error(rc));

  std::vector<char*> argv;
  std::string prog = program.string();
  argv.reserve(args.size() + 2);
  argv.push_back(prog.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(process_os_error(rc));

  // The child is not collected yet, so its number cannot have been reused
  // between the spawn and this call.
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(process_os_error(err));
  }
  return ChildProcess(pid, pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pid_ = 0;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    other.pid_ = 0;
    other.pidfd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_wait(); }

void ChildProcess::kill_and_wait() noexcept {
  if (pidfd_ < 0) return;
  // Fails harmlessly (ESRCH) when the child has already ended.
  const bool signalled = signal_pidfd(pidfd_, SIGKILL) == 0 || errno == ESRCH;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && (errno == EBADF || errno == EINVAL)) {
    // The descriptor no longer works as this child's: the child has not
    // been collected (that needs this descriptor or its number, and only
    // this object waits for it), so its number is still its own.
    if (!signalled) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
}

bool ChildProcess::has_exited() const noexcept {
  if (pidfd_ < 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // A check that fails (the call, or a descriptor the system reports as
  // broken) tells nothing about a running child: it counts as ended, so
  // the caller drops the child rather than trusting it.
  if (rc < 0) return true;
  return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

ExitWatch ChildProcess::exit_watch() const {
  if (pidfd_ < 0) return {};
  const int copy = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return {};
  return ExitWatch(std::shared_ptr<const int>(new int(copy), [](const int* fd) {
    ::close(*fd);
    delete fd;
  }));
}

bool ExitWatch::ended(std::chrono::milliseconds within) const noexcept {
  if (!fd_) return true;
  pollfd p{*fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + within;
  int rc;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc < 0) return true;
  return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace qv::platform
