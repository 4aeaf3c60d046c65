#pragma once
// Group control over one contact's one-to-one channel: an admission, a
// notice that a member left, a request to change one's name.
//
// Two roads, one per contact at any moment:
//  - the contact's chat is open with a live channel: the frame goes through
//    the open chat's send path (chat::send_on_open_chat), which seals it on
//    the live channel and saves before it publishes;
//  - otherwise: the checkpoint road. The contact's channel is restored from
//    its stored checkpoint, the frame sealed on that copy, the advanced
//    checkpoint put in place and the vault written, and only then does the
//    record go to the relays.
// The checkpoint road holds the live chat's lock from the moment it finds
// the chat closed until the advanced checkpoint is in the vault. Every
// other seal of a closed contact's channel (another control frame, the
// farewell of a deletion) and every installation of an open chat takes
// that lock too, and an opening that restored a checkpoint which changed
// meanwhile restores again (chat::install_chat). So one stored checkpoint
// is restored for sending at most once, and no slot is sealed twice. The
// road seals on the closed chat's newest state (the sweep's hand-over when
// the sweep read past the stored checkpoint) and takes it over, so the
// sweep's records are not read again; the sweep only files what it read
// when the stored checkpoint is still the one it started from, so it never
// writes over a sealed state.
//
// The advanced checkpoint reaches the vault before anything reaches a
// relay: when the relays then fail, that send position stays used and the
// next frame takes the next one.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "chat/send.hpp"
#include "crypto/bytes.hpp"

namespace qv::groups {

inline constexpr std::string_view kNoChannelWithContact = "bu kişiyle kanal yok";
inline constexpr std::string_view kControlSealFailedPrefix = "mühürlenemedi: ";
inline constexpr std::string_view kVaultNotWrittenPrefix = "kasa yazılamadı: ";
// How many times a record on the checkpoint road is offered while every
// relay refuses it.
inline constexpr std::uint32_t kControlAttempts = 8;

// The answer after `attempts` offers that every relay refused.
std::string control_refused_text(std::uint32_t attempts);

// Pause points of the checkpoint road (tests hold a send there): the
// channel was restored (the live chat's lock held, the session's not);
// the frame is sealed and not yet saved (the same).
inline constexpr std::string_view kPointControlRestored = "control.restored";
inline constexpr std::string_view kPointControlSealed = "control.sealed";

// send_group_control: sends `frame` (a whole group control frame, tag 4
// and its sub byte first) to contact `index`.
//
// Open-chat road: active_chat holds `index` and the live chat is that
// contact's: chat::send_on_open_chat and its answer. A chat switch that
// makes it answer chat::kChatChanged sends again by whichever road then
// fits.
//
// Checkpoint road, in this order:
//  1. the relay list (chat::load_relay_candidates): its error;
//  2. under the live chat's lock (the contact's chat found still closed),
//     then the session's: no session: kAccountClosed; index above 23 or
//     slot not active: kNoContact; empty checkpoint: kNoChannelWithContact;
//     the closed chat's newest state (chat::newest_closed_state: the
//     sweep's hand-over when it read past the stored checkpoint) not
//     restorable: kChannelNotRestored;
//  3. channel_send outside the session's lock: kControlSealFailedPrefix and
//     the error's bare name;
//  4. the session's lock again: a session other than step 2's (locked, or
//     locked and opened again) or none: kAccountClosed; slot no longer
//     active: kNoContact; the advanced state taken over
//     (chat::take_closed_state: the checkpoint replaced, the old bytes
//     wiped, the hand-over dropped) and the vault written, a failure
//     kVaultNotWrittenPrefix and its text (the new checkpoint then stays in
//     memory, nothing is sent); when the newest state moved since step 2
//     (the sweep saved or filed meanwhile), nothing is kept and the frame
//     is sealed again from step 2 (within the three turns below);
//  5. the record's write header, once, on the blocking pool (a record
//     without write authorisation: chat::kNoWriteAuthorisation);
//  6. at most kControlAttempts offers to every relay in list order,
//     labelled "k" and the index: one acceptance succeeds; none accepted
//     and one unreachable: chat::kNotSentPrefix and the first unreachable
//     relay's text; every relay refused: the next offer at once; after the
//     last, control_refused_text.
// A blocking job that failed answers the pool's description of it.
std::expected<void, std::string> send_group_control(app::Application& app, crypto::ByteView frame,
                                                    std::uint64_t index);

// Sends one group control frame to a contact: send_group_control in
// production; the commands that send one take it as a seam.
using ControlSender =
    std::function<std::expected<void, std::string>(crypto::ByteView frame, std::uint64_t contact)>;

// A ControlSender that runs send_group_control for `app`.
ControlSender production_control_sender(app::Application& app);

namespace detail {

std::expected<void, std::string> send_group_control(app::Application& app, crypto::ByteView frame,
                                                    std::uint64_t index,
                                                    const chat::SendSeams& seams);

}  // namespace detail
}  // namespace qv::groups
