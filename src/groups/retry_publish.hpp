#pragma once
// The retry button of a membership change whose control box reached too
// few writes: the plan kept as the PendingPublish is taken out and handed
// to publish_group_box again, exactly as it was (same writes, same proofs
// of work). A retry that fails again keeps it again.
//
// A plan older than the administrator's record (its roster version not
// above the stored one's) is dropped instead: publishing it would roll the
// group back to a roster the members have already left behind.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

// group_retry_publish: true when the plan was published and applied;
// false when no plan of slot `index` is pending (a plan of another slot
// stays), or when the pending plan is stale (it is dropped); else
// publish_group_box's sentence unchanged.
std::expected<nlohmann::json, std::string> group_retry_publish(app::AppState& state,
                                                               const GroupRelay& relay,
                                                               std::uint8_t index);

}  // namespace qv::groups
