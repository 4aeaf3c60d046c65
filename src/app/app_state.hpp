#pragma once
// The application's shared state: everything that lives in memory between
// two commands.
//
// Built once at start, before the window exists, and alive until the
// process ends; every command handler, task and window handler reaches the
// one AppState and never owns a second copy. Each shared cell is its own
// reference-counted object with its own guard, so a task that outlives the
// command that started it keeps references to just the cells it needs. The
// Tor cell is held inline.
//
// Lock rules:
//  - each cell is locked, changed and released before the next is taken,
//    except in these orders: live_chat before session (a chat save stores
//    and writes the checkpoint while it holds the chat, and an installed
//    chat sets active_chat under it); pending_invite before session;
//    session before group_sessions; session before relay_addr (set_relay);
//    session before pending_publish (a disband drops its group's kept plan
//    in the hold that checks its session);
//    group_sessions before name_change_requests; friend_requests before
//    group_sessions; session before deferred_checkpoints (a pairing drops
//    the sweep's hand-over of the slot it fills in the same hold, and the
//    sweep stores one in the hold that checks the stored checkpoint);
//    session before active_chat and unread_texts (opening a chat adopts
//    the hand-over and sets active_chat in one hold; the sweep files a
//    closed chat's hand-over and lines in one hold that checks both);
//    session before held_changes, and group_sessions before held_changes
//    (a publish that finds no session of its account open holds its
//    change in that hold of session; the unlock installs the session,
//    rebuilds its groups and adopts the change held for its account in one
//    hold of session and group_sessions: so the change is taken once,
//    either by the session open when the publish finishes or by the next
//    unlock, never by both and never by neither);
//  - no ordinary lock is held across a wait for a blocking job, a relay
//    request, another task or the live chat's lock;
//  - tor_start_turns' lock is a leaf, never held while a start runs; under
//    tor_cell only tor_start_stop's own lock is taken.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cell.hpp"
#include "app/cell_records.hpp"
#include "app/notices.hpp"
#include "app/tor_start_stop.hpp"
#include "app/tor_start_turns.hpp"
#include "core/frame.hpp"
#include "core/group_session.hpp"
#include "tor/launch.hpp"

namespace qv::app {

// Not shown: a group admission taken already, read again (after a restart,
// or by the sweep and then by the opened chat). Its readers stay silent.
inline constexpr std::string_view kAdmissionAlreadyTaken = "gruba alınma zaten işlendi";

// The idle and focus lock's counters, each changed with single atomic
// operations by the watchdog, the window handlers and the commands.
struct ActivityCell {
  std::atomic<std::uint64_t> tick{0};           // watchdog cycles since start
  std::atomic<std::uint64_t> last_activity{0};  // tick of the last activity
  std::atomic<std::uint64_t> focus_lock_secs{0};
  std::atomic<bool> focused{true};
  std::atomic<bool> touched{false};
};

// The focus-lock time when lock.bin holds none.
inline constexpr std::uint64_t kDefaultFocusLockSecs = 300;

template <typename T>
using Shared = std::shared_ptr<Cell<T>>;

class AppState {
 public:
  // Builds every cell with its initial value, in the order below.
  // `focus_lock_secs` is what lock.bin holds (read by the start-up between
  // the receive-loop flag and the activity cell).
  explicit AppState(std::uint64_t focus_lock_secs = kDefaultFocusLockSecs);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // 1. The open session, or none while the account is locked.
  const Shared<std::optional<Session>> session;
  // 2. The open chat, behind a lock that its users may wait for with a time
  //    limit (the window handler waits at most 3 s).
  const std::shared_ptr<Cell<std::optional<LiveChat>, std::timed_mutex>> live_chat;
  // 3. The contact index (0 to 23) of the open chat.
  const Shared<std::optional<std::uint8_t>> active_chat;
  // 4. The saved relay address.
  const Shared<std::optional<std::string>> relay_addr;
  // 5. Set once, by one atomic exchange, when the receive loops start.
  const std::shared_ptr<std::atomic<bool>> receive_loops_started;
  // Starts the receive loops. Installed by the application's setup before
  // any command runs and never changed afterwards; an application that was
  // not set up (most tests) has none and starts no loop.
  std::function<void()> start_receive_loops;
  // Takes a group admission that came over a contact's channel (the
  // contact's index, none when it came otherwise): the group's local slot,
  // or the sentence of why it was not taken (kAdmissionAlreadyTaken for one
  // taken before). The group side's, installed by the application's start
  // before any command runs and never changed afterwards; the receive
  // loops, on a floor below the groups, reach it only through here.
  std::function<std::expected<std::uint8_t, std::string>(
      AppState& state, std::optional<std::uint8_t> contact, core::GroupAdmission admission)>
      accept_group_admission;
  // 6. The idle and focus lock's counters.
  const std::shared_ptr<ActivityCell> activity;
  // 7. Incoming one-to-one media being reassembled.
  const Shared<PartialMedia> partial_media;
  // 8. Warnings kept for the next unlock (at most 16, no two equal), each
  //    with the session it belongs to (app/notices.hpp).
  const Shared<std::vector<Notice>> notice_queue;
  // 9. The warning shown when the key page is not locked in memory.
  const Shared<std::optional<std::string>> memory_lock_note;
  // 10. The timing of the open chat's last receive round.
  const Shared<std::optional<PollTiming>> poll_timing_cell;
  // 11. The user's open invite.
  const Shared<std::optional<PendingInvite>> pending_invite;
  // 12. Each new invite takes its token from here (add, returning the old).
  const std::shared_ptr<std::atomic<std::uint64_t>> invite_token_counter;
  // 13. The groups in memory, at most four.
  const Shared<std::vector<core::GroupSession>> group_sessions;
  // 14. Texts that arrived while their chat was not open, by contact index.
  const Shared<std::map<std::uint8_t, std::vector<UnreadText>>> unread_texts;
  // 15. The background sweep's checkpoint hand-overs, by contact index.
  const Shared<std::map<std::uint8_t, DeferredCheckpoint>> deferred_checkpoints;
  // Beside 15: the background sweep's running miss count of each closed
  //    chat, by contact index.
  const Shared<std::map<std::uint8_t, SweepMissCount>> sweep_misses;
  // 16. The pairing request waiting for the inviter's decision.
  const Shared<std::optional<PendingPairRequest>> pending_pair;
  // 17. The decision on it: kPairUndecided, kPairApprove or kPairReject.
  const Shared<std::uint8_t> pair_decision;
  // 18. Group poll ticks since the session was last locked.
  const std::shared_ptr<std::atomic<std::uint64_t>> group_tick_counter;
  // 19. Join requests received over contacts' channels.
  const Shared<std::vector<JoinRequest>> join_requests;
  // 20. The control-box publish left unfinished.
  const Shared<std::optional<PendingPublish>> pending_publish;
  // 21. Members' name-change requests.
  const Shared<std::vector<NameChangeRequest>> name_change_requests;
  // 22. In-group friend requests.
  const Shared<std::vector<FriendRequest>> friend_requests;
  // Beside 20: changes of an administered group published while their
  //    session ended, sealed for their account until its next unlock
  //    (custody/held_publish.hpp). Kept across the lock, on purpose: none
  //    can be read or taken by another account.
  const Shared<std::vector<HeldChange>> held_changes;

  // Which session is open (or opens next): moved on by the session lock, so
  // what a task of an ended session raises later can be told from what the
  // next session raises (app/notices.hpp). Starts at 1.
  const std::shared_ptr<std::atomic<std::uint64_t>> session_generation;

  // The generation of the last chat installed in live_chat: moved on, under
  // the live chat's lock, by every installation of another chat. Starts at
  // 0; never reset.
  const std::shared_ptr<std::atomic<std::uint64_t>> chat_generation;

  // 23. The running tor, inline. Storing a new process drops the old one,
  //     which kills it and waits for it.
  Cell<std::optional<tor::TorProcess>> tor_cell;
  // start_tor runs in its turn, so two starts never launch two tors on one
  // data folder (the second would delete the first one's cookie and
  // rewrite its control file), and a call that waited for a start that
  // failed answers with its failure (app/tor_start_turns.hpp). The wipe
  // never waits for a turn: it stops the start through tor_start_stop.
  TorStartTurns tor_start_turns;
  // Lets the local wipe stop a start under way and refuse new ones while it
  // runs (app/tor_start_stop.hpp).
  TorStartStop tor_start_stop;
};

// Process-wide values outside AppState. (The SOCKS port learnt from Tor
// and the isolation identifier belong to the relay connections:
// relay/connection.hpp.)

// Set when the window could not be excluded from screen capture; never
// reset.
inline std::atomic<bool> capture_protection_failed{false};

// Every group sync takes one value for its cover plan; never reset.
inline std::atomic<std::uint64_t> group_sync_counter{0};

// Turns receive_loops_started from false to true by one atomic exchange;
// the one caller that did runs start_receive_loops (when installed) and
// gets true. Every later caller gets false and starts nothing.
bool start_receive_loops_once(AppState& state);

}  // namespace qv::app
