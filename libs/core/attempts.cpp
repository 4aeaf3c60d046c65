/*
 * Keeps the wrong-password count in a 16-byte record, masked with the keystore mask under the
 * master key, and derives the backoff wait from it. Reading goes file, then unmask, then decode; a
 * failure at any step yields the zero record, and only the checked form also carries a reason.
 * Writing checks the folder first, then encodes, masks and atomically replaces the file.
 */
#include "core/attempts.hpp"

#include "crypto/mask.hpp"
#include "platform/durable_file.hpp"
#include "platform/files.hpp"

namespace qv::core {
namespace {

// The largest file mask_keystore makes of a record: the record, the mask's
// fixed bytes and the most padding it adds.
constexpr std::size_t kAttemptsFileMaxSize =
    kAttemptsPlainSize + crypto::kMaskOverhead + crypto::kMaskMaxPadding;

}  // namespace

crypto::Array<kAttemptsPlainSize> encode_attempts_record(const AttemptsRecord& record) {
  // The field order must match decode_attempts_record. A missing limit is written as 0, which
  // decodes back as none.
  crypto::Array<kAttemptsPlainSize> out{};
  crypto::ByteWriter(out)
      .u32(record.failures)
      .u32(record.wipe_limit.value_or(0))
      .u64(record.last_failure);
  return out;
}

std::optional<AttemptsRecord> decode_attempts_record(crypto::ByteView plaintext) {
  if (plaintext.size() != kAttemptsPlainSize) return std::nullopt;
  crypto::ByteReader r(plaintext);
  AttemptsRecord record;
  record.failures = r.u32();
  const std::uint32_t limit = r.u32();
  record.last_failure = r.u64();
  if (!r.at_end()) return std::nullopt;
  // A stored 0 stays none, so an explicit limit of 0 and no limit read the same.
  if (limit != 0) record.wipe_limit = limit;
  return record;
}

AttemptsRead read_attempts_file_checked(const std::filesystem::path& path,
                                        crypto::Key32 master_key) {
  const auto masked = platform::read_regular_file(path, kAttemptsFileMaxSize);
  if (!masked) {
    // A missing file is not an error: it gives the zero record with no reason, as on the first
    // run.
    if (masked.error().missing) return {};
    const std::string& why = masked.error().text;
    // The path is added only when the read's text does not already begin with it, so it never
    // appears twice.
    return {{}, why.starts_with(path.string()) ? why : path.string() + ": " + why};
  }
  const auto plaintext = crypto::unmask_keystore(*masked, master_key);
  if (!plaintext) return {{}, std::string("maske çözülemedi")};
  auto record = decode_attempts_record(plaintext->view());
  if (!record) return {{}, std::string("boyu yanlış")};
  return {*record, std::nullopt};
}

AttemptsRecord read_attempts_file(const std::filesystem::path& path, crypto::Key32 master_key) {
  return read_attempts_file_checked(path, master_key).record;
}

std::expected<void, std::string> write_attempts_file(const std::filesystem::path& path,
                                                     crypto::Key32 master_key,
                                                     const AttemptsRecord& record) {
  // The record is what holds the wipe limit: in a folder others can write
  // to it could be swapped or linked away.
  std::filesystem::path folder = path.parent_path();
  // parent_path of a bare file name is empty, so the current directory is checked instead.
  if (folder.empty()) folder = ".";
  if (auto own = platform::check_own_dir(folder); !own) return std::unexpected(own.error());
  const auto plaintext = encode_attempts_record(record);
  return platform::write_file_atomic(path, crypto::mask_keystore(plaintext, master_key));
}

std::uint64_t backoff_wait(std::uint32_t failures) noexcept {
  if (failures < 3) return 0;
  // The default covers 8 and every higher count, so the wait stays at 300 seconds.
  switch (failures) {
    case 3:
      return 5;
    case 4:
      return 15;
    case 5:
      return 30;
    case 6:
      return 60;
    case 7:
      return 180;
    default:
      return 300;
  }
}

std::uint64_t backoff_remaining(const AttemptsRecord& record, std::uint64_t now) noexcept {
  const std::uint64_t wait = backoff_wait(record.failures);
  if (wait == 0) return 0;
  // For example, 4 failures give a 15-second wait; with the last failure at 100, now 110 leaves 5
  // and now 120 leaves 0. A now before 100 gets the full 15.
  if (now < record.last_failure) return wait;
  const std::uint64_t elapsed = now - record.last_failure;
  return elapsed >= wait ? 0 : wait - elapsed;
}

}  // namespace qv::core
