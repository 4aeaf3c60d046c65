#include "chat/deputy.hpp"

#include <utility>

#include "chat/chat_texts.hpp"
#include "chat/open_chat.hpp"
#include "core/deputy_link.hpp"
#include "core/frame.hpp"
#include "core/slots.hpp"
#include "crypto/secret.hpp"
#include "custody/persist.hpp"

namespace qv::chat {

namespace {

using json = nlohmann::json;

std::unexpected<std::string> deputy_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Stores `role` and `secret` in the slot's contact and writes the vault,
// under one hold of the session's lock. With `session` set, only in that
// session: a lock and a new unlock meanwhile may have opened the decoy
// account, whose contact in the same slot is someone else.
std::expected<json, std::string> store_relation(app::AppState& state, std::uint64_t index,
                                                core::DeputyRole role, crypto::Secret<32> secret,
                                                std::optional<std::uint64_t> in_session = {}) {
  auto session = state.session->lock();
  if (!session->has_value()) return deputy_fail(kAccountClosed);
  if (in_session && state.session_generation->load() != *in_session) return deputy_fail(kAccountClosed);
  core::Contact* contact = core::contact_at((*session)->account.contacts, index);
  if (contact == nullptr) return deputy_fail(kNoContact);
  contact->deputy_role = role;
  contact->deputy_secret = std::move(secret);
  if (auto written = custody::persist_session(**session); !written)
    return std::unexpected(std::move(written.error()));
  return json(nullptr);
}

}  // namespace

std::expected<json, std::string> assign_deputy(app::Application& app, std::uint64_t index) {
  return detail::assign_deputy(app, index, production_send_seams());
}

std::expected<json, std::string> send_wipe_to_appointer(app::Application& app,
                                                        std::uint64_t index) {
  return detail::send_wipe_to_appointer(app, index, production_send_seams());
}

namespace detail {

std::expected<json, std::string> assign_deputy(app::Application& app, std::uint64_t index,
                                               const SendSeams& seams) {
  app::AppState& state = app.state();
  {
    const std::optional<std::uint8_t> open = *state.active_chat->lock();
    if (!open || *open != index) return deputy_fail(kAssignNeedsOpenChat);
  }
  auto target = sas_gate(state);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->index != index) return deputy_fail(kAssignNeedsOpenChat);
  // A lock after the gate empties the chat, so the send below refuses; a
  // lock after the send is caught by the session check of the store.
  const std::uint64_t session = state.session_generation->load();
  seams.hooks(kPointSendGated);

  crypto::Secret<32> secret = crypto::Secret<32>::random();
  const crypto::SecretBytes frame = core::deputy_assign_frame(secret.view());
  if (auto sent = send_on_open_chat(app, *target, frame.view(), seams); !sent)
    return std::unexpected(std::move(sent.error()));
  return store_relation(state, index, core::DeputyRole::ContactIsDeputy, std::move(secret),
                        session);
}

std::expected<json, std::string> send_wipe_to_appointer(app::Application& app, std::uint64_t index,
                                                        const SendSeams& seams) {
  app::AppState& state = app.state();
  const std::optional<ChatTarget> target = open_chat_target(state);
  if (!target || target->index != index) return deputy_fail(kWipeNeedsOpenChat);
  crypto::Secret<32> secret;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return deputy_fail(kAccountClosed);
    const core::Contact* contact = core::contact_at((*session)->account.contacts, index);
    if (contact == nullptr || contact->deputy_role != core::DeputyRole::UserIsDeputy)
      return deputy_fail(kNotTheirDeputy);
    secret = contact->deputy_secret.clone();
  }
  const crypto::SecretBytes frame = core::wipe_command_frame(secret.view());
  if (auto sent = send_on_open_chat(app, *target, frame.view(), seams); !sent)
    return std::unexpected(std::move(sent.error()));
  return json(nullptr);
}

}  // namespace detail

std::expected<json, std::string> create_deputy_qr(app::AppState& state, std::uint64_t index) {
  crypto::Secret<32> secret = crypto::Secret<32>::random();
  // The link carries the secret: it is made only for the answer, once the
  // relation is stored, so a refusal leaves no copy of it behind (the
  // wiping holders below take care of the secret itself).
  const crypto::Secret<32> for_link = secret.clone();
  auto stored = store_relation(state, index, core::DeputyRole::ContactIsDeputy, std::move(secret));
  if (!stored) return stored;
  return json(core::format_deputy_link(for_link.view()));
}

std::expected<json, std::string> accept_deputy_qr(app::AppState& state, std::uint64_t index,
                                                  std::string_view qr) {
  std::optional<crypto::Secret<32>> secret = core::parse_deputy_link(qr);
  if (!secret) return deputy_fail(kNotADeputyLink);
  return store_relation(state, index, core::DeputyRole::UserIsDeputy, std::move(*secret));
}

std::expected<json, std::string> clear_deputy(app::AppState& state, std::uint64_t index) {
  auto session = state.session->lock();
  if (!session->has_value()) return deputy_fail(kAccountClosed);
  core::Contact* contact = core::contact_at((*session)->account.contacts, index);
  if (contact == nullptr) return deputy_fail(kNoContact);
  core::clear_deputy_link(*contact);
  if (auto written = custody::persist_session(**session); !written)
    return std::unexpected(std::move(written.error()));
  return json(nullptr);
}

}  // namespace qv::chat
