#pragma once
// The page's relay address commands: where the user's messages go and the
// link that lets a peer take over the same relay. (is_tor_ready, the
// fourth of them, lives with start_tor in relay/tor_start.hpp.)

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"

namespace qv::relay {

inline constexpr std::string_view kInvalidRelay =
    "geçersiz relay adresi — 56 karakterlik v3 onion bekleniyor (a-z, 2-7)";
inline constexpr std::string_view kUnlockFirst = "önce hesabını aç";

// set_relay (arguments relay, confirmChange). In order:
//  1. the address is normalised; kInvalidRelay when it is no valid v3
//     onion address (checked before anything is locked);
//  2. the session lock is taken; kUnlockFirst without an open account;
//  3. when another address is saved and confirmChange is false:
//     {"status": "needs_confirm", "current": the saved address, "new": the
//     normalised one, "anchored": whether a default relay exists}, nothing
//     changed;
//  4. otherwise the account's relay is set and persisted under the same
//     lock; a failed persist puts the previous address back (in memory)
//     and answers persist_session's text, relay_addr untouched;
//  5. on success relay_addr takes the address (its lock taken inside the
//     session's) and the answer is {"status": "saved", "current": new,
//     "new": new}.
std::expected<nlohmann::json, std::string> set_relay(app::AppState& state, std::string_view relay,
                                                     bool confirm_change);

// has_default_relay: whether the build carries a valid default relay.
std::expected<nlohmann::json, std::string> has_default_relay();

// relay_qr_text_cmd: "vellmoran://r/" and the saved relay address, or the
// empty text when none is saved.
std::expected<nlohmann::json, std::string> relay_qr_text_cmd(app::AppState& state);

}  // namespace qv::relay
