// decode_attempts_record reads the unmasked attempts.bin: the count of wrong
// passwords, the wipe limit and the time of the last failure. The bytes are
// decoded as they are, and also masked and unmasked as the file would be.
//
// Checked: only exactly 16 bytes decode; encoding the record gives the same
// 16 bytes back (a stored limit of 0 reads as none and is written as 0);
// the masked file reads back to the same record; and the wait left at a
// time taken from the input is never more than the full wait, the full wait
// before the last failure (a clock set back) and nothing once it has passed.
#include <algorithm>
#include <cstdlib>

#include "core/attempts.hpp"
#include "crypto/hash.hpp"
#include "crypto/mask.hpp"
#include "fuzz_check.hpp"

using namespace qv;
using qv::fuzz::check;

namespace {

const crypto::Array<32> kMasterKey = crypto::sha256(crypto::as_bytes("fuzz master key"));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const crypto::ByteView in(data, size);
  const auto record = core::decode_attempts_record(in);
  check(record.has_value() == (size == core::kAttemptsPlainSize));

  // A shorter or longer plaintext in the file reads as the zero record.
  const auto unmasked = crypto::unmask_keystore(crypto::mask_keystore(in, kMasterKey), kMasterKey);
  check(unmasked.has_value());
  check(std::ranges::equal(unmasked->view(), in));
  check(core::decode_attempts_record(unmasked->view()) == record);
  if (!record) return 0;

  const auto encoded = core::encode_attempts_record(*record);
  check(std::ranges::equal(encoded, in));
  check(!record->wipe_limit || *record->wipe_limit != 0);
  check(core::decode_attempts_record(encoded) == record);

  // The wait, at a time that is the record's own bytes read as a clock.
  std::uint64_t now = 0;
  for (std::size_t i = 0; i < 8; ++i) now |= std::uint64_t{data[15 - i]} << (8 * i);
  const std::uint64_t full = core::backoff_wait(record->failures);
  check(full <= 300 && (record->failures >= 3) == (full > 0));
  for (const std::uint64_t t :
       {now, record->last_failure, record->last_failure + full, record->last_failure - 1}) {
    const std::uint64_t left = core::backoff_remaining(*record, t);
    check(left <= full);
    if (t < record->last_failure) check(left == full);
    if (t >= record->last_failure && t - record->last_failure >= full) check(left == 0);
    if (t >= record->last_failure && t - record->last_failure < full) {
      check(left == full - (t - record->last_failure));
    }
  }
  return 0;
}
