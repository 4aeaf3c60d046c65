/*
 * Builds the page's contact list and carries out the contact commands that change the open
 * session: closing the chat, renaming a contact and marking its SAS as verified. The list walks
 * the contact table with next_contact_entry, which skips empty slots and hands back the slot where
 * the next step resumes. Renaming and marking change the contact under the session's lock and
 * write the vault through persist_session before they answer. Closing saves the channel while the
 * live chat's lock is held and raises any warning only after that lock is released.
 */
#include "chat/contacts.hpp"

#include <utility>

#include "chat/chat_texts.hpp"
#include "chat/open_chat.hpp"
#include "custody/persist.hpp"

namespace qv::chat {

namespace {

using json = nlohmann::json;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Any value other than the two deputy roles, None included, gives kDeputyNone.
std::string_view deputy_text(core::DeputyRole role) {
  switch (role) {
    case core::DeputyRole::ContactIsDeputy:
      return kDeputyTheyCanWipeMe;
    case core::DeputyRole::UserIsDeputy:
      return kDeputyICanWipeThem;
    case core::DeputyRole::None:
      break;
  }
  return kDeputyNone;
}

// index is the table slot, so listed indices can skip over empty slots. An empty petname is shown
// as the unnamed prefix plus the fingerprint, and resumable means a checkpoint is stored.
json entry_of(std::size_t index, const core::Contact& contact) {
  std::string fingerprint = core::contact_fingerprint(contact);
  std::string label =
      contact.petname.empty() ? std::string(kUnnamedContactPrefix) + fingerprint : contact.petname;
  return json{{"index", index},
              {"label", std::move(label)},
              {"fingerprint", std::move(fingerprint)},
              {"resumable", !contact.checkpoint.empty()},
              {"confirmed", contact.confirmed},
              {"sas_verified", contact.sas_verified},
              {"deputy", deputy_text(contact.deputy_role)}};
}

}  // namespace

std::string petname_too_long_text(std::size_t bytes) {
  return "ad çok uzun (" + std::to_string(bytes) + " bayt) — en çok " +
         std::to_string(core::kMaxPetnameSize) +
         " bayt. Kasa payı bu adları da taşımak zorunda; taşarsa mesaj gönderimi tümden durur.";
}

std::optional<ContactEntryStep> next_contact_entry(const core::ContactTable& table,
                                                   std::size_t from) {
  // For example, with slots 0 and 2 filled and 1 empty: from 0 gives slot 0 and next 1; from 1
  // gives slot 2 and next 3; from 3 gives nullopt.
  for (std::size_t i = from; i < table.size(); ++i) {
    if (const core::Contact* contact = table[i].contact())
      return ContactEntryStep{entry_of(i, *contact), i + 1};
  }
  return std::nullopt;
}

json list_contacts(app::AppState& state) {
  json list = json::array();
  auto session = state.session->lock();
  // With no session open the list is empty rather than an error.
  if (!session->has_value()) return list;
  const core::ContactTable& table = (*session)->account.contacts;
  for (auto step = next_contact_entry(table, 0); step; step = next_contact_entry(table, step->next))
    list.push_back(std::move(step->entry));
  return list;
}

json close_contact(app::AppState& state, app::EventSink& events, const ChatHooks& hooks) {
  // Without an active chat nothing is saved. This lock is released before the live chat's lock is
  // taken.
  if (!state.active_chat->lock()->has_value()) return json(nullptr);
  ChatSave save;
  {
    auto live = state.live_chat->lock();
    if (live->has_value()) {
      save = save_live_chat(**live, state, hooks);
      hooks(kPointCloseSaved);
      // The chat is emptied even when the save stored nothing or the vault write failed.
      live->reset();
    }
    state.active_chat->lock()->reset();
  }
  // A default save carries no error, so nothing is raised when no live chat was open.
  report_chat_save(state, events, save);
  return json(nullptr);
}

std::expected<json, std::string> set_petname(app::AppState& state, std::uint64_t index,
                                             std::string_view name) {
  // Checked in bytes, before the session's lock is taken.
  if (name.size() > core::kMaxPetnameSize) return fail(petname_too_long_text(name.size()));
  auto session = state.session->lock();
  if (!session->has_value()) return fail(kAccountClosed);
  core::Contact* contact = core::contact_at((*session)->account.contacts, index);
  if (contact == nullptr) return fail(kNoContact);
  std::string old = std::move(contact->petname);
  core::set_truncated_name(contact->petname, name);
  if (auto written = custody::persist_session(**session); !written) {
    // A failed write puts the old name back and returns the vault's error.
    contact->petname = std::move(old);
    return std::unexpected(std::move(written.error()));
  }
  return json(nullptr);
}

std::expected<json, std::string> mark_sas_verified(app::AppState& state, std::uint64_t index) {
  auto session = state.session->lock();
  if (!session->has_value()) return fail(kAccountClosed);
  core::Contact* contact = core::contact_at((*session)->account.contacts, index);
  if (contact == nullptr) return fail(kNoContact);
  // Already verified: answers at once without writing the vault.
  if (contact->sas_verified) return json(nullptr);
  contact->sas_verified = true;
  if (auto written = custody::persist_session(**session); !written)
    return std::unexpected(std::move(written.error()));
  return json(nullptr);
}

}  // namespace qv::chat
