/*
 * Tests the group control box end to end: each test builds a box with the Box helper below, then
 * opens it as a member or as the holder of the control id would, by going through
 * open_control_head, open_control_wraps, open_roster and verify_control_mac. Tampering tests open
 * a part with part_plain, change bytes and seal them again with reseal, so that the blob still
 * opens and the check under test is the one that refuses it. A member's share is compared with the
 * group secret followed by that member's value, which is what share_of rebuilds. The last test
 * checks that the relay address of each part follows from its write proof.
 */
#include "crypto/groupctl.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <set>

#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/x25519.hpp"
#include "platform/random.hpp"

namespace qv::crypto {
namespace {

// The period every box and open call uses unless a test passes another.
constexpr std::uint64_t kPeriod = 20123;

// Derives a repeatable X25519 public key for member i, using the SHA-256 of tag and index as the
// private key, so that rosters are the same on every run.
Array<32> key_of(std::string_view tag, std::size_t i) {
  return x25519_public(sha256(as_bytes(std::string(tag) + std::to_string(i))));
}

// A repeatable 32-byte secret for wrap seeds and member values; the " seed " infix keeps its hash
// input apart from key_of's for the same tag and index.
Secret<32> seed_of(std::string_view tag, std::size_t i) {
  return Secret<32>(sha256(as_bytes(std::string(tag) + " seed " + std::to_string(i))));
}

// A box of n members and some evicted ones, with everything a member needs
// to open it.
struct Box {
  // Fixed values hashed from constant strings, so every Box of the same shape has the same control
  // id, MAC key and group secret.
  Array<32> control_id = sha256(as_bytes("control id"));
  Array<32> mac_key = sha256(as_bytes("mac key"));
  Array<32> group_secret = sha256(as_bytes("group secret"));
  Roster roster;
  ControlWraps wraps;
  ControlBox box;

  // Fills the roster keys and both member lists in step, so entry i of each belongs to member i,
  // then adds the evicted seeds. A failed build is recorded through EXPECT_TRUE and leaves a
  // default box, so the test goes on and fails at the first open.
  Box(std::size_t n, std::size_t evicted, std::uint64_t period = kPeriod) {
    for (std::size_t i = 0; i < n; ++i) {
      roster.keys.push_back(key_of("member", i));
      wraps.member_wrap_seeds.push_back(seed_of("member", i));
      wraps.member_values.push_back(seed_of("value", i));
    }
    for (std::size_t i = 0; i < evicted; ++i)
      wraps.evicted_wrap_seeds.push_back(seed_of("evicted", i));
    roster.group_name = "Aile";
    roster.version = 812;
    roster.prev_digest = sha256(as_bytes("previous"));
    auto b = build_control_box(control_id, period, roster, mac_key, wraps, group_secret);
    EXPECT_TRUE(b.has_value());
    if (b) box = *b;
  }

  // The header makes the roster version the epoch, so these boxes are always for epoch 812.
  std::uint64_t epoch() const { return roster.version; }
  std::array<ByteView, 2> wrap_parts() const { return {box.parts[1], box.parts[2]}; }

  // On failure this returns an empty ControlHead rather than aborting, so callers still run and
  // report their own mismatches.
  ControlHead head(std::uint64_t period = kPeriod) const {
    auto h = open_control_head(control_id, period, epoch(), box.parts[0]);
    EXPECT_TRUE(h.has_value());
    return h.value_or(ControlHead{});
  }

  // Takes the roster digest and wraps digest from the opened head, as a member would, so a changed
  // part is judged against the head's digests and not against its own.
  std::expected<Secret<64>, GroupCtlError> open_wraps(Key32 seed,
                                                      std::span<const ByteView> parts) const {
    const ControlHead h = head();
    return open_control_wraps(control_id, kPeriod, epoch(), h.roster_digest, h.wraps_digest, parts,
                              seed);
  }
  std::expected<Secret<64>, GroupCtlError> open_wraps(Key32 seed) const {
    const auto parts = wrap_parts();
    return open_wraps(seed, parts);
  }

  // The opened plaintext of part k, and the same re-sealed: what the
  // holder of the control id could write.
  Bytes part_plain(std::uint8_t k) const {
    // Opens a part the way the relay stores it: under its sealing key, for its slot, with the
    // period as the counter.
    const Secret<32> key = control_part_key(control_id, label::kGrpCtrlSeal, kPeriod, epoch(), k);
    auto p = open_replica(key, control_part_slot(control_id, kPeriod, epoch(), k), kPeriod,
                          box.parts[k]);
    EXPECT_TRUE(p.has_value());
    return p ? Bytes(p->view().begin(), p->view().end()) : Bytes();
  }
  // Seals under the same key, slot and period as the build does, so the result opens like a real
  // part. This stands for what someone holding only the control id, and not the MAC key, could
  // produce.
  SealedReplica reseal(std::uint8_t k, ByteView plain) const {
    const Secret<32> key = control_part_key(control_id, label::kGrpCtrlSeal, kPeriod, epoch(), k);
    auto b = seal_replica(key, control_part_slot(control_id, kPeriod, epoch(), k), kPeriod, plain);
    EXPECT_TRUE(b.has_value());
    return b.value_or(SealedReplica{});
  }
};

// Group secret (32) followed by the member's value (32): the 64-byte share the wrap at that
// member's position must yield.
Bytes share_of(const Box& b, std::size_t member) {
  Bytes s(b.group_secret.begin(), b.group_secret.end());
  const auto v = b.wraps.member_values[member].view();
  s.insert(s.end(), v.begin(), v.end());
  return s;
}

// With 63 members every wrap position is used, and the members tried cover both ends of each wraps
// part.
TEST(ControlBox, FullBoxEveryBoundaryMemberFindsItsShare) {
  const Box b(63, 0);
  const ControlHead head = b.head();
  EXPECT_EQ(head.sealed_roster.size(), kSealedRosterSize);
  EXPECT_EQ(head.roster_digest, roster_digest(b.roster));
  EXPECT_EQ(head.prev_digest, b.roster.prev_digest);
  EXPECT_TRUE(verify_control_mac(head, b.mac_key, b.control_id, kPeriod));

  // 31 is the last wrap of part 1, 32 the first of part 2.
  for (std::size_t m : {0, 31, 32, 62}) {
    const auto share = b.open_wraps(b.wraps.member_wrap_seeds[m]);
    ASSERT_TRUE(share) << m;
    EXPECT_TRUE(std::ranges::equal(share->view(), share_of(b, m))) << m;
  }
  const auto roster = open_roster(head, b.group_secret, b.control_id, kPeriod);
  ASSERT_TRUE(roster);
  EXPECT_EQ(*roster, b.roster);
}

TEST(ControlBox, EvictedMembersReadTheirNotice) {
  const Box b(60, 3);
  for (std::size_t e = 0; e < 3; ++e) {
    const auto got = b.open_wraps(b.wraps.evicted_wrap_seeds[e]);
    ASSERT_FALSE(got) << e;
    EXPECT_EQ(got.error(), GroupCtlError::Evicted) << e;
  }
  // A stranger finds nothing.
  EXPECT_EQ(b.open_wraps(seed_of("stranger", 0)).error(), GroupCtlError::NotFound);

  // A seed that holds both a member wrap and an eviction gets its share:
  // member keys are tried first.
  Box both(2, 0);
  // The same seed is listed both as member 1 and as evicted; open_control_wraps tries member keys
  // before the eviction key, so member 1 still gets its share.
  both.wraps.evicted_wrap_seeds.push_back(both.wraps.member_wrap_seeds[1].clone());
  both.box = *build_control_box(both.control_id, kPeriod, both.roster, both.mac_key, both.wraps,
                                both.group_secret);
  const auto share = both.open_wraps(both.wraps.member_wrap_seeds[1]);
  ASSERT_TRUE(share);
  EXPECT_TRUE(std::ranges::equal(share->view(), share_of(both, 1)));
}

// An empty group still gives a full-size head and full-size wrap parts, because box size does not
// depend on the group's size. Any seed finds NotFound, and the roster opens with no keys.
TEST(ControlBox, ZeroMemberBox) {
  Box b(0, 0);
  const ControlHead head = b.head();
  EXPECT_EQ(head.sealed_roster.size(), kSealedRosterSize);  // a 3812-byte head
  EXPECT_EQ(b.part_plain(1).size(), kWrapPart1Size);
  EXPECT_EQ(b.part_plain(2).size(), kWrapPart2Size);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.open_wraps(seed_of("anyone", i)).error(), GroupCtlError::NotFound);
  }
  const auto roster = open_roster(head, b.group_secret, b.control_id, kPeriod);
  ASSERT_TRUE(roster);
  EXPECT_TRUE(roster->keys.empty());
}

TEST(ControlBox, BuildRefusals) {
  using enum GroupCtlError;
  struct Case {
    const char* what;
    std::size_t members, evicted;
    std::function<void(Roster&, ControlWraps&)> change;
    GroupCtlError error;
  };
  // Members plus evicted above 63, and member lists whose length differs from the roster's (4
  // seeds for 5 keys, 6 values for 5), all give TooManyMembers. Names that check_roster_encoding
  // refuses give Malformed.
  const Case cases[] = {
      {"63 and 1 evicted", 63, 1, [](Roster&, ControlWraps&) {}, TooManyMembers},
      {"62 and 2 evicted", 62, 2, [](Roster&, ControlWraps&) {}, TooManyMembers},
      {"64 members", 64, 0, [](Roster&, ControlWraps&) {}, TooManyMembers},
      {"a seed short", 5, 0, [](Roster&, ControlWraps& w) { w.member_wrap_seeds.pop_back(); },
       TooManyMembers},
      {"a value too many", 5, 0,
       [](Roster&, ControlWraps& w) { w.member_values.push_back(Secret<32>::random()); },
       TooManyMembers},
      {"untrimmed group name", 5, 0, [](Roster& r, ControlWraps&) { r.group_name = "Aile "; },
       Malformed},
      {"names list short", 5, 0, [](Roster& r, ControlWraps&) { r.member_names = {"a"}; },
       Malformed},
  };
  for (const Case& c : cases) {
    Roster r;
    ControlWraps w;
    for (std::size_t i = 0; i < c.members; ++i) {
      r.keys.push_back(key_of("member", i));
      w.member_wrap_seeds.push_back(seed_of("member", i));
      w.member_values.push_back(seed_of("value", i));
    }
    for (std::size_t i = 0; i < c.evicted; ++i) w.evicted_wrap_seeds.push_back(seed_of("ev", i));
    c.change(r, w);
    // The build refuses before it derives anything, so the all-zero control id, MAC key and group
    // secret never take part in the result.
    const Array<32> k{};
    EXPECT_EQ(build_control_box(k, 1, r, k, w, k).error(), c.error) << c.what;
  }
  // 63 members and none evicted is the largest box.
  const Box full(63, 0);
  const Box mixed(61, 2);
  EXPECT_EQ(mixed.open_wraps(mixed.wraps.evicted_wrap_seeds[1]).error(), GroupCtlError::Evicted);
}

TEST(ControlBox, ChangedPartsAreRefused) {
  const Box b(40, 1);
  const ControlHead head = b.head();
  const Key32 seed = b.wraps.member_wrap_seeds[35];

  // Any changed byte of a blob keeps it from opening.
  for (std::uint8_t k = 0; k < 3; ++k) {
    SealedReplica bad = b.box.parts[k];
    // Flipping one bit inside a 4096-byte blob breaks its AEAD tag, so the part does not open at
    // all.
    bad[2000] ^= 0x01;
    if (k == 0) {
      EXPECT_EQ(open_control_head(b.control_id, kPeriod, b.epoch(), bad).error(),
                GroupCtlError::Malformed);
    } else {
      // Only part k is replaced; the other part stays genuine, so the refusal comes from the
      // changed blob.
      std::array<ByteView, 2> parts{b.box.parts[1], b.box.parts[2]};
      parts[k - 1] = bad;
      EXPECT_EQ(b.open_wraps(seed, parts).error(), GroupCtlError::Malformed) << int(k);
    }
  }

  // Swapped, missing or extra parts.
  const std::array<ByteView, 2> swapped{b.box.parts[2], b.box.parts[1]};
  // Swapped, the first blob names part 2 in its header where part 1 is expected. One blob or three
  // is refused because exactly two are required.
  EXPECT_EQ(b.open_wraps(seed, swapped).error(), GroupCtlError::Malformed);
  const std::array<ByteView, 1> one{b.box.parts[1]};
  EXPECT_EQ(b.open_wraps(seed, one).error(), GroupCtlError::Malformed);
  const std::array<ByteView, 3> three{b.box.parts[1], b.box.parts[2], b.box.parts[2]};
  EXPECT_EQ(b.open_wraps(seed, three).error(), GroupCtlError::Malformed);

  // A wrap part re-sealed by the holder of the control id with one wrap
  // changed no longer matches the head's wraps digest.
  Bytes p2 = b.part_plain(2);
  // Byte 5 of the first wrap in part 2, which is roster position 32 (a member in a 40-member box).
  // The part still opens, but the wraps digest over parts 1 and 2 no longer matches the head's.
  p2[kControlHeaderSize + 5] ^= 0x01;
  const SealedReplica forged = b.reseal(2, p2);
  const std::array<ByteView, 2> with_forged{b.box.parts[1], forged};
  EXPECT_EQ(b.open_wraps(seed, with_forged).error(), GroupCtlError::Malformed);
  // Unchanged, the same re-seal is accepted: the refusal above is the digest's.
  const SealedReplica same = b.reseal(2, b.part_plain(2));
  const std::array<ByteView, 2> with_same{b.box.parts[1], same};
  EXPECT_TRUE(b.open_wraps(seed, with_same));

  // A part that names another epoch or roster digest in its header.
  for (std::size_t at : {std::size_t{3}, std::size_t{11 + 31}}) {
    Bytes p1 = b.part_plain(1);
    p1[at] ^= 0x01;
    const SealedReplica renamed = b.reseal(1, p1);
    const std::array<ByteView, 2> parts{renamed, b.box.parts[2]};
    EXPECT_EQ(b.open_wraps(seed, parts).error(), GroupCtlError::Malformed) << at;
  }

  // Another expected epoch or period for the head.
  EXPECT_EQ(open_control_head(b.control_id, kPeriod, b.epoch() + 1, b.box.parts[0]).error(),
            GroupCtlError::Malformed);
  // Another period derives another sealing key and slot, so the head does not open. The MAC check
  // after it shows that the genuine head is still accepted.
  EXPECT_EQ(open_control_head(b.control_id, kPeriod + 1, b.epoch(), b.box.parts[0]).error(),
            GroupCtlError::Malformed);
  EXPECT_TRUE(verify_control_mac(head, b.mac_key, b.control_id, kPeriod));
}

TEST(ControlBox, HeadLengthsAndHeader) {
  const Box b(3, 0);
  const Bytes plain = b.part_plain(0);
  // 43 + 32 + 32 + 3641 + 64 = 3812 bytes for a head written today.
  ASSERT_EQ(plain.size(), kControlHeadSize);

  auto head_of = [&](const Bytes& p) {
    return open_control_head(b.control_id, kPeriod, b.epoch(), b.reseal(0, p));
  };
  ASSERT_TRUE(head_of(plain));
  // Lengths one below and one above the 2204 and 3812 head sizes, plus a bare header and one byte
  // less, are all refused. The resize pads longer plaintexts with zeros.
  for (std::size_t len : {std::size_t{42}, std::size_t{43}, std::size_t{2203}, std::size_t{2205},
                          std::size_t{3811}, std::size_t{3813}}) {
    Bytes p = plain;
    p.resize(len, 0);
    EXPECT_EQ(head_of(p).error(), GroupCtlError::Malformed) << len;
  }
  // Byte 0 is the format (0x01), byte 1 the part number, byte 2 the part count (0x03); XOR with
  // 0x04 changes each of them.
  for (std::size_t at : {0, 1, 2}) {  // format, part number, part count
    Bytes p = plain;
    p[at] ^= 0x04;
    EXPECT_EQ(head_of(p).error(), GroupCtlError::Malformed) << at;
  }
}

// A head of the older forms: the roster plaintext cut to 2017 or 2050
// bytes, sealed under the roster key, in a head of 2204 or 2237 bytes.
TEST(ControlBox, OlderHeadFormsStillOpen) {
  // Each older form is rebuilt by hand. The keys-only form drops the group name first, so that its
  // digest and decoded roster match what the shorter plaintext can carry.
  const Box b(4, 0);
  for (std::size_t roster_len : {kRosterPlainSizeKeysOnly, kRosterPlainSizeGroupName}) {
    Roster older = b.roster;
    if (roster_len == kRosterPlainSizeKeysOnly) older.group_name.clear();
    const Array<32> digest = roster_digest(older);
    const auto full = encode_roster_plaintext(older);
    ASSERT_TRUE(full);
    const Secret<32> rkey = roster_key(b.group_secret, b.control_id, kPeriod, b.epoch());
    const Secret<24> nonce = hkdf_expand_key<24>(rkey, as_bytes(label::kGrpRosterNonce));
    // Seals only the first roster_len bytes of today's plaintext under the roster key and nonce,
    // with the roster digest as associated data, as open_roster expects.
    const Bytes sealed = aead_seal(rkey, nonce, full->view().first(roster_len), digest);

    ByteWriter w;
    put_control_part_header(w, 0, b.epoch(), digest);
    // The wraps digest and MAC are zero. Opening the head and the roster reads them but does not
    // check them, so the older head still opens.
    w.bytes(older.prev_digest).bytes(Array<32>{}).bytes(sealed).bytes(Array<64>{});
    // The fixed part is 43 + 32 + 32 + 64 = 171, so 171 + 2017 + 16 = 2204 and 171 + 2050 + 16 =
    // 2237.
    ASSERT_EQ(w.written(), kControlHeadFixedSize + roster_len + kAeadTagSize);

    const auto head = open_control_head(b.control_id, kPeriod, b.epoch(), b.reseal(0, w.view()));
    ASSERT_TRUE(head) << roster_len;
    const auto roster = open_roster(*head, b.group_secret, b.control_id, kPeriod);
    ASSERT_TRUE(roster) << roster_len;
    EXPECT_EQ(*roster, older);
  }
}

TEST(ControlBox, RosterInsideTheHead) {
  const Box b(3, 0);
  const ControlHead head = b.head();
  const Secret<32> rkey = roster_key(b.group_secret, b.control_id, kPeriod, b.epoch());
  const Secret<24> nonce = hkdf_expand_key<24>(rkey, as_bytes(label::kGrpRosterNonce));
  auto with_plain = [&](ByteView plain) {
    ControlHead h = head;
    h.sealed_roster = aead_seal(rkey, nonce, plain, h.roster_digest);
    return open_roster(h, b.group_secret, b.control_id, kPeriod);
  };
  // Recovers the roster plaintext, so that the variants below differ from the real one in a single
  // place and are sealed again with the same key, nonce and digest.
  Bytes plain =
      *aead_open(rkey, nonce, head.sealed_roster, head.roster_digest).transform([](SecretBytes s) {
        return Bytes(s.view().begin(), s.view().end());
      });
  ASSERT_TRUE(with_plain(plain));

  Bytes other_member = plain;
  // Byte 0 is treated as the member count and the first key as bytes 1..32, so this replaces the
  // second key. The plaintext decodes, but to a roster whose digest is not the head's.
  std::ranges::copy(key_of("someone else", 0), other_member.begin() + 1 + 32);
  EXPECT_EQ(with_plain(other_member).error(), GroupCtlError::Malformed);
  Bytes degenerate = plain;
  std::fill_n(degenerate.begin() + 1, 32, 0);
  EXPECT_EQ(with_plain(degenerate).error(), GroupCtlError::Malformed);
  Bytes count64 = plain;
  // A count of 64 is reported as TooManyMembers, not as Malformed.
  count64[0] = 64;
  EXPECT_EQ(with_plain(count64).error(), GroupCtlError::TooManyMembers);

  // Another group secret, control id or period does not open the roster.
  EXPECT_EQ(open_roster(head, b.mac_key, b.control_id, kPeriod).error(), GroupCtlError::Malformed);
  EXPECT_EQ(open_roster(head, b.group_secret, b.mac_key, kPeriod).error(),
            GroupCtlError::Malformed);
  EXPECT_EQ(open_roster(head, b.group_secret, b.control_id, kPeriod + 1).error(),
            GroupCtlError::Malformed);
}

TEST(ControlBox, EvictionNoticesMustBeExact) {
  // A notice that opens but names another epoch, or whose tail is not zero.
  const Box b(2, 0);
  const ControlHead head = b.head();
  const Secret<32> seed = seed_of("evicted", 0);
  for (int variant = 0; variant < 3; ++variant) {
    Array<64> notice{};
    // A notice is the marker, then the epoch as u64, then zeros up to 64 bytes. Variant 0 is
    // exact, variant 1 names the next epoch, variant 2 sets the last tail byte.
    ByteWriter(notice).str(label::kGrpEvictMarker).u64(variant == 1 ? b.epoch() + 1 : b.epoch());
    if (variant == 2) notice[63] = 1;
    const Secret<32> key = evict_wrap_key(seed, head.roster_digest, b.epoch(), kPeriod);
    const Secret<24> nonce = hkdf_expand_key<24>(key, as_bytes(label::kGrpWrapNonce));
    const Bytes wrap = aead_seal(key, nonce, notice, head.roster_digest);
    Bytes p2 = b.part_plain(2);
    // Position 10 of part 2 is roster position 42, far past the two members, where the build put
    // random bytes.
    std::ranges::copy(wrap, p2.begin() + kControlHeaderSize + 80 * 10);
    const SealedReplica part2 = b.reseal(2, p2);
    const std::array<ByteView, 2> parts{b.box.parts[1], part2};
    // The wraps digest is recomputed over the changed part, so the digest check passes and only
    // the notice's own content decides between Evicted and Malformed.
    const Array<32> wd = control_wraps_digest(b.part_plain(1), p2);
    const auto got =
        open_control_wraps(b.control_id, kPeriod, b.epoch(), head.roster_digest, wd, parts, seed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), variant == 0 ? GroupCtlError::Evicted : GroupCtlError::Malformed)
        << variant;
  }
}

TEST(ControlBox, MacChecks) {
  const Box b(3, 0);
  const ControlHead head = b.head();
  EXPECT_TRUE(verify_control_mac(head, b.mac_key, b.control_id, kPeriod));
  // A wrong MAC key (the group secret) or a wrong period changes the expected MAC. Bytes 0 and 63
  // are the first and last of the 64 that are compared.
  EXPECT_FALSE(verify_control_mac(head, b.group_secret, b.control_id, kPeriod));
  EXPECT_FALSE(verify_control_mac(head, b.mac_key, b.control_id, kPeriod + 1));
  for (std::size_t at : {std::size_t{0}, std::size_t{63}}) {
    ControlHead bad = head;
    bad.mac[at] ^= 0x01;
    EXPECT_FALSE(verify_control_mac(bad, b.mac_key, b.control_id, kPeriod)) << at;
  }
  ControlHead other_wraps = head;
  other_wraps.wraps_digest[0] ^= 0x01;
  // The MAC covers the wraps digest, so a head paired with other wrap parts fails.
  EXPECT_FALSE(verify_control_mac(other_wraps, b.mac_key, b.control_id, kPeriod));
}

// The period and the part number both enter the slot and sealing-key derivations, so two periods
// of three parts give six distinct slots and six distinct keys.
TEST(ControlBox, TwoPeriodsSixPlaces) {
  const Box a(3, 0, kPeriod);
  const Box b(3, 0, kPeriod + 1);
  std::set<Array<32>> slots;
  std::set<Bytes> keys;
  for (std::uint64_t period : {kPeriod, kPeriod + 1}) {
    for (std::uint8_t k = 0; k < 3; ++k) {
      slots.insert(control_part_slot(a.control_id, period, a.epoch(), k));
      const Secret<32> key =
          control_part_key(a.control_id, label::kGrpCtrlSeal, period, a.epoch(), k);
      keys.insert(Bytes(key.view().begin(), key.view().end()));
    }
  }
  EXPECT_EQ(slots.size(), 6u);
  EXPECT_EQ(keys.size(), 6u);
  // The roster digest depends on the roster alone, so it is the same in both periods, while each
  // blob opens only under its own period.
  EXPECT_EQ(a.head(kPeriod).roster_digest, b.head(kPeriod + 1).roster_digest);
  // Each box opens only under its own period.
  EXPECT_FALSE(open_control_head(a.control_id, kPeriod + 1, a.epoch(), a.box.parts[0]));
}


TEST(ControlBox, WritesLandWhereMembersFetch) {
  // The administrator's group write key, as the group flows derive it.
  const WriteAuthKey key = wauth_key_from_seed(sha256(as_bytes("group write seed")));
  const Array<32> pub = wauth_public_key(key);
  const Box b(3, 0);
  std::set<Array<32>> addresses;
  for (std::uint8_t k = 0; k < 3; ++k) {
    const auto address = control_part_effective_slot(b.control_id, pub, kPeriod, b.epoch(), k);
    ASSERT_TRUE(address) << int(k);
    addresses.insert(*address);

    // The proof carries the blinded key under which the part is stored,
    // and is an Ed25519 signature by that key of the part's write digest.
    const WriteAuthProof proof =
        sign_control_part(key, b.control_id, kPeriod, b.epoch(), k, b.box.parts[k]);
    // A proof starts with the 32-byte blinded key; the detached Ed25519 signature follows at
    // offset 32.
    const View<32> blinded = std::span(proof).first<32>();
    EXPECT_EQ(effective_slot(control_part_slot(b.control_id, kPeriod, b.epoch(), k), blinded),
              *address);
    const Array<32> digest = wauth_message_digest(
        control_part_slot(b.control_id, kPeriod, b.epoch(), k), b.box.parts[k]);
    EXPECT_EQ(crypto_sign_verify_detached(proof.data() + 32, digest.data(), digest.size(),
                                          blinded.data()),
              0);
    // Not for another part's blob.
    const Array<32> other = wauth_message_digest(
        control_part_slot(b.control_id, kPeriod, b.epoch(), k), b.box.parts[(k + 1) % 3]);
    EXPECT_NE(
        crypto_sign_verify_detached(proof.data() + 32, other.data(), other.size(), blinded.data()),
        0);
  }
  // Each part is blinded with its own value, so the three addresses differ, and none is the slot
  // formed under the unblinded public key.
  EXPECT_EQ(addresses.size(), 3u);
  // The blinded key hides the write key: each part is under another one.
  EXPECT_FALSE(addresses.contains(
      effective_slot(control_part_slot(b.control_id, kPeriod, b.epoch(), 0), pub)));

  // A key that is not a point a write key can be has no addresses.
  Array<32> not_a_point;
  // All 0xFF bytes are not a point that blind_public_key accepts, so no address results.
  not_a_point.fill(0xFF);
  EXPECT_FALSE(control_part_effective_slot(b.control_id, not_a_point, kPeriod, b.epoch(), 0));
  Array<32> identity{};
  // Encoded as y = 1, this is the neutral point of small order, and it is refused as well.
  identity[0] = 1;  // the neutral point: of small order
  EXPECT_FALSE(control_part_effective_slot(b.control_id, identity, kPeriod, b.epoch(), 0));
}

}  // namespace
}  // namespace qv::crypto
