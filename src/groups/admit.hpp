#pragma once
// Admitting a contact who asked to join a group the user administers, and
// renewing the wrap chain of one who is already a member.
//
// Only a contact paired through this group's own invite can be admitted:
// the channel's peer write key was derived from the group, which ties the
// contact to the group and not just to the user. The member key of the
// join request goes into the roster of the next version with a fresh wrap
// chain; once the box is published, the chain's root travels to the new
// member in an admission frame over the contact's channel. A failed step
// keeps the join request, so the page can try again (a second admission
// of a member renews its chain).

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "chat/send.hpp"
#include "crypto/bytes.hpp"
#include "groups/control_send.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

inline constexpr std::string_view kNoJoinRequest = "bu kişiden bekleyen bir katılım isteği yok";
inline constexpr std::string_view kOrdinaryInvite =
    "bu kişiyle SIRADAN davetle eşleşilmiş; gruba yalnız O GRUBUN DAVETİYLE eşleşilen kişiler "
    "alınabilir (grup adresi o davetin anahtarından türüyor). ⚠️ Yeniden eşleşmek bu "
    "kişi "
    "için "
    "İKİNCİ bir kayıt açar — eski kayıt ve sohbeti silinmez.";
inline constexpr std::string_view kGroupFull63 = "grup tavanı dolu (63 üye)";
inline constexpr std::string_view kDegenerateMemberKey =
    "bu kişinin grup anahtarı geçersiz (dejenere nokta) — reddedildi";
inline constexpr std::string_view kGroupGoneUnlockAgain =
    "grup RAM'de bulunamadı — kilidi açıp tekrar dene";

// group_admit (arguments index: the group slot, contact: the requester's
// contact slot), in this order:
//  1. the contact's latest join request: none, kNoJoinRequest;
//  2. no session: kAccountClosed; the contact not active, its checkpoint
//     not restorable, or its channel's peer write key not the group's
//     (is_my_write_key): kOrdinaryInvite;
//  3. the contact's first name-change request for this group, if any, as
//     the pending name;
//  4. admin_membership_change with the step: a key already in the roster
//     gets a fresh chain (its contact byte set, the pending name applied);
//     a new key is refused with kGroupFull63 at 63 members and with
//     kDegenerateMemberKey when it is not a valid X25519 key, else
//     appended with a fresh chain, its contact byte and its name (an empty
//     one when names are in use and none is pending or the pending one is
//     refused);
//  5. the group's epoch and control header after the publish (read in one
//     hold): kGroupGoneUnlockAgain when the group is gone;
//  6. the admission frame sent to the contact: its sentence on failure;
//  7. every join request of the contact dropped; null.
// Any failure keeps the join requests.
std::expected<nlohmann::json, std::string> group_admit(app::Application& app, std::uint8_t index,
                                                       std::uint32_t contact);

namespace detail {

std::expected<nlohmann::json, std::string> group_admit(app::AppState& state,
                                                       const GroupRelay& relay,
                                                       const ControlSender& send,
                                                       std::uint8_t index, std::uint32_t contact);

}  // namespace detail
}  // namespace qv::groups
