/*
 * Wraps libsodium's XChaCha20-Poly1305 IETF functions. They seal into a caller's buffer or a fresh
 * one and open into secret bytes that are wiped when dropped. Each call prepares libsodium first.
 */
#include "crypto/aead.hpp"

#include <sodium.h>

#include "crypto/sodium.hpp"
#include "platform/fatal.hpp"

namespace qv::crypto {

void aead_seal_into(Key32 key, Nonce24 nonce, ByteView plaintext, ByteView ad,
                    std::span<std::uint8_t> out) {
  ensure_sodium();
  // The buffer must be exactly the plaintext plus the 16-byte tag; any other size stops the
  // process.
  if (out.size() != plaintext.size() + kAeadTagSize) fatal("AEAD çıktı boyu");
  unsigned long long out_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(),
                                                 plaintext.size(), ad.data(), ad.size(), nullptr,
                                                 nonce.data(), key.data()) != 0 ||
      out_len != out.size()) {
    fatal("XChaCha20-Poly1305 mühürleme başarısız");
  }
}

Bytes aead_seal(Key32 key, Nonce24 nonce, ByteView plaintext, ByteView ad) {
  Bytes out(plaintext.size() + kAeadTagSize);
  aead_seal_into(key, nonce, plaintext, ad, out);
  return out;
}

std::optional<SecretBytes> aead_open(Key32 key, Nonce24 nonce, ByteView sealed, ByteView ad) {
  ensure_sodium();
  // Fewer than 16 bytes cannot hold a tag, and the size subtraction below needs at least 16.
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  // A 16-byte input opens to an empty plaintext when its tag verifies.
  SecretBytes plain(sealed.size() - kAeadTagSize);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed.data(),
                                                 sealed.size(), ad.data(), ad.size(),
                                                 nonce.data(), key.data()) != 0 ||
      plain_len != plain.size()) {
    return std::nullopt;  // `plain` is wiped as it goes
  }
  return plain;
}

}  // namespace qv::crypto
