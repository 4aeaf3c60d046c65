#pragma once
// Publishing the administrator's change of a group: the plan's control-box
// parts written to the group's relay one after the other, and the change
// applied at home once enough of them are stored.
//
// Three parts (the whole box of the current period under the first key)
// make the change count as published. With fewer the change is applied
// nowhere: the whole plan is kept as the PendingPublish, so that a retry
// sends exactly the same writes again.
//
// Once published: the administrator's own session applies the box, its
// anchor and the plan's administrator record are stored and the session is
// saved, and only then a one-byte notice of kind 6 goes to the group's
// message inbox. The notice is sealed on the epoch the members still hold,
// before the box is applied, and appended only after its advanced counter
// is in the vault (with the new epoch's anchor): a notice is never sent
// under a counter that a restart could hand out again. When a sync has
// already applied the box to the own session, no notice is sent (it would
// be sealed into the new epoch, where members who hold the box would take
// it for a change still to come).
//
// No cell lock is held across a relay write or a proof of work: the notice
// is sealed under the locks without its proof of work, which is searched
// afterwards with every lock released.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "core/group_control.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

// publish_group_box: success, or the sentence for the page.
//  - no relay (default invalid, none saved): "relay ayarlı değil"; nothing
//    is written and the plan is kept as the PendingPublish (the user was
//    told that the change is kept);
//  - a blocking job that gave no value: its failure's description; parts
//    written so far stay on the relay; nothing kept or applied;
//  - fewer than 3 parts accepted: publish_kept_text of the last error
//    ("relay bir parçayı reddetti", a job's error text, or "parça eksik"
//    for a plan of fewer than three parts); the plan replaces whatever
//    PendingPublish was held;
//  - 3 or more: the change is applied. A PendingPublish of the same slot is
//    dropped (its older plan would roll the record back). The own session
//    applies the box's first three parts; unless that gives Unreadable,
//    ChainBroken or RotationBehind (or the group or the session is gone, or
//    another session
//    was opened meanwhile) the group's anchor is refreshed; the admin
//    record is stored and the session saved. Results: the save's error
//    text; kOwnSessionNotUpdated; publish_partial_text when a part after
//    the third failed; else success.
//
// `session_of_plan` is the session (session_generation) the plan was made
// in, by default the one open now. When it is no longer open at the start
// nothing is published and kOwnSessionNotUpdated is answered, and a plan
// is kept as the PendingPublish only while it is. When it ended during the
// writes of a plan that counts as published, the change goes to the
// session of the same account open when the writes are done (a lock and
// an unlock came in between; the open account's tag is compared with the
// plan's), exactly as to its own session above; with no session of that
// account open, the plan's record and box are held for its next unlock
// (custody/held_publish.hpp) and kOwnSessionNotUpdated is answered.
// Another account open then neither reads nor takes it.
std::expected<void, std::string> publish_group_box(
    app::AppState& state, const GroupRelay& relay, core::GroupPublishPlan plan,
    std::optional<std::uint64_t> session_of_plan = std::nullopt);

}  // namespace qv::groups
