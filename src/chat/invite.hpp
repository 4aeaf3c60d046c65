#pragma once
// Invites, from the inviter's side: creating one (a reserved contact slot,
// a fresh secret set, the sealed key bundle on the relay, the link), giving
// one back, and the page's decision on the pairing request it brought.
//
// One invite is open at a time. It is known by its contact slot and its
// token; every operation on it compares both, so a late ending of an old
// invite never touches a newer one that reuses the same slot. Giving an
// invite back wipes its secrets: the bundle may stay on the relay, but no
// answer to it can be completed any more.
//
// Lock order: pending_invite before session, and no other pair.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "chat/chat_texts.hpp"
#include "core/wire.hpp"
#include "crypto/secret.hpp"
#include "relay/connection.hpp"

namespace qv::app {
class Application;
}

namespace qv::chat {

inline constexpr std::string_view kStartTorFirst = "önce tor'u başlat";
inline constexpr std::string_view kOpenAccountFirst = "önce hesabını aç";
inline constexpr std::string_view kNotGroupAdmin = "bu grubun yöneticisi değilsin — önce grubu kur";
inline constexpr std::string_view kInviteAlreadyOpen =
    "zaten bekleyen bir davetin var — önce onu iptal et";
inline constexpr std::string_view kContactsFull = "kişi listen dolu — birini çıkar";
inline constexpr std::string_view kBundleRefused = "bundle relay'e bırakılamadı";
inline constexpr std::string_view kInvitePublished = "davet yayımlandı, davetli bekleniyor...";
inline constexpr std::string_view kNoPairRequest = "bekleyen eşleşme isteği yok";

// An invite lives at least this long, whatever the page asks.
inline constexpr std::uint32_t kMinInviteLifetimeSecs = 30;

// The lifetime of an invite asked for `ttl_secs`: the value itself from 31
// on, else 30 seconds. No upper bound.
std::uint32_t effective_invite_lifetime(std::uint32_t ttl_secs) noexcept;

// What the inviter's task starts from: the invite, its deadline on the
// monotonic clock, the link secret and the relay chosen for the bundle.
struct InviteTaskStart {
  std::uint8_t slot_index = 0;
  std::uint64_t token = 0;
  std::chrono::steady_clock::time_point deadline;
  crypto::Secret<32> link_secret;
  std::string relay;
  // The session the slot was reserved in, read under the session lock.
  std::uint64_t session_generation = 0;
};

// The seams of create_invite. The production values are those of
// production_invite_hooks(); tests pass cheaper proofs of work, their own
// clocks and their own task starter.
struct InviteHooks {
  // The relay's proof-of-work search.
  core::PowSolver solve;
  // The connection waits of the relay write.
  relay::detail::RelayTiming timing;
  // Unix time in whole seconds (0 before 1970).
  std::function<std::uint64_t()> unix_now;
  // The monotonic clock of the task's deadline.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // The built-in default relay as written in the build; it is used when it
  // normalises, else the saved relay.
  std::optional<std::string> default_relay;
  // Starts the inviter's task, detached; called once the bundle is on the
  // relay, after the "published" log line.
  std::function<void(app::Application&, InviteTaskStart)> start_task;
};

const InviteHooks& production_invite_hooks();

// create_invite (asynchronous command; runs on the task pool and waits for
// the relay write on the blocking pool). Checks, in this order, each
// answering its sentence and changing nothing:
//  1. no tor in tor_cell: kStartTorFirst (before the session is looked at);
//  2. no open session: kOpenAccountFirst;
//  3. the relay: the normalised default relay, else the saved relay as it
//     is, else kSaveRelayFirst;
//  4. a group invite: session closed meanwhile (or locked and opened
//     again: the session must be the one of check 2) kAccountClosed; no
//     administrator record for that group slot kNotGroupAdmin; its write
//     seed is the group's (so the contact paired through it can be
//     admitted);
//  5. under pending_invite then session: session closed or another one
//     opened since check 2 kAccountClosed; an
//     open invite whose slot is still Pending kInviteAlreadyOpen (a stale
//     entry is cleared and the call goes on); no Empty slot kContactsFull
//     (no token is taken); else the slot is reserved and the next token
//     taken.
// After the reservation the bundle (expiry minute of now + lifetime) is
// sealed, authorised and written with the label "davet"; a failed job, a
// relay error or a refusal gives the invite back (slot Empty, secrets
// wiped) and answers the job's text, the relay's sentence or
// kBundleRefused. On success: "qv-log" kInvitePublished, the task started,
// the link as a JSON string.
std::expected<nlohmann::json, std::string> create_invite(app::Application& app,
                                                         std::uint32_t ttl_secs,
                                                         std::optional<std::uint8_t> group_index);

// Gives back the invite (slot_index, token) when it is the open one:
// pending_invite emptied and, when the slot is still Pending in an open
// session, its secrets wiped and the slot Empty. Any other invite (or none)
// is left as it is. Never fails.
void release_pending_invite(app::AppState& state, std::uint8_t slot_index, std::uint64_t token);

// cancel_invite (asynchronous command): true when an invite was open (it
// is given back), false when none was. No relay use, no event.
std::expected<nlohmann::json, std::string> cancel_invite(app::AppState& state);

// pair_request_pending: the slot index of the waiting request, or null.
std::expected<nlohmann::json, std::string> pair_request_pending(app::AppState& state);
// pair_approve / pair_reject: null and the decision recorded, or
// kNoPairRequest (the decision untouched) when no request waits. The two
// cells are never held together.
std::expected<nlohmann::json, std::string> pair_approve(app::AppState& state);
std::expected<nlohmann::json, std::string> pair_reject(app::AppState& state);

namespace detail {
std::expected<nlohmann::json, std::string> create_invite(app::Application& app,
                                                         std::uint32_t ttl_secs,
                                                         std::optional<std::uint8_t> group_index,
                                                         const InviteHooks& hooks);
}  // namespace detail

}  // namespace qv::chat
