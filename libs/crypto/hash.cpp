/*
 * SHA-256, SHA-512 and HMAC-SHA256 feed each part in order into a libsodium streaming state, so a
 * list hashes its concatenation. Each state is wiped with sodium_memzero before returning.
 * SHA3-256 goes through OpenSSL's EVP interface instead. The single-buffer forms forward to the
 * list forms, and the array-returning SHA-512 and HMAC forms forward to the caller-buffer forms,
 * so each algorithm has one implementation.
 */
#include "crypto/hash.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "crypto/sodium.hpp"
#include "platform/fatal.hpp"

namespace qv::crypto {

Array<32> sha256(ByteView data) { return sha256({data}); }

Array<32> sha256(Parts parts) {
  ensure_sodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (ByteView p : parts) crypto_hash_sha256_update(&st, p.data(), p.size());
  Array<32> out;
  crypto_hash_sha256_final(&st, out.data());
  // The state holds material derived from the input, which for secret inputs must not stay on the
  // stack.
  sodium_memzero(&st, sizeof st);
  return out;
}

Array<64> sha512(ByteView data) { return sha512({data}); }

Array<64> sha512(Parts parts) {
  Array<64> out;
  sha512(parts, out);
  return out;
}

void sha512(Parts parts, std::span<std::uint8_t, 64> out) {
  ensure_sodium();
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  for (ByteView p : parts) crypto_hash_sha512_update(&st, p.data(), p.size());
  crypto_hash_sha512_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
}

Array<32> sha3_256(ByteView data) { return sha3_256({data}); }

Array<32> sha3_256(Parts parts) {
  // Fetched once; a fetched EVP_MD may be shared between threads.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  // The static is set only once, so a failed fetch leaves it null and every later call stops the
  // process here.
  if (md == nullptr) fatal("SHA3-256 bulunamadı");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Array<32> out;
  unsigned int len = 0;
  // ok short-circuits each later step after a failure, so no EVP call runs on a context that
  // failed to initialise.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  // The length check guarantees all 32 bytes of out were written before it is returned; any
  // failure stops the process rather than returning a partial digest.
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  if (!ok) fatal("SHA3-256 başarısız");
  return out;
}

Array<32> hmac_sha256(ByteView key, ByteView message) { return hmac_sha256(key, {message}); }

Array<32> hmac_sha256(ByteView key, Parts parts) {
  Array<32> out;
  hmac_sha256(key, parts, out);
  return out;
}

void hmac_sha256(ByteView key, Parts parts, std::span<std::uint8_t, 32> out) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (ByteView p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
}

}  // namespace qv::crypto
