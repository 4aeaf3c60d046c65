#pragma once
// Small file services: whole-file reads, owner-only writes and folders.
//
// Every file and folder the program creates is its user's only (0600 files,
// 0700 folders). Error texts are the operating system's description of the
// failure, or a Turkish sentence where the check is our own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qv::platform {

using Path = std::filesystem::path;

// Reads the whole of a regular file of at most `max_bytes` bytes; each
// caller names the most its file can sensibly hold, so a file swapped for
// something huge is not pulled into memory. Never follows a link at the
// file itself (links among the folders above it are followed) and never
// waits: a link, FIFO, device or socket where the file should be is refused
// without reading, so nothing planted in one of our folders can lead a read
// elsewhere or hold it.
// Errors: a missing or unreadable file, or a folder ("Is a directory"), the
// system's text; a link "<file> bir sembolik bağlantı (izlenmez)"; anything
// else that is not a regular file "<file> bir dosya değil"; a file over the
// cap (also one that grows past it while being read) "<file> çok büyük (en
// çok <max_bytes> bayt)". A file of exactly `max_bytes` bytes is read.
std::expected<std::vector<std::uint8_t>, std::string> read_file(const Path& file,
                                                                std::size_t max_bytes);

// Why read_regular_file failed: `missing` only when nothing at all is at the
// path (ENOENT), so a caller can tell an absent file from one that is there
// but cannot be read (a folder, a link, a FIFO, no permission); `too_large`
// only for a regular file over the cap, which was readable but cannot be
// what the caller keeps there; `text` is read_file's text for the same
// failure.
struct FileReadError {
  bool missing = false;
  std::string text;
  bool too_large = false;
};

// read_file, with the failure told apart as above.
std::expected<std::vector<std::uint8_t>, FileReadError> read_regular_file(const Path& file,
                                                                          std::size_t max_bytes);

// Writes `data` as the whole file through the atomic writer
// (write_file_atomic, with its temporary file "<file>.tmp"): a failure or a
// crash midway leaves the old file as it was. The file ends up readable and
// writable by its owner only, also when it existed before with wider rights.
std::expected<void, std::string> write_private_file(const Path& file,
                                                    std::span<const std::uint8_t> data);

// Creates `dir` together with any missing parent. Each folder this creates
// is the owner's only (0700); folders that already exist are left as they
// are. An existing `dir` is success. Refused with kWipeBegunText while a
// wipe runs (platform/wipe_gate.hpp).
std::expected<void, std::string> create_private_dirs(const Path& dir);

// Checks, before a folder is trusted with secrets, that only the current
// user controls it:
//  - `dir` is a folder (after following links) owned by the current user;
//    one of ours that grants rights to group or others is narrowed to 0700;
//  - its parent is owned by the current user or by root, and is not
//    writable by group or others unless it is sticky (as /tmp is), so no one
//    else can swap `dir` for a folder of theirs after the check.
// Errors: "<dir> bir klasör değil", "<dir> başka bir kullanıcıya ait",
// "<dir> başkalarının değiştirebildiği bir klasörün içinde", or the system's
// text when the folder cannot be examined or narrowed.
std::expected<void, std::string> check_private_dir(const Path& dir);

// The first half of check_private_dir, for a folder whose parent is not
// ours to judge (the data folder lies in the desktop's own folder, whose
// rights are the user's business): `dir` is a folder (links followed) owned
// by the current user, and one that grants rights to group or others is
// narrowed to 0700. Errors: "<dir> bir klasör değil", "<dir> başka bir
// kullanıcıya ait", or the system's text when the folder cannot be
// examined (a missing one included) or narrowed.
std::expected<void, std::string> check_own_dir(const Path& dir);

// Deletes a file; every failure, a missing file included, is ignored.
void remove_file_quietly(const Path& file) noexcept;

// True when `file` names an existing regular file (links followed).
bool is_plain_file(const Path& file) noexcept;

// True when anything exists at `file` (links followed).
bool path_exists(const Path& file) noexcept;

}  // namespace qv::platform
