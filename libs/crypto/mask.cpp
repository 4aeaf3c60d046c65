/*
 * Seals keystore data under a key derived from the master key, as magic ‖ 32-bit length ‖ data ‖
 * random padding, and opens it again; the random wrapper draws nonce and padding, the detail core
 * builds and seals, and unmasking falls back to the whole plaintext when the magic form does not
 * fit.
 */
#include "crypto/mask.hpp"

#include <limits>

#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/sealing.hpp"
#include "platform/fatal.hpp"
#include "platform/random.hpp"

namespace qv::crypto {

Bytes mask_keystore(ByteView data, Key32 master_key) {
  const Array<kAeadNonceSize> nonce = platform::random_array<kAeadNonceSize>();
  Array<2> draw = platform::random_array<2>();
  // Two random bytes give 0..65535; modulo 8193 the length lies in 0..8192, exactly the padding
  // range unmask_keystore accepts.
  const std::size_t pad_len = ByteReader(draw).u16() % (kMaskMaxPadding + 1);
  wipe(draw);
  Bytes padding(pad_len);
  platform::random_bytes(padding);
  return detail::mask_keystore_with(data, master_key, nonce, padding);
}

std::optional<SecretBytes> unmask_keystore(ByteView masked, Key32 master_key) {
  if (masked.size() < kSmallSealOverhead) return std::nullopt;
  const Secret<32> key = detail::keystore_mask_key(master_key);
  auto plain = small_open(key, {}, masked);
  if (!plain) return std::nullopt;

  ByteReader r(*plain);
  const ByteView magic = r.bytes(label::kKeystoreMagic.size());
  // Worked: 100 data bytes and 3 padding bytes make a 115-byte plaintext; after the 12-byte header
  // 103 remain, 100 ≤ 103 and 103 − 100 = 3 ≤ 8192, so 100 bytes come back.
  const std::uint64_t len = r.u32();
  // Everything is compared in 64 bits: no length field can wrap the sum.
  if (r.ok() && ct_equal(magic, as_bytes(label::kKeystoreMagic)) && len <= r.remaining() &&
      r.remaining() - len <= kMaskMaxPadding) {
    return SecretBytes(r.bytes(static_cast<std::size_t>(len)));
  }
  return plain;  // the older form: the plaintext is the data
}

namespace detail {

Secret<32> keystore_mask_key(Key32 master_key) {
  return hkdf_sha256_key<32>({}, master_key, as_bytes(label::kKeystoreMask));
}

Bytes mask_keystore_with(ByteView data, Key32 master_key, Nonce24 nonce, ByteView padding) {
  // These limits keep what is written readable as the magic form: the length fits its u32 field
  // and the padding stays within unmask_keystore's bound.
  if (padding.size() > kMaskMaxPadding) fatal("maske dolgusu boyu");
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) fatal("maskelenecek veri çok uzun");
  SecretBytes plain(kMaskHeaderSize + data.size() + padding.size());
  ByteWriter(plain.span())
      .str(label::kKeystoreMagic)
      .u32(static_cast<std::uint32_t>(data.size()))
      .bytes(data)
      .bytes(padding);
  const Secret<32> key = keystore_mask_key(master_key);
  return small_seal_with(key, {}, plain, nonce);
}

}  // namespace detail
}  // namespace qv::crypto
