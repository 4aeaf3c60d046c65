#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace qv::chat {

// The relay a pairing runs on. Both sides must pick the same one without
// talking first, so the rule is fixed: the built-in default relay when its
// address is a valid onion address, otherwise the relay the user saved.
// Nothing when neither is there (the caller answers kSaveRelayFirst).
std::optional<std::string> pairing_relay(app::AppState& state,
                                         std::optional<std::string_view> default_relay);

}  // namespace qv::chat
