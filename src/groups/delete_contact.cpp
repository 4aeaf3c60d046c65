#include "groups/delete_contact.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "chat/chat_texts.hpp"
#include "chat/open_chat.hpp"
#include "core/anchors.hpp"
#include "core/channel.hpp"
#include "core/frame.hpp"
#include "core/group_session.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "custody/persist.hpp"
#include "groups/control_send.hpp"
#include "groups/leave.hpp"
#include "platform/fatal.hpp"
#include "relay/jobs.hpp"

namespace qv::groups {

namespace {

using json = nlohmann::json;

std::unexpected<std::string> delete_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::unexpected<std::string> delete_fail(std::string_view prefix, std::string_view detail) {
  return std::unexpected(std::string(prefix) + std::string(detail));
}

// A seal error as the page is told it: the variant's bare name.
std::unexpected<std::string> seal_error(core::ChannelError e) {
  std::string_view name = core::to_string(e);
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos)
    name.remove_prefix(colon + 1);
  return delete_fail(name);
}

// The contact of the session opened in `generation`, or the refusal.
std::expected<core::Contact*, std::string> contact_in(app::AppState& state,
                                                      std::optional<app::Session>& session,
                                                      std::uint64_t generation,
                                                      std::uint64_t index) {
  if (!session.has_value() || state.session_generation->load() != generation)
    return delete_fail(chat::kAccountClosed);
  core::Contact* contact = core::contact_at(session->account.contacts, index);
  if (contact == nullptr) return delete_fail(chat::kNoContact);
  return contact;
}

// Step 2.2: the farewell sealed and its state in the vault.
std::expected<core::RelayRecord, std::string> seal_farewell(app::AppState& state,
                                                            std::uint64_t index,
                                                            std::uint64_t generation) {
  const crypto::SecretBytes frame = core::contact_removed_frame();
  // Held to the end of the seal and its save: with the chat closed, no
  // open_contact can install this contact's chat (and seal the same slot
  // on it) between the restore and the save.
  auto live = state.live_chat->lock();
  const bool open_here =
      live->has_value() && (*live)->contact_index == index && !state.live_chat->empty_pending();
  {
    auto session = state.session->lock();
    auto contact = contact_in(state, *session, generation, index);
    if (!contact) return std::unexpected(std::move(contact.error()));
    if ((*contact)->checkpoint.empty()) return delete_fail(kNeverChatted);
    if (!open_here) {
      // The closed chat's newest state: the sweep's hand-over when it read
      // past the stored checkpoint.
      const auto slot = static_cast<std::uint8_t>(index);
      const chat::ClosedChatState from = chat::newest_closed_state(state, slot, **contact);
      std::optional<core::Channel> channel = core::restore_channel(from.newest.view());
      if (!channel) return delete_fail(kFarewellChannelNotRestored);
      auto sealed = core::channel_send(*channel, frame.view());
      if (!sealed) return seal_error(sealed.error());
      // Read in this same hold of the session's lock: it cannot have moved.
      if (!chat::take_closed_state(state, slot, **contact, from,
                                   core::encode_channel_checkpoint(*channel)))
        qv::fatal("farewell: the closed chat moved under the session's lock");
      if (auto written = custody::persist_session(**session); !written)
        return delete_fail(kFarewellNotSavedPrefix, written.error());
      return std::move(*sealed);
    }
  }
  // The open chat is this contact's: its live channel is the one state of
  // the conversation, sealed and saved as every send on it is.
  auto sealed = core::channel_send((*live)->channel, frame.view());
  if (!sealed) return seal_error(sealed.error());
  const chat::ChatSave save = chat::save_live_chat(**live, state);
  if (save.vault_error) return delete_fail(kFarewellNotSavedPrefix, *save.vault_error);
  if (!save.stored || save.session != generation) return delete_fail(chat::kAccountClosed);
  return std::move(*sealed);
}

// Step 2.3: one offer, and what it means for the deletion.
std::expected<void, std::string> offer_farewell(app::Application& app, std::uint64_t index,
                                                const core::RelayRecord& record,
                                                const std::vector<std::string>& candidates,
                                                const chat::SendSeams& seams) {
  auto header = relay::detail::record_header_job(app.blocking(), seams.solve, record).wait();
  if (!header) return std::unexpected(std::move(header.error().description));
  if (!*header) return std::unexpected(std::move(header->error()));
  auto done = relay::detail::put_header_job(app.blocking(), seams.timing, candidates, **header,
                                            record.blob, "k" + std::to_string(index))
                  .wait();
  if (!done) return std::unexpected(std::move(done.error().description));
  const relay::RelayPutReport& report = *done;
  if (!report.accepted.empty()) {
    const std::vector<std::uint64_t> accepted(report.accepted.begin(), report.accepted.end());
    if (core::detail::default_relay_selected_with(seams.default_relay, accepted, candidates))
      return {};
    return delete_fail(kFarewellBackupOnly);
  }
  if (!report.failed.empty())
    return delete_fail(kFarewellNotLeftPrefix, report.failed.front().second);
  if (!report.rejected.empty()) return delete_fail(kFarewellNotLeftPrefix, kFarewellRefused);
  return delete_fail(kFarewellNotLeftPrefix, chat::kNoRelayTried);
}

}  // namespace

std::expected<json, std::string> delete_contact(app::Application& app, std::uint64_t index,
                                                bool notify) {
  return detail::delete_contact(app, index, notify, chat::production_send_seams());
}

namespace detail {

std::expected<json, std::string> delete_contact(app::Application& app, std::uint64_t index,
                                                bool notify, const chat::SendSeams& seams) {
  app::AppState& state = app.state();

  // 1. The groups joined through the contact, and whose session this is.
  std::uint64_t generation = 0;
  std::vector<std::uint8_t> groups;
  {
    auto session = state.session->lock();
    generation = state.session_generation->load();
    if (session->has_value() && index < core::kContactSlots) {
      for (const core::GroupAnchor& anchor : (*session)->account.groups) {
        if (anchor.admin_contact == index) groups.push_back(anchor.slot_number);
      }
    }
  }

  // 2. The farewell.
  if (notify) {
    auto candidates = chat::detail::load_relay_candidates(state, seams.default_relay);
    if (!candidates) return delete_fail(kNoRelayAddress);
    auto record = seal_farewell(state, index, generation);
    if (!record) return std::unexpected(std::move(record.error()));
    seams.hooks(kPointFarewellSaved);
    if (auto told = offer_farewell(app, index, *record, *candidates, seams); !told)
      return std::unexpected(std::move(told.error()));
    // The groups the contact administers are left the way a member leaves
    // one: the administrator (still this contact) is told first. Whatever
    // each leave answers, the next group and the deletion go on.
    const ControlSender tell = [&](crypto::ByteView frame, std::uint64_t contact) {
      return detail::send_group_control(app, frame, contact, seams);
    };
    for (std::uint8_t slot : groups) (void)leave_group(state, app.events(), slot, tell, generation);
  }

  // 3. The contact itself. The open chat is noted in the same hold of the
  //    live chat's lock that clears the slot: once the slot is empty no
  //    opening can install this contact's chat, so the chat of this
  //    contact is the one noted here, and a chat installed later under the
  //    same index (a pairing that took the freed slot) is someone else's.
  std::optional<std::string> deletion_error;
  std::optional<std::uint64_t> contacts_chat;
  {
    auto live = state.live_chat->lock();
    if (live->has_value() && (*live)->contact_index == index) contacts_chat = (*live)->generation;
    auto session = state.session->lock();
    if (!session->has_value() || state.session_generation->load() != generation)
      return delete_fail(chat::kAccountClosed);
    if (index >= core::kContactSlots ||
        !core::clear_contact_slot((*session)->account.contacts, index))
      return delete_fail(chat::kNoContact);
    if (auto written = custody::persist_session(**session); !written)
      deletion_error = std::move(written.error());
  }

  seams.hooks(kPointDeleteCleared);

  // 4. The groups, on this side only.
  std::optional<std::string> groups_error;
  if (!groups.empty()) {
    const auto collected = [&](std::uint8_t slot) {
      return std::find(groups.begin(), groups.end(), slot) != groups.end();
    };
    {
      auto sessions = state.group_sessions->lock();
      for (core::GroupSession& g : *sessions) {
        if (collected(g.slot_number)) core::drop_group_session(g);
      }
      std::erase_if(*sessions,
                    [&](const core::GroupSession& g) { return collected(g.slot_number); });
    }
    auto session = state.session->lock();
    if (session->has_value() && state.session_generation->load() == generation) {
      for (std::uint8_t slot : groups) core::remove_group_record((*session)->account, slot);
      if (auto written = custody::persist_session(**session); !written)
        groups_error = std::move(written.error());
    }
  }

  // 5. What was kept in memory for the contact.
  const auto slot = static_cast<std::uint8_t>(index);
  state.unread_texts->lock()->erase(slot);
  {
    auto media = state.partial_media->lock();
    std::erase_if(media->assembler.pending,
                  [&](const auto& entry) { return entry.first.first == slot; });
  }
  state.deferred_checkpoints->lock()->erase(slot);
  // Its requests, kept by index: a later contact in the slot must not
  // inherit them.
  std::erase_if(*state.join_requests->lock(),
                [&](const app::JoinRequest& r) { return r.contact_index == index; });
  std::erase_if(*state.name_change_requests->lock(),
                [&](const app::NameChangeRequest& r) { return r.contact_index == index; });

  // 6. The open chat, when it is the contact's: dropped unsaved. Only the
  //    chat noted at step 3: one installed since under the same index is a
  //    new contact's.
  {
    auto live = state.live_chat->lock();
    const bool ours =
        live->has_value() && (*live)->contact_index == slot && contacts_chat == (*live)->generation;
    if (ours) live->reset();
    auto active = state.active_chat->lock();
    if (*active == slot && (ours || !live->has_value() || (*live)->contact_index != slot))
      active->reset();
  }

  if (groups_error) return delete_fail(kGroupsNotSavedPrefix, *groups_error);
  if (deletion_error) return delete_fail(kDeletedNotSavedPrefix, *deletion_error);
  return json(nullptr);
}

}  // namespace detail
}  // namespace qv::groups
