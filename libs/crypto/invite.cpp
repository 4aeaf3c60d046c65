/*
 * Builds and checks the material of an invite. InviteSecrets records are either random or derived
 * from a seed, and build_prekey_bundle signs their public keys over prekey_bundle_signed_message.
 * The bundle travels in one of two wire forms, chosen by whether it has an expiry, and
 * verify_prekey_bundle rebuilds the same message to check the signature. The link carries only the
 * link secret with a 4-byte SHA-256 check. Every relay slot, seal key and wauth input is then
 * derived from that secret by HKDF-Expand, with distinct infos.
 */
#include "crypto/invite.hpp"

#include <algorithm>
#include <limits>

#include "crypto/base32.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/wauth.hpp"
#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

// 37 bytes are 296 bits, which base32 carries in 60 characters; with the 14-character prefix that
// is the 74 of kInviteLinkSize.
constexpr std::size_t kLinkPayloadSize = 37;  // 0x11 ‖ s ‖ check (4)

// wauth is left unset so that each public constructor supplies its own write seed.
InviteSecrets random_except_wauth() {
  InviteSecrets r;
  r.s = Secret<32>::random();
  r.ik_ed = Secret<32>::random();
  r.ik_x = Secret<32>::random();
  r.spk = Secret<32>::random();
  r.opk = Secret<32>::random();
  return r;
}

// The 64 output bytes split in two: the first 32 are the public slot address, the last 32 the seal
// key, kept in a wiping holder.
InviteSlot leaf(Key32 link_secret, ByteView info) {
  Secret<64> okm;
  hkdf_expand_into(link_secret, info, okm.span());
  InviteSlot out;
  std::copy_n(okm.data(), 32, out.slot.begin());
  out.seal_key = Secret<32>(okm.view().subspan<32, 32>());
  return out;
}

// label ‖ index (u64): the info of the indexed derivations.
Bytes indexed_info(std::string_view label, std::uint64_t index) {
  ByteWriter w;
  w.str(label).u64(index);
  return w.take();
}

}  // namespace

InviteSecrets new_invite_secrets() {
  InviteSecrets r = random_except_wauth();
  r.wauth = Secret<32>::random();
  return r;
}

InviteSecrets new_invite_secrets_with_wauth(Key32 wauth_seed) {
  InviteSecrets r = random_except_wauth();
  r.wauth = Secret<32>(wauth_seed);
  return r;
}

// Each field uses the same salt and ikm with its own name as info, so the six secrets differ from
// one another yet come out the same on every run for one seed.
InviteSecrets derive_inviter_secrets(Key32 seed) {
  const auto field = [&](std::string_view name) {
    return hkdf_sha256_key<32>(seed, as_bytes(label::kFriendInviter), as_bytes(name));
  };
  InviteSecrets r;
  r.s = field("s");
  r.ik_ed = field("ik_ed");
  r.ik_x = field("ik_x");
  r.spk = field("spk");
  r.opk = field("opk");
  r.wauth = field("wauth");
  return r;
}

// The tag written is always kInviteTag, whatever the wire form. The signature is not part of the
// message, since it is computed over it.
Array<kPrekeyBundleSignedSize> prekey_bundle_signed_message(const PrekeyBundle& b) {
  Array<kPrekeyBundleSignedSize> m;
  ByteWriter(m)
      .str(label::kInvBundle)
      .u8(kInviteTag)
      .bytes(b.ik_ed)
      .bytes(b.ik_x)
      .bytes(b.spk)
      .bytes(b.opk)
      .bytes(b.wauth)
      .u32(b.expiry);
  return m;
}

PrekeyBundle build_prekey_bundle(const InviteSecrets& secrets, std::uint32_t expiry) {
  PrekeyBundle b;
  b.ik_ed = ed25519_public_key(secrets.ik_ed);
  b.ik_x = x25519_public(secrets.ik_x);
  b.spk = x25519_public(secrets.spk);
  b.opk = x25519_public(secrets.opk);
  b.wauth = wauth_public_key(wauth_key_from_seed(secrets.wauth));
  b.expiry = expiry;
  // The signature is made last, over fields already set, so expiry is covered.
  b.signature = ed25519_sign(secrets.ik_ed, prekey_bundle_signed_message(b));
  return b;
}

Bytes encode_prekey_bundle(const PrekeyBundle& b) {
  ByteWriter w;
  // 1 tag byte, plus five 32-byte keys and a 64-byte signature, is 225 bytes; the 4-byte expiry
  // makes 229.
  w.u8(b.expiry == 0 ? kInviteTag : kInviteTagWithExpiry)
      .bytes(b.ik_ed)
      .bytes(b.ik_x)
      .bytes(b.spk)
      .bytes(b.signature)
      .bytes(b.opk)
      .bytes(b.wauth);
  if (b.expiry != 0) w.u32(b.expiry);
  return w.take();
}

std::expected<PrekeyBundle, InviteError> decode_prekey_bundle(ByteView bytes) {
  // Length and tag must agree, so a 229-byte blob tagged 0x11 or a 225-byte blob tagged 0x21 is
  // refused.
  const bool plain = bytes.size() == kPrekeyBundleSize && bytes[0] == kInviteTag;
  const bool expiring =
      bytes.size() == kPrekeyBundleWithExpirySize && bytes[0] == kInviteTagWithExpiry;
  if (!plain && !expiring) return std::unexpected(InviteError::Malformed);
  ByteReader r(bytes);
  r.skip(1);
  PrekeyBundle b;
  b.ik_ed = r.array<32>();
  b.ik_x = r.array<32>();
  b.spk = r.array<32>();
  b.signature = r.array<kEd25519SignatureSize>();
  b.opk = r.array<32>();
  b.wauth = r.array<32>();
  b.expiry = expiring ? r.u32() : 0;
  // The expiring form with expiry 0 would sign the same message as the
  // plain form: only one of the two is valid.
  if (!r.at_end() || (expiring && b.expiry == 0)) return std::unexpected(InviteError::Malformed);
  return b;
}

// Expiry is not checked here; callers use invite_expired separately.
std::expected<void, InviteError> verify_prekey_bundle(const PrekeyBundle& b) {
  if (!ed25519_verify(b.ik_ed, b.signature, prekey_bundle_signed_message(b))) {
    return std::unexpected(InviteError::BadSignature);
  }
  return {};
}

// 0 means "never", so any time under 60 seconds maps to 1 instead. Minute counts beyond the u32
// range clamp to its maximum. For example, 59 s gives 1 and 150 s gives 2.
std::uint32_t expiry_minutes(std::uint64_t unix_seconds) {
  const std::uint64_t minutes = unix_seconds / 60;
  if (minutes == 0) return 1;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(minutes, std::numeric_limits<std::uint32_t>::max()));
}

// With expiry 100, 6059 s divides to minute 100 and is still accepted; 6060 s gives 101 and is
// refused.
bool invite_expired(std::uint32_t expiry, std::uint64_t now_unix_seconds) {
  return expiry != 0 && now_unix_seconds / 60 > expiry;
}

std::string format_invite_link(Key32 link_secret) {
  // The payload holds the link secret, so it is built in a wiping holder.
  Secret<kLinkPayloadSize> payload;
  payload[0] = kInviteTag;
  std::copy(link_secret.begin(), link_secret.end(), payload.data() + 1);
  const Array<32> check = sha256(payload.view().first<33>());
  std::copy_n(check.begin(), 4, payload.data() + 33);
  return std::string(kInviteLinkPrefix) + base32_encode(payload);
}

std::expected<Secret<32>, InviteError> parse_invite_link(std::string_view text) {
  if (!text.starts_with(kInviteLinkPrefix)) return std::unexpected(InviteError::BadLink);
  const std::optional<SecretBytes> payload = base32_decode(text.substr(kInviteLinkPrefix.size()));
  if (!payload || payload->size() != kLinkPayloadSize || (*payload)[0] != kInviteTag) {
    return std::unexpected(InviteError::BadLink);
  }
  const Array<32> check = sha256(payload->view().first(33));
  // The size was already checked as 37, so the tail after byte 33 is exactly the 4 check bytes.
  if (!ct_equal(ByteView(check).first(4), payload->view().subspan(33))) {
    return std::unexpected(InviteError::BadLink);
  }
  return Secret<32>(payload->view().subspan<1, 32>());
}

std::string_view invite_error_name(InviteError error) noexcept {
  switch (error) {
    case InviteError::BadSignature:
      return "BadSignature";
    case InviteError::ConfirmFailed:
      return "ConfirmFailed";
    case InviteError::AlreadyCompleted:
      return "AlreadyCompleted";
    case InviteError::Malformed:
      return "Malformed";
    case InviteError::BadLink:
      return "BadLink";
    case InviteError::Expired:
      return "Expired";
  }
  // Reached only for a value cast into the enumeration from outside its listed cases.
  return "?";
}

std::string invite_link_of(const InviteSecrets& secrets) { return format_invite_link(secrets.s); }

InviteSlot invite_bundle_leaf(Key32 link_secret) {
  return leaf(link_secret, as_bytes(label::kInvBundleLeaf));
}

// The index is appended to the label, so each answer index gets its own slot and seal key.
InviteSlot invite_response_leaf(Key32 link_secret, std::uint64_t answer_index) {
  return leaf(link_secret, indexed_info(label::kInvRespLeaf, answer_index));
}

Secret<32> invite_wauth_seed(Key32 link_secret) {
  return hkdf_expand_key<32>(link_secret, as_bytes(label::kInvWauthSeed));
}

// The bundle's own slot passes kInviteBundleBlindIndex through the same indexed info as the answer
// slots.
Secret<32> invite_wauth_blind(Key32 link_secret, std::uint64_t slot_index) {
  return hkdf_expand_key<32>(link_secret, indexed_info(label::kInvWauthBlind, slot_index));
}

}  // namespace qv::crypto
