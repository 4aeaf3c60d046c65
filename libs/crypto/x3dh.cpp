/*
 * Implements both sides of X3DH with one helper, agree, which runs the X25519 steps in the order
 * given and hashes them into one key. Each side lists its pairs so that the n-th output is the
 * same X25519 value seen from the other side: (own identity, their signed prekey) mirrors (signed
 * prekey, their identity), and so on. Any all-zero output makes both sides return none.
 */
#include "crypto/x3dh.hpp"

#include <algorithm>

#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

struct DhPair {
  Key32 secret;
  Key32 their_public;
};

// Computes the DH outputs in order into the key material behind the 0xFF
// prefix, stopping at the first all-zero one.
std::optional<Secret<32>> agree(std::initializer_list<DhPair> pairs) {
  // 32 prefix bytes plus 32 per output: 128 bytes for three exchanges, 160 for four.
  SecretBytes ikm(32 + 32 * pairs.size());
  std::fill_n(ikm.data(), 32, 0xFF);
  std::size_t at = 32;
  for (const DhPair& p : pairs) {
    const std::optional<Secret<32>> dh = x25519(p.secret, p.their_public);
    // A single small-order peer key aborts the whole agreement; no output from a partial key is
    // used.
    if (!dh) return std::nullopt;
    std::copy_n(dh->data(), 32, ikm.data() + at);
    at += 32;
  }
  const Array<32> zero_salt{};
  return hkdf_sha256_key<32>(zero_salt, ikm, as_bytes(label::kX3dh));
}

}  // namespace

std::optional<Secret<32>> x3dh_initiate(Key32 ik_secret, Key32 ek_secret, Key32 their_ik,
                                        Key32 their_spk, std::optional<Key32> their_opk) {
  // The one-time prekey output goes last on both sides, so the first three outputs are identical
  // with or without it.
  if (their_opk) {
    return agree({{ik_secret, their_spk},
                  {ek_secret, their_ik},
                  {ek_secret, their_spk},
                  {ek_secret, *their_opk}});
  }
  return agree({{ik_secret, their_spk}, {ek_secret, their_ik}, {ek_secret, their_spk}});
}

std::optional<Secret<32>> x3dh_respond(Key32 ik_secret, Key32 spk_secret,
                                       std::optional<Key32> opk_secret, Key32 their_ik,
                                       Key32 their_ek) {
  if (opk_secret) {
    return agree({{spk_secret, their_ik},
                  {ik_secret, their_ek},
                  {spk_secret, their_ek},
                  {*opk_secret, their_ek}});
  }
  return agree({{spk_secret, their_ik}, {ik_secret, their_ek}, {spk_secret, their_ek}});
}

}  // namespace qv::crypto
