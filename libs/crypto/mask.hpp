#pragma once
// The keystore mask: how the vault file (keystore.bin) and the attempts
// record are kept in the data folder, sealed under a key derived from the
// master key and padded so their size says little about their content.
//
// Masked bytes: nonce (24) ‖ XChaCha20-Poly1305 of the plaintext ‖ tag (16),
// empty associated data. Plaintext as written: "qvMASKv1" ‖ L (u32) ‖ data (L)
// ‖ P random bytes, 0 ≤ P ≤ 8192; a masked file is L + P + 52 bytes. The key
// is HKDF-SHA256 with no salt of the master key, info
// "vellmoran/v1/keystore-mask", 32 bytes.
// Older form (read only): the plaintext is the data itself, with no magic,
// length or padding.

#include <optional>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kMaskMaxPadding = 8192;
inline constexpr std::size_t kMaskHeaderSize = 12;  // magic ‖ L
inline constexpr std::size_t kMaskOverhead = kAeadNonceSize + kMaskHeaderSize + kAeadTagSize;  // 52

// Masks `data` with a fresh nonce and a fresh random padding length (two
// random bytes modulo 8193). Does not fail; the key and the plaintext are
// wiped.
Bytes mask_keystore(ByteView data, Key32 master_key);

// The data of masked bytes, or none when they are shorter than 40 bytes or
// do not authenticate under this master key. A plaintext that begins with
// the magic and whose length field and padding (at most 8192 bytes) fit is
// answered as its data; any other plaintext is the older form and is
// answered whole. The key is wiped on every path.
std::optional<SecretBytes> unmask_keystore(ByteView masked, Key32 master_key);

namespace detail {

// The mask key of a master key.
Secret<32> keystore_mask_key(Key32 master_key);

// The deterministic core of mask_keystore: the nonce and the padding bytes
// (their count is P, at most 8192) come in as inputs.
Bytes mask_keystore_with(ByteView data, Key32 master_key, Nonce24 nonce, ByteView padding);

}  // namespace detail
}  // namespace qv::crypto
