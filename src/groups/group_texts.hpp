#pragma once
// The sentences the group commands answer with when a group message cannot
// be sealed, and the fixed texts of the group bodies.
//
// Every text is shown to the user as it stands; the page compares none of
// them, but the users have learnt to read them, so their words (blanks
// included) stay exactly as they are.

#include <string>
#include <string_view>

#include "core/group_inbox.hpp"

namespace qv::groups {

// The sentence for each refusal of seal_group_message. Total over the six
// kinds; a value outside them (a broken invariant) stops the process.
std::string group_send_refusal_text(core::GroupSendError refusal);

// group_create's answer when the new group's control box cannot be built.
std::string make_server_protocol_error();

inline constexpr std::string_view kRelayNotSet = "relay ayarlı değil";
inline constexpr std::string_view kSaveRelayFirst = "önce relay adresini kaydet";
inline constexpr std::string_view kOpenAccountFirst = "önce hesabını aç";
inline constexpr std::string_view kSessionLocked = "oturum kilitli";
inline constexpr std::string_view kGroupNotFound = "grup bulunamadı";
inline constexpr std::string_view kNotGroupAdmin = "bu grubun yöneticisi değilsin";
inline constexpr std::string_view kRng = "RNG";

// Publishing a control box (publish_group_box).
inline constexpr std::string_view kPartRefused = "relay bir parçayı reddetti";
inline constexpr std::string_view kPartsMissing = "parça eksik";
inline constexpr std::string_view kOwnSessionNotUpdated =
    "üyelik değişimi yayımlandı ama kendi oturumun güncellenemedi — grubu eşitle";
// {} is the last error of the writes.
std::string publish_kept_text(std::string_view last_error);
std::string publish_partial_text(std::string_view last_error);

// The poll tick.
inline constexpr std::string_view kPollFailedPrefix = "grup yoklanamadı: ";

}  // namespace qv::groups
