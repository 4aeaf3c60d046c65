/*
 * Tests the roster's name rules, its digest and its fixed-size plaintext form. The helpers build
 * rosters of n members from derived X25519 keys. They encode with a chosen fill byte in place of
 * random bytes, and decode against the roster itself, so a decode passes only when the plaintext
 * reproduces that roster's version, predecessor link and digest. The byte offsets used below
 * follow the checked layout: a count byte, 63 key slots of 32 bytes ending at 2017, a group name
 * length byte and 32 name bytes ending at 2050, then 63 member slots of 25 bytes (a length byte
 * and 24 name bytes) ending at 3625.
 */
#include "crypto/roster.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"
#include "platform/random.hpp"

namespace qv::crypto {
namespace {

// Deterministic per index: the same i always gives the same public key, so member_key(99) lies
// outside every roster roster_of builds.
Array<32> member_key(std::size_t i) {
  Array<32> secret = sha256(as_bytes("member " + std::to_string(i)));
  return x25519_public(secret);
}

// Every roster gets a fixed version and predecessor digest, so the link decode expects matches
// unless a test changes it.
Roster roster_of(std::size_t n, std::uint64_t version = 41) {
  Roster r;
  for (std::size_t i = 0; i < n; ++i) r.keys.push_back(member_key(i));
  r.version = version;
  r.prev_digest = sha256(as_bytes("previous roster"));
  return r;
}

Array<kRosterPlainSize> fill_of(std::uint8_t v) {
  Array<kRosterPlainSize> f;
  f.fill(v);
  return f;
}

// A fixed fill makes the uncovered bytes reproducible, so tests can copy and patch a plaintext. On
// an encoder refusal the test is marked failed and an empty buffer comes back, which decode
// refuses as a wrong length.
Bytes encode(const Roster& r, std::uint8_t fill = 0xA5) {
  auto p = detail::encode_roster_plaintext_with(r, fill_of(fill));
  EXPECT_TRUE(p.has_value());
  return p ? Bytes(p->view().begin(), p->view().end()) : Bytes();
}

// The roster's own version, predecessor link and digest are the values the decoder must reproduce,
// so any patched byte that changes the carried roster is refused.
std::expected<Roster, GroupCtlError> decode(ByteView plain, const Roster& as) {
  return decode_roster_plaintext(plain, as.version, as.prev_digest, roster_digest(as));
}

// --- names ---------------------------------------------------------------

struct NameCase {
  const char* what;
  std::string text;
  std::optional<std::string> group;   // validate_group_name's result, none for Malformed
  std::optional<std::string> member;  // validate_member_name's result
};

// Sizes at the limits: 32 bytes for a group name, 24 for a member name. The multi-byte strings
// reach the same limits in bytes, not in letters.
const std::string k32(32, 'g');
const std::string k24(24, 'm');
const std::string kG16 = [] {
  std::string s;
  for (int i = 0; i < 16; ++i) s += "ğ";  // 2 bytes each: 32
  return s;
}();
const std::string kEuro8 = "€€€€€€€€";  // 3 bytes each: 24

const NameCase kNames[] = {
    {"empty", "", "", ""},
    {"only white space", " \t\u3000 ", "", ""},
    {"trimmed both ends", "  Ali\t", "Ali", "Ali"},
    {"32 bytes", k32, k32, std::nullopt},
    {"33 bytes", k32 + "g", std::nullopt, std::nullopt},
    {"32 bytes inside white space", " \u2003" + k32 + "\u00A0 ", k32, std::nullopt},
    {"24 bytes", k24, k24, k24},
    {"25 bytes", k24 + "m", k24 + "m", std::nullopt},
    {"16 two-byte letters", kG16, kG16, std::nullopt},
    {"one byte past two-byte letters", kG16 + "a", std::nullopt, std::nullopt},
    {"8 three-byte signs", kEuro8, kEuro8, kEuro8},
    {"a three-byte sign past 24", kEuro8 + "€", kEuro8 + "€", std::nullopt},
    {"at sign first", "@ali", "@ali", std::nullopt},
    {"at sign after white space", "  @ali", "@ali", std::nullopt},
    {"at sign inside", "ali@ev", "ali@ev", "ali@ev"},
    {"U+0085 inside", "a\u0085b", std::nullopt, std::nullopt},
    {"U+0085 at both ends", "\u0085ab\u0085", "ab", "ab"},
    {"U+009F inside", "a\u009Fb", std::nullopt, std::nullopt},
    {"U+00A0 inside", "a\u00A0b", "a\u00A0b", "a\u00A0b"},
    {"tab inside", "a\tb", std::nullopt, std::nullopt},
    {"DEL inside",
     "a\x7F"
     "b",
     std::nullopt, std::nullopt},
    {"NUL inside", std::string("a\0b", 3), std::nullopt, std::nullopt},
    {"lone continuation byte", "a\x80", std::nullopt, std::nullopt},
    {"overlong slash", "\xC0\xAF", std::nullopt, std::nullopt},
    {"surrogate", "\xED\xA0\x80", std::nullopt, std::nullopt},
    {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, std::nullopt},
    {"cut short", "ab\xE2\x82", std::nullopt, std::nullopt},
    {"four-byte letter", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
};

TEST(RosterNames, Rules) {
  // Every refusal is Malformed; the result is compared as "name or none".
  auto result = [](const std::expected<std::string, GroupCtlError>& v) {
    EXPECT_TRUE(v || v.error() == GroupCtlError::Malformed);
    // Mapping to an optional lets one table entry hold either the accepted, trimmed name or the
    // refusal.
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  for (const NameCase& c : kNames) {
    EXPECT_EQ(result(validate_group_name(c.text)), c.group) << c.what;
    EXPECT_EQ(result(validate_member_name(c.text)), c.member) << c.what;
  }
}

TEST(RosterNames, SetMemberName) {
  Roster r = roster_of(3);
  // The names list is filled out to the member count with empty names, so the stored name sits at
  // position 1.
  ASSERT_TRUE(set_roster_member_name(r, 1, "  Zeynep "));
  EXPECT_EQ(r.member_names, (std::vector<std::string>{"", "Zeynep", ""}));
  EXPECT_EQ(roster_member_name(r, 1), "Zeynep");
  // An index past the members reads as an empty name, not an error.
  EXPECT_EQ(roster_member_name(r, 3), "");

  // Refused changes leave the roster as it was: a bad name is Malformed
  // even at a bad index (the name is checked first).
  const Roster before = r;
  // Index 3 is one past the three members.
  EXPECT_EQ(set_roster_member_name(r, 3, "Ali").error(), GroupCtlError::NotFound);
  EXPECT_EQ(set_roster_member_name(r, 0, "@Ali").error(), GroupCtlError::Malformed);
  // With both the index and the name bad, Malformed shows the name is checked before the index.
  EXPECT_EQ(set_roster_member_name(r, 9, "@Ali").error(), GroupCtlError::Malformed);
  EXPECT_EQ(r, before);

  // Clearing the only name empties the list.
  ASSERT_TRUE(set_roster_member_name(r, 1, " "));
  EXPECT_TRUE(r.member_names.empty());
}

TEST(RosterNames, IndexOf) {
  Roster r = roster_of(4);
  // The same key at positions 1 and 3 checks that the lowest index is returned.
  r.keys[3] = r.keys[1];
  EXPECT_EQ(roster_index_of(r, r.keys[1]), 1u);  // the first of two
  EXPECT_EQ(roster_index_of(r, r.keys[0]), 0u);
  EXPECT_EQ(roster_index_of(r, member_key(99)), std::nullopt);
}

// --- digest ---------------------------------------------------------------

TEST(RosterDigest, EveryFieldCounts) {
  Roster base = roster_of(3);
  base.group_name = "Aile";
  base.member_names = {"Ali", "", "Ayşe"};
  const Array<32> d = roster_digest(base);

  // Seven copies of base, each changed in exactly one field.
  std::vector<Roster> changed(7, base);
  changed[0].version += 1;
  changed[1].prev_digest[31] ^= 1;
  changed[2].keys[2][0] ^= 1;
  // Removing a member also removes its name, keeping the names list as long as the keys.
  changed[3].keys.pop_back(), changed[3].member_names.pop_back();
  changed[4].group_name = "Aile2";
  changed[5].member_names[1] = "x";
  // Moving the same names to other positions must change the digest, so names are bound to their
  // members, not hashed as a set.
  changed[6].member_names = {"", "Ali", "Ayşe"};  // same names, other members
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(roster_digest(changed[i]), d) << i;

  // A names list whose entries are all empty hashes like no list at all.
  Roster unnamed = roster_of(3);
  const Array<32> plain = roster_digest(unnamed);
  unnamed.member_names = {"", "", ""};
  EXPECT_EQ(roster_digest(unnamed), plain);
}

TEST(RosterDigest, ChainsFromRosterToRoster) {
  Roster first = roster_of(2);
  first.prev_digest = {};
  Roster second = first;
  second.keys.push_back(member_key(2));
  second.version = first.version + 1;
  // The link is the predecessor's full digest, so a change to any field of first also changes what
  // second must carry.
  second.prev_digest = roster_digest(first);

  // The successor read back carries its link; a reader told another
  // predecessor refuses it, since the link is inside the digest.
  const Bytes plain = encode(second);
  const auto read = decode(plain, second);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->prev_digest, roster_digest(first));
  const Array<32> forged_prev = sha256(as_bytes("another predecessor"));
  // Only the expected link differs from the true decode call, so this refusal comes from the
  // predecessor check alone.
  EXPECT_EQ(
      decode_roster_plaintext(plain, second.version, forged_prev, roster_digest(second)).error(),
      GroupCtlError::Malformed);
}

// --- plaintext ------------------------------------------------------------

TEST(RosterPlaintext, RoundTripsAtEverySize) {
  // Counts run from empty to the maximum of 63, with neighbours around 32. Odd counts also carry a
  // group name, so both named and unnamed groups round-trip.
  for (std::size_t n : {0, 1, 31, 32, 62, 63}) {
    Roster r = roster_of(n);
    r.group_name = n % 2 ? "Kuzey Yıldızı" : "";
    if (n > 0) {
      r.member_names.assign(n, "");
      // Twelve two-byte letters fill the 24-byte limit in the last member slot, which ends at the
      // end of the buffer.
      r.member_names[n - 1] = "çğışöüÇĞİŞÖÜ";  // 24 bytes, the last position
    }
    const auto plain = encode_roster_plaintext(r);
    ASSERT_TRUE(plain) << n;
    ASSERT_EQ(plain->size(), kRosterPlainSize);
    // Byte 0 holds the member count.
    EXPECT_EQ((*plain)[0], n);
    const auto read = decode(*plain, r);
    ASSERT_TRUE(read) << n;
    EXPECT_EQ(*read, r) << n;
  }
}

TEST(RosterPlaintext, UncoveredBytesAreRandom) {
  const Roster r = roster_of(2);
  const auto a = encode_roster_plaintext(r);
  const auto b = encode_roster_plaintext(r);
  ASSERT_TRUE(a && b);
  // The fields agree; the key slot after the members, the group name bytes
  // and a member's unused name bytes do not.
  EXPECT_TRUE(std::ranges::equal(a->view().first(65), b->view().first(65)));
  // Offset 65 is the third key slot, unused with two members.
  EXPECT_FALSE(std::ranges::equal(a->view().subspan(65, 32), b->view().subspan(65, 32)));
  // 2018 starts the 32 group name bytes after the length byte at 2017; the group name is empty
  // here.
  EXPECT_FALSE(std::ranges::equal(a->view().subspan(2018, 32), b->view().subspan(2018, 32)));
  // 2051 starts the first member's 24 name bytes after its length byte at 2050; its name is empty.
  EXPECT_FALSE(std::ranges::equal(a->view().subspan(2051, 24), b->view().subspan(2051, 24)));
}

TEST(RosterPlaintext, EncoderRefusesWhatReadersWouldRefuse) {
  struct Case {
    const char* what;
    Roster roster;
    GroupCtlError error;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto change, GroupCtlError e) {
    Roster r = roster_of(3);
    change(r);
    cases.push_back({what, std::move(r), e});
  };
  using enum GroupCtlError;
  add(
      "64 members", [](Roster& r) { r.keys.resize(64, member_key(5)); }, TooManyMembers);
  // Every reader trims the name and then computes another digest: such a
  // roster would leave the group stuck until the next change.
  add(
      "group name with a space before", [](Roster& r) { r.group_name = " Aile"; }, Malformed);
  // U+0085 at an end is trimmed by readers like a space, so accepting it would write a digest no
  // reader can reproduce.
  add(
      "group name with U+0085 after", [](Roster& r) { r.group_name = "Aile\u0085"; }, Malformed);
  add(
      "group name of 33 bytes", [](Roster& r) { r.group_name = std::string(33, 'a'); }, Malformed);
  add(
      "group name with a control", [](Roster& r) { r.group_name = "Ai\x01le"; }, Malformed);
  add(
      "group name not UTF-8", [](Roster& r) { r.group_name = "Ai\xFFle"; }, Malformed);
  add(
      "names list too short",
      [](Roster& r) {
        r.member_names = {"a", "b"};
      },
      Malformed);
  add(
      "names list too long",
      [](Roster& r) {
        r.member_names = {"a", "b", "c", "d"};
      },
      Malformed);
  add(
      "member name untrimmed",
      [](Roster& r) {
        r.member_names = {"a", "b ", "c"};
      },
      Malformed);
  add(
      "member name with at sign",
      [](Roster& r) {
        r.member_names = {"a", "@b", "c"};
      },
      Malformed);
  add(
      "member name of 25 bytes",
      [](Roster& r) {
        r.member_names = {"a", std::string(25, 'b'), "c"};
      },
      Malformed);
  for (const Case& c : cases) {
    // The checker and the encoder must give the same error, so the check tells in advance what
    // encoding would do.
    EXPECT_EQ(check_roster_encoding(c.roster).error(), c.error) << c.what;
    EXPECT_EQ(encode_roster_plaintext(c.roster).error(), c.error) << c.what;
  }
}

TEST(RosterPlaintext, OlderFormsAndLengths) {
  Roster r = roster_of(5);
  r.group_name = "Aile";
  r.member_names = {"a", "", "", "", ""};
  // The full plaintext is the source of both shorter forms below.
  const Bytes plain = encode(r);

  // 2017 bytes: keys only.
  Roster keys_only = r;
  keys_only.group_name.clear();
  keys_only.member_names.clear();
  // The 2017-byte prefix holds only the count and the keys. It must decode to a roster without
  // names and match that roster's digest.
  const auto a = decode(ByteView(plain).first(kRosterPlainSizeKeysOnly), keys_only);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, keys_only);

  // 2050 bytes: keys and group name.
  Roster with_name = keys_only;
  with_name.group_name = "Aile";
  // The 2050-byte prefix adds the group name length and bytes, but no member names.
  const auto b = decode(ByteView(plain).first(kRosterPlainSizeGroupName), with_name);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, with_name);

  // Empty, and one byte short of or past each accepted size (2017, 2050, 3625), must all be
  // refused.
  for (std::size_t len : {std::size_t{0}, std::size_t{2016}, std::size_t{2018}, std::size_t{2051},
                          std::size_t{3624}, std::size_t{3626}}) {
    Bytes p = plain;
    p.resize(len, 0);
    EXPECT_EQ(decode(p, r).error(), GroupCtlError::Malformed) << len;
  }
}

TEST(RosterPlaintext, DecoderRefusals) {
  Roster r = roster_of(3);
  r.group_name = "Aile";
  r.member_names = {"Ali", "", "Can"};
  const Bytes plain = encode(r);
  // The unpatched plaintext decodes, so each refusal below comes from its patch alone.
  ASSERT_TRUE(decode(plain, r));

  struct Case {
    const char* what;
    std::size_t at;
    Bytes bytes;
    GroupCtlError error;
  };
  using enum GroupCtlError;
  const Bytes zero_key(32, 0);
  // Patch offsets: count at 0, the second key at 33, the group name length at 2017 and its bytes
  // from 2018, the first member's length at 2050 and bytes from 2051, and the second member's
  // length at 2075.
  const Case cases[] = {
      {"count 64", 0, {64}, TooManyMembers},
      {"count 255", 0, {255}, TooManyMembers},
      {"count 2: digest differs", 0, {2}, Malformed},
      {"degenerate key", 1 + 32, zero_key, Malformed},
      {"group name length 33", 2017, {33}, Malformed},
      {"group name with a control", 2018, {'A', 0x1B}, Malformed},
      {"group name not UTF-8", 2018, {0xFF}, Malformed},
      {"member name length 25", 2050 + 25, {25}, Malformed},
      {"member name with a space after", 2050, {4, 'A', 'l', 'i', ' '}, Malformed},
      {"member name with at sign", 2050, {3, '@', 'l', 'i'}, Malformed},
      {"member name not UTF-8", 2050, {2, 0xC3, 0x28}, Malformed},
      {"member name changed", 2051, {'B'}, Malformed},
  };
  // "count 2" and "member name changed" still parse as valid fields; they are refused only because
  // the carried roster's digest no longer matches r.
  for (const Case& c : cases) {
    Bytes p = plain;
    std::ranges::copy(c.bytes, p.begin() + c.at);
    const auto got = decode(p, r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

TEST(RosterPlaintext, StoredGroupNameIsTrimmedOnRead) {
  // Written by a peer without the encoder's check: " Aile " in the name
  // bytes and a digest over that untrimmed name.
  Roster r = roster_of(2);
  Bytes plain = encode(r);
  const std::string stored = " Aile ";
  // The length byte becomes 6, the untrimmed size, followed by the six name bytes at 2018.
  plain[2017] = static_cast<std::uint8_t>(stored.size());
  std::ranges::copy(as_bytes(stored), plain.begin() + 2018);
  Roster as_written = r;
  as_written.group_name = stored;
  // The digest over the untrimmed name cannot match, since the reader trims before hashing.
  EXPECT_EQ(
      decode_roster_plaintext(plain, r.version, r.prev_digest, roster_digest(as_written)).error(),
      GroupCtlError::Malformed);

  // The reader holds the trimmed name, so its digest is the trimmed roster's.
  Roster trimmed = r;
  trimmed.group_name = "Aile";
  // Decoding against the trimmed roster's digest is accepted.
  const auto read = decode(plain, trimmed);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->group_name, "Aile");
}

TEST(RosterPlaintext, AllLengthsZeroGiveNoNames) {
  Roster r = roster_of(4);
  r.member_names = {"", "", "", ""};
  const Bytes plain = encode(r, 0x61);  // name bytes behind the zero lengths are 'a'
  const auto read = decode(plain, r);
  ASSERT_TRUE(read);
  // Zero lengths make the 'a' bytes behind them ignored. The list reads back empty rather than as
  // four empty strings, which hashes the same as r's all-empty list.
  EXPECT_TRUE(read->member_names.empty());
}

}  // namespace
}  // namespace qv::crypto
