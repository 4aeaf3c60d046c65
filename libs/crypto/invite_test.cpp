/*
 * Tests invite secrets, prekey bundles, invite links and slot derivations. Fresh and derived
 * secret sets are checked for six distinct fields, and the derived set for repeatability. Bundles
 * are encoded in both wire forms, run through a decoder table, and have every key, signature and
 * expiry bit flipped against verification. Expiry minutes and the last answerable second are
 * pinned with worked timestamps. Links are checked for their 74-character form, the bits carried
 * by the last character, and a list of near-miss inputs the parser must refuse.
 */
#include "crypto/invite.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "crypto/base32.hpp"
#include "crypto/hash.hpp"
#include "crypto/wauth.hpp"
#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

// Hex strings let secrets go into a std::set and compare with EXPECT_NE.
std::string hex(const Secret<32>& s) { return to_hex(s.view()); }

TEST(InviteSecrets, FreshSetsAreRandomAndTheGivenWriteSeedIsKept) {
  const InviteSecrets a = new_invite_secrets(), b = new_invite_secrets();
  EXPECT_TRUE(a.fresh());
  EXPECT_NE(hex(a.s), hex(b.s));
  // Six strings giving a set of size 6 proves no two fields are equal.
  const std::set<std::string> fields = {hex(a.s),   hex(a.ik_ed), hex(a.ik_x),
                                        hex(a.spk), hex(a.opk),   hex(a.wauth)};
  EXPECT_EQ(fields.size(), 6u);

  // sha256 of a fixed text gives the same seed on every run. The record stores it byte for byte,
  // and the bundle publishes its wauth public key.
  const Array<32> group_seed = sha256(as_bytes("group write seed"));
  const InviteSecrets g = new_invite_secrets_with_wauth(group_seed);
  EXPECT_EQ(to_hex(g.wauth.view()), to_hex(group_seed));
  EXPECT_TRUE(g.fresh());
  EXPECT_EQ(build_prekey_bundle(g, 0).wauth, wauth_public_key(wauth_key_from_seed(group_seed)));
}

TEST(InviteSecrets, DerivedSetIsTheSameEveryTimeAndItsFieldsDiffer) {
  const Array<32> seed = sha256(as_bytes("friend seed"));
  const InviteSecrets a = derive_inviter_secrets(seed), b = derive_inviter_secrets(seed);
  EXPECT_TRUE(a.fresh());
  // Pointers to members let one loop compare each of the six Secret fields.
  for (auto f : {&InviteSecrets::s, &InviteSecrets::ik_ed, &InviteSecrets::ik_x,
                 &InviteSecrets::spk, &InviteSecrets::opk, &InviteSecrets::wauth}) {
    EXPECT_TRUE(a.*f == b.*f);
  }
  const std::set<std::string> fields = {hex(a.s),   hex(a.ik_ed), hex(a.ik_x),
                                        hex(a.spk), hex(a.opk),   hex(a.wauth)};
  EXPECT_EQ(fields.size(), 6u);
  EXPECT_FALSE(derive_inviter_secrets(sha256(as_bytes("other seed"))).s == a.s);
}

TEST(PrekeyBundle, BothWireFormsRoundTripAndVerify) {
  const InviteSecrets secrets = new_invite_secrets();
  // 0 uses the 225-byte form with tag 0x11; any other expiry uses the 229-byte form with tag 0x21.
  // The extra 4 bytes are the expiry at the end, and 5 encodes least significant byte first, as
  // 05000000.
  for (std::uint32_t expiry : {0u, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(expiry);
    const PrekeyBundle b = build_prekey_bundle(secrets, expiry);
    EXPECT_EQ(b.spk, x25519_public(secrets.spk));
    EXPECT_EQ(b.opk, x25519_public(secrets.opk));
    EXPECT_EQ(b.ik_x, x25519_public(secrets.ik_x));
    EXPECT_EQ(b.ik_ed, ed25519_public_key(secrets.ik_ed));
    const Bytes wire = encode_prekey_bundle(b);
    if (expiry == 0) {
      EXPECT_EQ(wire.size(), 225u);
      EXPECT_EQ(wire[0], 0x11);
    } else {
      EXPECT_EQ(wire.size(), 229u);
      EXPECT_EQ(wire[0], 0x21);
    }
    if (expiry == 5) {
      EXPECT_EQ(to_hex(ByteView(wire).last(4)), "05000000");
    }
    // The signature sits between spk and opk.
    EXPECT_EQ(to_hex(ByteView(wire).subspan(97, 64)), to_hex(b.signature));
    const auto back = decode_prekey_bundle(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    EXPECT_TRUE(verify_prekey_bundle(*back));
  }
}

TEST(PrekeyBundle, DecoderTable) {
  const InviteSecrets secrets = new_invite_secrets();
  const Bytes plain = encode_prekey_bundle(build_prekey_bundle(secrets, 0));
  const Bytes timed = encode_prekey_bundle(build_prekey_bundle(secrets, 5));
  const auto changed = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  // Keeps the first n bytes, so cut(timed, 225) drops the trailing expiry.
  const auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  Bytes longer = plain;
  longer.push_back(0);
  Bytes timed_zero = timed;
  // The 229-byte form with expiry 0 must be refused, since 0 has its own 225-byte form and each
  // expiry gets only one encoding.
  std::fill(timed_zero.end() - 4, timed_zero.end(), 0);

  struct Case {
    const char* name;
    Bytes bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"225 bytes, tag 0x11", plain, true},
      {"229 bytes, tag 0x21", timed, true},
      {"229 bytes, tag 0x11", changed(timed, 0, 0x11), false},
      {"225 bytes, tag 0x21", changed(plain, 0, 0x21), false},
      {"229 bytes, tag 0x21, expiry 0", timed_zero, false},
      {"wrong tag", changed(plain, 0, 0x12), false},
      {"tag 0", changed(plain, 0, 0x00), false},
      {"226 bytes", longer, false},
      {"224 bytes", cut(plain, 224), false},
      {"228 bytes with tag 0x21", cut(timed, 228), false},
      {"empty", Bytes{}, false},
      {"tag alone", Bytes{0x11}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_prekey_bundle(c.bytes);
    EXPECT_EQ(got.has_value(), c.decodes);
    if (!got) {
      EXPECT_EQ(got.error(), InviteError::Malformed);
    }
  }

  // Moved to the other form: the last four bytes cut and the tag set to
  // 0x11 decodes, but the signed expiry no longer matches.
  Bytes moved = cut(timed, 225);
  moved[0] = 0x11;
  const auto m = decode_prekey_bundle(moved);
  ASSERT_TRUE(m);
  EXPECT_EQ(verify_prekey_bundle(*m).error(), InviteError::BadSignature);
}

TEST(PrekeyBundle, EveryChangedBitOfAKeyTheSignatureOrTheExpiryFailsVerification) {
  const InviteSecrets secrets = new_invite_secrets();
  const PrekeyBundle good = build_prekey_bundle(secrets, 1234);
  ASSERT_TRUE(verify_prekey_bundle(good));
  struct Field {
    const char* name;
    std::span<std::uint8_t> (*bytes)(PrekeyBundle&);
  };
  const Field fields[] = {
      {"ik_ed", [](PrekeyBundle& b) { return std::span<std::uint8_t>(b.ik_ed); }},
      {"ik_x", [](PrekeyBundle& b) { return std::span<std::uint8_t>(b.ik_x); }},
      {"spk", [](PrekeyBundle& b) { return std::span<std::uint8_t>(b.spk); }},
      {"opk", [](PrekeyBundle& b) { return std::span<std::uint8_t>(b.opk); }},
      {"wauth", [](PrekeyBundle& b) { return std::span<std::uint8_t>(b.wauth); }},
      {"signature", [](PrekeyBundle& b) { return std::span<std::uint8_t>(b.signature); }},
  };
  for (const Field& f : fields) {
    PrekeyBundle probe = good;
    // n is the field's byte count; the loop below visits n × 8 bits.
    const std::size_t n = f.bytes(probe).size();
    for (std::size_t bit = 0; bit < n * 8; ++bit) {
      PrekeyBundle b = good;
      // For example, bit 13 flips byte 1 with mask 0x20.
      f.bytes(b)[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      const auto r = verify_prekey_bundle(b);
      ASSERT_FALSE(r) << f.name << " bit " << bit;
      EXPECT_EQ(r.error(), InviteError::BadSignature);
    }
  }
  // Neighbours of 1234 and 1234 with its top bit set all fail, which shows the whole 32-bit expiry
  // is signed.
  for (std::uint32_t expiry : {0u, 1233u, 1235u, 1234u | 0x80000000u}) {
    PrekeyBundle b = good;
    b.expiry = expiry;
    EXPECT_FALSE(verify_prekey_bundle(b)) << expiry;
  }
  // Signed by another identity key than the one it names.
  PrekeyBundle other = good;
  other.ik_ed = ed25519_public_key(new_invite_secrets().ik_ed);
  EXPECT_FALSE(verify_prekey_bundle(other));
}

TEST(PrekeyBundle, ExpiryMinutesAndTheLastMinuteItIsAnswered) {
  // The expectations match whole minutes of the timestamp, raised to 1 at the bottom: 59 gives 1,
  // 120 gives 2, and 1,700,000,180 / 60 gives 28,333,336.
  EXPECT_EQ(expiry_minutes(0), 1u);
  EXPECT_EQ(expiry_minutes(59), 1u);
  EXPECT_EQ(expiry_minutes(60), 1u);
  EXPECT_EQ(expiry_minutes(120), 2u);
  EXPECT_EQ(expiry_minutes(1'700'000'000 + 180), 28'333'336u);
  // 2^40 / 60 is above 0xFFFFFFFF, so the result holds at that top value.
  EXPECT_EQ(expiry_minutes(std::uint64_t{1} << 40), 0xFFFFFFFFu);
  EXPECT_EQ(expiry_minutes(~std::uint64_t{0}), 0xFFFFFFFFu);

  const std::uint32_t e = 28'333'336;
  // Minute e is answerable through second 60e + 59 and expired from 60(e + 1). Expiry 0 never
  // expires; expiry 1 has expired by second 120.
  EXPECT_FALSE(invite_expired(e, 60ull * e - 1));
  EXPECT_FALSE(invite_expired(e, 60ull * e));
  EXPECT_FALSE(invite_expired(e, 60ull * e + 59));
  EXPECT_TRUE(invite_expired(e, 60ull * (e + 1)));
  EXPECT_FALSE(invite_expired(0, ~std::uint64_t{0}));
  EXPECT_TRUE(invite_expired(1, 120));
}

TEST(InviteLink, FormatsToSeventyFourCharactersAndParsesBack) {
  for (int i = 0; i < 20; ++i) {
    const Secret<32> s = Secret<32>::random();
    const std::string link = format_invite_link(s);
    // The payload is 37 bytes (tag, 32-byte secret, 4-byte check), or 296 bits. That takes 60
    // base32 characters (300 bits), which with the 14-character prefix makes 74.
    ASSERT_EQ(link.size(), kInviteLinkSize);
    EXPECT_TRUE(link.starts_with("vellmoran://i/"));
    for (char c : link.substr(14)) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << link;
    }
    // The last character carries one data bit and four zero bits.
    EXPECT_TRUE(link.back() == 'a' || link.back() == 'q') << link;
    const auto back = parse_invite_link(link);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == s);
  }
  InviteSecrets secrets = new_invite_secrets();
  EXPECT_TRUE(*parse_invite_link(invite_link_of(secrets)) == secrets.s);
}

// A link around arbitrary payload bytes, of a kind format never writes.
std::string link_of_payload(ByteView payload) {
  // No padding or check is added here; the caller supplies the whole payload.
  return std::string(kInviteLinkPrefix) + base32_encode(payload);
}

TEST(InviteLink, ParserRefusesEverythingElse) {
  const Secret<32> s = Secret<32>::random();
  const std::string good = format_invite_link(s);
  const std::string body = good.substr(14);

  // A payload with its own first byte and a correct check over it.
  const auto payload_with_tag = [&](std::uint8_t tag) {
    // Tag, then secret, then the first 4 bytes of sha256 over those 33 bytes. The accepted 0x11
    // case at the end shows this matches the format.
    Bytes p{tag};
    p.insert(p.end(), s.view().begin(), s.view().end());
    const Array<32> check = sha256(p);
    p.insert(p.end(), check.begin(), check.begin() + 4);
    return link_of_payload(p);
  };
  std::string bad_check = good;
  // Character 72 carries bits of the check only.
  bad_check[72] = bad_check[72] == 'a' ? 'b' : 'a';
  std::string upper = good;
  upper[20] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[20])));
  // Digits 2–7 have no upper case, so a digit at index 20 is replaced by 'A' to keep the case a
  // real change.
  if (upper == good) upper[20] = 'A';
  std::string nonzero_tail = good;
  // 'a' to 'b' and 'q' to 'r' each set the lowest bit, which is one of the four padding bits.
  nonzero_tail.back() = nonzero_tail.back() == 'a' ? 'b' : 'r';

  const std::string cases[] = {
      "",
      "vellmoran://i/",
      good + " ",
      good + "\n",
      " " + good,
      "VELLMORAN://i/" + body,
      "vellmoran://d/" + body,
      "vellmoran:/i/" + body,
      upper,
      bad_check,
      nonzero_tail,
      good + "a",              // 61 characters
      good.substr(0, 73),      // 59 characters
      payload_with_tag(0x12),  // wrong first byte, right check
      payload_with_tag(0x21),
      "vellmoran://i/" + body.substr(0, 59) + "=",
  };
  for (const std::string& c : cases) {
    const auto r = parse_invite_link(c);
    ASSERT_FALSE(r) << '"' << c << '"';
    EXPECT_EQ(r.error(), InviteError::BadLink);
  }
  // The same construction with tag 0x11 parses, so the cases above fail only on the tag.
  EXPECT_TRUE(parse_invite_link(payload_with_tag(0x11)));
}

TEST(InviteSlots, DerivationsAreDistinctPerIndexAndAgreeWithTheirParts) {
  const Secret<32> s = Secret<32>::random();
  const InviteSlot bundle = invite_bundle_leaf(s);
  const InviteSlot r0 = invite_response_leaf(s, 0), r1 = invite_response_leaf(s, 1);
  EXPECT_NE(bundle.slot, r0.slot);
  EXPECT_NE(r0.slot, r1.slot);
  EXPECT_FALSE(r0.seal_key == r1.seal_key);
  EXPECT_NE(to_hex(bundle.slot), to_hex(bundle.seal_key));
  // The blind for index 0 and the one for kInviteBundleBlindIndex must differ, and the wauth seed
  // must differ from both.
  EXPECT_FALSE(invite_wauth_blind(s, 0) == invite_wauth_blind(s, kInviteBundleBlindIndex));
  EXPECT_FALSE(invite_wauth_seed(s) == invite_wauth_blind(s, 0));
  // Another link secret, other slots.
  EXPECT_NE(invite_bundle_leaf(Secret<32>::random()).slot, bundle.slot);
}

}  // namespace
}  // namespace qv::crypto
