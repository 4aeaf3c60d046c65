/*
 * Seals and opens fixed-size group envelopes. Sealing encrypts the padded body under a per-sender,
 * per-counter key, then writes a 16-byte pairwise tag into each other member's slot. It then seals
 * header, tag area and inner ciphertext under an outer key every member can derive. Opening
 * reverses this: outer seal, header, epoch, the reader's own tag, then the inner seal. Sender and
 * reader rebuild the same salt and auth key from their contexts, so member_keys order and indices
 * must agree on both sides.
 */
#include "crypto/groupmsg.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/groupkeys.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/sodium.hpp"
#include "crypto/x25519.hpp"
#include "platform/random.hpp"

namespace qv::crypto {
namespace {

using Header = Array<kGroupHeaderSize>;

Header make_header(std::uint64_t epoch, std::uint8_t sender, std::uint64_t counter) {
  Header h;
  // Only the low 32 bits of the epoch are written (4 + 1 + 8 = 13 bytes); envelope_epoch rebuilds
  // the rest when opening.
  ByteWriter(h).u32(static_cast<std::uint32_t>(epoch)).u8(sender).u64(counter);
  return h;
}

bool context_holds_together(const GroupMessageContext& ctx) {
  // At most 63 keys keeps every index within the 64 tag slots and a u8. own_index must name a
  // roster entry so that its key and slot exist.
  return ctx.member_keys.size() <= kGroupMaxMembers && ctx.own_index < ctx.member_keys.size();
}

// The tag member `recipient` expects from member `sender` over this
// envelope's nonce, header and inner ciphertext. `shared` is the X25519
// result both of them compute.
GroupTag tag_for(const GroupMessageContext& ctx, Key32 salt, Key32 shared, std::uint8_t sender,
                 std::uint8_t recipient, std::uint64_t counter, Nonce24 nonce,
                 View<kGroupHeaderSize> header, ByteView inner) {
  // Both roster keys, both indices and the counter enter the key, so a tag made for one pair or
  // counter does not verify for another.
  const Secret<32> auth = group_auth_key(salt, shared, ctx.member_keys[sender],
                                         ctx.member_keys[recipient], sender, recipient, counter);
  return group_recipient_tag(auth, ctx.group_id, ctx.namespace_key, nonce, header, inner);
}

}  // namespace

GroupMessageContext new_group_message_context(std::vector<Array<32>> member_keys, Key32 group_id,
                                              Key32 group_secret, bool media, std::uint64_t epoch,
                                              Key32 member_secret, std::uint8_t own_index) {
  GroupMessageContext ctx;
  ctx.member_keys = std::move(member_keys);
  std::copy(group_id.begin(), group_id.end(), ctx.group_id.begin());
  ctx.namespace_key = media ? group_ns_media_key(group_secret) : group_ns_key(group_secret);
  ctx.epoch = epoch;
  // The context takes its own wiping copy of the member secret.
  ctx.member_secret = Secret<32>(member_secret);
  ctx.own_index = own_index;
  return ctx;
}

std::optional<Secret<32>> x25519_shared(Key32 secret, Key32 their_public) {
  Secret<32> clamped(secret);
  clamped[0] &= 0xF8;
  clamped[31] = static_cast<std::uint8_t>((clamped[31] & 0x3F) | 0x40);
  // An all-zero result comes back as none, which callers treat as a degenerate key.
  return x25519(clamped, their_public);
}

std::optional<Secret<32>> group_dh(const GroupMessageContext& ctx, std::size_t index) {
  // Bounds the index before member_keys is read.
  if (index >= ctx.member_keys.size()) return std::nullopt;
  return x25519_shared(ctx.member_secret, ctx.member_keys[index]);
}

bool is_valid_x25519_public(Key32 key) {
  Array<32> probe;
  // One fixed probe is enough: a small-order key gives an all-zero product for every clamped
  // scalar.
  probe.fill(0x42);
  return x25519_shared(probe, key).has_value();
}

bool tags_equal(View<kGroupTagSize> a, View<kGroupTagSize> b) noexcept {
  ensure_sodium();
  // crypto_verify_16 compares in constant time and needs libsodium initialised first.
  return crypto_verify_16(a.data(), b.data()) == 0;
}

Secret<32> group_sender_key(Key32 group_secret, std::uint8_t sender_index, std::uint64_t counter) {
  Array<label::kGrpSnd.size() + 1 + 8> info;
  ByteWriter(info).str(label::kGrpSnd).u8(sender_index).u64(counter);
  return hkdf_expand_key<32>(group_secret, info);
}

Secret<32> group_msg_seal_key(Key32 group_secret, Key32 namespace_key) {
  // Binding the namespace key gives text and media envelopes of one group secret different outer
  // keys.
  Array<label::kGrpMsgSeal.size() + 32> info;
  ByteWriter(info).str(label::kGrpMsgSeal).bytes(namespace_key);
  return hkdf_expand_key<32>(group_secret, info);
}

Array<32> group_auth_salt(Key32 group_id, std::uint64_t epoch) {
  Array<8> e;
  ByteWriter(e).u64(epoch);
  // Uses the full epoch; opening passes ctx.epoch, which equals the envelope's epoch once the
  // epoch checks have passed.
  return sha256({as_bytes(label::kGrpAuthSalt), group_id, e});
}

Secret<32> group_auth_key(Key32 auth_salt, Key32 shared, Key32 sender_public,
                          Key32 recipient_public, std::uint8_t sender_index,
                          std::uint8_t recipient_index, std::uint64_t counter) {
  // 96 bytes hold the shared secret, sender public and recipient public in that order, in a wiping
  // buffer because the shared secret is secret.
  Secret<96> ikm;
  ByteWriter(ikm.span()).bytes(shared).bytes(sender_public).bytes(recipient_public);
  Array<label::kGrpAuth.size() + 1 + 1 + 8> info;
  ByteWriter(info).str(label::kGrpAuth).u8(sender_index).u8(recipient_index).u64(counter);
  return hkdf_sha256_key<32>(auth_salt, ikm.view(), info);
}

GroupTag group_recipient_tag(Key32 auth_key, Key32 group_id, Key32 namespace_key, Nonce24 nonce,
                             View<kGroupHeaderSize> header, ByteView inner_ciphertext) {
  Array<32> mac = hmac_sha256(auth_key, {as_bytes(label::kGrpTag), group_id, namespace_key, nonce,
                                         header, inner_ciphertext});
  GroupTag tag;
  // Truncates the MAC to 16 bytes and wipes the full MAC.
  std::copy_n(mac.begin(), tag.size(), tag.begin());
  wipe(mac);
  return tag;
}

std::expected<GroupEnvelope, GroupMsgError> seal_group_envelope(const GroupMessageContext& ctx,
                                                                Key32 group_secret,
                                                                std::uint64_t counter,
                                                                ByteView text) {
  // Rejects over-long text before any randomness is drawn.
  if (text.size() > kGroupMaxText) return std::unexpected(GroupMsgError::TooLong);
  // The same nonce serves both the inner and outer seal, which use different keys.
  const Array<24> nonce = platform::random_array<24>();
  const Array<kGroupTagAreaSize> tag_fill = platform::random_array<kGroupTagAreaSize>();
  return detail::seal_group_envelope_with(ctx, group_secret, counter, text, nonce, tag_fill);
}

std::expected<OpenedGroupMessage, GroupOpenFailure> open_group_envelope(
    const GroupMessageContext& ctx, Key32 group_secret, ByteView blob) {
  using enum GroupMsgError;
  auto fail = [](GroupMsgError e, std::uint64_t epoch = 0) {
    return std::unexpected(GroupOpenFailure{e, epoch});
  };
  // A blob of 24 bytes or fewer has nothing after its nonce.
  if (blob.size() <= kAeadNonceSize) return fail(Foreign);
  const Nonce24 nonce = blob.first<kAeadNonceSize>();

  std::optional<SecretBytes> outer;
  {
    const Secret<32> outer_key = group_msg_seal_key(group_secret, ctx.namespace_key);
    outer = aead_open(outer_key, nonce, blob.subspan(kAeadNonceSize), ctx.namespace_key);
  }
  if (!outer) return fail(Foreign);
  // 1037 bytes cover the header and all 64 tag slots, so the header reads and the tag read below
  // stay in range.
  if (outer->size() < kGroupInnerOffset) return fail(Malformed);

  const ByteView plain = outer->view();
  ByteReader r(plain);
  const std::uint32_t epoch_low = r.u32();
  const std::uint8_t sender = r.u8();
  const std::uint64_t counter = r.u64();
  const View<kGroupHeaderSize> header = plain.first<kGroupHeaderSize>();

  // The epoch is checked before the sender and tags, so a NewerEpoch failure can carry the
  // envelope's epoch even for a roster the reader lacks.
  const std::uint64_t epoch = detail::envelope_epoch(epoch_low, ctx.epoch);
  if (ctx.epoch < epoch) return fail(NewerEpoch, epoch);
  if (epoch < ctx.epoch) return fail(OlderEpoch);

  if (!context_holds_together(ctx)) return fail(Malformed);
  // The sender's own slot holds no tag, so a reader's own post would otherwise fail as NotForMe;
  // it is flagged own_sender instead.
  if (sender == ctx.own_index)
    return std::unexpected(GroupOpenFailure{Malformed, 0, /*own_sender=*/true});
  if (sender >= ctx.member_keys.size()) return fail(Malformed);
  const std::optional<Secret<32>> shared = group_dh(ctx, sender);
  if (!shared) return fail(Malformed);

  const ByteView inner = plain.subspan(kGroupInnerOffset);
  // The reader's tag is at slot own_index: with own_index 2 it is bytes 45 to 60 of the outer
  // plaintext.
  const View<kGroupTagSize> got =
      plain.subspan(kGroupHeaderSize + kGroupTagSize * ctx.own_index).first<kGroupTagSize>();
  const Array<32> salt = group_auth_salt(ctx.group_id, ctx.epoch);
  GroupTag expected =
      tag_for(ctx, salt, *shared, sender, ctx.own_index, counter, nonce, header, inner);
  // Constant-time compare, then the expected tag is wiped whether or not it matched.
  const bool mine = tags_equal(expected, got);
  wipe(expected);
  // The inner seal is not attempted unless the reader's tag matched.
  if (!mine) return fail(NotForMe);

  std::optional<SecretBytes> body;
  {
    const Secret<32> sender_key = group_sender_key(group_secret, sender, counter);
    body = aead_open(sender_key, nonce, inner, header);
  }
  // The body needs at least its 2-byte length. Example: in a 3003-byte body, L = 3001 passes and L
  // = 3002 fails.
  if (!body || body->size() < 2) return fail(BadBody);
  ByteReader br(body->view());
  const std::size_t len = br.u16();
  if (body->size() < len + 2) return fail(BadBody);
  // Copies exactly L bytes, dropping the zero padding.
  return OpenedGroupMessage{SecretBytes(body->view().subspan(2, len)), counter, sender};
}

namespace detail {

std::expected<GroupEnvelope, GroupMsgError> seal_group_envelope_with(
    const GroupMessageContext& ctx, Key32 group_secret, std::uint64_t counter, ByteView text,
    Nonce24 nonce, View<kGroupTagAreaSize> tag_fill) {
  // Checked again here because detail callers skip seal_group_envelope.
  if (text.size() > kGroupMaxText) return std::unexpected(GroupMsgError::TooLong);
  if (!context_holds_together(ctx)) return std::unexpected(GroupMsgError::Malformed);

  // Outer plaintext: header ‖ tags ‖ inner ciphertext, assembled in place.
  SecretBytes outer(kGroupOuterPlainSize);
  const Header header = make_header(ctx.epoch, ctx.own_index, counter);
  std::copy(header.begin(), header.end(), outer.data());
  // The tag area starts as tag_fill; slots that get no tag below keep those bytes.
  std::copy(tag_fill.begin(), tag_fill.end(), outer.data() + kGroupHeaderSize);
  const std::span<std::uint8_t> inner = outer.span().subspan(kGroupInnerOffset);
  {
    SecretBytes body(kGroupBodySize);  // zero-filled: the padding after the text
    // Writes L as a u16 then the text into the first 2 + L bytes; L is at most 3001, so the cast
    // keeps it exact.
    ByteWriter(body.span().first(2 + text.size()))
        .u16(static_cast<std::uint16_t>(text.size()))
        .bytes(text);
    const Secret<32> sender_key = group_sender_key(group_secret, ctx.own_index, counter);
    // The header is the inner AD, binding epoch, sender and counter to the body.
    aead_seal_into(sender_key, nonce, body, header, inner);
  }

  const Array<32> salt = group_auth_salt(ctx.group_id, ctx.epoch);
  // Only indices below the member count get tags; slots from the member count to 63 keep tag_fill.
  for (std::size_t i = 0; i < ctx.member_keys.size(); ++i) {
    if (i == ctx.own_index) continue;
    const std::optional<Secret<32>> shared = group_dh(ctx, i);
    if (!shared) continue;  // a degenerate key keeps its random slot
    const GroupTag tag = tag_for(ctx, salt, *shared, ctx.own_index, static_cast<std::uint8_t>(i),
                                 counter, nonce, header, inner);
    // Slot i starts at 13 + 16 × i, the same position the reader with own_index i reads.
    std::copy(tag.begin(), tag.end(), outer.data() + kGroupHeaderSize + kGroupTagSize * i);
  }

  GroupEnvelope env;
  std::copy(nonce.begin(), nonce.end(), env.begin());
  const Secret<32> outer_key = group_msg_seal_key(group_secret, ctx.namespace_key);
  // Outer ciphertext (4056 + 16 = 4072 bytes) follows the 24-byte nonce, filling the 4096-byte
  // envelope.
  aead_seal_into(outer_key, nonce, outer, ctx.namespace_key,
                 std::span(env).subspan(kAeadNonceSize));
  return env;
}

std::uint64_t envelope_epoch(std::uint32_t low, std::uint64_t reader_epoch) noexcept {
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 31;
  // Below 2^32 the low bits are the whole epoch.
  if (reader_epoch < kWrap) return low;
  // Base takes the reader's high bits with the envelope's low bits. Example: reader 2^32 + 5, low
  // 2^32 − 16 gives base 2^33 − 16. That is more than 2^31 above the reader, so the epoch is 2^32
  // − 16.
  const std::uint64_t base = (reader_epoch & ~(kWrap - 1)) | low;
  if (base > reader_epoch && base - reader_epoch > kHalf) return base - kWrap;
  // The last condition keeps base + 2^32 from overflowing; when it fails, base is returned as it
  // stands.
  if (base < reader_epoch && reader_epoch - base > kHalf && base <= ~std::uint64_t{0} - kWrap) {
    return base + kWrap;
  }
  return base;
}

}  // namespace detail
}  // namespace qv::crypto
