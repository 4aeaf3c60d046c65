#pragma once
// Taking an admission: the administrator of a group admitted the user, and
// its admission frame arrived on their one-to-one channel. The group gets
// a free local slot, a session built from the admission and from that
// channel (the group id comes from the administrator's write key of the
// pair), an anchor in the account and the vault.
//
// One admission per group: a group the user already holds (a session in
// memory with the same group id, or an anchor whose administrator is this
// contact, whose channel names the same group) takes no second slot, so
// one contact can never fill every group slot with the same group, and an
// admission read again after a restart adds nothing. A newer admission of
// a group held in memory renews it in place, over whichever contact of its
// administrator it came (equal group ids mean the same administrator's
// write key).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "core/frame.hpp"

namespace qv::groups {

inline constexpr std::string_view kAdmissionUnowned =
    "gruba alınma mesajı sahipsiz bir turda geldi";
inline constexpr std::string_view kAdmissionSessionLocked =
    "oturum kilitli — gruba alınma kaydedilemedi";
inline constexpr std::string_view kAdmissionOldChannel =
    "bu kişiyle kanal eski biçimde kurulmuş — gruba girmek için yeniden eşleşin";
inline constexpr std::string_view kAlreadyInGroup =
    "bu gruba zaten üyesin — aynı grup için ikinci alınma yok sayıldı";
inline constexpr std::string_view kNoFreeGroupSlot = "grup tavanı dolu";
// Not shown (app_state.hpp): callers stay silent on it.
inline constexpr std::string_view kAdmissionAlreadyTaken = app::kAdmissionAlreadyTaken;
inline constexpr std::string_view kAnchorRefused = "grup çapası kasaya yazılamadı (tavan dolu)";

// "kasaya yazılamadı: " and the vault's text.
std::string format_vault_write_error(std::string_view text);

// accept_group_admission, in this order:
//  1. no owner contact: kAdmissionUnowned;
//  2. no session: kAdmissionSessionLocked;
//  3. contact above 23, slot not active, checkpoint not restorable, or a
//     channel without write authorisation: kAdmissionOldChannel;
//  4. (under group_sessions too) the group held in memory (the same group
//     id, over this contact or another of the same administrator): an
//     admission whose epoch is not above the held one's is
//     kAdmissionAlreadyTaken; a newer one renews the held session in its
//     slot with this contact as its administrator contact (a session from
//     the admission replaces it, its anchor is stored and the vault
//     written as in 5 to 7; on failure the old anchor is put back and the
//     old session stays) and answers that slot. The group held only by an
//     anchor of this contact: kAlreadyInGroup; no free slot (anchors, the
//     administrator record and the sessions in memory):
//     kNoFreeGroupSlot;
//  5. the session from the admission (its control header adopted);
//  6. its anchor stored (refused: kAnchorRefused);
//  7. persist_session: format_vault_write_error of its text (the anchor
//     stays in the account in memory; no session is added);
//  8. the session appended to group_sessions; its slot number.
// Holds the session's lock throughout and group_sessions from step 4.
std::expected<std::uint8_t, std::string> accept_group_admission(app::AppState& state,
                                                                std::optional<std::uint8_t> contact,
                                                                core::GroupAdmission admission);

}  // namespace qv::groups
