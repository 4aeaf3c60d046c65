#pragma once
// The administrator publishing a member's new display name: the roster of
// the next version carries the name, and the box goes out through
// publish_group_box. The group poll tick applies at most one pending
// request per tick this way.
//
// The change goes through admin_membership_change; its step names the
// member found by its contact byte.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "groups/group_relay.hpp"
#include "groups/membership.hpp"

namespace qv::groups {

// Success, or in order: "önce hesabını aç", "bu grubun yöneticisi
// değilsin", "roster elde değil — önce grubu eşitle", "yönetici zincir
// listesi roster ile uyuşmuyor — güvenlik gereği iş yapılmadı", "üye
// halkası türetilemedi — üyelik değişimi YAPILMADI", "kişi üye değil", "ad
// geçersiz", "RNG", "sunucu henüz yeni protokole geçmedi — üyelik değişimi
// yayımlanamaz", kRecordChangedMeanwhile, or publish_group_box's answer.
std::expected<void, std::string> publish_member_name(app::AppState& state, const GroupRelay& relay,
                                                     std::uint8_t slot, std::uint8_t contact,
                                                     std::string_view name);

// Step 1 of the poll tick: the first name-change request that names a
// group the user administers, for a contact in that group's member list,
// published; on success every request of that contact and group is
// removed. A failure is silent and the request stays for the next tick.
void apply_one_name_change(app::AppState& state, const GroupRelay& relay);

}  // namespace qv::groups
