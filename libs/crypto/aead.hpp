#pragma once
// XChaCha20-Poly1305: 32-byte keys, 24-byte nonces, 16-byte tags appended to
// the ciphertext.

#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 24;
inline constexpr std::size_t kAeadTagSize = 16;
using Nonce24 = View<kAeadNonceSize>;

// Seals `plaintext` under `key` and `nonce` with associated data `ad`;
// returns ciphertext ‖ tag, 16 bytes longer than the plaintext.
Bytes aead_seal(Key32 key, Nonce24 nonce, ByteView plaintext, ByteView ad);

// The same seal written into a caller's buffer of plaintext.size() + 16
// bytes; for seals that are part of a fixed layout.
void aead_seal_into(Key32 key, Nonce24 nonce, ByteView plaintext, ByteView ad,
                    std::span<std::uint8_t> out);

// Opens ciphertext ‖ tag. None when the input is shorter than 16 bytes or
// the tag does not verify under this key, nonce and associated data; no
// partial plaintext is ever returned.
std::optional<SecretBytes> aead_open(Key32 key, Nonce24 nonce, ByteView sealed, ByteView ad);

}  // namespace qv::crypto
