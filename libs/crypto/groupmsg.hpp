#pragma once
// The group message envelope, and the X25519 operations the group code
// shares.
//
// A GroupEnvelope is 4096 bytes whatever the group's size or the text's
// length:
//
//   nonce (24) ‖ XChaCha20-Poly1305(outer key, nonce, outer plaintext, ad = namespace key)
//   outer plaintext (4056) = header (13) ‖ 64 recipient tags (16 each) ‖ inner ciphertext (3019)
//   header        = epoch (low 32 bits, u32) ‖ sender index (u8) ‖ counter (u64)
//   inner         = XChaCha20-Poly1305(sender key, nonce, body, ad = header)
//   body (3003)   = L (u16) ‖ text (L ≤ 3001) ‖ zeros
//
// Every member holds the outer key (from the group secret and the
// namespace), so the outer seal only keeps other groups and namespaces out.
// Who sent an envelope is proven to each recipient by its own tag, a MAC
// under a key that only the sender and that recipient can derive (X25519
// of their group identity keys). Tag slots of the sender, of positions
// without a member and of members whose key is degenerate hold random bytes.
//
// Keys (expand: HKDF-Expand with the key used directly; integers
// little-endian, indices one byte):
//   sender key  = expand(group secret, "vellmoran/v1/grp-snd" ‖ sender ‖ counter (u64), 32)
//   outer key   = expand(group secret, "vellmoran/v1/grp-msg-seal" ‖ namespace key, 32)
//   auth salt   = SHA-256("vellmoran/v1/grp-auth-salt" ‖ group id ‖ epoch (u64))
//   auth key    = HKDF-SHA256(salt = auth salt, ikm = shared ‖ sender public ‖ recipient public,
//                             info = "vellmoran/v1/grp-auth" ‖ sender ‖ recipient ‖ counter (u64),
//                             32)
//   tag         = HMAC-SHA256(auth key, "vellmoran/v1/grp-tag" ‖ group id ‖ namespace key ‖
//                             nonce ‖ header ‖ inner ciphertext), first 16 bytes

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kGroupEnvelopeSize = 4096;
inline constexpr std::size_t kGroupTagSlots = 64;
inline constexpr std::size_t kGroupTagSize = 16;
inline constexpr std::size_t kGroupTagAreaSize = kGroupTagSlots * kGroupTagSize;  // 1024
inline constexpr std::size_t kGroupHeaderSize = 13;
inline constexpr std::size_t kGroupBodySize = 3003;
inline constexpr std::size_t kGroupMaxText = kGroupBodySize - 2;                          // 3001
inline constexpr std::size_t kGroupInnerSize = kGroupBodySize + kAeadTagSize;             // 3019
inline constexpr std::size_t kGroupInnerOffset = kGroupHeaderSize + kGroupTagAreaSize;    // 1037
inline constexpr std::size_t kGroupOuterPlainSize = kGroupInnerOffset + kGroupInnerSize;  // 4056
inline constexpr std::size_t kGroupMaxMembers = 63;

using GroupEnvelope = Array<kGroupEnvelopeSize>;
using GroupTag = Array<kGroupTagSize>;

enum class GroupMsgError : std::uint8_t {
  Foreign = 0,    // 24 bytes or fewer, or the outer seal does not open for this group and namespace
  Malformed = 1,  // outer plaintext too short, sender index the reader's own or past the
                  // roster, degenerate sender key; when sealing, a context that does not hold
                  // together (see seal_group_envelope)
  NewerEpoch = 2,  // the envelope's epoch is above the reader's (carried in the failure)
  OlderEpoch = 3,  // the envelope's epoch is below the reader's
  NotForMe = 4,    // the reader's tag slot does not hold the tag the sender would have written
  BadBody = 5,     // the inner seal does not open, or the body is shorter than its length says
  TooLong = 6,     // sealing: more than 3001 bytes of text
};

// A failure of open_group_envelope: the code, and for NewerEpoch the
// envelope's epoch (0 for every other code). `own_sender` marks the
// Malformed of an envelope whose sender index is the reader's own: the
// reader's own post read back from the inbox (no tag is written for the
// sender), which a poll skips rather than counting it lost.
struct GroupOpenFailure {
  GroupMsgError error;
  std::uint64_t epoch = 0;
  bool own_sender = false;
  bool operator==(const GroupOpenFailure&) const = default;
};

// What sealing and opening need to know about the group. Built by the
// caller from its group session; own_index must be below the number of
// member keys, which is at most 63.
struct GroupMessageContext {
  std::vector<Array<32>> member_keys;  // the roster's keys, in member order
  Array<32> group_id{};
  Array<32> namespace_key{};  // group_ns_key or group_ns_media_key of the group secret
  std::uint64_t epoch = 0;    // the roster version the caller's session holds
  Secret<32> member_secret;   // the caller's X25519 group identity secret
  std::uint8_t own_index = 0;
};

// The context for the text namespace (media = false) or the media
// namespace (media = true) of a group secret.
GroupMessageContext new_group_message_context(std::vector<Array<32>> member_keys, Key32 group_id,
                                              Key32 group_secret, bool media, std::uint64_t epoch,
                                              Key32 member_secret, std::uint8_t own_index);

// What open_group_envelope gives back.
struct OpenedGroupMessage {
  SecretBytes text;  // the payload bytes exactly as sealed
  std::uint64_t counter;
  std::uint8_t sender_index;
};

// Seals `text` (at most 3001 bytes, else TooLong) from the context's own
// index with `counter`, under a fresh nonce and a fresh random tag area.
// Writes a recipient tag for every other member whose key gives a non-zero
// X25519 result. A context whose own index is not below its member count,
// or that holds more than 63 member keys, is Malformed: its envelope could
// not be authenticated by anyone. Sender key, outer key, body and every
// auth key are wiped.
std::expected<GroupEnvelope, GroupMsgError> seal_group_envelope(const GroupMessageContext& ctx,
                                                                Key32 group_secret,
                                                                std::uint64_t counter,
                                                                ByteView text);

// Opens an envelope for the context's own member. Checks, in this order:
// outer seal (Foreign), outer plaintext of at least 1037 bytes (Malformed),
// epoch (NewerEpoch with the envelope's epoch, OlderEpoch), sender index
// (Malformed when it is the reader's own, with own_sender set, or past the
// roster), the shared
// secret with the sender (Malformed when degenerate), the reader's tag
// compared in constant time (NotForMe), the inner seal and the body's
// length (BadBody). A context whose own index is past its member keys is
// Malformed. Every derived key is wiped on every path.
//
// Epochs: the header carries only the low 32 bits of the sender's epoch.
// While the reader's epoch is below 2^32 they are compared with it as they
// stand. From 2^32 on, the envelope's full epoch is taken as the one with
// those low bits that lies nearest to the reader's (within 2^31 either
// way), so a group whose epoch passes 2^32 keeps working.
std::expected<OpenedGroupMessage, GroupOpenFailure> open_group_envelope(
    const GroupMessageContext& ctx, Key32 group_secret, ByteView blob);

// X25519 of `secret` (clamped here: byte 0 AND 0xF8, byte 31 AND 0x3F then
// OR 0x40; the clamped copy is wiped) with `their_public`; none when the
// result is all zero.
std::optional<Secret<32>> x25519_shared(Key32 secret, Key32 their_public);

// The shared secret of the context's member with member `index`; none when
// the index is not below the member count or the result is all zero.
std::optional<Secret<32>> group_dh(const GroupMessageContext& ctx, std::size_t index);

// True when X25519 of a fixed clamped scalar (32 bytes of 0x42 before
// clamping) with `key` is not all zero: false exactly for the keys of small
// order, which would make every shared secret with them public.
bool is_valid_x25519_public(Key32 key);

// Constant-time equality of two recipient tags.
bool tags_equal(View<kGroupTagSize> a, View<kGroupTagSize> b) noexcept;

Secret<32> group_sender_key(Key32 group_secret, std::uint8_t sender_index, std::uint64_t counter);
Secret<32> group_msg_seal_key(Key32 group_secret, Key32 namespace_key);
Array<32> group_auth_salt(Key32 group_id, std::uint64_t epoch);
Secret<32> group_auth_key(Key32 auth_salt, Key32 shared, Key32 sender_public,
                          Key32 recipient_public, std::uint8_t sender_index,
                          std::uint8_t recipient_index, std::uint64_t counter);
GroupTag group_recipient_tag(Key32 auth_key, Key32 group_id, Key32 namespace_key, Nonce24 nonce,
                             View<kGroupHeaderSize> header, ByteView inner_ciphertext);

namespace detail {
// The deterministic core of seal_group_envelope: the nonce and the 1024
// bytes the tag area starts from come in as inputs.
std::expected<GroupEnvelope, GroupMsgError> seal_group_envelope_with(
    const GroupMessageContext& ctx, Key32 group_secret, std::uint64_t counter, ByteView text,
    Nonce24 nonce, View<kGroupTagAreaSize> tag_fill);

// The full epoch an envelope header's low 32 bits stand for, seen from a
// reader at `reader_epoch` (see open_group_envelope).
std::uint64_t envelope_epoch(std::uint32_t low, std::uint64_t reader_epoch) noexcept;
}  // namespace detail

}  // namespace qv::crypto
