#include "crypto/hkdf.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/sodium.hpp"
#include "platform/fatal.hpp"

// Both steps are composed from libsodium's HMAC-SHA256 rather than taken
// from a KDF object: a library KDF copies its key and salt into buffers of
// its own and frees them unwiped, and several salts here are secrets. Every
// intermediate below (the PRK, each T(i) block, each HMAC state) sits on
// this stack and is wiped before the function returns.

namespace qv::crypto {
namespace {

constexpr std::size_t kHashLength = 32;

// Wipes an HMAC state however the scope is left.
struct HmacState {
  crypto_auth_hmacsha256_state st;
  HmacState() = default;
  HmacState(const HmacState&) = delete;
  HmacState& operator=(const HmacState&) = delete;
  ~HmacState() { sodium_memzero(&st, sizeof st); }
};

// T(i) = HMAC(PRK, T(i−1) ‖ info ‖ i), concatenated and cut to out.size().
// The PRK is keyed into one state before anything is written, so `out` may
// be the PRK's own buffer; it must not overlap `info`.
void expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxLength) fatal("okm uzunluğu geçerli");
  if (out.empty()) return;
  ensure_sodium();
  HmacState keyed;
  crypto_auth_hmacsha256_init(&keyed.st, prk.data(), prk.size());
  HmacState block;
  Secret<kHashLength> t;
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    block.st = keyed.st;
    if (i > 1) crypto_auth_hmacsha256_update(&block.st, t.data(), t.size());
    crypto_auth_hmacsha256_update(&block.st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&block.st, &i, 1);
    crypto_auth_hmacsha256_final(&block.st, t.data());
    const std::size_t n = std::min(kHashLength, out.size() - done);
    std::copy_n(t.data(), n, out.data() + done);
    done += n;
  }
}

}  // namespace

void hkdf_expand_into(Key32 prk, ByteView info, std::span<std::uint8_t> out) {
  expand(prk, info, out);
}

SecretBytes hkdf_expand(Key32 prk, ByteView info, std::size_t length) {
  if (length > kHkdfMaxLength) fatal("okm uzunluğu geçerli");
  SecretBytes out(length);
  hkdf_expand_into(prk, info, out.span());
  return out;
}

void hkdf_sha256_into(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfMaxLength) fatal("okm uzunluğu geçerli");
  ensure_sodium();
  // PRK = HMAC(salt, ikm); no salt is HashLen zero bytes.
  static constexpr Array<kHashLength> kNoSalt{};
  const ByteView key = salt.empty() ? ByteView(kNoSalt) : salt;
  Secret<kHashLength> prk;
  {
    HmacState st;
    crypto_auth_hmacsha256_init(&st.st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st.st, ikm.data(), ikm.size());
    crypto_auth_hmacsha256_final(&st.st, prk.data());
  }
  expand(prk.view(), info, out);
}

SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  if (length > kHkdfMaxLength) fatal("okm uzunluğu geçerli");
  SecretBytes out(length);
  hkdf_sha256_into(salt, ikm, info, out.span());
  return out;
}

}  // namespace qv::crypto
