#pragma once
// The attempts record: how many wrong unlock passwords came in a row, when
// the last one came, and the wipe limit the user chose, kept in attempts.bin
// so the count survives a restart.
//
// Plaintext, 16 bytes, little-endian:
//   failures (u32) ‖ wipe limit (u32, 0 = off) ‖ last failure (u64, Unix seconds)
// The file holds it masked with the keystore mask under the master key.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"

namespace qv::core {

inline constexpr std::size_t kAttemptsPlainSize = 16;

struct AttemptsRecord {
  // The number of wrong passwords at which the data is wiped; none when the
  // limit is off (a stored 0).
  std::optional<std::uint32_t> wipe_limit;
  // Unix seconds of the last wrong password; 0 when there was none.
  std::uint64_t last_failure = 0;
  // Wrong passwords in a row.
  std::uint32_t failures = 0;

  bool operator==(const AttemptsRecord&) const = default;
};

// The 16 plaintext bytes; a missing limit (or a limit of 0) is written as 0.
crypto::Array<kAttemptsPlainSize> encode_attempts_record(const AttemptsRecord& record);

// The record of a plaintext, or none unless it is exactly 16 bytes. A
// stored limit of 0 reads as none.
std::optional<AttemptsRecord> decode_attempts_record(crypto::ByteView plaintext);

// The record kept in `path`. Never fails: a missing or unreadable file, one
// larger than any masked record (16 + 52 + 8192 bytes), a link or anything
// else that is not a regular file (never followed or waited on), one that
// does not unmask under this master key, or a plaintext of any length but
// 16 all read as the zero record (no failures, no limit, time 0).
AttemptsRecord read_attempts_file(const std::filesystem::path& path, crypto::Key32 master_key);

// read_attempts_file, telling a record that is there but could not be read
// from one that is simply not there yet.
struct AttemptsRead {
  AttemptsRecord record;  // the zero record unless the file read whole
  // Why a file that is there was taken as the zero record: the read's text,
  // naming the file ("<path>: <system's words>" or our own sentence about
  // it), "maske çözülemedi" or "boyu yanlış". None when it read whole or
  // nothing is at `path`.
  std::optional<std::string> unreadable;
};
AttemptsRead read_attempts_file_checked(const std::filesystem::path& path,
                                        crypto::Key32 master_key);

// Masks the record under the master key and replaces `path` with it through
// the atomic writer, after checking that the folder holding it is the
// user's own (platform::check_own_dir: narrowed to 0700 when it was wider);
// the error is the check's text or the operating system's text of the
// write.
std::expected<void, std::string> write_attempts_file(const std::filesystem::path& path,
                                                     crypto::Key32 master_key,
                                                     const AttemptsRecord& record);

// The full wait after `failures` wrong passwords in a row: none below 3,
// then 5, 15, 30, 60 and 180 seconds for 3 to 7, and 300 from 8 on.
std::uint64_t backoff_wait(std::uint32_t failures) noexcept;

// Seconds still to wait at `now` (Unix seconds) before the next password is
// judged: the full wait less the time since the last failure, never below 0.
// A clock that went back (now before the last failure) gets the full wait.
std::uint64_t backoff_remaining(const AttemptsRecord& record, std::uint64_t now) noexcept;

}  // namespace qv::core
