#pragma once
// The user's own display name in one group. Names live in the roster,
// which only the administrator publishes: the administrator sets its own
// name with a membership change at once; a member sends the administrator
// a name-change request, which the administrator's next poll tick
// publishes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "groups/control_send.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

// {} is the byte limit (24).
std::string invalid_member_name_text(std::size_t limit);
inline constexpr std::string_view kNameNotInRoster = "ad roster'a yazılamadı";

// group_set_my_name (arguments index: the group slot, name), in this
// order:
//  1. the name rule (validate_member_name): invalid_member_name_text(24);
//     from here on the trimmed name;
//  2. no group of that slot in memory: kGroupNotFound;
//  3. the user administers it: admin_membership_change whose step names
//     the member whose contact byte is 0xFF (else the first member),
//     kNameNotInRoster when the roster refuses; true, or the procedure's
//     sentence;
//  4. otherwise the name-change frame to the administrator's contact
//     (send): false, or its sentence.
std::expected<nlohmann::json, std::string> group_set_my_name(app::Application& app,
                                                             std::uint8_t index,
                                                             std::string_view name);

namespace detail {

std::expected<nlohmann::json, std::string> group_set_my_name(app::AppState& state,
                                                             const GroupRelay& relay,
                                                             const ControlSender& send,
                                                             std::uint8_t index,
                                                             std::string_view name);

}  // namespace detail
}  // namespace qv::groups
