// The roster plaintext arrives sealed inside a control box head, so only a
// holder of the group secret can choose it; its decoder is fuzzed directly.
// The input is the plaintext itself. What the reader accepts must be what
// the writer could have written: the parsed roster passes the encoder's
// checks, its own digest opens it and any other digest does not, and it
// survives being written out and read back.
#include <algorithm>
#include <cstdlib>

#include "crypto/hash.hpp"
#include "crypto/roster.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

namespace {

constexpr std::uint64_t kVersion = 0x0102030405060708;
const Array<32> kPrev = sha256(as_bytes("fuzz previous roster"));

using qv::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView plain(data, size);
  const auto parsed = detail::parse_roster_plaintext(plain, kVersion, kPrev);
  const Array<32> some_digest = sha256(plain);
  const auto decoded = decode_roster_plaintext(plain, kVersion, kPrev, some_digest);
  if (!parsed) {
    check(!decoded && decoded.error() == parsed.error());
    return 0;
  }
  const Roster& r = *parsed;
  check(r.keys.size() <= kRosterMaxMembers && r.keys.size() == plain[0]);
  check(r.member_names.empty() || r.member_names.size() == r.keys.size());
  check(r.version == kVersion && r.prev_digest == kPrev);
  check(check_roster_encoding(r).has_value());

  const Array<32> digest = roster_digest(r);
  const auto reread = decode_roster_plaintext(plain, kVersion, kPrev, digest);
  check(reread && *reread == r);
  Array<32> other = digest;
  other[0] ^= 1;
  const auto refused = decode_roster_plaintext(plain, kVersion, kPrev, other);
  check(!refused && refused.error() == GroupCtlError::Malformed);

  Array<kRosterPlainSize> fill{};
  std::copy_n(data, std::min(size, fill.size()), fill.begin());
  const auto written = detail::encode_roster_plaintext_with(r, fill);
  check(written.has_value() && written->size() == kRosterPlainSize);
  const auto round = decode_roster_plaintext(*written, kVersion, kPrev, digest);
  check(round && *round == r);
  return 0;
}
