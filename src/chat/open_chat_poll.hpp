#pragma once
// The open chat's receive loop: the receiver of the one chat whose channel
// lives in memory.
//
// One thread for the life of the application, started by whichever of
// open_contact, the end of a pairing and the unlock first claims the
// receive loops. Every round, about two seconds apart, it works out the
// relay slots where the open chat's next records can be (the receive
// window, widened by how long nothing has arrived, and the gap probes far
// ahead), fetches them hidden among cover addresses (always two batches of
// 32, whatever the window), opens what it finds through the frame dispatch
// after every fetch wave, counts the round as a miss or a hit, saves the
// chat checkpoint when that changed something, and records the round's
// timing for the settings screen.
//
// Whose things are: a round belongs to the session that was open when it
// began. While no session is open the loop does nothing at all: no fetch,
// no cover plan (there is no key to build one from), no timing. A round
// whose session ends while it runs drops its results: no event, no
// notice, no miss counted, no checkpoint, no timing. A live chat that is
// marked to be emptied by a session lock, or that belongs to a session
// other than the round's, is never polled.
//
// Locks: one ordinary cell at a time, none across a fetch, a dispatch or a
// save; the live chat's lock only to build the window and to count the
// round, never during a fetch (a send waits on it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "app/notices.hpp"
#include "chat/batch_fetch.hpp"
#include "chat/chat_checkpoint.hpp"
#include "chat/frame_dispatch.hpp"
#include "chat/receive_fetch.hpp"
#include "core/channel.hpp"

namespace qv::chat {

// Raised (once a minute at most, by push_notice) while the open chat has
// opened nothing for 24 rounds or more. Its two gaps are runs of 26
// spaces, as the page has always shown it.
inline constexpr std::string_view kSyncLostNotice =
    "⚠ Bu sohbet uzun süredir tek bir mesaj bile açamadı — kanal senkronu                          "
    "kaybolmuş OLABİLİR. Yoklama penceresi kendiliğinden genişletildi;                          "
    "düzelmezse karşı tarafla yeniden eşleşmek gerekebilir.";

// "⚠ Relay'e ulaşılamıyor — mesaj alma DURAKLATILDI (hiçbir mesaj
// kaybolmadı, bağlantı gelince kaldığı yerden sürer). Ayrıntı: {detail}"
std::string relay_paused_notice(std::string_view detail);

// The slots a round asks for on `channel`: the receive window (its size by
// the channel's miss count: receive_window_size) from the receive cursor
// up, then, from 4 misses on, the gap probes at the cursor plus 64, 128,
// ..., 4096. At most 55 entries; indices past 2^64 are left out.
std::vector<core::SlotAddress> receive_round_window(const core::Channel& channel);

// The pause after a round for two random bytes r: 1700 + ((r · 601) >> 16)
// milliseconds, 1700 to 2300.
std::chrono::milliseconds round_pause(std::uint16_t r) noexcept;

// spawn_open_chat_poll: starts the loop on a thread the application keeps
// (asked to stop and joined when the application ends). Called once, by the
// one caller that claimed the receive loops.
void spawn_open_chat_poll(app::Application& app);

namespace detail {

// Runs the remote wipe after a verified wipe command and answers the lines
// of "qv-deputy-wiped".
using RemoteWipe = std::function<std::vector<std::string>(app::AppState& state)>;

// What the loop reaches the world through. An empty member takes the
// production form (production_seams). The background sweep reaches the
// world through the same seams (it has no use for `now`, `dispatch` and
// `chat`).
struct PollSeams {
  // The batch GET of batch_fetch (relay::batch_get_job on the blocking
  // pool).
  BatchGetStarter batch_get;
  // The per-address fallback (relay::fetch_from_relays_job).
  FetchOneStarter fetch_one;
  // The pause between rounds: waits `length` or until `stop` is asked,
  // and answers false when the loop is to end (a wait on the stop token).
  std::function<bool(std::chrono::milliseconds length, std::stop_token stop)> pause;
  // Two random bytes for the pause (the operating system's generator).
  std::function<std::uint16_t()> draw_u16;
  // The clock the round length is measured on (steady_clock::now).
  std::function<std::chrono::steady_clock::time_point()> now;
  // push_notice (tests give their own repeat table).
  std::function<void(app::Application&, std::string, app::NoticeScope)> notice;
  // The remote wipe (custody::apply_remote_wipe).
  RemoteWipe remote_wipe;
  // The built-in default relay (tests point it at their own relay).
  std::optional<std::string> default_relay;
  bool use_built_in_default_relay = true;
  DispatchHooks dispatch;
  ChatHooks chat;
};

// The seams with every empty member given its production form.
PollSeams production_seams(app::Application& app, PollSeams seams);

// One round, round number `round` (1 for the first):
//  1. relays: relay_candidates of the saved relay; none: nothing more;
//  2. the open chat's index as the active snapshot; the label "k" and the
//     index, or "genel";
//  3. no session open: nothing more (no cover key, no fetch, no timing);
//     else the cover key and the session's generation;
//  4. under the live chat's lock: when a chat is open for the snapshot's
//     index, in the round's session and not marked to be emptied, its
//     window (receive_round_window) and generation; otherwise no window;
//  5. with a window: build_cover_plan of it under the cover key and the
//     round number; each of its two batches as one group of 32 under the
//     label through batch_fetch: one wave of 32 when that answered,
//     otherwise four waves of 8 addresses fetched one by one (the jobs of a
//     wave at once, awaited in order; a failed job or one in which every
//     relay failed leaves its address out). After every wave the cursor
//     wave is noted and the frames dispatched in first-wave mode; then,
//     unless a wipe was seen, once more in final mode;
//  6. a wipe: the remote wipe and "qv-deputy-wiped" with its lines; nothing
//     more;
//  7. the session ended meanwhile: nothing more;
//  8. the same chat (snapshot index and generation) still open: with a
//     relay error the miss count stays; otherwise note_poll_round (0 after
//     a hit, else one more); lost when it is now 24 or more;
//  9. when that changed the window or the 24 threshold, or something
//     opened, and the chat is still the snapshot's: the contact is
//     confirmed (when something opened), then persist_channel;
// 10. lost: the sync-loss notice; a relay error: relay_paused_notice; both
//     of the round's session;
// 11. the round's timing into poll_timing_cell.
void run_open_chat_round(app::Application& app, const PollSeams& seams, std::uint64_t round,
                         std::stop_token stop = {});

// The loop: rounds 1, 2, ... each followed by the pause, until the stop
// token is asked (checked between rounds and between fetch waves).
void open_chat_poll_task(app::Application& app, const PollSeams& seams, std::stop_token stop);

// The loop on a thread of its own, which the caller keeps (tests stop it
// by dropping it).
std::jthread open_chat_poll_thread(app::Application& app, PollSeams seams);

}  // namespace detail
}  // namespace qv::chat
