#include "crypto/wauth.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/sodium.hpp"
#include "platform/fatal.hpp"

namespace qv::crypto {
namespace {

// The encoding of the neutral point (x = 0, y = 1).
constexpr Array<32> kNeutral{1};

// An arbitrary non-zero blinding value for the validity check; any other
// value would give the same answer.
constexpr Array<32> kProbeBlinding = [] {
  Array<32> a{};
  a.fill(0x01);
  return a;
}();

bool is_zero(Key32 s) { return sodium_is_zero(s.data(), s.size()) == 1; }

// A 32-byte little-endian value reduced mod l.
Secret<32> reduce32(Key32 value) {
  Secret<64> wide;
  std::copy(value.begin(), value.end(), wide.data());
  Secret<32> out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

// scalar·B for a reduced scalar. libsodium refuses 0 (whose product is the
// neutral point); nothing else can fail.
Array<32> base_times(Key32 scalar) {
  if (is_zero(scalar)) return kNeutral;
  Array<32> out;
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar.data()) != 0) {
    fatal("ed25519 taban çarpımı başarısız");
  }
  return out;
}

}  // namespace

Secret<32> hash_to_scalar(Parts parts) {
  ensure_sodium();
  Secret<64> wide;
  sha512(parts, wide.span());
  Secret<32> out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

WriteAuthKey wauth_key_from_seed(Key32 seed) {
  const Secret<32> scalar = hash_to_scalar({as_bytes(label::kWauthGen), seed});
  const Secret<32> prefix = hkdf_expand_key<32>(seed, as_bytes(label::kWauthPrefix));
  return WriteAuthKey(scalar, prefix);
}

Array<32> wauth_public_key(const WriteAuthKey& key) {
  ensure_sodium();
  return base_times(reduce32(key.scalar()));
}

std::optional<Array<32>> blind_public_key(Key32 public_key, Key32 blinding) {
  ensure_sodium();
  // The same test as crypto_scalarmult_ed25519_noclamp makes of its point
  // (canonical, on the curve, not of small order, in the prime-order
  // subgroup), made first so the answer never depends on the blinding value.
  if (crypto_core_ed25519_is_valid_point(public_key.data()) != 1) return std::nullopt;
  const Secret<32> b = reduce32(blinding);
  if (is_zero(b)) return kNeutral;
  Array<32> out;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), b.data(), public_key.data()) != 0) {
    // A valid point times a non-zero scalar below l is never neutral.
    fatal("geçerli anahtarın körleştirilmesi başarısız");
  }
  return out;
}

bool is_valid_write_public_key(Key32 public_key) {
  return blind_public_key(public_key, kProbeBlinding).has_value();
}

WriteAuthProof wauth_sign_blinded(const WriteAuthKey& key, Key32 blinding, ByteView message) {
  return detail::wauth_sign_blinded_with(key.scalar(), key.nonce_prefix(), blinding, message);
}

Array<32> wauth_message_digest(View<32> slot, ByteView payload) {
  const Array<32> inner = sha256(payload);
  return sha256({as_bytes(label::kWauthMsg), slot, inner});
}

namespace detail {

WriteAuthProof wauth_sign_blinded_with(Key32 scalar, Key32 nonce_prefix, Key32 blinding,
                                       ByteView message) {
  ensure_sodium();
  const Secret<32> b = reduce32(blinding);
  const Secret<32> x = reduce32(scalar);
  Secret<32> blinded;  // x′ = b·x
  crypto_core_ed25519_scalar_mul(blinded.data(), b.data(), x.data());
  const Array<32> a_blinded = base_times(blinded);

  const Secret<32> r =
      hash_to_scalar({as_bytes(label::kWauthNonce), nonce_prefix, blinding, message});
  const Array<32> big_r = base_times(r);
  const Secret<32> c = hash_to_scalar({big_r, a_blinded, message});

  Secret<32> cx;  // c·x′
  crypto_core_ed25519_scalar_mul(cx.data(), c.data(), blinded.data());
  Array<32> s;
  crypto_core_ed25519_scalar_add(s.data(), r.data(), cx.data());

  WriteAuthProof proof;
  ByteWriter(proof).bytes(a_blinded).bytes(big_r).bytes(s);
  return proof;
}

}  // namespace detail
}  // namespace qv::crypto
