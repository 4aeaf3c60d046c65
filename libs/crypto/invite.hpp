#pragma once
// Invites: the inviter's secret set, the signed prekey bundle it publishes,
// the link that carries the link secret, and the relay slots and keys the
// link secret derives.
//
// The inviter makes an InviteSecrets record, publishes the bundle of its
// public keys sealed in a relay slot, and hands over a link of 74
// characters: "vellmoran://i/" and the base32 of 0x11 ‖ s ‖ the first 4
// bytes of SHA-256(0x11 ‖ s). From s alone the invitee finds the bundle's
// slot and seal key, and the answer slots.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

enum class InviteError : std::uint8_t {
  BadSignature = 0,      // the bundle's key is not a point or its signature fails
  ConfirmFailed = 1,     // the answer's body does not open or its proof fails
  AlreadyCompleted = 2,  // the invite was used already
  Malformed = 3,         // bytes of the wrong form; an all-zero X3DH output
  BadLink = 4,           // the text is not an invite link
  Expired = 5,           // the bundle's expiry minute has passed
};

// The error's own name ("BadLink", "Expired", ...), as the page's texts
// quote it; "?" for a value outside the enumeration.
std::string_view invite_error_name(InviteError error) noexcept;

inline constexpr std::uint8_t kInviteTag = 0x11;
inline constexpr std::uint8_t kInviteTagWithExpiry = 0x21;
inline constexpr std::size_t kPrekeyBundleSize = 225;
inline constexpr std::size_t kPrekeyBundleWithExpirySize = 229;
inline constexpr std::size_t kPrekeyBundleSignedSize = 188;
inline constexpr std::string_view kInviteLinkPrefix = "vellmoran://i/";
inline constexpr std::size_t kInviteLinkSize = 74;
// The blinding index of the bundle's own slot; answer slot i uses i.
inline constexpr std::uint64_t kInviteBundleBlindIndex = ~std::uint64_t{0};

// The inviter's secrets for one invite. Move-only; every secret is wiped
// when the record is dropped.
struct InviteSecrets {
  std::uint8_t state = 0;  // 0 fresh, 1 used (by complete_invite)
  Secret<32> s;            // link secret: all the link carries
  Secret<32> ik_ed;        // Ed25519 identity seed; signs the bundle
  Secret<32> ik_x;         // X25519 identity secret
  Secret<32> spk;          // signed prekey secret, also the first ratchet secret
  Secret<32> opk;          // one-time prekey secret, wiped on completion
  Secret<32> wauth;        // write seed of the inviter's side of the channel

  bool fresh() const noexcept { return state == 0; }
};

// Six fresh random secrets, state fresh.
InviteSecrets new_invite_secrets();
// Five fresh random secrets and the given write seed (a group's write seed
// when the invite is made for a group the user administers).
InviteSecrets new_invite_secrets_with_wauth(Key32 wauth_seed);
// The same record for the same seed on every run: each field is
// HKDF-SHA256(salt = seed, ikm = "qv/friend/inviter/v1", info = its name).
InviteSecrets derive_inviter_secrets(Key32 seed);

// The public half of an invite, signed by its Ed25519 identity key.
struct PrekeyBundle {
  Array<32> ik_ed{};  // Ed25519 public key
  Array<32> ik_x{};   // X25519 public keys
  Array<32> spk{};
  Array<32> opk{};
  Array<32> wauth{};  // write public key
  Ed25519Signature signature{};
  std::uint32_t expiry = 0;  // minutes since 1970-01-01 00:00 UTC; 0 = never

  bool operator==(const PrekeyBundle&) const = default;
};

// "vellmoran/v1/inv-bundle" ‖ 0x11 ‖ ik_ed ‖ ik_x ‖ spk ‖ opk ‖ wauth ‖
// expiry (u32). The tag byte is 0x11 and the expiry is signed whatever the
// wire form, so a bundle cannot be moved between the two forms.
Array<kPrekeyBundleSignedSize> prekey_bundle_signed_message(const PrekeyBundle& bundle);

// The public keys of `secrets` signed with the given expiry. The record's
// state is not consulted.
PrekeyBundle build_prekey_bundle(const InviteSecrets& secrets, std::uint32_t expiry);

// tag ‖ ik_ed ‖ ik_x ‖ spk ‖ signature ‖ opk ‖ wauth [‖ expiry]: 225 bytes
// with tag 0x11 when the expiry is 0, else 229 bytes with tag 0x21.
Bytes encode_prekey_bundle(const PrekeyBundle& bundle);
// Malformed unless exactly 225 bytes with tag 0x11, or exactly 229 bytes
// with tag 0x21 and a non-zero expiry. Does not check the signature.
std::expected<PrekeyBundle, InviteError> decode_prekey_bundle(ByteView bytes);
// BadSignature when ik_ed is not a point or the signature does not verify.
std::expected<void, InviteError> verify_prekey_bundle(const PrekeyBundle& bundle);

// The expiry field for a time in Unix seconds: seconds / 60, at least 1 and
// at most 4294967295.
std::uint32_t expiry_minutes(std::uint64_t unix_seconds);
// Whether a bundle with this expiry is refused at `now` (Unix seconds): it
// is still answered during its whole expiry minute; 0 never expires.
bool invite_expired(std::uint32_t expiry, std::uint64_t now_unix_seconds);

// "vellmoran://i/" and 60 base32 characters.
std::string format_invite_link(Key32 link_secret);
// The link secret of an invite link; BadLink for anything else (no trimming,
// no case folding).
std::expected<Secret<32>, InviteError> parse_invite_link(std::string_view text);
std::string invite_link_of(const InviteSecrets& secrets);

// A relay slot of an invite: where a blob lies and the key it is sealed
// under.
struct InviteSlot {
  Array<32> slot{};
  Secret<32> seal_key;
};
// HKDF-Expand(s, "vellmoran/v1/inv-bundle-leaf", 64).
InviteSlot invite_bundle_leaf(Key32 link_secret);
// HKDF-Expand(s, "vellmoran/v1/inv-resp-leaf" ‖ index (u64), 64).
InviteSlot invite_response_leaf(Key32 link_secret, std::uint64_t answer_index);
// The write seed of every slot of the invite.
Secret<32> invite_wauth_seed(Key32 link_secret);
// The blinding input of slot `slot_index` (kInviteBundleBlindIndex for the
// bundle's slot).
Secret<32> invite_wauth_blind(Key32 link_secret, std::uint64_t slot_index);

}  // namespace qv::crypto
