#pragma once
// The double ratchet of a paired conversation (header in the clear).
//
// The state is a plain value its owner (the one-to-one channel) holds and
// serialises; every operation here is a pure function of the state it is
// given. Compared with the classic design:
//   - a message key k is expanded with HKDF-SHA256(no salt, k,
//     "vellmoran/v1/dr-msg", 56) into an XChaCha20-Poly1305 key (32) and
//     nonce (24); the associated data is the caller's data followed directly
//     by the 40 header bytes;
//   - one skip passes at most 4096 message keys and keeps only the 64 keys
//     just below its target; the list of skipped keys never holds more than
//     64 keys, oldest dropped first;
//   - skipped keys are never stored: a state read back from its 179 bytes
//     has none;
//   - an all-zero X25519 output is refused in the DH ratchet step;
//   - two counters tell the owner how many keys were skipped and how many of
//     them were later used.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/role_key.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kRatchetStateSize = 179;
inline constexpr std::size_t kRatchetHeaderSize = 40;
// The most message keys one skip may pass.
inline constexpr std::uint32_t kRatchetMaxSkip = 4096;
// The most skipped keys a state holds.
inline constexpr std::size_t kRatchetMaxSkippedKeys = 64;
inline constexpr std::size_t kRatchetSkippedEntrySize = 68;

enum class RatchetError : std::uint8_t {
  NoSendingChain = 0,    // encrypt before this side has a sending chain
  NoReceivingChain = 1,  // decrypt reached its chain step without a receiving chain
  TooManySkipped = 2,    // the message asks to pass more than 4096 keys
  Crypto = 3,            // the message does not open, or an all-zero DH output
};

// A message key kept for a message that has not arrived yet.
struct SkippedKey {
  Array<32> ratchet_key;  // the peer's ratchet key it was derived under
  std::uint32_t n = 0;    // the message number
  Secret<32> message_key;
};

// The double-ratchet state of one pair. Move-only; clone() makes the one
// deliberate copy (decryption works on a copy). Dropping it wipes every key.
//
// Invariant: a receiving chain key exists only together with a remote
// ratchet key. Every operation keeps it, and decode_ratchet_state refuses
// bytes that break it.
struct RatchetState {
  Secret<32> root_key;
  // The own X25519 ratchet secret exactly as drawn; X25519 clamps it at every
  // use. Its public key is computed whenever a header is built.
  Secret<32> own_secret;
  std::optional<Array<32>> remote_key;
  std::optional<Secret<32>> sending_chain;
  std::optional<Secret<32>> receiving_chain;
  std::uint32_t ns = 0;             // number of the next message to send
  std::uint32_t nr = 0;             // number of the next message expected
  std::uint32_t pn = 0;             // messages in the previous sending chain
  std::vector<SkippedKey> skipped;  // oldest first, at most 64
  // Bookkeeping for the owner, never stored: message keys derived while
  // skipping, and messages opened with a skipped key, since the owner last
  // reset them. Both stay at 4294967295 once there.
  std::uint32_t skipped_count = 0;
  std::uint32_t skipped_hits = 0;

  RatchetState() = default;
  RatchetState(RatchetState&&) noexcept = default;
  RatchetState& operator=(RatchetState&&) noexcept = default;
  RatchetState(const RatchetState&) = delete;
  RatchetState& operator=(const RatchetState&) = delete;
  ~RatchetState();

  RatchetState clone() const;
};

// Travels in the clear in front of each ciphertext: the sender's current
// ratchet public key, PN and N.
struct RatchetHeader {
  Array<32> ratchet_key{};
  std::uint32_t pn = 0;
  std::uint32_t n = 0;

  bool operator==(const RatchetHeader&) const = default;
};

// ratchet key (32) ‖ PN (u32) ‖ N (u32).
Array<kRatchetHeaderSize> encode_ratchet_header(const RatchetHeader& header);
// None unless `bytes` is exactly 40 bytes long.
std::optional<RatchetHeader> decode_ratchet_header(ByteView bytes);

struct RatchetMessage {
  RatchetHeader header;
  Bytes ciphertext;  // 16 bytes longer than the plaintext
};

// The keys a ratchet starts from, told apart by type: the pairing's X3DH
// secret (the first root key), the peer's ratchet public key and our own
// ratchet secret.
using X3dhSecret = RoleKey<struct X3dhSecretRole>;
using PeerRatchetKey = RoleKey<struct PeerRatchetKeyRole>;
using OwnRatchetSecret = RoleKey<struct OwnRatchetSecretRole>;

// The invitee's start: a fresh own ratchet secret, the peer's ratchet key
// (the inviter's signed prekey) as remote key and a sending chain from the
// root step over the X3DH secret. It can encrypt at once.
RatchetState ratchet_init_initiator(X3dhSecret x3dh_secret, PeerRatchetKey peer_ratchet_key);

// The inviter's start: the X3DH secret as root key and its signed-prekey
// secret as own ratchet secret; no chains. It cannot encrypt until its first
// message has opened.
RatchetState ratchet_init_responder(X3dhSecret x3dh_secret, OwnRatchetSecret own_ratchet_secret);

// Encrypts one message with `ad` as associated data. NoSendingChain (state
// untouched) without a sending chain; otherwise the sending chain and Ns
// advance in `state` before the seal.
std::expected<RatchetMessage, RatchetError> ratchet_encrypt(RatchetState& state, ByteView ad,
                                                            ByteView plaintext);

// Decrypts one message. Works on a copy of `state`: the copy replaces the
// state (the old one wiped) only when the message opens; on every failure
// the state stays exactly as it was, skipped keys and counters included.
std::expected<SecretBytes, RatchetError> ratchet_decrypt(RatchetState& state, ByteView ad,
                                                         const RatchetHeader& header,
                                                         ByteView ciphertext);

// The 179-byte stored form; skipped keys are never written (count 0).
// The bytes carry the state's keys, so they come in a wiping holder.
Secret<kRatchetStateSize> encode_ratchet_state(const RatchetState& state);

// Reads a stored state. None for fewer than 179 bytes, a skipped-key count
// above 64, fewer bytes than the count's 68-byte entries need, or a
// receiving chain key without a remote ratchet key (such a state could not
// be used safely). A flag byte other than 1 reads as absent. Bytes after the
// last entry are ignored; both counters read as 0.
std::optional<RatchetState> decode_ratchet_state(ByteView bytes);

// Zeroes the root key, both chain keys and every skipped message key, marks
// both chains absent and empties the list. The own secret is wiped when the
// state is dropped.
void wipe_ratchet_state(RatchetState& state);

// The inner steps, exposed for known answers and tests.
struct ChainStep {
  Secret<32> next_chain_key;  // HMAC-SHA256(ck, 0x02)
  Secret<32> message_key;     // HMAC-SHA256(ck, 0x01)
};
ChainStep chain_key_step(Key32 chain_key);

enum class CryptDirection : std::uint8_t { Seal, Open };

// Seals or opens `input` under a message key; ad = caller's ad ‖ header.
// Crypto when an open fails. The derived key and nonce are wiped.
std::expected<SecretBytes, RatchetError> ratchet_message_crypt(Key32 message_key, ByteView ad,
                                                               const RatchetHeader& header,
                                                               ByteView input,
                                                               CryptDirection direction);

// Passes message keys of the receiving chain up to `until`: nothing without
// a receiving chain; TooManySkipped (nothing changed) when more than 4096
// would be passed; otherwise keeps the keys of the last 64 message numbers
// below `until` and drops the oldest beyond 64 in all.
std::expected<void, RatchetError> skip_message_keys(RatchetState& state, std::uint32_t until);

namespace detail {

struct RootStep {
  Secret<32> root_key;
  Secret<32> chain_key;
};
// HKDF-SHA256(salt = root key, ikm = DH output, "vellmoran/v1/dr-root", 64).
RootStep ratchet_root_step(Key32 root_key, Key32 dh_output);

// ratchet_init_initiator with its random own secret given.
RatchetState ratchet_init_initiator_with(X3dhSecret x3dh_secret, PeerRatchetKey peer_ratchet_key,
                                         OwnRatchetSecret own_secret);

// ratchet_decrypt with the secret of a DH ratchet step given (none: drawn
// when a step happens).
std::expected<SecretBytes, RatchetError> ratchet_decrypt_with(RatchetState& state, ByteView ad,
                                                              const RatchetHeader& header,
                                                              ByteView ciphertext,
                                                              std::optional<Key32> next_secret);

// Appends the flag byte (1 or 0) and the key (or 32 zero bytes).
void put_optional_key(ByteWriter& out, const std::optional<Secret<32>>& key);
void put_optional_key(ByteWriter& out, const std::optional<Array<32>>& key);

}  // namespace detail
}  // namespace qv::crypto
