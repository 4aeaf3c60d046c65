#pragma once
// Replacing a data file as a whole, so that a crash, a power cut or a full
// disk leaves either the old file or the new one, never a torn mixture.
//
// The new bytes go to a temporary file beside the target (the target's name
// with ".tmp" appended), are forced to the disk, and the temporary file then
// takes the target's place in one rename. On Windows that is
// FlushFileBuffers and MoveFileExW; here it is fsync of the file, rename,
// and fsync of the folder so the rename itself survives a power cut.
//
// Files this module creates are readable and writable by their owner only
// (0600): the vault and the attempts record must not be readable by other
// users of the machine, which on Windows the per-user folder already
// prevents and here the default mode would not.
//
// Errors name the file that could not be written, then what failed:
// "<file name> yazılamadı: " followed by "disk dolu" for a full disk or a
// used-up quota (ENOSPC, EDQUOT), else the operating system's description
// of the failure or a sentence of ours; the callers show them or word them
// for the user. They never carry file contents.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qv::platform {

// The temporary file of a target: the same path with ".tmp" appended to its
// last component ("keystore.bin" → "keystore.bin.tmp"). Nothing of the
// target's name is replaced.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Writes `data` as the new content of `target`:
//   1. removes whatever a crash (or someone else) left at
//      temp_path_for(target) without following it (a link goes, not its
//      target), then creates that file anew, owner-only (0600), with
//      O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK: a link, FIFO or anything
//      else that is there again by then is refused, never written through
//      or waited on, and so is a folder at the name ("<tmp> bir dosya
//      değil"); a leftover that cannot be removed answers "<tmp>: " and the
//      system's text;
//   2. writes every byte, completing partial writes and retrying interrupted
//      ones; a write that takes no byte fails with "failed to write whole
//      buffer";
//   3. flushes the file to the disk and closes it;
//   4. renames it over the target;
//   5. flushes the folder, so the rename is on the disk too.
// The target itself is never opened: the rename replaces whatever entry
// is at its name (a link is replaced, not followed).
// A failure after the temporary file was created removes it (a failed removal is
// ignored and does not replace the first error) and leaves the target as it
// was. After step 4 the call succeeds: the new content is in place and
// every reader sees it, so a failed folder flush is not reported (the rename
// is then less sure to survive a power cut; the next write in the folder
// flushes it again). No folder is created: a missing folder fails before
// step 1 and creates nothing. While a wipe runs nothing is done and the
// answer is kWipeBegunText; a write under way holds the wipe back until it
// has ended (platform/wipe_gate.hpp).
//
// Writes of one target never overlap, though they share the temporary file:
// the threads of this process queue on a lock of their own per folder (the
// folder as found on the disk, whatever path names it), and other processes
// on an advisory lock (flock) of the folder, held from step 1 to the end.
// On a file system that cannot lock a folder only the threads of this
// process are kept apart. The whole wait, for both, is bounded by
// kFolderLockWait: when the folder is still locked then, nothing is created
// or written and the answer is folder_locked_text(folder).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> data);

// How long a write waits for another process to let go of the folder's
// lock. Our own writers hold it for one write and flush of a file of at
// most about 140 KB, done in well under a second even on a disk busy with
// other work; a holder that keeps it for seconds is no writer of ours (with
// one program per data folder it is a foreign process), and every second
// more is a second the lock screen or a save gives no answer.
inline constexpr std::chrono::seconds kFolderLockWait{5};

// What a write answers when `folder` stayed locked by another process
// past the wait: the folder, and that nothing was written.
std::string folder_locked_text(const std::filesystem::path& folder);

// Removes a leftover temporary file of `target` (one a crash between steps 1
// and 4 can leave), waiting for a write of `target` in progress (in this
// process or another, the latter at most kFolderLockWait) to end first.
// With no temporary file there it waits for nothing. True only when one
// existed and was removed; every error, the wait running out included, is
// swallowed and answers false.
bool remove_temp_file(const std::filesystem::path& target) noexcept;

namespace detail {

// The system calls of write_file_atomic that tests replace to make a write
// short, interrupted or refused, or a flush or rename fail. Each follows the
// system call's convention: a negative result (or -1) with errno set on
// failure.
struct DurableFileOps {
  long (*write)(int fd, const std::uint8_t* data, std::size_t size);
  int (*flush)(int fd);  // file and folder flushes
  int (*rename)(const char* from, const char* to);
};

// The real calls.
const DurableFileOps& system_durable_file_ops() noexcept;

// Replaces the wait for another process's folder lock (kFolderLockWait),
// for the whole process, and answers the one it replaces: tests of a
// foreign lock need not spend the production seconds on each case.
std::chrono::milliseconds replace_folder_lock_wait(std::chrono::milliseconds limit) noexcept;

std::expected<void, std::string> write_file_atomic_using(const DurableFileOps& ops,
                                                         const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> data);

}  // namespace detail
}  // namespace qv::platform
