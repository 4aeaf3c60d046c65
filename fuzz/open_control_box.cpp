// The parts of a control box are sealed under keys derived from the control
// id, which every member holds; the harness seals the fuzz input itself so
// the fuzzer reaches the parsers behind the seal.
//
// Input: byte 0 picks what the rest is (value mod 3).
//  0: the plaintext of part 0 (the head), any length.
//  1: a roster plaintext, which the harness seals into a head under the
//     roster key with the digest of what the plaintext holds (when it holds
//     a roster at all), so the roster decoder runs behind the head.
//  2: the bytes after the header of part 1; the harness first puts at wrap
//     position 0 an eviction wrap of the rest's first 64 bytes (zero-padded)
//     for a fixed seed. That seed opens nothing else, so the search must
//     answer Evicted exactly when those 64 bytes are the notice of this
//     epoch, else Malformed.
#include <algorithm>
#include <cstdlib>

#include "crypto/groupctl.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

namespace {

constexpr std::uint64_t kPeriod = 5;
constexpr std::uint64_t kEpoch = 9;
const Array<32> kControlId = sha256(as_bytes("fuzz control id"));
const Array<32> kGroupSecret = sha256(as_bytes("fuzz group secret"));
const Array<32> kSeed = sha256(as_bytes("fuzz wrap seed"));
const Array<32> kPrev = sha256(as_bytes("fuzz previous digest"));

using qv::fuzz::check;

SealedReplica seal_part(std::uint8_t k, ByteView plain) {
  const Secret<32> key = control_part_key(kControlId, label::kGrpCtrlSeal, kPeriod, kEpoch, k);
  const auto blob =
      seal_replica(key, control_part_slot(kControlId, kPeriod, kEpoch, k), kPeriod, plain);
  check(blob.has_value());
  return *blob;
}

Bytes header(std::uint8_t part, Key32 digest) {
  ByteWriter w;
  put_control_part_header(w, part, kEpoch, digest);
  return w.take();
}

void fuzz_head(ByteView plain) {
  const auto head = open_control_head(kControlId, kPeriod, kEpoch, seal_part(0, plain));
  if (!head) return;
  const std::size_t r = head->sealed_roster.size();
  check(r == 2033 || r == 2066 || r == kSealedRosterSize);
  check(plain.size() == kControlHeadFixedSize + r && head->epoch == kEpoch);
  check(std::ranges::equal(head->roster_digest, plain.subspan(11, 32)));
  check(std::ranges::equal(head->mac, plain.last(kControlMacSize)));
}

void fuzz_roster(ByteView roster_plain) {
  // The head around it must still fit in a blob.
  if (roster_plain.size() > kReplicaMaxData - kControlHeadFixedSize - kAeadTagSize) return;
  const auto parsed = detail::parse_roster_plaintext(roster_plain, kEpoch, kPrev);
  const Array<32> digest = parsed ? roster_digest(*parsed) : sha256(roster_plain);
  const Secret<32> key = roster_key(kGroupSecret, kControlId, kPeriod, kEpoch);
  const Secret<24> nonce = hkdf_expand_key<24>(key, as_bytes(label::kGrpRosterNonce));
  Bytes plain = header(0, digest);
  ByteWriter w;
  w.bytes(plain).bytes(kPrev).bytes(Array<32>{}).bytes(aead_seal(key, nonce, roster_plain, digest));
  w.fill(kControlMacSize, 0);
  plain = w.take();

  const auto head = open_control_head(kControlId, kPeriod, kEpoch, seal_part(0, plain));
  const std::size_t n = roster_plain.size();
  const bool known_size =
      n == kRosterPlainSizeKeysOnly || n == kRosterPlainSizeGroupName || n == kRosterPlainSize;
  check(head.has_value() == known_size);
  if (!head) return;
  const auto roster = open_roster(*head, kGroupSecret, kControlId, kPeriod);
  check(roster.has_value() == parsed.has_value());
  if (roster) check(*roster == *parsed);
}

void fuzz_wraps(ByteView rest) {
  const Array<32> digest = sha256(as_bytes("fuzz roster digest"));
  Array<kWrapShareSize> candidate{};
  std::copy_n(rest.begin(), std::min(rest.size(), candidate.size()), candidate.begin());
  const Secret<32> key = evict_wrap_key(kSeed, digest, kEpoch, kPeriod);
  const Secret<24> nonce = hkdf_expand_key<24>(key, as_bytes(label::kGrpWrapNonce));

  Bytes part1 = header(1, digest);
  const Bytes wrap = aead_seal(key, nonce, candidate, digest);
  part1.insert(part1.end(), wrap.begin(), wrap.end());
  part1.insert(part1.end(), rest.begin(), rest.end());
  if (part1.size() > kReplicaMaxData) part1.resize(kReplicaMaxData);
  const Bytes part2 = header(2, digest);
  const SealedReplica b1 = seal_part(1, part1);
  const SealedReplica b2 = seal_part(2, part2);
  const std::array<ByteView, 2> parts{b1, b2};

  const auto got = open_control_wraps(kControlId, kPeriod, kEpoch, digest,
                                      control_wraps_digest(part1, part2), parts, kSeed);
  Array<kWrapShareSize> notice{};
  ByteWriter(notice).str(label::kGrpEvictMarker).u64(kEpoch);
  check(!got);
  check(got.error() == (candidate == notice ? GroupCtlError::Evicted : GroupCtlError::Malformed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size - 1 > kReplicaMaxData) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzz_head(rest);
      break;
    case 1:
      fuzz_roster(rest);
      break;
    default:
      fuzz_wraps(rest);
      break;
  }
  return 0;
}
