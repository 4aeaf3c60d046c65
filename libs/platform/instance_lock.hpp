#pragma once
// One program per data folder: a lock that a running instance holds for as
// long as it lives, and that a second start on the same folder finds taken.
//
// The lock is flock(LOCK_EX) on a lock file of its own, not on anything of
// the account: it must outlive the wipe and re-creation of the data folder
// while the instance runs, so it lies beside the folder (in its parent),
// which the wipe never removes. The kernel lets the lock go when the
// process ends in any way (a crash or SIGKILL included), so a stale lock
// file holds nobody out; the file itself stays, empty, for the next start.
//
// The descriptor is close-on-exec: the programs the instance starts (tor)
// do not inherit it, so one left running cannot keep the folder locked
// after the instance is gone.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/files.hpp"

namespace qv::platform {

enum class InstanceLockFailure : std::uint8_t {
  held,      // another instance (another open of the file) holds it
  unusable,  // the file cannot be made, opened or trusted
};

struct InstanceLockError {
  InstanceLockFailure kind;
  // held: empty. unusable: "<file> bir sembolik bağlantı (izlenmez)",
  // "<file> bir dosya değil", "<file> başka bir kullanıcıya ait", or
  // "<file>: " and the system's text.
  std::string detail;
};

// Holds the lock until destroyed (moving passes it on).
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // False only on a file system that cannot lock at all: the instance runs
  // unguarded there, as the durable writer does, rather than not at all.
  bool guards() const noexcept { return guards_; }

 private:
  friend std::expected<InstanceLock, InstanceLockError> take_instance_lock(const Path& lock_file);
  InstanceLock(int fd, bool guards) noexcept : fd_(fd), guards_(guards) {}
  int fd_ = -1;
  bool guards_ = false;
};

// Takes the lock on `lock_file` without waiting: creates the folder it lies
// in (0700, with missing parents) and the file (0600) when they are
// missing, opens the file without following a link or waiting on a FIFO,
// checks that it is a regular file of this user, and takes flock(LOCK_EX |
// LOCK_NB). Only once the lock is held is a file of ours that others may
// read narrowed to 0600 (one that others could open, they could lock); a
// start that finds the lock held therefore creates and changes nothing
// (the file and its folder already exist).
std::expected<InstanceLock, InstanceLockError> take_instance_lock(const Path& lock_file);

}  // namespace qv::platform
