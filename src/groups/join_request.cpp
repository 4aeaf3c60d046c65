/*
 * Sends a join request from the open chat to the contact the user names. The open chat must be
 * that contact's chat. The contact's restored channel must have write authorisation. The frame
 * carries the account's public key for the group whose id comes from the channel's peer write key.
 * The session lock covers only the frame's building, and the send runs after the lock is released.
 */
#include "groups/join_request.hpp"

#include <algorithm>
#include <optional>

#include "core/channel.hpp"
#include "core/frame.hpp"
#include "core/slots.hpp"
#include "crypto/groupkeys.hpp"
#include "groups/group_texts.hpp"
#include "relay/put_record.hpp"

namespace qv::groups {
namespace {

// The sentence is copied into a string of its own, so each refusal owns its text.
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<nlohmann::json, std::string> group_join_request(app::Application& app,
                                                              std::uint32_t contact) {
  return detail::group_join_request(app, contact, chat::production_send_seams());
}

namespace detail {

std::expected<nlohmann::json, std::string> group_join_request(app::Application& app,
                                                              std::uint32_t contact,
                                                              const chat::SendSeams& seams) {
  app::AppState& state = app.state();
  const std::optional<chat::ChatTarget> target = chat::open_chat_target(state);
  if (!target) return fail(kOpenAChatFirst);
  if (target->index != contact) return fail(kOpenChatIsSomeoneElse);

  std::optional<crypto::SecretBytes> frame;
  {
    // The session lock is held only to the end of this block, so the hook and the send run with no
    // lock held.
    auto session = state.session->lock();
    if (!session->has_value()) return fail(kOpenAccountFirst);
    const core::AccountState& account = (*session)->account;
    const core::Contact* c = core::contact_at(account.contacts, contact);
    if (c == nullptr) return fail(relay::kNoWriteAuthorisation);
    auto channel = core::restore_channel(c->checkpoint.view());
    if (!channel || !channel->write_auth) return fail(relay::kNoWriteAuthorisation);
    const crypto::Array<32> group = crypto::group_id(channel->peer_write_key);
    frame = core::group_join_request_frame(
        crypto::group_identity_public(account.account_secret, group));
  }
  // A test can switch chats at this point, after the frame exists and before send_on_open_chat
  // checks the chat.
  seams.hooks(kPointJoinBuilt);
  auto sent = chat::detail::send_on_open_chat(app, *target, frame->view(), seams);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return nlohmann::json(nullptr);
}

}  // namespace detail
}  // namespace qv::groups
