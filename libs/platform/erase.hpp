#pragma once
// Destroying files: the operating-system part of the local wipe.
//
// On Windows the wipe opens each file for writing, overwrites it and
// flushes it (FlushFileBuffers) before DeleteFileW. Here the same is an
// open without creation or truncation, a write from offset 0, fsync, and
// unlink. On journalled, copy-on-write and flash storage an overwrite in
// place does not reliably destroy the old blocks; callers say so to the
// user, this layer only does what the system allows.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/files.hpp"

namespace qv::platform {

// Whether something is at a path (links are not followed, so a dangling
// link counts as present).
enum class PathPresence : std::uint8_t {
  present,
  absent,   // nothing there: no such entry, or a parent is not a folder
  unknown,  // the question itself failed (the caller must assume present)
};
PathPresence path_presence(const Path& path) noexcept;

// The size of the entry at `path` (links not followed), or none when its
// metadata cannot be read.
std::optional<std::uint64_t> entry_size(const Path& path) noexcept;

// Writes `data` over the start of the existing regular file at `path`, in
// place (the same file: hard links to it see the new bytes), then flushes
// it to the disk. Never creates, truncates or follows a link, and never
// opens anything but a regular file (a fifo would block, a link would lead
// elsewhere). Interrupted writes are retried; a write that takes no byte is
// a failure. True only when every byte was written and flushed.
bool overwrite_in_place(const Path& path, std::span<const std::uint8_t> data) noexcept;

// Removes the folder with everything in it (links inside are removed, not
// followed); failures are ignored: the caller asks afterwards what is left.
void remove_tree(const Path& dir) noexcept;

// When `dir` is itself a symbolic link (a folder moved to another disk and
// linked back): the folder it leads to, resolved once with every link on
// the way followed, provided that is a folder of the current user's. None
// for anything else: not a link, a dangling one, one that leads to a file
// or to another user's folder.
std::optional<Path> linked_own_folder(const Path& dir) noexcept;

// Removes `dir` when it is an empty folder, and nothing else: never what is
// in it, never through a link. Failures are ignored: the caller asks
// afterwards what is left.
void remove_empty_folder(const Path& dir) noexcept;

}  // namespace qv::platform
