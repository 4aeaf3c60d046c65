/*
 * Pins the behaviour of ByteWriter, ByteReader and the hex helpers. The tests cover field order
 * and byte order in both writer forms, the process stop on a fixed overrun, and round trips
 * through the reader. They also cover the sticky failure after an overrun and the refusal of
 * odd-length or non-hex input.
 */
#include "crypto/bytes.hpp"

#include <gtest/gtest.h>

namespace qv::crypto {
namespace {

TEST(ByteWriter, WritesLittleEndianFieldsInOrder) {
  ByteWriter w;
  // Expected hex: "6162" for "ab", then 01, then 0x0302 as 02 03, then 0x07060504 as 04 05 06 07,
  // then u64 1 as 01 plus seven zeros, then ee ee.
  w.str("ab").u8(0x01).u16(0x0302).u32(0x07060504).u64(1).fill(2, 0xEE);
  EXPECT_EQ(to_hex(w.view()),
            "616201020304050607"
            "0100000000000000"
            "eeee");
}

TEST(ByteWriter, FixedBufferIsFilledExactly) {
  Array<6> buf{};
  ByteWriter w(buf);
  w.u16(0xBEEF).u32(0xDEADC0DE);
  EXPECT_EQ(w.written(), 6u);
  EXPECT_EQ(to_hex(buf), "efbedec0adde");
}

TEST(ByteWriterDeathTest, WritingPastAFixedBufferStops) {
  Array<3> buf{};
  // A 4-byte write into a 3-byte buffer trips reserve. The death test matches a fragment of
  // reserve's fatal message.
  EXPECT_DEATH(ByteWriter(buf).u32(1), "taştı");
}

TEST(ByteReader, ReadsWhatTheWriterWrote) {
  ByteWriter w;
  w.u8(9).u16(0xA1B2).u32(0xFFFFFFFF).u64(0x0102030405060708).str("xyz");
  const Bytes b = w.take();
  ByteReader r(b);
  EXPECT_EQ(r.u8(), 9);
  EXPECT_EQ(r.u16(), 0xA1B2);
  EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
  EXPECT_EQ(r.u64(), 0x0102030405060708u);
  EXPECT_EQ(r.array<3>(), (Array<3>{'x', 'y', 'z'}));
  EXPECT_TRUE(r.at_end());
}

TEST(ByteReader, AnOverrunFailsForGoodAndYieldsZeros) {
  const Bytes b = {1, 2, 3};
  ByteReader r(b);
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_EQ(r.u16(), 0);  // one byte left: fails, does not read it
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0);  // sticky: the remaining byte is not handed out either
  EXPECT_TRUE(r.bytes(0).empty());
  // at_end is false after a failure even though pos_ sits at the end, because it also requires ok.
  EXPECT_FALSE(r.at_end());

  ByteReader huge(b);
  // SIZE_MAX is larger than the 3 bytes left. A check written as pos_ + n would wrap to a small
  // value.
  EXPECT_TRUE(huge.bytes(SIZE_MAX).empty());  // no wrap-around in the bound check
  EXPECT_FALSE(huge.ok());

  ByteReader into(b);
  Array<4> out{9, 9, 9, 9};
  into.read_into(out);
  EXPECT_EQ(out, (Array<4>{0, 0, 0, 0}));
}

TEST(Hex, RoundTripsAndRefusesBadInput) {
  const Bytes b = {0x00, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(to_hex(b), "007f80ff");
  EXPECT_EQ(from_hex("007F80ff"), b);
  EXPECT_EQ(from_hex(""), Bytes{});
  for (const char* bad : {"0", "0g", "zz", "0 "}) EXPECT_FALSE(from_hex(bad)) << bad;
}

}  // namespace
}  // namespace qv::crypto
