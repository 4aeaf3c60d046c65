#include "core/group_media.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qv::core {
namespace {

using crypto::Array;
using crypto::Bytes;

Array<16> id_of(std::uint8_t n) {
  Array<16> id{};
  id.fill(n);
  return id;
}

// Pieces own their data here; MediaChunk only views it.
struct Piece {
  Array<16> id;
  std::uint16_t index, count;
  std::uint8_t kind;
  Bytes data;
  MediaChunk chunk() const { return MediaChunk{id, index, count, kind, data}; }
};

Piece piece(std::uint8_t media, std::uint16_t index, std::uint16_t count, std::size_t size,
            std::uint8_t fill, std::uint8_t kind = kMediaPhoto) {
  return Piece{id_of(media), index, count, kind, Bytes(size, fill)};
}

TEST(MediaAssembler, OutOfOrderPiecesJoinInIndexOrder) {
  MediaAssembler m = new_media_assembler();
  EXPECT_FALSE(reassemble_media_chunk(m, 4, piece(1, 2, 3, 5, 0xC2).chunk()));
  EXPECT_FALSE(reassemble_media_chunk(m, 4, piece(1, 0, 3, 7, 0xA0).chunk()));
  // The same piece again replaces its data and completes nothing.
  EXPECT_FALSE(reassemble_media_chunk(m, 4, piece(1, 0, 3, 4, 0xA1).chunk()));
  // Another sender's pieces of the same media id are another media.
  EXPECT_FALSE(reassemble_media_chunk(m, 5, piece(1, 1, 3, 9, 0xEE).chunk()));
  const auto done = reassemble_media_chunk(m, 4, piece(1, 1, 3, 2, 0xB1, kMediaAudio).chunk());
  ASSERT_TRUE(done);
  Bytes want(4, 0xA1);
  want.insert(want.end(), 2, 0xB1);
  want.insert(want.end(), 5, 0xC2);
  EXPECT_EQ(Bytes(done->bytes.view().begin(), done->bytes.view().end()), want);
  EXPECT_EQ(done->kind, kMediaPhoto);  // the kind of the first piece
  EXPECT_EQ(m.pending.size(), 1u);     // sender 5's media is still open
  EXPECT_EQ(m.dropped, 0u);

  const auto single = reassemble_media_chunk(m, 9, piece(2, 0, 1, 3, 0x11).chunk());
  ASSERT_TRUE(single);
  EXPECT_EQ(single->bytes.size(), 3u);
}

TEST(MediaAssembler, PiecesThatDoNotFit) {
  MediaAssembler m = new_media_assembler();
  ASSERT_FALSE(reassemble_media_chunk(m, 1, piece(1, 0, 2, 10, 1).chunk()));
  const std::uint64_t seq = m.next_seq;
  // A piece that names another count is ignored, counting nothing.
  EXPECT_FALSE(reassemble_media_chunk(m, 1, piece(1, 1, 3, 10, 1).chunk()));
  EXPECT_EQ(m.dropped, 0u);
  EXPECT_EQ(m.pending.begin()->second.pieces.size(), 1u);
  EXPECT_EQ(m.next_seq, seq);
  // Two distinct pieces, one of them past the count: given up.
  EXPECT_FALSE(reassemble_media_chunk(m, 1, piece(1, 5, 2, 10, 1).chunk()));
  EXPECT_EQ(m.dropped, 1u);
  EXPECT_TRUE(m.pending.empty());

  // 53 full channel-sized pieces are 210622 bytes: above 153600, given up
  // when the last one arrives.
  for (std::uint16_t i = 0; i < 53; ++i) {
    EXPECT_FALSE(reassemble_media_chunk(m, 2, piece(3, i, 53, 3974, 2).chunk()));
  }
  EXPECT_EQ(m.dropped, 2u);
  EXPECT_TRUE(m.pending.empty());
  // Exactly 153600 bytes pass.
  std::optional<AssembledMedia> whole;
  for (std::uint16_t i = 0; i < 52; ++i) {
    const std::size_t size = i < 51 ? 2979 : 153600 - 51 * 2979;
    whole = reassemble_media_chunk(m, 2, piece(4, i, 52, size, 3).chunk());
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes.size(), kMaxMediaSize);
}

TEST(MediaAssembler, AtMostTwoPendingPerSender) {
  MediaAssembler m = new_media_assembler();
  ASSERT_FALSE(reassemble_media_chunk(m, 7, piece(1, 0, 2, 1, 1).chunk()));
  ASSERT_FALSE(reassemble_media_chunk(m, 7, piece(2, 0, 2, 1, 1).chunk()));
  EXPECT_EQ(m.dropped, 0u);
  ASSERT_FALSE(reassemble_media_chunk(m, 7, piece(3, 0, 2, 1, 1).chunk()));
  EXPECT_EQ(m.dropped, 1u);
  EXPECT_FALSE(m.pending.contains({7, id_of(1)}));  // the oldest went
  EXPECT_TRUE(m.pending.contains({7, id_of(2)}));
  EXPECT_TRUE(m.pending.contains({7, id_of(3)}));
  // The evicted media starts over when its next piece comes.
  EXPECT_FALSE(reassemble_media_chunk(m, 7, piece(1, 1, 2, 1, 1).chunk()));
  EXPECT_FALSE(m.pending.contains({7, id_of(2)}));
  EXPECT_EQ(m.dropped, 2u);
}

TEST(MediaAssembler, AtMostEightPendingInAll) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> senders;  // one new media each, in this order
    std::uint8_t evicted_sender;
    std::uint8_t evicted_media;  // position in `senders`
  };
  const Case cases[] = {
      // Everyone has one: the highest member index loses its media.
      {"tie goes to the highest index", {10, 11, 12, 13, 14, 15, 16, 17, 3}, 17, 7},
      // The newcomer may be the one that goes.
      {"the newcomer is highest", {1, 2, 3, 4, 5, 6, 7, 8, 40}, 40, 8},
      // A sender with two pending media goes first, its oldest one.
      {"most pending first", {20, 5, 21, 5, 22, 23, 24, 25, 26}, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaAssembler m = new_media_assembler();
    for (std::size_t i = 0; i < c.senders.size(); ++i) {
      ASSERT_FALSE(reassemble_media_chunk(
          m, c.senders[i], piece(static_cast<std::uint8_t>(100 + i), 0, 2, 1, 1).chunk()));
    }
    EXPECT_EQ(m.pending.size(), kMaxPendingMedia);
    EXPECT_EQ(m.dropped, 1u);
    EXPECT_FALSE(m.pending.contains(
        {c.evicted_sender, id_of(static_cast<std::uint8_t>(100 + c.evicted_media))}));
  }
}

TEST(MediaAssembler, EvictAndClear) {
  MediaAssembler m = new_media_assembler();
  EXPECT_FALSE(evict_oldest_media(m, 3));
  ASSERT_FALSE(reassemble_media_chunk(m, 3, piece(1, 0, 2, 1, 1).chunk()));
  ASSERT_FALSE(reassemble_media_chunk(m, 3, piece(2, 0, 2, 1, 1).chunk()));
  EXPECT_TRUE(evict_oldest_media(m, 3));
  EXPECT_TRUE(m.pending.contains({3, id_of(2)}));
  EXPECT_EQ(m.dropped, 1u);
  clear_media_assembler(m);
  EXPECT_TRUE(m.pending.empty());
  EXPECT_EQ(m.dropped, 0u);
  EXPECT_EQ(m.next_seq, 2u);  // kept
}

}  // namespace
}  // namespace qv::core
