#pragma once
// Leaving a group as a member: the administrator is told over its
// one-to-one channel (a group control frame "member left"), then the group
// is forgotten here: its sessions leave memory (their secrets wiped), its
// anchor leaves the account and the vault is written. Leaving does not wait
// for the administrator: an unreachable one only makes the answer false.
// The administrator cannot leave the own group; it disbands it.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/event_sink.hpp"
#include "core/group_session.hpp"
#include "crypto/bytes.hpp"

namespace qv::groups {

inline constexpr std::string_view kAdminCannotLeave =
    "bu grubun YÖNETİCİSİSİN — ayrılamazsın, dağıtabilirsin";
inline constexpr std::string_view kVaultNotWritten = "kasa yazılamadı: ";

// How a group control frame reaches one contact (send_group_control in
// production; tests put a recorder here).
using ControlSender =
    std::function<std::expected<void, std::string>(crypto::ByteView frame, std::uint64_t contact)>;

// The three bytes of the notice that the member in group slot `slot` left.
std::array<std::uint8_t, 3> leave_frame(std::uint8_t slot);

// Removes every session of group slot `slot` from the list (its lock held
// by the caller), each wiped as it goes; the others keep their order.
void drop_group_sessions(std::vector<core::GroupSession>& list, std::uint8_t slot);

// The body of leaving group slot `slot`: whether the administrator was
// told, or in order "grup bulunamadı", kAdminCannotLeave (nothing changed,
// nothing sent); after the send the group is gone from memory whatever it
// answered (in its own session only), then "oturum kilitli" (the session
// ended or another opened: its vault and groups are not touched) or kVaultNotWritten and the save's
// text. On success "qv-groups-changed".
//
// `session_of_leave` is the session (session_generation) the leave belongs
// to, by default the one open now; when another is open nothing is sent or
// changed and "oturum kilitli" is answered.
std::expected<bool, std::string> leave_group(
    app::AppState& state, app::EventSink& events, std::uint8_t slot, const ControlSender& send,
    std::optional<std::uint64_t> session_of_leave = std::nullopt);

}  // namespace qv::groups
