/*
 * Builds a comparison text from two parties. It orders them by their first 32 bytes, hashes a
 * label with both, and prints the first 15 digest bytes as zero-padded decimal groups.
 */
#include "crypto/safety.hpp"

#include <algorithm>
#include <cstdio>

#include "crypto/hash.hpp"
#include "crypto/labels.hpp"

namespace qv::crypto {

std::string safety_number(SafetyParty a, SafetyParty b) {
  // Only the Ed25519 halves decide the order. Equal halves leave swap false, so the first argument
  // stays first.
  const bool swap = std::lexicographical_compare(b.begin(), b.begin() + 32, a.begin(),
                                                 a.begin() + 32);
  const SafetyParty first = swap ? b : a;
  const SafetyParty second = swap ? a : b;
  const Array<32> digest = sha256({as_bytes(label::kSafety), first, second});

  std::string text;
  // 15 groups of 3 digits plus 14 spaces make 59 characters.
  text.reserve(59);
  for (std::size_t i = 0; i < 15; ++i) {
    char group[4];
    std::snprintf(group, sizeof group, "%03u", static_cast<unsigned>(digest[i]));
    if (i > 0) text.push_back(' ');
    text.append(group, 3);
  }
  return text;
}

}  // namespace qv::crypto
