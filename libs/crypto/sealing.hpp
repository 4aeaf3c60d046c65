#pragma once
// Sealed relay blobs and the small seal.
//
// Everything a relay stores is a 4096-byte SealedReplica: a message of up to
// 4052 bytes sealed under a blob key and bound to its slot address and a
// 64-bit counter, so a blob presented under another slot or counter does not
// open.
//
// Version 2 (written): nonce (24) ‖ XChaCha20-Poly1305 of a 4056-byte
// plaintext ‖ tag (16). The plaintext is L (u32) ‖ data (L) ‖ random fill;
// the associated data is 0x02 ‖ slot ‖ counter (u64).
// Version 1 (read only): the whole blob is ciphertext ‖ tag of a 4080-byte
// plaintext of the same layout, with a nonce derived from the blob key and
// the counter and associated data 0x01 ‖ slot ‖ counter.
//
// The small seal is nonce (24) ‖ ciphertext ‖ tag (16) with no length and no
// fill: 40 bytes longer than its plaintext.

#include <cstdint>
#include <expected>
#include <optional>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kReplicaSize = 4096;
inline constexpr std::size_t kReplicaMaxData = 4052;
inline constexpr std::size_t kReplicaPlainSize = 4056;    // version 2
inline constexpr std::size_t kReplicaV1PlainSize = 4080;  // version 1
inline constexpr std::size_t kSmallSealOverhead = kAeadNonceSize + kAeadTagSize;

using SealedReplica = Array<kReplicaSize>;
using Slot = View<32>;

enum class SealError : std::uint8_t {
  TooLong = 0,      // seal: more than 4052 bytes of data; nothing drawn or sealed
  BadBlobSize = 1,  // open: the blob is not exactly 4096 bytes
  Aead = 2,         // open: neither version authenticates
  Malformed = 3,    // open: the length field does not fit the plaintext
};

// replica_key(K) = HKDF-Expand(K, "vellmoran/v1/replica-key" ‖ 0x00, 32).
Secret<32> replica_key(Key32 key);

// Seals `data` as a version-2 blob for `slot` and `counter` under the blob
// key `key`, with a fresh random nonce and random fill. TooLong when the data
// exceeds 4052 bytes. Every temporary (plaintext, replica key) is wiped.
std::expected<SealedReplica, SealError> seal_replica(Key32 key, Slot slot, std::uint64_t counter,
                                                     ByteView data);

// Opens a version-2 blob, or failing that a version-1 blob, sealed for this
// key, slot and counter, and returns its data. BadBlobSize for a blob that
// is not 4096 bytes (checked before any key is derived); Aead when neither
// version authenticates; Malformed when the authenticated length field is
// larger than the plaintext can hold (also for L near 2^32: the check cannot
// overflow).
std::expected<SecretBytes, SealError> open_replica(Key32 key, Slot slot, std::uint64_t counter,
                                                   ByteView blob);

// nonce ‖ ciphertext ‖ tag of `plaintext` under `key` and `ad`.
Bytes small_seal(Key32 key, ByteView ad, ByteView plaintext);
// The plaintext of a small seal; none for 39 bytes or fewer, or when it
// does not authenticate.
std::optional<SecretBytes> small_open(Key32 key, ByteView ad, ByteView sealed);

namespace detail {
// The deterministic cores behind seal_replica and small_seal, which take
// their random bytes as inputs so known answers can pin them. `fill` is the
// 4052 − data.size() bytes that follow the data in the plaintext.
std::expected<SealedReplica, SealError> seal_replica_with(Key32 key, Slot slot,
                                                          std::uint64_t counter, ByteView data,
                                                          Nonce24 nonce, ByteView fill);
Bytes small_seal_with(Key32 key, ByteView ad, ByteView plaintext, Nonce24 nonce);
}  // namespace detail

}  // namespace qv::crypto
