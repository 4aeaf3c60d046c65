#pragma once
// The small synchronous commands the dispatcher answers itself: the page's
// views of the groups, of the requests that wait for a decision, of the
// saved relay, and of the safety number of a pairing request that waits for
// the user's approval. They read cells (only group_join_req_dismiss changes
// one) and never fail except where said.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"

namespace qv::app {

// The answer of group_join_req_dismiss when no request of that contact waits.
inline constexpr std::string_view kNoJoinRequest = "bu kişiden bekleyen bir katılım isteği yok";

// Control boxes are stored per period of three days; an administrator's box
// stays fetchable for a week past the start of its period.
inline constexpr std::uint64_t kBoxPeriodSecs = 259200;
inline constexpr std::uint64_t kBoxLifetimeSecs = 604800;

// group_list: one object per group in memory, in list order, with "index",
// "adminContact", "isAdmin", "epoch", "members", "unlocked", "gaps",
// "adminDaysLeft", "adminShouldRefresh", "name", "pendingPublish",
// "memberNames" and "myIdx". Reads session (the administrator's record),
// pending_publish and group_sessions, one after the other, never two at once.
nlohmann::json group_list(AppState& state);

// The same at `now` (Unix seconds). The administrator's box of period p
// lapses at p × 259200 + 604800 (saturating, never wrapping): adminDaysLeft
// is the whole days until then, 0 once passed; adminShouldRefresh says p is
// older than the current period. Both are null/false for a group without
// the user's administrator record.
nlohmann::json group_list_at(AppState& state, std::uint64_t now);

// group_join_reqs: [{"contact": slot index}] in queue order; the group id is
// not sent.
nlohmann::json group_join_reqs(AppState& state);

// group_join_req_dismiss: removes every queued request of `contact`, the
// others keeping their order; null, or kNoJoinRequest when there was none.
std::expected<nlohmann::json, std::string> group_join_req_dismiss(AppState& state,
                                                                  std::uint64_t contact);

// group_friend_requests: [{"groupIndex", "fromIdx", "fromName"}] in queue
// order; "fromName" is the sender's name in that group's roster, "" when
// the group, its roster or the name is not there. Holds friend_requests and
// then group_sessions.
nlohmann::json group_friend_requests(AppState& state);

// get_relay: the saved relay address, "" when none.
nlohmann::json get_relay(AppState& state);

// pair_pending_sas: the safety number between the user's open invite and
// the answer that waits for approval, computed afresh from the stored
// answer; null when nothing waits, the answer does not decode, the account
// is locked, or the reserved contact slot is no longer pending.
nlohmann::json pair_pending_sas(AppState& state);

}  // namespace qv::app
