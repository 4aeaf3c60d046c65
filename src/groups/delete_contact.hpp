#pragma once
// Deleting a contact, silently or after telling the other side.
//
// With `notify` a one-byte farewell frame is sealed on the contact's
// channel, the advanced state written to the vault, and the record offered
// once to the relays; the contact goes only when the built-in default relay
// took it. Claiming to have told the other side when they may never see it
// is worse than not deleting, so a farewell that only the backup relay (or
// no relay) took leaves the contact where it was, one slot further on.
//
// One seal road per contact: when the contact's chat is open the farewell
// is sealed on the open chat's live channel and saved the way every send
// saves it; otherwise on the channel restored from the stored checkpoint,
// while the live chat's lock is held, so the chat cannot be opened with the
// same state in between and seal the same slot a second time.
//
// Deleting also drops, on this side only, the groups joined through the
// contact (it is their administrator), the contact's unread texts, its
// unfinished media pieces and the sweep's hand-over for it, and closes the
// open chat when it is the contact's, so nothing of the old contact shows
// under a new one that later takes the same slot. The steps are not one
// transaction: each lock is taken, used and released before the next.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "chat/send.hpp"

namespace qv::groups {

inline constexpr std::string_view kNoRelayAddress = "relay adresi yok";
inline constexpr std::string_view kNeverChatted =
    "bu kişiyle hiç sohbet kurulmamış — haber verilecek kanal yok (sessizce sil)";
inline constexpr std::string_view kFarewellChannelNotRestored = "kanal geri kurulamadı";
inline constexpr std::string_view kFarewellNotSavedPrefix = "kasaya yazılamadı: ";
inline constexpr std::string_view kFarewellBackupOnly =
    "bildirim yalnız YEDEK adrese düştü (varsayılan relay kabul etmedi) — karşı taraf onu "
    "göremeyebilir. Kişi SİLİNMEDİ: 'haber verdim' deyip vermemektense hiç silmemek yeğdir. "
    "Bağlantı düzelince tekrar dene ya da sessizce sil.";
inline constexpr std::string_view kFarewellNotLeftPrefix =
    "bildirim bırakılamadı — kişi SİLİNMEDİ (istersen sessizce sil). Sebep: ";
inline constexpr std::string_view kFarewellRefused =
    "relay yazımı reddetti (slotlar dolu ya da PoW/tel uyuşmazlığı)";
inline constexpr std::string_view kGroupsNotSavedPrefix = "kasa yazılamadı: ";
inline constexpr std::string_view kDeletedNotSavedPrefix = "kişi silindi ama kasaya yazılamadı: ";

// Pause points: the farewell is sealed and saved, not yet offered; the
// slot is cleared (step 3 done, no lock held).
inline constexpr std::string_view kPointFarewellSaved = "delete.farewell_saved";
inline constexpr std::string_view kPointDeleteCleared = "delete.cleared";

// delete_contact, in this order:
//  1. the session's generation and the group slot numbers of the anchors
//     whose administrator is `index` (none without an account);
//  2. with `notify`:
//     1. the relay list (load_relay_candidates); empty: kNoRelayAddress;
//     2. under the live chat's lock, then the session's: no account, or
//        another session than step 1's: kAccountClosed; slot not active:
//        kNoContact; no stored checkpoint: kNeverChatted; then the
//        contact_removed frame is sealed on the open chat when it is this
//        contact's (saved with save_live_chat), otherwise on the closed
//        chat's newest state (newest_closed_state: the sweep's hand-over
//        when it read past the stored checkpoint;
//        kFarewellChannelNotRestored), the advanced state taken over
//        (take_closed_state: the old checkpoint replaced, the hand-over
//        dropped) and the vault written;
//        a seal error answers its bare name ("NoSendChain"), a failed
//        write kFarewellNotSavedPrefix and the vault's text;
//     3. one offer of the record, labelled "k" and the index: a failed
//        job, the pool's description; no write authorisation, its text;
//        accepted with the default relay among those that took it: on;
//        accepted by others only: kFarewellBackupOnly; none:
//        kFarewellNotLeftPrefix and the first unreachable relay's error,
//        else kFarewellRefused when a relay refused, else kNoRelayTried;
//     any failure here deletes nothing;
//     4. each collected group left with leave_group (the contact, its
//        administrator, told through send_group_control); its answer is
//        not looked at;
//  3. under the live chat's lock (noting whether the open chat is this
//     contact's, and its chat generation), then the session's: no account
//     or another session:
//     kAccountClosed; clear_contact_slot (an active or a pending slot),
//     an index above 23 or an empty slot: kNoContact; persist_session;
//  4. the collected groups: their group sessions dropped (wiped), their
//     records removed from the account, persist_session;
//  5. the contact's unread texts, unfinished media pieces, the sweep's
//     hand-over, its join requests and its name-change requests dropped;
//  6. the open chat, when it is the one noted at step 3 (same index and
//     chat generation): emptied (not saved) and active_chat cleared, in one
//     hold of the live chat's lock; a chat installed since under the same
//     index (a pairing that took the freed slot) is left open;
//  7. a failed write of step 4: kGroupsNotSavedPrefix and its text; else of
//     step 3: kDeletedNotSavedPrefix and its text; else null.
// A silent deletion leaves the groups on this side only: their
// administrator is not told.
std::expected<nlohmann::json, std::string> delete_contact(app::Application& app,
                                                          std::uint64_t index, bool notify);

namespace detail {

std::expected<nlohmann::json, std::string> delete_contact(app::Application& app,
                                                          std::uint64_t index, bool notify,
                                                          const chat::SendSeams& seams);

}  // namespace detail
}  // namespace qv::groups
