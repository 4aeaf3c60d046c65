/*
 * Builds and opens a group's control box: three sealed replica parts for one period and epoch.
 * Part 0, the head, carries the roster digest, the previous digest, a digest over parts 1 and 2,
 * the sealed roster and a MAC. Parts 1 and 2 carry fixed-size wrap positions, each holding either
 * a member share under a member wrap key, an eviction notice under an evict wrap key, or random
 * filler. Each part's key, slot and blind is derived by HKDF from the control id with a label, the
 * period, the epoch and the part number. Readers open the head, verify the MAC and open the
 * roster, and separately scan parts 1 and 2 for their own wrap.
 */
#include "crypto/groupctl.hpp"

#include <algorithm>

#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "platform/fatal.hpp"
#include "platform/random.hpp"

namespace qv::crypto {
namespace {

// First header byte of every part. open_part refuses any other value.
constexpr std::uint8_t kFormat = 0x01;
// Head sizes accepted besides kControlHeadSize. They correspond to the keys-only and group-name
// sizes of the roster plaintext.
constexpr std::size_t kHeadSizeKeysOnly =
    kControlHeadFixedSize + kRosterPlainSizeKeysOnly + kAeadTagSize;
constexpr std::size_t kHeadSizeGroupName =
    kControlHeadFixedSize + kRosterPlainSizeGroupName + kAeadTagSize;
// These asserts fix the layout sizes, so a constant change that alters the layout fails to
// compile.
static_assert(kControlHeadSize == 3812 && kHeadSizeKeysOnly == 2204 && kHeadSizeGroupName == 2237);
static_assert(kWrapPart1Size == 2603 && kWrapPart2Size == 2523);

// The wrap nonce and the roster nonce are derived from their keys, so a
// wrap carries nothing but its ciphertext.
Secret<24> nonce_of(Key32 key, std::string_view lbl) {
  // The nonce is 24 bytes of HKDF-Expand under the key itself, so a given key and label always
  // give the same nonce.
  return hkdf_expand_key<24>(key, as_bytes(lbl));
}

// info is label, roster digest, epoch, period. The member and evict keys differ only in the label,
// so one wrap seed yields two distinct keys.
Secret<32> wrap_key(std::string_view lbl, Key32 wrap_seed, Key32 roster_digest, std::uint64_t epoch,
                    std::uint64_t period) {
  ByteWriter info;
  info.str(lbl).bytes(roster_digest).u64(epoch).u64(period);
  return hkdf_expand_key<32>(wrap_seed, info.view());
}

// The 64-byte eviction notice of an epoch.
Array<kWrapShareSize> eviction_notice(std::uint64_t epoch) {
  // The label is written from offset 0 and the epoch follows it; the rest of the 64 bytes stay
  // zero. A reader can therefore rebuild the notice of any epoch and compare.
  Array<kWrapShareSize> notice{};
  ByteWriter(notice).str(label::kGrpEvictMarker).u64(epoch);
  return notice;
}

void seal_wrap(Key32 key, Key32 roster_digest, ByteView plain, std::span<std::uint8_t> out) {
  // The roster digest is the associated data, which binds each wrap to the roster it was built
  // for.
  const Secret<24> nonce = nonce_of(key, label::kGrpWrapNonce);
  aead_seal_into(key, nonce, plain, roster_digest, out);
}

// The opened plaintext of a part, checked against its header. Any failure
// is Malformed.
std::expected<SecretBytes, GroupCtlError> open_part(Key32 control_id, std::uint64_t period,
                                                    std::uint64_t epoch, std::uint8_t part,
                                                    ByteView blob) {
  // The key and slot depend on the part number, epoch and period. They are rederived here exactly
  // as the builder derives them.
  const Secret<32> key = control_part_key(control_id, label::kGrpCtrlSeal, period, epoch, part);
  const Array<32> slot = control_part_slot(control_id, period, epoch, part);
  auto plain = open_replica(key, slot, period, blob);
  // Short plaintexts are refused before any header field is read.
  if (!plain || plain->size() < kControlHeaderSize) {
    return std::unexpected(GroupCtlError::Malformed);
  }
  ByteReader r(plain->view());
  // Header layout: format, part number, part count, epoch as u64, then the 32-byte roster digest.
  // The digest therefore starts at offset 11.
  const std::uint8_t format = r.u8();
  const std::uint8_t number = r.u8();
  const std::uint8_t count = r.u8();
  const std::uint64_t got_epoch = r.u64();
  // The epoch inside the header must equal the expected one, so a part from another epoch is
  // refused even if it opens.
  if (format != kFormat || number != part || count != kControlPartCount || got_epoch != epoch) {
    return std::unexpected(GroupCtlError::Malformed);
  }
  return std::move(*plain);
}

// The first whole wrap of either part that opens under `key`, in position
// order.
std::optional<SecretBytes> first_wrap_opening(Key32 key, Key32 roster_digest,
                                              std::span<const SecretBytes, 2> parts) {
  // Same derivation as seal_wrap, so a wrap sealed under key gets the nonce it was sealed with.
  const Secret<24> nonce = nonce_of(key, label::kGrpWrapNonce);
  for (const SecretBytes& part : parts) {
    const ByteView wraps = part.view().subspan(kControlHeaderSize);
    // Trial-decrypts each kMemberWrapSize position in turn and skips a partial trailing slot.
    // Filler and other members' wraps fail to open and are passed over.
    for (std::size_t at = 0; at + kMemberWrapSize <= wraps.size(); at += kMemberWrapSize) {
      if (auto opened = aead_open(key, nonce, wraps.subspan(at, kMemberWrapSize), roster_digest)) {
        return opened;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// HKDF-Expand of the control id with info = label, period, epoch, part. The label selects which
// value is produced: the sealing key, the slot or the blind.
Secret<32> control_part_key(Key32 control_id, std::string_view lbl, std::uint64_t period,
                            std::uint64_t epoch, std::uint8_t part) {
  ByteWriter info;
  info.str(lbl).u64(period).u64(epoch).u8(part);
  return hkdf_expand_key<32>(control_id, info.view());
}

Array<32> control_part_slot(Key32 control_id, std::uint64_t period, std::uint64_t epoch,
                            std::uint8_t part) {
  // The slot uses the same derivation with the slot label. It is copied out of its Secret holder
  // because callers receive it as a plain array.
  const Secret<32> slot = control_part_key(control_id, label::kGrpCtrl, period, epoch, part);
  Array<32> out;
  std::ranges::copy(slot.view(), out.begin());
  return out;
}

std::optional<Array<32>> control_part_effective_slot(Key32 control_id, Key32 group_write_public,
                                                     std::uint64_t period, std::uint64_t epoch,
                                                     std::uint8_t part) {
  // Returns none when blinding the group write key fails. Otherwise it combines this part's slot
  // with the blinded key.
  const Secret<32> blind = control_part_key(control_id, label::kGrpCtrlBlind, period, epoch, part);
  const auto blinded = blind_public_key(group_write_public, blind);
  if (!blinded) return std::nullopt;
  return effective_slot(control_part_slot(control_id, period, epoch, part), *blinded);
}

WriteAuthProof sign_control_part(const WriteAuthKey& key, Key32 control_id, std::uint64_t period,
                                 std::uint64_t epoch, std::uint8_t part, ByteView blob) {
  // Signs with the blind of this exact part, which is the blind control_part_effective_slot
  // applies to the group write key.
  const Secret<32> blind = control_part_key(control_id, label::kGrpCtrlBlind, period, epoch, part);
  const Array<32> digest =
      wauth_message_digest(control_part_slot(control_id, period, epoch, part), blob);
  return wauth_sign_blinded(key, blind, digest);
}

Secret<32> roster_key(Key32 group_secret, Key32 control_id, std::uint64_t period,
                      std::uint64_t epoch) {
  // Sized from the label's own length plus 32 + 8 + 8, so the fixed writer fills it exactly.
  Secret<label::kGrpRoster.size() + 32 + 8 + 8> info;  // holds the control id
  ByteWriter(info.span()).str(label::kGrpRoster).bytes(control_id).u64(period).u64(epoch);
  return hkdf_expand_key<32>(group_secret, info.view());
}

Secret<32> member_wrap_key(Key32 wrap_seed, Key32 roster_digest, std::uint64_t epoch,
                           std::uint64_t period) {
  return wrap_key(label::kGrpWrap, wrap_seed, roster_digest, epoch, period);
}

Secret<32> evict_wrap_key(Key32 wrap_seed, Key32 roster_digest, std::uint64_t epoch,
                          std::uint64_t period) {
  return wrap_key(label::kGrpEvict, wrap_seed, roster_digest, epoch, period);
}

Array<kControlMacSize> control_mac(Key32 mac_key, Key32 control_id, std::uint64_t period,
                                   std::uint64_t epoch, Key32 roster_digest, Key32 wraps_digest) {
  // info is control id, period, epoch, roster digest and wraps digest. The MAC is HKDF output over
  // all of them, so a change to any one changes the MAC.
  Secret<32 + 8 + 8 + 32 + 32> info;  // holds the control id
  ByteWriter(info.span())
      .bytes(control_id)
      .u64(period)
      .u64(epoch)
      .bytes(roster_digest)
      .bytes(wraps_digest);
  Array<kControlMacSize> mac;
  hkdf_expand_into(mac_key, info.view(), mac);
  return mac;
}

void put_control_part_header(ByteWriter& out, std::uint8_t part, std::uint64_t epoch,
                             Key32 roster_digest) {
  // Writes 1 + 1 + 1 + 8 + 32 = 43 bytes: format, part, part count, epoch, roster digest.
  out.u8(kFormat).u8(part).u8(kControlPartCount).u64(epoch).bytes(roster_digest);
}

Array<32> control_wraps_digest(ByteView part1, ByteView part2) {
  // Label-prefixed SHA-256 over the whole plaintexts of parts 1 and 2, headers included, in that
  // order.
  return sha256({as_bytes(label::kGrpCtrlWraps), part1, part2});
}

std::expected<ControlBox, GroupCtlError> build_control_box(Key32 control_id, std::uint64_t period,
                                                           const Roster& roster, Key32 mac_key,
                                                           const ControlWraps& wraps,
                                                           Key32 group_secret) {
  // All randomness is drawn here and handed to the detail builder, whose output depends only on
  // its inputs and this fill. The fill sizes must match the builder's checks, or the process
  // stops.
  Bytes wrap_fill(kWrapPositions * kMemberWrapSize);
  platform::random_bytes(wrap_fill);
  Bytes roster_fill(kRosterPlainSize);
  platform::random_bytes(roster_fill);
  detail::ControlBoxFill fill;
  // Each part's fill is sized as kReplicaMaxData minus that part's data size.
  std::array<Bytes, kControlPartCount> part_fills{Bytes(kReplicaMaxData - kControlHeadSize),
                                                  Bytes(kReplicaMaxData - kWrapPart1Size),
                                                  Bytes(kReplicaMaxData - kWrapPart2Size)};
  for (std::size_t k = 0; k < kControlPartCount; ++k) {
    platform::random_bytes(part_fills[k]);
    platform::random_bytes(fill.part_nonces[k]);
    fill.part_fills[k] = part_fills[k];
  }
  fill.wrap_fill = wrap_fill;
  fill.roster_fill = roster_fill;
  auto box = detail::build_control_box_with(control_id, period, roster, mac_key, wraps,
                                            group_secret, fill);
  wipe(roster_fill);  // the bytes around the names in the roster plaintext
  return box;
}

std::expected<ControlHead, GroupCtlError> open_control_head(Key32 control_id, std::uint64_t period,
                                                            std::uint64_t expected_epoch,
                                                            ByteView blob) {
  auto plain = open_part(control_id, period, expected_epoch, 0, blob);
  if (!plain) return std::unexpected(plain.error());
  const std::size_t size = plain->size();
  // Only the three known head sizes are accepted; anything else is Malformed.
  if (size != kControlHeadSize && size != kHeadSizeKeysOnly && size != kHeadSizeGroupName) {
    return std::unexpected(GroupCtlError::Malformed);
  }
  ControlHead head;
  // The epoch comes from the argument, which open_part already matched against the header.
  head.epoch = expected_epoch;
  ByteReader r(plain->view());
  // Skips format, part, count and epoch to reach the roster digest.
  r.skip(kControlHeaderSize - 32);
  head.roster_digest = r.array<32>();
  head.prev_digest = r.array<32>();
  head.wraps_digest = r.array<32>();
  // The sealed roster is whatever lies between the three digests and the trailing MAC, so its
  // length follows from the head size.
  const ByteView sealed = r.bytes(size - kControlHeadFixedSize);
  head.sealed_roster.assign(sealed.begin(), sealed.end());
  head.mac = r.array<kControlMacSize>();
  // at_end also fails if any earlier read ran short.
  if (!r.at_end()) return std::unexpected(GroupCtlError::Malformed);
  return head;
}

std::expected<Secret<kWrapShareSize>, GroupCtlError> open_control_wraps(
    Key32 control_id, std::uint64_t period, std::uint64_t epoch, Key32 roster_digest,
    Key32 wraps_digest, std::span<const ByteView> parts, Key32 wrap_seed) {
  using enum GroupCtlError;
  // Exactly two views are required: part 1 first, then part 2.
  if (parts.size() != 2) return std::unexpected(Malformed);
  std::array<SecretBytes, 2> plains;
  for (std::uint8_t k = 1; k <= 2; ++k) {
    auto plain = open_part(control_id, period, epoch, k, parts[k - 1]);
    if (!plain) return std::unexpected(Malformed);
    // Offset 11 is the roster digest in the header. Both wrap parts must name the same roster as
    // the digest given by the head.
    if (!ct_equal(plain->view().subspan(11, 32), roster_digest)) return std::unexpected(Malformed);
    plains[k - 1] = std::move(*plain);
  }
  // The digest over both plaintexts must match the head's wraps digest, so wrap parts from a
  // different build are refused.
  if (!ct_equal(control_wraps_digest(plains[0], plains[1]), wraps_digest)) {
    return std::unexpected(Malformed);
  }

  {
    // The member key is tried first. An opened wrap of the wrong size falls through to the
    // eviction check rather than being returned.
    const Secret<32> key = member_wrap_key(wrap_seed, roster_digest, epoch, period);
    if (auto share = first_wrap_opening(key, roster_digest, plains)) {
      if (share->size() == kWrapShareSize) {
        return Secret<kWrapShareSize>(share->view().first<kWrapShareSize>());
      }
    }
  }
  // An evict wrap that opens counts as Evicted only if it holds this epoch's exact notice; any
  // other content is Malformed.
  const Secret<32> key = evict_wrap_key(wrap_seed, roster_digest, epoch, period);
  if (auto notice = first_wrap_opening(key, roster_digest, plains)) {
    const bool evicted = ct_equal(notice->view(), eviction_notice(epoch));
    return std::unexpected(evicted ? Evicted : Malformed);
  }
  // Neither key opens any position, for example when the wrap seed was not included in this build.
  return std::unexpected(NotFound);
}

std::expected<Roster, GroupCtlError> open_roster(const ControlHead& head, Key32 group_secret,
                                                 Key32 control_id, std::uint64_t period) {
  std::optional<SecretBytes> plain;
  {
    // The key and nonce are scoped to this block, so they are released before the roster is
    // decoded.
    const Secret<32> key = roster_key(group_secret, control_id, period, head.epoch);
    const Secret<24> nonce = nonce_of(key, label::kGrpRosterNonce);
    plain = aead_open(key, nonce, head.sealed_roster, head.roster_digest);
  }
  if (!plain) return std::unexpected(GroupCtlError::Malformed);
  // Decoding receives the epoch and both digests, to check them against the roster it finds
  // inside.
  return decode_roster_plaintext(*plain, head.epoch, head.prev_digest, head.roster_digest);
}

bool verify_control_mac(const ControlHead& head, Key32 mac_key, Key32 control_id,
                        std::uint64_t period) {
  const Array<kControlMacSize> expected =
      control_mac(mac_key, control_id, period, head.epoch, head.roster_digest, head.wraps_digest);
  // Compared with ct_equal, which is also used for the digest checks.
  return ct_equal(expected, head.mac);
}

namespace detail {

std::expected<ControlBox, GroupCtlError> build_control_box_with(
    Key32 control_id, std::uint64_t period, const Roster& roster, Key32 mac_key,
    const ControlWraps& wraps, Key32 group_secret, const ControlBoxFill& fill) {
  using enum GroupCtlError;
  // Members take the first n wrap positions and evicted seeds take the next ones.
  const std::size_t n = roster.keys.size();
  const std::size_t evicted = wraps.evicted_wrap_seeds.size();
  // Member seeds and values must match the roster count one for one. Members plus evicted seeds
  // must fit in kWrapPositions.
  if (n > kRosterMaxMembers || wraps.member_wrap_seeds.size() != n ||
      wraps.member_values.size() != n || evicted > kWrapPositions - n) {
    return std::unexpected(TooManyMembers);
  }
  if (auto ok = check_roster_encoding(roster); !ok) return std::unexpected(ok.error());
  // A wrong fill size breaks an invariant of the caller, so the process stops instead of returning
  // an error.
  if (fill.wrap_fill.size() != kWrapPositions * kMemberWrapSize ||
      fill.roster_fill.size() != kRosterPlainSize ||
      fill.part_fills[0].size() != kReplicaMaxData - kControlHeadSize ||
      fill.part_fills[1].size() != kReplicaMaxData - kWrapPart1Size ||
      fill.part_fills[2].size() != kReplicaMaxData - kWrapPart2Size) {
    fatal("kontrol kutusu dolgusu boyu");
  }

  // The epoch is the roster version.
  const std::uint64_t epoch = roster.version;
  const Array<32> digest = roster_digest(roster);

  // Parts 1 and 2, wraps written in place behind their headers.
  Bytes part1(kWrapPart1Size);
  Bytes part2(kWrapPart2Size);
  {
    // Headers fill the first kControlHeaderSize bytes of parts 1 and 2; wraps follow them.
    ByteWriter h1{std::span(part1).first(kControlHeaderSize)};
    put_control_part_header(h1, 1, epoch, digest);
    ByteWriter h2{std::span(part2).first(kControlHeaderSize)};
    put_control_part_header(h2, 2, epoch, digest);
  }
  const Array<kWrapShareSize> notice = eviction_notice(epoch);
  // Positions below kWrapsInPart1 go to part 1; higher ones go to part 2 at j - kWrapsInPart1. For
  // example, with n = 3 and 2 evicted, positions 0 to 2 hold shares, 3 and 4 hold notices, and 5
  // onward hold filler.
  for (std::size_t j = 0; j < kWrapPositions; ++j) {
    const std::span<std::uint8_t> out =
        j < kWrapsInPart1
            ? std::span(part1).subspan(kControlHeaderSize + kMemberWrapSize * j, kMemberWrapSize)
            : std::span(part2).subspan(kControlHeaderSize + kMemberWrapSize * (j - kWrapsInPart1),
                                       kMemberWrapSize);
    if (j < n) {
      Secret<kWrapShareSize> share;
      // The share is the group secret followed by this member's value.
      ByteWriter(share.span()).bytes(group_secret).bytes(wraps.member_values[j]);
      const Secret<32> key = member_wrap_key(wraps.member_wrap_seeds[j], digest, epoch, period);
      seal_wrap(key, digest, share, out);
    } else if (j - n < evicted) {
      const Secret<32> key = evict_wrap_key(wraps.evicted_wrap_seeds[j - n], digest, epoch, period);
      seal_wrap(key, digest, notice, out);
    } else {
      // Filler comes from the same offset j * kMemberWrapSize of wrap_fill.
      std::ranges::copy(fill.wrap_fill.subspan(kMemberWrapSize * j, kMemberWrapSize), out.begin());
    }
  }

  // The wraps digest covers the finished parts 1 and 2. The MAC covers it together with the roster
  // digest.
  const Array<32> wraps_digest = control_wraps_digest(part1, part2);
  const Array<kControlMacSize> mac =
      control_mac(mac_key, control_id, period, epoch, digest, wraps_digest);

  Bytes sealed_roster(kSealedRosterSize);
  {
    // The roster plaintext is padded with roster_fill before sealing.
    auto plain = encode_roster_plaintext_with(roster, fill.roster_fill.first<kRosterPlainSize>());
    if (!plain) return std::unexpected(plain.error());
    const Secret<32> key = roster_key(group_secret, control_id, period, epoch);
    const Secret<24> nonce = nonce_of(key, label::kGrpRosterNonce);
    aead_seal_into(key, nonce, *plain, digest, sealed_roster);
  }
  Bytes head(kControlHeadSize);
  ByteWriter w(head);
  put_control_part_header(w, 0, epoch, digest);
  // Head order is header, previous digest, wraps digest, sealed roster, MAC, which is the order
  // open_control_head reads.
  w.bytes(roster.prev_digest).bytes(wraps_digest).bytes(sealed_roster).bytes(mac);

  ControlBox box;
  const std::array<ByteView, kControlPartCount> datas{head, part1, part2};
  // Each part is sealed under its own key and slot, with its own nonce and padding. A failed seal
  // returns Malformed.
  for (std::uint8_t k = 0; k < kControlPartCount; ++k) {
    const Secret<32> key = control_part_key(control_id, label::kGrpCtrlSeal, period, epoch, k);
    const Array<32> slot = control_part_slot(control_id, period, epoch, k);
    auto sealed =
        seal_replica_with(key, slot, period, datas[k], fill.part_nonces[k], fill.part_fills[k]);
    if (!sealed) return std::unexpected(Malformed);
    box.parts[k] = *sealed;
  }
  return box;
}

}  // namespace detail
}  // namespace qv::crypto
