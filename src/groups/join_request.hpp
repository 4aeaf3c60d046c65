#pragma once
// Asking the administrator of a group to be admitted: from the open chat
// with a contact paired through that group's invite, a join request with
// the user's own key for the group goes to that contact, and to nobody
// else.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "chat/send.hpp"

namespace qv::groups {

inline constexpr std::string_view kOpenAChatFirst = "önce bir sohbet aç";
inline constexpr std::string_view kOpenChatIsSomeoneElse =
    "aktif sohbet bu kişi değil — kişiler ekranından bu sohbeti yeniden aç";

// Pause point: the frame is built, the send not begun.
inline constexpr std::string_view kPointJoinBuilt = "join.built";

// group_join_request (argument contact), in this order:
//  1. the open chat (its contact and generation): none, kOpenAChatFirst;
//     another contact's, kOpenChatIsSomeoneElse;
//  2. no session: kOpenAccountFirst;
//  3. contact above 23, slot not active, checkpoint not restorable or a
//     channel without write authorisation: chat::kNoWriteAuthorisation;
//  4. the join request: the group id from the channel's peer write key,
//     the user's group public key for it;
//  5. chat::send_on_open_chat for the chat of step 1: a chat switched or
//     closed since answers chat::kChatChanged (nothing sealed); its other
//     sentences unchanged.
// Null on success. Stores nothing of its own.
std::expected<nlohmann::json, std::string> group_join_request(app::Application& app,
                                                              std::uint32_t contact);

namespace detail {

std::expected<nlohmann::json, std::string> group_join_request(app::Application& app,
                                                              std::uint32_t contact,
                                                              const chat::SendSeams& seams);

}  // namespace detail
}  // namespace qv::groups
