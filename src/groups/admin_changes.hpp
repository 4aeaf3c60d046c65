#pragma once
// The administrator's last three changes to a group, each one membership
// change (admin_membership_change) with its own change step: renaming the
// group, removing one member, and disbanding the group (every member
// evicted, then the group forgotten here).
//
// A removed member learns it at its next sync (its wrap is in the new box
// as an eviction); when the administrator reaches it through a contact it
// is also told at once, over that contact's channel (send_group_control:
// through the open chat when that contact's chat is open, so one channel
// state is never sealed twice).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/event_sink.hpp"
#include "groups/group_relay.hpp"
#include "groups/leave.hpp"
#include "groups/membership.hpp"

namespace qv::groups {

inline constexpr std::string_view kBadGroupName =
    "grup adı geçersiz: en çok 32 bayt (Türkçe harfler 2 bayt) ve denetim karakteri yok";
inline constexpr std::string_view kMemberOutsideRoster = "üye indeksi roster dışında";
inline constexpr std::string_view kAdminCannotRemoveSelf = "yönetici kendini çıkaramaz";
inline constexpr std::string_view kNotDisbanded =
    "üyeler çıkarılamadı — grup DAĞITILMADI (yeniden dene ya da zorla sil)";

// The change steps, on the membership change's working copies.
// Sets the group name.
ChangeStep rename_step(std::string name);
// Takes member `member` out of every per-member list; its contact byte,
// when the list holds one for it, goes to `contact`.
ChangeStep remove_step(std::uint8_t member, std::optional<std::uint8_t>& contact);
// Keeps only the administrator (position 0) in every per-member list.
ChangeStep disband_step();

// group_rename: null, or kBadGroupName (before anything is read), or the
// membership change's sentence.
std::expected<nlohmann::json, std::string> group_rename(app::AppState& state,
                                                        const GroupRelay& relay, std::uint8_t index,
                                                        std::string_view name);

// group_remove_member: true when the removed member was told over its
// contact's channel, false when the removal was published but the member
// has no contact (byte above 23) or telling it failed; or the step's
// sentence (kMemberOutsideRoster, kAdminCannotRemoveSelf) or the
// membership change's.
std::expected<nlohmann::json, std::string> remove_member(app::AppState& state,
                                                         const GroupRelay& relay,
                                                         std::uint8_t index, std::uint8_t member,
                                                         const ControlSender& send);

// group_disband: true when every member was evicted and the group removed
// here, false when it was removed without that (only with `force`); or,
// without `force`, a refusal of the membership change as it stands or
// kNotDisbanded for any failed publish; in the local removal "oturum
// kilitli" (the group already left memory) or kVaultNotWritten and the
// save's text. "qv-groups-changed" after a removal that was saved.
std::expected<nlohmann::json, std::string> group_disband(app::AppState& state,
                                                         app::EventSink& events,
                                                         const GroupRelay& relay,
                                                         std::uint8_t index, bool force);

// The page commands that tell contacts through send_group_control.
std::expected<nlohmann::json, std::string> group_remove_member(app::Application& app,
                                                               const GroupRelay& relay,
                                                               std::uint8_t index,
                                                               std::uint8_t member);
std::expected<nlohmann::json, std::string> group_leave(app::Application& app, std::uint8_t index);

}  // namespace qv::groups
