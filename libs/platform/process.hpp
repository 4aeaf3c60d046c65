#pragma once
// Child processes (the stand-in for CreateProcess, TerminateProcess and
// WaitForSingleObject).
//
// A child is started from an argument vector, never through a shell or a
// command-line string, so no argument is ever re-split or interpreted. It
// inherits the environment and the working folder, but no descriptor beyond
// its three standard streams, and it is tracked through a process descriptor
// (a pidfd) rather than its number: a kill can never reach another process
// that later got the same number.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace qv::platform {

struct SpawnOptions {
  // Standard output and standard error: the program's own when true, the
  // null device when false. Standard input is always the null device.
  bool inherit_output = false;
  // Without inherit_output: standard output and standard error both go to
  // this file instead of the null device (created with mode 0600, or
  // emptied; a link there is not followed), so what the child said can be
  // read after it ended.
  std::optional<Path> output_file = std::nullopt;
};

// Tells whether one child has ended, from any thread and without a lock:
// it holds its own copy of the child's process descriptor, so it stays
// usable after the ChildProcess was dropped (the child then counts as
// ended). Copies share the descriptor. An empty watch counts as ended.
class ExitWatch {
 public:
  ExitWatch() = default;
  // Whether the child has ended, waiting up to `within` for it to end.
  // A check that fails counts as ended.
  bool ended(std::chrono::milliseconds within = std::chrono::milliseconds(0)) const noexcept;

 private:
  friend class ChildProcess;
  explicit ExitWatch(std::shared_ptr<const int> fd) noexcept : fd_(std::move(fd)) {}
  std::shared_ptr<const int> fd_;
};

// A running (or ended but not yet collected) child. Dropping it kills the
// child and waits for it without a time limit; a child that has already
// ended is collected at once.
class ChildProcess {
 public:
  // Starts `program` with `args` (argument vector without the program name;
  // the child's argv[0] is `program` as given). Fails with the system's text
  // when the program is missing, not executable or cannot be started; no
  // child is left running then.
  static std::expected<ChildProcess, std::string> spawn(const Path& program,
                                                        const std::vector<std::string>& args,
                                                        const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Kills the child and waits until it has ended; failures of either step
  // are ignored (when the process descriptor itself no longer works, its
  // number, not yet collected and so still the child's, serves instead).
  // Afterwards the object holds nothing; a second call does nothing.
  void kill_and_wait() noexcept;

  // Whether the child has ended, without collecting it (the drop does). A
  // check that fails counts as ended: nothing says the child still runs.
  bool has_exited() const noexcept;

  // A watch on this child's end; an empty one when the child was already
  // collected or the descriptor cannot be copied (both count as ended).
  ExitWatch exit_watch() const;

  // The child's process number, for logs and tests; 0 once collected.
  std::uint32_t id() const noexcept { return static_cast<std::uint32_t>(pid_); }

 private:
  ChildProcess(int pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
  int pid_ = 0;
  int pidfd_ = -1;
};

// The running program's process number.
std::uint32_t current_process_id() noexcept;

}  // namespace qv::platform
