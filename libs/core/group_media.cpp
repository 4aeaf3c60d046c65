/*
 * Collects media pieces per (sender, media id) in the assembler's pending map until a media holds
 * as many distinct pieces as its count, then either joins them in index order or gives the media
 * up. reassemble_media_chunk drives this. While a media stays unfinished, it trims pending media
 * with evict_oldest_media, first for the same sender and then for the busiest sender. Each give-up
 * raises dropped, which clear_media_assembler resets while next_seq keeps growing.
 */
#include "core/group_media.hpp"

#include <algorithm>
#include <array>

namespace qv::core {

MediaAssembler new_media_assembler() { return MediaAssembler{}; }

void clear_media_assembler(MediaAssembler& assembler) {
  assembler.pending.clear();  // each SecretBytes wipes itself
  assembler.dropped = 0;
}

// Scans every pending entry and keeps the sender's media with the smallest seq, which is the one
// whose first piece came earliest.
bool evict_oldest_media(MediaAssembler& assembler, std::uint8_t sender) {
  auto oldest = assembler.pending.end();
  for (auto it = assembler.pending.begin(); it != assembler.pending.end(); ++it) {
    if (it->first.first != sender) continue;
    if (oldest == assembler.pending.end() || it->second.seq < oldest->second.seq) oldest = it;
  }
  if (oldest == assembler.pending.end()) return false;
  assembler.pending.erase(oldest);
  ++assembler.dropped;
  return true;
}

namespace {

std::size_t pending_of(const MediaAssembler& assembler, std::uint8_t sender) {
  return static_cast<std::size_t>(
      std::count_if(assembler.pending.begin(), assembler.pending.end(),
                    [sender](const auto& entry) { return entry.first.first == sender; }));
}

// The sender with the most pending media; the higher member index wins a tie.
std::uint8_t busiest_sender(const MediaAssembler& assembler) {
  // There is one counter for each possible uint8_t sender value, so indexing by the key's sender
  // byte stays in range.
  std::array<std::size_t, 256> counts{};
  for (const auto& entry : assembler.pending) ++counts[entry.first.first];
  std::size_t best = 0;
  for (std::size_t s = 1; s < counts.size(); ++s) {
    // Using >= lets a later index take a tie; for example, one media each at senders 3 and 17
    // yields 17.
    if (counts[s] >= counts[best]) best = s;
  }
  return static_cast<std::uint8_t>(best);
}

}  // namespace

std::optional<AssembledMedia> reassemble_media_chunk(MediaAssembler& assembler, std::uint8_t sender,
                                                     const MediaChunk& chunk) {
  const auto key = std::make_pair(sender, chunk.media_id);
  auto it = assembler.pending.find(key);
  // A new key opens a media whose count and kind come from this first piece, and whose seq orders
  // it for eviction.
  if (it == assembler.pending.end()) {
    PendingMedia fresh;
    fresh.seq = assembler.next_seq++;
    fresh.count = chunk.count;
    fresh.kind = chunk.kind;
    it = assembler.pending.emplace(key, std::move(fresh)).first;
  }
  PendingMedia& media = it->second;
  // A mismatching count is ignored without counting a drop; an entry created just above always
  // matches.
  if (media.count != chunk.count) return std::nullopt;
  media.pieces.insert_or_assign(chunk.index, crypto::SecretBytes(chunk.data));

  // Enough distinct indexes does not prove they are 0 to count-1. With count 2, indexes 0 and 5
  // fill the map, but the loop below finds 1 missing.
  if (media.pieces.size() == media.count) {
    // The media is moved out before erase, because erasing destroys the entry that media refers
    // to.
    PendingMedia done = std::move(media);
    assembler.pending.erase(it);
    std::size_t total = 0;
    bool complete = true;
    for (std::uint16_t i = 0; i < done.count; ++i) {
      const auto piece = done.pieces.find(i);
      if (piece == done.pieces.end()) {
        complete = false;
        break;
      }
      total += piece->second.size();
    }
    // The total is checked before allocating the output, so no buffer above kMaxMediaSize is made.
    if (!complete || total > kMaxMediaSize) {
      ++assembler.dropped;
      return std::nullopt;
    }
    AssembledMedia out{crypto::SecretBytes(total), done.kind};
    std::size_t at = 0;
    for (std::uint16_t i = 0; i < done.count; ++i) {
      const crypto::SecretBytes& piece = done.pieces.at(i);
      std::copy(piece.view().begin(), piece.view().end(), out.bytes.data() + at);
      at += piece.size();
    }
    return out;
  }

  // The per-sender pass runs first, so the global pass sees trimmed counts. The media just
  // extended has the newest seq and goes only when it is its sender's sole pending media in the
  // global pass.
  while (pending_of(assembler, sender) > kMaxPendingMediaPerSender) {
    evict_oldest_media(assembler, sender);
  }
  // Each pass removes one media, and busiest_sender is recomputed because the counts change after
  // each eviction.
  while (assembler.pending.size() > kMaxPendingMedia) {
    evict_oldest_media(assembler, busiest_sender(assembler));
  }
  return std::nullopt;
}

}  // namespace qv::core
