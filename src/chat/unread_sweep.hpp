#pragma once
// The background unread sweep: the receiver of every paired contact whose
// chat is not open.
//
// One thread for the life of the application, started beside the open
// chat's loop by whichever of open_contact, the end of a pairing and the
// unlock first claims the receive loops. About every two seconds it works
// out the next receive slots of each closed chat (a window of 6 from the
// receive cursor, and after four empty sweeps one gap probe that moves
// with the sweep number), fetches them hidden among cover addresses
// (always two batches of 32, whatever the number of contacts: when more
// are needed a window of 64 rotates through them from sweep to sweep),
// opens what arrived and keeps it in memory for the page until the chat is
// opened (sweep_contact.hpp). It tells the page how many lines wait per
// contact ("qv-unread") and raises one notice per sweep that found
// something.
//
// Whose things are: a sweep belongs to the session open when it began.
// While no session is open it does nothing (no cover plan under a key of
// zeros, no fetch); whatever a sweep would leave after its session ended
// (lines, hand-overs, miss counts, events, notices) is dropped. The open
// chat is never swept: its channel is the open chat loop's, and a second
// copy restored here would read the same records twice.
//
// Streams: each contact's real addresses travel under its own isolation
// label ("k" and its slot index), the open chat's form; cover addresses
// are spread over the same labels by their first byte.
//
// Locks: one ordinary cell at a time (session, then deferred_checkpoints,
// active_chat and unread_texts, in the save), none across a fetch; never the
// live chat's.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/application.hpp"
#include "chat/batch_fetch.hpp"
#include "chat/open_chat_poll.hpp"
#include "chat/sweep_contact.hpp"

namespace qv::chat {

// "✉ Açık olmayan bir sohbete {total} yeni mesaj geldi —", 34 spaces,
// "kişi listesinden o sohbeti aç."
std::string unread_notice(std::uint64_t total);

// "⚠ {n} yarım medya düştü (tampon taştı) — gönderenden tekrar iste"
std::string sweep_dropped_media_notice(std::uint64_t n);

// The isolation label of a contact's fetches: "k" and its slot index.
std::string isolation_tag(std::uint8_t contact);

// Slot address → the label of the contact that owns it.
using TagMap = std::unordered_map<relay::Address, std::string, SlotAddressHash>;

// The labels of the contacts, in their order.
std::vector<std::string> cover_key_names(std::span<const SweptContact> contacts);
// Every pair's address of every contact, under its contact's label.
TagMap cover_address_map(std::span<const SweptContact> contacts);
// The address's label in `tags`; for a cover address, the fallback label at
// (first byte mod the number of fallback labels). `fallback` is not empty.
std::string isolation_tag_for_address(const TagMap& tags, std::span<const std::string> fallback,
                                      const relay::Address& address);

// spawn_unread_sweep: starts the sweep on a thread the application keeps
// (asked to stop and joined when the application ends). Called once, by the
// one caller that claimed the receive loops, right after the open chat's
// loop.
void spawn_unread_sweep(app::Application& app);

namespace detail {

// One sweep, sweep number `sweep` (1 for the first), over the relays given
// (not empty):
//  1. the open chat's index (active_chat) as the snapshot;
//  2. under session: none open: total 0; else its generation, the cover key
//     and the swept contacts: active slots with a stored checkpoint, other
//     than the snapshot's, in slot order; none: total 0;
//  3. copies of deferred_checkpoints and sweep_misses;
//  4. under session (still the sweep's, else total 0): for each swept
//     contact whose slot is still active, the base (stored checkpoint), the
//     source (the hand-over's newer state when its base is the base, else
//     the base), the channel restored from the source (a contact whose
//     source does not restore is left out), its miss count (the running
//     count when it was taken on this base), and its pairs: the window of 6
//     from the receive cursor, then the one gap probe of the sweep number
//     (none below 4 misses);
//  5. build_cover_plan of every pair's address, the cover key and the sweep
//     number; each batch of 32, in plan order, grouped by
//     isolation_tag_for_address (groups in label order, addresses in batch
//     order) and fetched with batch_fetch; when that gives none, in four
//     waves of 8 addresses one by one, each under its own label;
//  6. handle_swept_contact for each contact in order, adding up the counts;
//     a verified wipe: the remote wipe seam (when there is one) and
//     "qv-deputy-wiped" with its lines, total 0; the session ended: the
//     total so far;
//  7. after the last contact: the partial-media buffer's dropped count,
//     taken (reset); above 0 raises "qv-error" sweep_dropped_media_notice.
// The stop token is checked between the fetches; a stop answers 0.
std::uint64_t background_sweep(app::Application& app, const PollSeams& seams,
                               std::span<const std::string> relays, std::uint64_t sweep,
                               std::stop_token stop = {});

// The sweep's round: the relays (none: nothing); no session open: nothing;
// otherwise the sweep number moves on and background_sweep runs; a total
// above 0 raises "qv-unread" {index, count} for each entry of unread_texts
// (copied under its lock; nothing when the session ended), the count being
// the entry's lines that are not warnings, then the unread notice through
// the notice seam. Answers whether a sweep ran.
bool run_unread_sweep_round(app::Application& app, const PollSeams& seams,
                            std::uint64_t& sweep_number, std::stop_token stop = {});

// The loop: rounds, each followed by the pause, until the stop token is
// asked.
void unread_sweep_task(app::Application& app, const PollSeams& seams, std::stop_token stop);

// The loop on a thread of its own, which the caller keeps.
std::jthread unread_sweep_thread(app::Application& app, PollSeams seams);

}  // namespace detail
}  // namespace qv::chat
