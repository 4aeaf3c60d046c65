#pragma once
// Invites, from the invitee's side: the link pasted or scanned, the
// inviter's bundle fetched from the relay, the answer left in the first
// free place of the invite's reply window, and the inviter stored as a new
// contact whose chat becomes the open one.
//
// The invitee does not wait for the inviter's approval: once the answer is
// on the relay it builds its side of the channel, stores the contact, saves
// the vault and completes the pairing. Whether the inviter approves is
// never learnt here.
//
// Everything the task shows belongs to the session it started in (its
// generation is read under the session lock when accept_invite runs): a
// lock, and a lock followed by another unlock alike, count as "locked",
// since the next unlock may open the decoy account and nothing of this
// pairing may land there.
//
// Lock order: session before deferred_checkpoints (step 7: the stored
// contact's stale hand-over is dropped in the same hold), and no other pair.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/notices.hpp"
#include "chat/chat_texts.hpp"
#include "chat/invite.hpp"
#include "chat/invite_task.hpp"
#include "core/wire.hpp"
#include "crypto/secret.hpp"
#include "relay/connection.hpp"

namespace qv::app {
class Application;
}

namespace qv::chat {

inline constexpr std::string_view kInviteFetching = "davet çekiliyor...";
inline constexpr std::string_view kBadLinkPrefix = "geçersiz link: ";
inline constexpr std::string_view kInviteNotFound =
    "davet bulunamadı (link yanlış ya da süresi doldu)";
inline constexpr std::string_view kLockedWhileFetching =
    "Davetle bağlanma, oturum kilitlendiği için YARIDA KALDI — eşleşme olmadı. Kilidi açıp linki "
    "tekrar dene (link hâlâ geçerliyse).";
// One sentence with a run of 22 spaces inside, 178 bytes, as the page has
// always shown it.
inline constexpr std::string_view kInviteLinkExpired =
    "bu davet linkinin SÜRESİ DOLMUŞ — davetçiden yeni bir link iste (link ne                      "
    "kadar uzun yaşarsa, onu ele geçiren birinin kullanma ihtimali o kadar artar)";
inline constexpr std::string_view kInvalidInvitePrefix = "davet geçersiz: ";
inline constexpr std::string_view kLockedBeforeAnswer =
    "Eşleşme yanıtı gönderilmeden önce oturum kilitlendi — eşleşme YAPILMADI. Karşı tarafta bir "
    "şey değişmedi; kilidi açıp tekrar dene.";
inline constexpr std::string_view kAnswerNotPlaced =
    "yanıt relay'e bırakılamadı — eşleşme olmadı (yanıt penceresinin tamamı dolu ya da relay'e "
    "ulaşılamıyor)";
inline constexpr std::string_view kStoredWhileLocked =
    "Eşleşme tamamlandı ama oturum kilitli olduğu için kişi KASAYA YAZILAMADI. Karşı taraf seni "
    "eklemiş olabilir; sende görünmeyecek. Yeni bir davetle baştan eşleşin.";
inline constexpr std::string_view kListFilledMeanwhile =
    "Yanıt gönderildi ama kişi listen bu arada DOLDU — sen onu ekleyemedin. Karşı taraf seni "
    "eklemiş olabilir. Bir kişiyi çıkarıp yeni bir davetle baştan eşleşin.";

// The bundle is read at most this many times.
inline constexpr unsigned kBundleFetchAttempts = 45;
// The answer is offered at reply indices 0 to 7, once each.
inline constexpr std::uint64_t kReplyWindow = 8;

// The task's pause points (tests hold the task there): the bundle was
// found and nothing was answered yet; the answer is on the relay and the
// channel is built, nothing stored yet.
inline constexpr std::string_view kPointBundleFound = "accept.bundle_found";
inline constexpr std::string_view kPointAnswerWritten = "accept.answer_written";

// What the invitee's task starts from: the link secret, the relay chosen
// by accept_invite (kept for the whole pairing), and the generation of the
// session it was started in.
struct AcceptTaskStart {
  crypto::Secret<32> link_secret;
  std::string relay;
  std::uint64_t session_generation = 0;
};

// The seams of accept_invite and its task. The production values are
// those of production_accept_hooks(); tests pass cheaper proofs of work,
// their own clocks and sleeps, and may run the task themselves.
struct AcceptHooks {
  // The relay's proof-of-work search for each answer write.
  core::PowSolver solve;
  // The connection waits of the relay requests.
  relay::detail::RelayTiming timing;
  // Unix time in whole seconds (0 before 1970): the bundle's expiry check.
  std::function<std::uint64_t()> unix_now;
  // The pause between two reads of the bundle.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Two random bytes for that pause (invite_round_pause).
  std::function<std::uint16_t()> draw_u16;
  // The built-in default relay as written in the build; used when it
  // normalises, else the saved relay.
  std::optional<std::string> default_relay;
  // push_notice (tests give their own repeat table).
  std::function<void(app::Application&, std::string, app::NoticeScope)> notice;
  // Called with a pause point's name (empty in production).
  std::function<void(std::string_view)> at;
  // Starts the task; when empty it runs detached on app.tasks(). The hooks
  // must outlive the task.
  std::function<void(app::Application&, AcceptTaskStart)> start_task;
};

const AcceptHooks& production_accept_hooks();

// is_session_locked: true unless a session is open and it is the one of
// `generation` (read under the session lock, so the answer is firm for
// that moment). A lock followed by another unlock counts as locked.
bool is_session_locked(const app::AppState& state, std::uint64_t generation);

// accept_invite (asynchronous command). Checks, in this order, each
// answering its sentence and starting nothing:
//  1. no tor in tor_cell: kStartTorFirst (before the session is looked at);
//  2. no open session: kOpenAccountFirst; no Empty contact slot:
//     kContactsFull (nothing is reserved); the session's generation is
//     read here;
//  3. the relay: the normalised default relay, else the saved relay as it
//     is, else kSaveRelayFirst;
//  4. the link without Unicode white space at either end does not parse:
//     kBadLinkPrefix and the invite error's name ("BadLink"); no relay was
//     asked anything.
// Then "qv-log" kInviteFetching, the task started, null.
std::expected<nlohmann::json, std::string> accept_invite(app::Application& app,
                                                         std::string_view link);

// The invitee's task, on the calling thread (a task of the task pool):
//  1. the bundle is read at most 45 times, 3400 to 4600 ms apart; the
//     session locked before a read: push_notice kLockedWhileFetching; none
//     found: "qv-error" kInviteNotFound;
//  2. answered at unix_now; an expired bundle: "qv-error"
//     kInviteLinkExpired; any other refusal: "qv-error" kInvalidInvitePrefix
//     and the error's name;
//  3. the session locked: push_notice kLockedBeforeAnswer;
//  4. the answer goes to reply index 0 to 7, the first the relay accepts
//     (each write with its own proof of work); none: push_notice
//     kAnswerNotPlaced;
//  5. the channel; refused: push_notice kPairingRefusedPrefix and its text;
//  6. under one hold of the session lock: the session ended:
//     kStoredWhileLocked; the contact inserted in the lowest Empty slot k,
//     else kListFilledMeanwhile (the open chat is left alone); k's
//     deferred checkpoint dropped; persist_session, whose error is the
//     reason otherwise;
//  7. a reason: push_notice kContactNotSavedPrefix and the reason;
//  8. the contact stored (even when the vault write failed):
//     complete_pairing with the role "davetli".
// The "qv-error" texts are raised only while the task's session is the
// open one; every notice carries that session's scope. The link secret and
// the channel's keys are wiped on every path.
void run_accept_task(app::Application& app, AcceptTaskStart start, const AcceptHooks& hooks);

namespace detail {
std::expected<nlohmann::json, std::string> accept_invite(app::Application& app,
                                                         std::string_view link,
                                                         const AcceptHooks& hooks);

// `text` without Unicode white space (the White_Space property) at either
// end.
std::string_view trim_unicode_space(std::string_view text) noexcept;
}  // namespace detail

}  // namespace qv::chat
