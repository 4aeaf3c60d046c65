#pragma once
// The inviter's pairing task: after create_invite has put the bundle on the
// relay, it polls the invite's eight answer slots until the deadline, parks
// an answer that opens as the pairing request, raises "qv-pair-request"
// with the safety number, and waits for the page's decision.
//
// Rounds read answer index 0 and then index (round mod 7) + 1, and pause
// 3400 to 4600 ms; the decision is looked at once a second. The deadline is
// looked at only at the start of a round and in the decision wait.
//
// Everything the task shows belongs to the session it started in (its
// generation is read under the session lock when the task starts): once
// that session has ended, no request, safety number or warning of it
// reaches the page, since the next unlock may open the decoy account.
//
// An approval completes the handshake under the session lock, and
// complete_inviter_pairing turns it into the paired channel, the Active
// contact in the invite's slot, the saved vault and the open chat (tests
// may put their own completion in its place).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/notices.hpp"
#include "chat/chat_checkpoint.hpp"
#include "chat/invite.hpp"
#include "crypto/invite_response.hpp"
#include "relay/connection.hpp"

namespace qv::app {
class Application;
}

namespace qv::chat {

inline constexpr std::string_view kInviteExpiredLog = "davet süresi doldu — yanıt gelmedi";
inline constexpr std::string_view kInviteExpiredNotice =
    "Oluşturduğun davetin süresi doldu, kimse bağlanmadı. O QR/link artık ölü — yeni bir davet "
    "oluştur.";
inline constexpr std::string_view kInviteCancelledLog = "davet iptal edildi — o link artık ölü";
inline constexpr std::string_view kInviteDroppedNotice =
    "Oluşturduğun davet, oturum kilitlendiği için DÜŞTÜ. O QR'ı/linki KULLANMA — karşı taraf "
    "okutsa bile sana ulaşamaz. Yeni bir davet oluştur.";
inline constexpr std::string_view kPairRejectedNotice =
    "Eşleşme isteği REDDEDİLDİ. Karşı taraf seni ekleyemedi ve o link artık ölü — yeni bir davet "
    "oluşturman gerekir.";
inline constexpr std::string_view kPairUnansweredNotice =
    "Eşleşme isteği geldi ama ONAYLANMADAN davet süresi doldu. Eşleşme olmadı; yeni bir davet "
    "oluştur.";
inline constexpr std::string_view kPairingRefusedPrefix = "eşleşme kabul edilmedi: ";
inline constexpr std::string_view kContactNotSavedPrefix = "kişi diske yazılamadı: ";
inline constexpr std::string_view kApprovedWhileLockedNotice =
    "Davetli yanıt verdi ama oturum kilitliydi: eşleşme TAMAMLANMADI. Karşı taraf seni eklemiş "
    "olabilir; ona ULAŞAMAZSIN. Yeni bir davet oluşturup baştan eşleşin.";

// An approved answer whose handshake completed, handed to the pairing's
// completion with the session lock still held (the completion stores the
// contact and saves the vault under it before letting go).
struct ApprovedPairing {
  app::Cell<std::optional<app::Session>>::Guard session;
  std::uint8_t slot_index = 0;
  std::uint64_t token = 0;
  crypto::CompletedInvite completed;
  crypto::InviteResponse response;
  // The generation of the session the invite belongs to.
  std::uint64_t session_generation = 0;
};

struct InviteTaskHooks {
  relay::detail::RelayTiming timing;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // The pauses between rounds and between two looks at the decision.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Two random bytes for the round pause.
  std::function<std::uint16_t()> draw_u16;
  // The built-in default relay as written in the build (used when it
  // normalises, else the saved relay).
  std::optional<std::string> default_relay;
  // push_notice (tests give their own repeat table).
  std::function<void(app::Application&, std::string, app::NoticeScope)> notice;
  // The pairing's completion (the paired channel, the Active contact, the
  // vault, the open chat); the task ends when it returns.
  std::function<void(app::Application&, ApprovedPairing)> complete;
};

// The task's production seams: the real clocks, pauses and random pauses,
// the relay waits, push_notice, and complete_inviter_pairing.
const InviteTaskHooks& production_invite_task_hooks();

// The approval's completion, with the session lock still held as the task
// hands it over:
//  1. establish_paired_channel; a refusal: notice kPairingRefusedPrefix and
//     its text, nothing stored (the slot stays Pending with its secrets
//     marked used, the invite stays open until it is cancelled);
//  2. the new contact (no petname, the invitee's identity keys, no deputy)
//     with the channel's checkpoint becomes the slot's Active contact;
//  3. the sweep's hand-over of that slot, if any, is dropped (it belongs to
//     whoever held the slot before);
//  4. persist_session, still under the session lock; the lock is let go;
//     a failure: notice kContactNotSavedPrefix and its text, and the
//     pairing goes on (the contact is in memory and is written with the
//     next save);
//  5. pending_invite is emptied when it still holds this invite (a newer
//     invite made meanwhile is left alone);
//  6. complete_pairing with the role "davetçi" (it installs the open chat).
// Notices go to the invite's session only.
void complete_inviter_pairing(app::Application& app, ApprovedPairing approved,
                              const ChatHooks& hooks = {});

// The pause after a round for the random value r: 3400 + ⌊r · 1201 / 65536⌋
// milliseconds (3400 to 4600).
std::chrono::milliseconds invite_round_pause(std::uint16_t r) noexcept;

// The task's whole run, on the calling thread (a task of the task pool).
void run_invite_task(app::Application& app, InviteTaskStart start, const InviteTaskHooks& hooks);

}  // namespace qv::chat
