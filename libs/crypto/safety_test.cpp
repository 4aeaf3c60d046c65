/*
 * Tests that the safety number comes out the same from either side and has the 59-character form.
 * It also checks that the number changes with any byte of either party, and that tied Ed25519
 * halves keep argument order.
 */
#include "crypto/safety.hpp"

#include <gtest/gtest.h>

#include "crypto/hash.hpp"

namespace qv::crypto {
namespace {

Array<64> party(std::string_view seed) {
  Array<64> p;
  // SHA-512 yields exactly the 64 bytes of one party.
  const Array<64> h = sha512(as_bytes(seed));
  std::copy(h.begin(), h.end(), p.begin());
  return p;
}

TEST(SafetyNumber, SymmetricAndWellFormed) {
  // Fifteen groups of three digits, single spaces between them.
  const auto well_formed = [](const std::string& n) {
    if (n.size() != 59) return false;
    for (std::size_t i = 0; i < n.size(); ++i) {
      // Positions 3, 7, …, 55 hold the 14 spaces; 15 groups × 4 − 1 = 59.
      const bool gap = i % 4 == 3;
      if (gap ? n[i] != ' ' : (n[i] < '0' || n[i] > '9')) return false;
    }
    return true;
  };
  for (int i = 0; i < 20; ++i) {
    const Array<64> a = party("a" + std::to_string(i)), b = party("b" + std::to_string(i));
    const std::string n = safety_number(a, b);
    EXPECT_EQ(n, safety_number(b, a));
    ASSERT_TRUE(well_formed(n)) << n;
    // Each group is one digest byte, so none exceeds 255.
    for (std::size_t g = 0; g < 15; ++g) EXPECT_LE(std::stoi(n.substr(g * 4, 3)), 255) << n;
  }
}

TEST(SafetyNumber, ChangesWithAnyByteOfEitherParty) {
  const Array<64> a = party("alice"), b = party("bob");
  const std::string base = safety_number(a, b);
  // The order depends on the Ed25519 halves only, but every byte counts.
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    Array<64> a2 = a, b2 = b;
    a2[i] ^= 1;
    b2[i] ^= 1;
    EXPECT_NE(safety_number(a2, b), base) << i;
    EXPECT_NE(safety_number(a, b2), base) << i;
  }
}

TEST(SafetyNumber, EqualEd25519KeysKeepArgumentOrder) {
  Array<64> a = party("x"), b = party("x");
  b[40] ^= 1;  // same Ed25519 half, different X25519 half
  // With tied Ed25519 halves, swapping the arguments swaps the hashed order, so the texts differ.
  EXPECT_NE(safety_number(a, b), safety_number(b, a));
}

}  // namespace
}  // namespace qv::crypto
