/*
 * Checks each frame builder byte for byte against a hex string, round-trips admission,
 * member-name, friend and media bytes through their parsers, and walks tables of accepted and
 * refused lengths, counts and headers. The expected strings are put together from to_hex of fixed
 * inputs, so every integer field appears little-endian: an epoch of 0x0102030405060708 is written
 * 0807060504030201. Every table loop streams the case name or length into its failure message, so
 * a single bad row can be told apart from the rest.
 */
#include "core/frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/hash.hpp"

namespace qv::core {
namespace {

using namespace std::literals;
using crypto::Array;
using crypto::as_bytes;
using crypto::Bytes;
using crypto::ByteView;
using crypto::sha256;
using crypto::to_hex;

// Fixed 32-byte values made by hashing labels, so no literal keys are needed; kId fills group-id
// fields and kSecret fills deputy-secret and wrap-root fields.
const Array<32> kId = sha256(as_bytes("group id"));
const Array<32> kSecret = sha256(as_bytes("deputy secret"));
const Array<16> kMediaId = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                            0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Hex of a wiping buffer's bytes, so builder output can be compared as a string.
std::string frame_hex(const crypto::SecretBytes& b) { return to_hex(b.view()); }
// Repeats a two-character hex string n times; rep("00", 30) gives the 60 zero digits that pad a
// 32-byte value whose first two bytes are given.
std::string rep(std::string_view two_hex, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += two_hex;
  return s;
}
// Byte i is i * 7 + 3 cut to 8 bits (index 37 gives 262 mod 256 = 6), so neighbouring positions
// differ and a dropped, repeated or reordered piece fails the reassembly comparison.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Each case pairs a freshly built frame with the full hex it must equal, tag bytes included.
TEST(Frames, EveryBuilderWritesItsExactBytes) {
  const std::string id = to_hex(kId), secret = to_hex(kSecret);
  ControlHeader v3;
  v3.version = 3;
  // Only the first two key bytes are set; the other 30 stay zero, which is why the expected key
  // reads c0c1 followed by 30 zero bytes.
  v3.control_key = crypto::Secret<32>(Array<32>{0xc0, 0xc1});
  const Array<32> root{0xaa, 0xbb};
  // The root's expected hex: its two set bytes, then 30 zero bytes.
  const std::string root_hex = "aabb" + rep("00", 30);

  struct Case {
    const char* name;
    crypto::SecretBytes frame;
    std::string want;
  };
  Case cases[] = {
      {"text", text_frame("merhaba ğ"), "00" + to_hex(as_bytes("merhaba ğ"))},
      {"empty text", text_frame(""), "00"},
      {"wipe", wipe_command_frame(kSecret), "01" + secret},
      {"media", media_frame(Bytes{1, 2, 3}), "02010203"},
      {"contact removed", contact_removed_frame(), "03"},
      {"join request", group_join_request_frame(kId), "0400" + id},
      {"admission without header", group_admission_frame(2, 0x0102030405060708, root, {}),
       "0401"
       "02"
       "0807060504030201" +
           root_hex + rep("00", 32) + "00"},
      {"admission with header", group_admission_frame(3, 1, root, std::move(v3)),
       "0401"
       "03"
       "0100000000000000" +
           root_hex + "c0c1" + rep("00", 30) + "03"},
      {"member left", group_notice_frame(0x02), "040202"},
      {"member name", member_name_frame(kId, "Ayşe"),
       "0403" + id + "05" + to_hex(as_bytes("Ayşe"))},
      {"member name empty", member_name_frame(kId, ""), "0403" + id + "00"},
      {"deputy", deputy_assign_frame(kSecret), "05" + secret},
      {"membership change", membership_change_frame(), "06"},
      {"group removed", group_removed_frame(kId), "07" + id},
      {"friend request", friend_frame(kFriendRequest, 5, 0x1122334455667788, Bytes{0xde, 0xad}),
       "0805"
       "8877665544332211"
       "dead"},
      {"friend acceptance, empty packet", friend_frame(kFriendAcceptance, 62, 1, {}),
       "093e"
       "0100000000000000"},
  };
  // The case name streamed into the failure message identifies which builder differs.
  for (const Case& c : cases) EXPECT_EQ(frame_hex(c.frame), c.want) << c.name;
}

// 24 bytes is the largest name the builder keeps.
TEST(Frames, MemberNameIsCutAtTwentyFourBytes) {
  const std::string name24(24, 'n');
  // 59 = two tag bytes + 32 group id + 1 length byte + 24 name bytes.
  EXPECT_EQ(member_name_frame(kId, name24).size(), 59u);
  // A longer name (callers never pass one) keeps only its first 24 bytes.
  const auto cut = member_name_frame(kId, name24 + "xyz");
  // The length byte reads 18, which is 24 in hex, and only the 24 leading bytes follow it; the
  // three extra bytes are dropped.
  EXPECT_EQ(frame_hex(cut), "0403" + to_hex(kId) + "18" + to_hex(as_bytes(name24)));
}

// A version-2 header must come back through the 74-byte form, whose last byte carries the version.
TEST(Frames, AdmissionRoundTripsThroughTheParser) {
  ControlHeader header;
  header.version = 2;
  header.control_key = crypto::Secret<32>(sha256(as_bytes("control key")));
  const auto frame = group_admission_frame(1, 99, kSecret, std::move(header));
  // subspan(2) skips the 4 and 1 tag bytes, because the parser takes only the body.
  const auto parsed = parse_group_admission(frame.view().subspan(2));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->slot, 1);
  EXPECT_EQ(parsed->epoch, 99u);
  EXPECT_EQ(to_hex(parsed->wrap_root.view()), to_hex(kSecret));
  EXPECT_EQ(parsed->control.version, 2);
  EXPECT_EQ(to_hex(parsed->control.control_key.view()), to_hex(sha256(as_bytes("control key"))));
}

// One 73-byte body (slot, epoch, root, key) is cut or extended per case to reach every accepted
// length and its neighbours.
TEST(Frames, AdmissionParserAcceptsExactlyItsThreeLengths) {
  // slot 3, epoch 7, root of 0x11, key of 0x22, then the version byte.
  Bytes body;
  body.push_back(3);
  for (std::uint8_t b : {7, 0, 0, 0, 0, 0, 0, 0}) body.push_back(b);
  body.insert(body.end(), 32, 0x11);
  body.insert(body.end(), 32, 0x22);
  const std::string key = rep("22", 32), zero = rep("00", 32);

  struct Case {
    std::size_t length;
    int last;  // the version byte at 73, or -1
    bool ok;
    int version;
    std::string key;
  };
  const Case cases[] = {
      {41, -1, true, 0, zero},  // no control header
      {73, -1, true, 1, key},   // no version byte: version 1
      {74, 0, true, 0, zero},   // version 0: key bytes ignored
      {74, 1, true, 1, key},   {74, 3, true, 3, key},  {74, 4, false, 0, ""},
      {74, 255, false, 0, ""}, {0, -1, false, 0, ""},  {40, -1, false, 0, ""},
      {42, -1, false, 0, ""},  {72, -1, false, 0, ""}, {75, 1, false, 0, ""},
  };
  for (const Case& c : cases) {
    // Takes at most the first 73 bytes, so the 41- and 73-byte cases are prefixes of the same
    // body.
    Bytes b(body.begin(), body.begin() + std::min<std::size_t>(c.length, 73));
    // From 74 bytes on, the case's version byte is appended at offset 73.
    if (c.length >= 74) b.push_back(static_cast<std::uint8_t>(c.last));
    // Shortens to the case length or pads with 1 bytes; the 75-byte case is 73 bytes, version 01
    // and one padding 01, and must be refused.
    b.resize(c.length, 1);
    const auto parsed = parse_group_admission(b);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.length << " / " << c.last;
    if (!parsed) continue;
    EXPECT_EQ(parsed->slot, 3);
    EXPECT_EQ(parsed->epoch, 7u);
    EXPECT_EQ(to_hex(parsed->wrap_root.view()), rep("11", 32));
    EXPECT_EQ(parsed->control.version, c.version) << c.length;
    EXPECT_EQ(to_hex(parsed->control.control_key.view()), c.key) << c.length;
  }
}

// body_of writes the length byte independently of the name bytes, so lengths that disagree with
// the name can be built.
TEST(Frames, MemberNameParserTable) {
  const auto body_of = [](std::size_t n_byte, ByteView name) {
    Bytes b(kId.begin(), kId.end());
    b.push_back(static_cast<std::uint8_t>(n_byte));
    b.insert(b.end(), name.begin(), name.end());
    return b;
  };
  const std::string name24(24, 'a');
  struct Case {
    const char* what;
    Bytes body;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"24-byte name", body_of(24, as_bytes(name24)), name24},
      {"empty name", body_of(0, {}), ""},
      {"name kept as given", body_of(4, as_bytes(" a \t")), " a \t"},
      {"two-byte letters", body_of(6, as_bytes("şğü")), "şğü"},
      {"four-byte letter", body_of(4, as_bytes("\xf0\x9f\x98\x80")), "\xf0\x9f\x98\x80"},
      {"length byte 25", body_of(25, as_bytes(std::string(25, 'a'))), std::nullopt},
      {"one byte too long", body_of(3, as_bytes("abcd")), std::nullopt},
      {"one byte short", body_of(5, as_bytes("abcd")), std::nullopt},
      {"only the group id", Bytes(kId.begin(), kId.end()), std::nullopt},
      {"empty", Bytes(), std::nullopt},
      {"invalid utf-8", body_of(2, Bytes{0xc3, 0x28}), std::nullopt},
      {"cut sequence", body_of(1, Bytes{0xc5}), std::nullopt},
      {"overlong slash", body_of(2, Bytes{0xc0, 0xaf}), std::nullopt},
      {"surrogate", body_of(3, Bytes{0xed, 0xa0, 0x80}), std::nullopt},
      {"above U+10FFFF", body_of(4, Bytes{0xf4, 0x90, 0x80, 0x80}), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_member_name(c.body);
    ASSERT_EQ(parsed.has_value(), c.name.has_value()) << c.what;
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, *c.name) << c.what;
    EXPECT_EQ(to_hex(parsed->group_id), to_hex(kId)) << c.what;
  }
  // Builder output, with its two tag bytes skipped, must parse back to the same name.
  const auto frame = member_name_frame(kId, "Zeynep");
  const auto parsed = parse_member_name(frame.view().subspan(2));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "Zeynep");
}

TEST(Frames, FriendBodyParserTable) {
  const auto frame = friend_frame(kFriendRequest, 7, 0x0807060504030201, Bytes{9, 9, 9});
  // subspan(1) skips only the kind byte; the parser starts at the member index.
  const auto parsed = parse_friend_body(frame.view().subspan(1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->member_index, 7);
  EXPECT_EQ(parsed->request_id, 0x0807060504030201u);
  EXPECT_EQ(to_hex(parsed->packet), "090909");

  // Nine bytes is the shortest accepted body: member index 1, then bytes 2 to 9 read little-endian
  // as 0x0908070605040302, and no packet.
  const Bytes nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto bare = parse_friend_body(nine);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->member_index, 1);
  EXPECT_EQ(bare->request_id, 0x0908070605040302u);
  EXPECT_TRUE(bare->packet.empty());
  // Each shorter prefix, down to zero bytes, must be refused.
  for (std::size_t n = 0; n < 9; ++n) {
    EXPECT_FALSE(parse_friend_body(ByteView(nine).first(n))) << n;
  }
}

// Each row gives the piece size, the data length, and the expected piece count and size of the
// last piece; 153600 bytes at 3974 per piece is 38 full pieces (151012 bytes) plus 2588, giving
// 39, and at 2979 it is 51 full pieces plus 1671, giving 52.
TEST(MediaChunks, ChunkingTable) {
  struct Case {
    std::size_t piece, length;
    std::size_t count, last;  // pieces and data bytes of the last piece
  };
  const Case cases[] = {
      {3974, 1, 1, 1},          {3974, 3974, 1, 3974}, {3974, 3975, 2, 1}, {3974, 153600, 39, 2588},
      {2979, 153600, 52, 1671}, {2979, 2979, 1, 2979}, {1, 3, 3, 1},
  };
  for (const Case& c : cases) {
    const Bytes data = pattern(c.length);
    const auto chunks = chunk_media(c.piece, kMediaId, kMediaAudio, data);
    ASSERT_TRUE(chunks) << c.piece << "/" << c.length;
    ASSERT_EQ(chunks->size(), c.count) << c.length;
    Bytes joined;
    // Each chunk is parsed back and its index, count, kind and id are checked; its data is then
    // appended so that the concatenation can be compared with the input.
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const auto parsed = parse_media_chunk((*chunks)[i].view());
      ASSERT_TRUE(parsed) << i;
      EXPECT_EQ(parsed->index, i);
      EXPECT_EQ(parsed->count, c.count);
      EXPECT_EQ(parsed->kind, kMediaAudio);
      EXPECT_EQ(to_hex(parsed->media_id), to_hex(kMediaId));
      // Only the last piece may be shorter than the piece size.
      EXPECT_EQ(parsed->data.size(), i + 1 == c.count ? c.last : c.piece) << i;
      joined.insert(joined.end(), parsed->data.begin(), parsed->data.end());
    }
    EXPECT_EQ(joined, data) << c.length;
  }
  // The exact bytes of a two-piece media.
  const auto two = chunk_media(2, kMediaId, kMediaPhoto, Bytes{0xa1, 0xa2, 0xa3});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(frame_hex((*two)[0]), to_hex(kMediaId) +
                                "0000"
                                "0200"
                                "01"
                                "a1a2");
  EXPECT_EQ(frame_hex((*two)[1]), to_hex(kMediaId) +
                                "0100"
                                "0200"
                                "01"
                                "a3");
  // The channel form is the 3974-byte piece size.
  const auto direct = chunk_media_direct(kMediaId, kMediaPhoto, pattern(3975));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 2u);
  // A 21-byte header plus 3974 data bytes; one tag byte more fills a channel record's 3996 bytes
  // exactly.
  EXPECT_EQ((*direct)[0].size(), 21u + 3974u);
  EXPECT_EQ(1 + (*direct)[0].size(), kMaxFrameSize);
}

TEST(MediaChunks, RefusalsProduceNothing) {
  // One byte over the 153600-byte limit.
  const Bytes big = pattern(153601);
  EXPECT_EQ(chunk_media_direct(kMediaId, 1, big).error(), MediaChunkError::TooLarge);
  EXPECT_EQ(chunk_media_direct(kMediaId, 1, {}).error(), MediaChunkError::Empty);
  // Piece sizes 3975 and 0 both fall outside 1 to 3974.
  EXPECT_EQ(chunk_media(3975, kMediaId, 1, pattern(10)).error(), MediaChunkError::TooLarge);
  EXPECT_EQ(chunk_media(0, kMediaId, 1, pattern(10)).error(), MediaChunkError::TooLarge);
  // Empty wins over a bad piece size.
  EXPECT_EQ(chunk_media(0, kMediaId, 1, {}).error(), MediaChunkError::Empty);
  EXPECT_EQ(to_string(MediaChunkError::TooLarge), "TooLarge");
  EXPECT_EQ(to_string(MediaChunkError::Empty), "Empty");
}

// Builds a raw chunk with little-endian index and count, kind 7 and data_len bytes of 0x5a after
// the 21-byte header, so each field can be set independently of the others.
TEST(MediaChunks, ParserLengthAndCountTable) {
  const auto chunk = [](std::size_t data_len, std::uint16_t index, std::uint16_t count) {
    Bytes b(kMediaId.begin(), kMediaId.end());
    b.push_back(index & 0xff), b.push_back(index >> 8);
    b.push_back(count & 0xff), b.push_back(count >> 8);
    b.push_back(7);  // the kind is not checked
    b.resize(b.size() + data_len, 0x5a);
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  const Case cases[] = {
      {"one data byte", chunk(1, 0, 1), true},
      {"3974 data bytes", chunk(3974, 0, 1), true},
      {"no data (21 bytes)", chunk(0, 0, 1), false},
      {"3975 data bytes (3996 in all)", chunk(3975, 0, 1), false},
      {"index = count", chunk(5, 3, 3), false},
      {"index above count", chunk(5, 9, 3), false},
      {"last index", chunk(5, 52, 53), true},
      {"count 53", chunk(5, 0, 53), true},
      {"count 54", chunk(5, 0, 54), false},
      {"count 0", chunk(5, 0, 0), false},
      {"empty", Bytes(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_media_chunk(c.bytes).has_value(), c.ok) << c.what;
  }
  const Bytes c = chunk(3, 2, 4);
  const auto parsed = parse_media_chunk(c);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, 7);
  // The parsed data points 21 bytes into the caller's buffer rather than into a copy, so it is
  // valid only while that buffer lives.
  EXPECT_EQ(parsed->data.data(), c.data() + 21);  // a view into the input
}

TEST(AudioSniff, Table) {
  // Pads the given head with zeros to n bytes; the default of 12 is the shortest input the sniffer
  // reads.
  const auto data = [](std::initializer_list<std::uint8_t> head, std::size_t n = 12) {
    Bytes b(head);
    b.resize(n, 0);
    return b;
  };
  // The sv literals keep their embedded zero bytes; a plain literal converted to string_view would
  // stop at its first zero byte.
  const auto text = [](std::string_view s, std::size_t n = 12) {
    Bytes b(s.begin(), s.end());
    b.resize(n, 0);
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::string_view> mime;
  };
  const Case cases[] = {
      {"mp4",
       text("\0\0\0\x20"
            "ftypM4A "sv),
       "audio/mp4"},
      {"ftyp wins over OggS", text("OggSftyp"), "audio/mp4"},
      {"ogg", text("OggS"), "audio/ogg"},
      {"flac", text("fLaC"), "audio/flac"},
      {"amr", text("#!AMR\n"), "audio/amr"},
      {"#!AM is not amr", text("#!AMX"), std::nullopt},
      {"wav", text("RIFF\x24\0\0\0WAVE"sv), "audio/wav"},
      {"RIFF without WAVE", text("RIFF\x24\0\0\0AVI "sv), std::nullopt},
      {"id3", text("ID3\x04"), "audio/mpeg"},
      {"webm", data({0x1a, 0x45, 0xdf, 0xa3}), "audio/webm"},
      {"FF F0", data({0xff, 0xf0}), "audio/aac"},
      {"FF F1", data({0xff, 0xf1}), "audio/aac"},
      {"FF F8", data({0xff, 0xf8}), "audio/aac"},
      {"FF F9", data({0xff, 0xf9}), "audio/aac"},
      {"FF FB", data({0xff, 0xfb}), "audio/mpeg"},
      {"FF F2", data({0xff, 0xf2}), "audio/mpeg"},
      {"FF E0", data({0xff, 0xe0}), "audio/mpeg"},
      {"FF DF", data({0xff, 0xdf}), std::nullopt},
      {"jpeg", data({0xff, 0xd8, 0xff}), std::nullopt},
      {"zeros", data({}), std::nullopt},
      {"11 bytes of OggS", text("OggS", 11), std::nullopt},
      {"11 bytes of FF F1", data({0xff, 0xf1}, 11), std::nullopt},
      {"empty", Bytes(), std::nullopt},
  };
  // Rows cover the test order too: "OggSftyp" has ftyp at offset 4 and yields mp4; FF F2 is
  // outside the AAC set and yields mpeg; FF DF is below E0 and yields none; any 11-byte input
  // yields none.
  for (const Case& c : cases) EXPECT_EQ(sniff_audio_mime(c.bytes), c.mime) << c.what;
}

}  // namespace
}  // namespace qv::core
