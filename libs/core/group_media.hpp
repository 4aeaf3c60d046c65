#pragma once
// Reassembly of the photos and voice notes that arrive in a group's media
// inbox, one MediaChunk per group message.
//
// Pieces are kept per (sender, media id) until every piece of that media is
// in. A sender's pieces cannot fill memory: after each piece of an
// unfinished media at most 2 unfinished media per sender and 8 in all are
// kept (the oldest go first), and each media holds at most its piece count
// of pieces. Every media given up counts in `dropped`, which the inbox hands
// to the caller once.
//
// Pieces are message plaintexts: they live in wiping buffers and are wiped
// when the media completes, is given up or the assembler is dropped.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "core/frame.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

// Unfinished media a sender may have, and unfinished media in all, after a
// piece has been taken.
inline constexpr std::size_t kMaxPendingMediaPerSender = 2;
inline constexpr std::size_t kMaxPendingMedia = 8;

struct PendingMedia {
  std::map<std::uint16_t, crypto::SecretBytes> pieces;  // piece index → data
  std::uint64_t seq = 0;                                // arrival order of the media's first piece
  std::uint16_t count = 0;                              // the piece count of its first piece
  std::uint8_t kind = 0;
};

struct MediaAssembler {
  // Keyed by (sender member index, media id).
  std::map<std::pair<std::uint8_t, crypto::Array<16>>, PendingMedia> pending;
  std::uint64_t next_seq = 0;
  std::uint64_t dropped = 0;  // media given up since the inbox last reported them
};

// A whole media: its bytes in piece order and its kind byte.
struct AssembledMedia {
  crypto::SecretBytes bytes;
  std::uint8_t kind = 0;
};

MediaAssembler new_media_assembler();
// Removes (and wipes) every pending piece and sets `dropped` to 0;
// `next_seq` keeps its value.
void clear_media_assembler(MediaAssembler& assembler);

// Takes one piece of `sender`. The first piece of a media fixes its count
// and kind; a later piece with another count is ignored (none, nothing
// counted). A piece replaces earlier data under the same index. Once the
// media holds as many distinct pieces as its count it is removed and either
// returned, joined in index order, or given up (dropped + 1) when an index
// below the count is missing or the whole exceeds 153600 bytes. While it is
// unfinished the limits above are enforced: first the sender's oldest media
// go until it has at most 2, then, while more than 8 are pending in all, the
// oldest media of the sender with the most pending media (the higher member
// index on a tie).
//
// The caller has checked the piece (parse_media_chunk: index below count,
// count 1 to 53, data 1 to 3974 bytes).
std::optional<AssembledMedia> reassemble_media_chunk(MediaAssembler& assembler, std::uint8_t sender,
                                                     const MediaChunk& chunk);

// Gives up the sender's oldest pending media (dropped + 1): true; false
// when the sender has none.
bool evict_oldest_media(MediaAssembler& assembler, std::uint8_t sender);

}  // namespace qv::core
