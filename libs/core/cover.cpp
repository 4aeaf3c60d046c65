/*
 * Builds the fixed 64-address fetch plan of a receive round, plus jittered timer values and the
 * group cover values for a given time. build_cover_plan gives each entry a keyed 64-bit sort key
 * through order_key, removes repeats, and keeps either every distinct entry or a rotating window
 * of 64. It sorts the kept entries by their bytes and hands the first 32 to batch 0 and the rest
 * to batch 1. Each batch goes through build_cover_batch under its own party_key, which pads it
 * with cover addresses from an HKDF fill and shuffles it with words from the same fill. The jitter
 * functions draw operating-system random bytes and pass them to the detail rules, which take the
 * random part as an argument.
 */
#include "core/cover.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "crypto/groupkeys.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "platform/random.hpp"

namespace qv::core {

using crypto::Array;
using crypto::as_bytes;
using crypto::ByteReader;
using crypto::ByteView;
using crypto::Key32;
using crypto::Secret;
using crypto::SecretBytes;

namespace {

// Bytes 32·k..32·k+31 of the fill give the cover address for position k (0..31), and the last
// shuffle word, for j = 32, ends at 1016 + 8·32 + 8 = 1280, so the fill is exactly long enough for
// its last reader.
constexpr std::size_t kBatchFillSize = 1280;
// The shuffle words sit at fill bytes 1032..1279 (j = 32 down to 2).
constexpr std::size_t kShuffleBase = 1016;

}  // namespace

namespace detail {

// The 8-byte HKDF output is folded most significant byte first, so its first byte weighs most in
// the order; the buffer is wiped before returning.
std::uint64_t order_key(Key32 plan_key, crypto::View<32> entry) {
  Array<8> out{};
  crypto::hkdf_sha256_into(plan_key, entry, as_bytes(crypto::label::kCoverPlanOrder), out);
  std::uint64_t v = 0;
  for (const std::uint8_t b : out) v = (v << 8) | b;
  crypto::wipe(out);
  return v;
}

Secret<32> party_key(Key32 plan_key, std::uint8_t k) {
  const std::array<std::uint8_t, 1> ikm{k};
  return crypto::hkdf_sha256_key<32>(plan_key, ikm, as_bytes(crypto::label::kCoverPlanParty));
}

std::uint64_t jittered_from(std::uint32_t base, std::uint8_t percent, std::uint16_t r) noexcept {
  // Capping percent at 100 keeps spread at most base, so base − spread cannot wrap below zero.
  const std::uint64_t p = std::min<std::uint8_t>(percent, 100);
  const std::uint64_t spread =
      (base == 0 || p == 0) ? 0 : std::max<std::uint64_t>(1, std::uint64_t{base} * p / 100);
  const std::uint64_t v =
      std::uint64_t{base} - spread + (std::uint64_t{r} * (2 * spread + 1)) / 65536;
  return v < 2 ? 1 : v;
}

std::uint64_t jittered_coarse_from(std::uint32_t base, std::uint8_t percent,
                                   std::uint8_t r) noexcept {
  const std::uint64_t p = std::min<std::uint8_t>(percent, 100);
  const std::uint64_t spread =
      (base == 0 || p == 0) ? 0 : std::max<std::uint64_t>(1, std::uint64_t{base} * p / 100);
  // With one byte the top falls short: base 2000 at 15 percent reaches only 1700 + ⌊255·601/256⌋ =
  // 2298.
  const std::uint64_t v =
      std::uint64_t{base} - spread + (std::uint64_t{r} * (2 * spread + 1)) / 256;
  return v < 2 ? 1 : v;
}

}  // namespace detail

Secret<32> cover_key(Key32 account_secret) {
  return crypto::hkdf_sha256_key<32>(account_secret, as_bytes("cover"),
                                     as_bytes(crypto::label::kCoverKey));
}

CoverBatch build_cover_batch(std::span<const CoverAddress> entries, Key32 party_key) {
  const std::size_t c = std::min(entries.size(), kCoverBatchAddresses);

  // Input keying material of the fill: the count byte and the real entries.
  SecretBytes ikm(1 + c * kCoverAddressSize);
  // Putting the count first makes the fill depend on how many entries are real as well as on their
  // bytes.
  ikm[0] = static_cast<std::uint8_t>(c);
  for (std::size_t i = 0; i < c; ++i) {
    std::copy(entries[i].begin(), entries[i].end(), ikm.data() + 1 + i * kCoverAddressSize);
  }
  SecretBytes fill(kBatchFillSize);
  crypto::hkdf_sha256_into(party_key, ikm, as_bytes(crypto::label::kCoverBatch), fill.span());

  std::array<CoverAddress, kCoverBatchAddresses> positions{};
  for (std::size_t k = 0; k < kCoverBatchAddresses; ++k) {
    if (k < c) {
      positions[k] = entries[k];
    } else {
      std::copy_n(fill.data() + k * kCoverAddressSize, kCoverAddressSize, positions[k].begin());
    }
  }
  // A Fisher–Yates pass from the top: j = 32 reads fill bytes 1272..1279 and swaps position 31
  // with position r mod 32, down to j = 2, which reads bytes 1032..1039.
  for (std::size_t j = kCoverBatchAddresses; j >= 2; --j) {
    ByteReader word(fill.view().subspan(kShuffleBase + 8 * j, 8));
    const std::uint64_t r = word.u64();
    std::swap(positions[j - 1], positions[r % j]);
  }

  CoverBatch out{};
  for (std::size_t k = 0; k < kCoverBatchAddresses; ++k) {
    std::copy(positions[k].begin(), positions[k].end(), out.begin() + k * kCoverAddressSize);
  }
  return out;
}

CoverPlan build_cover_plan(std::span<const CoverAddress> entries, Key32 plan_key,
                           std::uint64_t round) {
  // Keyed order, ties broken by the bytes so equal entries end up adjacent;
  // each entry's key is computed once.
  std::vector<std::pair<std::uint64_t, CoverAddress>> keyed;
  keyed.reserve(entries.size());
  for (const CoverAddress& e : entries) keyed.emplace_back(detail::order_key(plan_key, e), e);
  std::sort(keyed.begin(), keyed.end());
  // Equal addresses share a key, so the sort places them side by side and unique keeps one of each
  // run.
  keyed.erase(std::unique(keyed.begin(), keyed.end(),
                          [](const auto& a, const auto& b) { return a.second == b.second; }),
              keyed.end());
  const std::size_t u = keyed.size();

  // Selection counts distinct entries: only more than 64 of them rotate, and
  // a window over more than 64 distinct entries never repeats one.
  std::vector<CoverAddress> kept;
  if (u > kCoverPlanAddresses) {
    // With u = 100, round 0 takes positions 0..63; round 1 starts at 64 and wraps to 0..27; round
    // 2 starts at 128 mod 100 = 28.
    const std::uint64_t start = (round * kCoverPlanAddresses) % u;  // round · 64 mod 2^64, mod u
    kept.reserve(kCoverPlanAddresses);
    for (std::size_t i = 0; i < kCoverPlanAddresses; ++i)
      kept.push_back(keyed[(start + i) % u].second);
  } else {
    kept.reserve(u);
    for (const auto& [key, e] : keyed) kept.push_back(e);
  }
  // Byte order, not keyed order, decides the split: batch 0 gets the 32 smallest kept addresses.
  std::sort(kept.begin(), kept.end());

  const std::size_t s = kept.size();
  // With 32 or fewer kept entries, batch 1 receives an empty span and is made only of cover
  // addresses.
  const std::size_t first = std::min(s, kCoverBatchAddresses);
  const std::span<const CoverAddress> all(kept);

  CoverPlan plan;
  const CoverBatch b0 = build_cover_batch(all.first(first), detail::party_key(plan_key, 0));
  const CoverBatch b1 = build_cover_batch(all.subspan(first), detail::party_key(plan_key, 1));
  std::copy(b0.begin(), b0.end(), plan.bytes.begin());
  std::copy(b1.begin(), b1.end(), plan.bytes.begin() + kCoverBatchSize);
  return plan;
}

namespace {
// With a in 0..1 and b in 0..3, the eight pairs give the eight selectors 0..7; a = 1 and b = 2
// give 5.
std::uint8_t cover_selector(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint8_t>(a + 2 * b);
}
}  // namespace

Array<32> group_ns_cover_at(Key32 key, std::uint8_t a, std::uint8_t b, std::uint64_t unix_time) {
  return crypto::group_ns_cover(key, cover_selector(a, b), box_period(unix_time));
}

std::uint64_t group_cover_since_at(Key32 key, std::uint8_t a, std::uint8_t b,
                                   std::uint64_t unix_time) {
  return crypto::group_cover_since(key, cover_selector(a, b), box_period(unix_time));
}

std::uint64_t jittered_value(std::uint32_t base, std::uint8_t percent) {
  std::array<std::uint8_t, 2> r{};
  platform::random_bytes(r);
  return detail::jittered_from(base, percent,
                               static_cast<std::uint16_t>(r[0] | (std::uint16_t{r[1]} << 8)));
}

std::uint64_t jittered_value_coarse(std::uint32_t base, std::uint8_t percent) {
  std::array<std::uint8_t, 1> r{};
  platform::random_bytes(r);
  return detail::jittered_coarse_from(base, percent, r[0]);
}

}  // namespace qv::core
