#pragma once
// Refusals that several chat commands share, word for word.

#include <string_view>

namespace qv::chat {

inline constexpr std::string_view kSaveRelayFirst = "önce relay adresini kaydet";
inline constexpr std::string_view kAccountClosed = "hesap kapalı";

}  // namespace qv::chat
