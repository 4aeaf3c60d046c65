#pragma once
// One group poll tick: the page calls it every 26 to 34 seconds (9 to 11
// while a group is open). Each tick fetches exactly one inbox of the same
// shape, whether or not the user belongs to any group: the message or the
// media inbox of one group slot, or a cover inbox derived from the account
// secret when that slot holds no usable group.
//
// The tick counter c (group_tick_counter, reset by the session lock) picks
// the slot ((c >> 1) & 3) and the inbox (c & 1: media) and names the group
// the page syncs next (syncTarget): right after an unlock every group in
// slot order, then one group every 20 ticks in rotation.
//
// As the administrator of a group the tick first applies at most one
// member's pending name change by publishing a new control box.
//
// While no session is open the tick fetches nothing: a fetch keyed by 32
// zero bytes would be the same address for every locked client and so
// mark it. It answers the cover shape.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

// The group due for a sync at counter c among the slots in memory
// (ascending): none for no group; slots[c] for c below their number; at
// every 20th tick after that slots[(c / 20) mod n]; else none.
std::optional<std::uint8_t> sync_target(std::span<const std::uint8_t> slots, std::uint64_t c);

// group_poll_tick: the GroupTickResult object, or "relay ayarlı değil" (the
// counter not advanced), or "grup yoklanamadı: {}" with the fetch's error
// text, or the description of a fetch job that gave no value.
//
// Cover shape: {"cover": true, "syncTarget"}. Real shape: {"cover": false,
// "groupIndex", "mediaRing", "messages", "media", "mediaDropped",
// "dropped", "rosterBehind": false, "persistFailed", "syncTarget"}. The
// real round saves the group's anchor (both cursors) and the session on
// every round with an open session; when the session ended during the
// fetch (or another one was opened), the answer is the cover shape and
// nothing is saved.
//
// Friend requests to the user (kind 8) are queued after the round and
// shown as notice items; answers to the user's requests (kind 9) are
// completed in the round's save and each adds an item with "friendDone"
// after the other messages; a completed pairing opens its chat and raises
// "qv-paired" (role "davetçi") through `events`.
std::expected<nlohmann::json, std::string> group_poll_tick(app::AppState& state,
                                                           app::EventSink& events,
                                                           const GroupRelay& relay);

// The message items and the "dropped" count of one opened batch, and the
// media items (exposed for tests of the tables).
nlohmann::json group_media_item(std::uint8_t sender, std::uint8_t kind, crypto::ByteView bytes);

}  // namespace qv::groups
