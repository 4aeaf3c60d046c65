#include "chat/open_chat.hpp"

#include <utility>
#include <vector>

#include "chat/pairing_relay.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "custody/persist.hpp"
#include "main/events.hpp"
#include "main/notices.hpp"
#include "relay/default_relay.hpp"

namespace qv::chat {

namespace {

using json = nlohmann::json;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Whether the session of generation `session` is the open one. Read under
// the session's lock, which is where the session lock moves the generation.
bool session_is_open(app::AppState& state, std::uint64_t session) {
  auto s = state.session->lock();
  return s->has_value() && state.session_generation->load() == session;
}

// Whether contact `index`'s stored checkpoint is `bytes`.
bool checkpoint_is(app::AppState& state, std::uint8_t index, const crypto::SecretBytes& bytes) {
  auto s = state.session->lock();
  if (!s->has_value()) return false;
  const core::Contact* contact = core::contact_at((*s)->account.contacts, index);
  return contact != nullptr && contact->checkpoint == bytes;
}

}  // namespace

Installed install_chat(app::AppState& state, app::EventSink& events, std::uint8_t index,
                       core::Channel channel, std::uint64_t session, bool keep_open,
                       const ChatHooks& hooks, const crypto::SecretBytes* restored_from) {
  ChatSave replaced;
  Installed outcome = Installed::installed;
  {
    auto live = state.live_chat->lock();
    hooks(kPointInstallLocked);
    if (!session_is_open(state, session)) return Installed::session_ended;
    if (live->has_value() && (*live)->contact_index == index && keep_open)
      return Installed::already_open;
    if (restored_from != nullptr && !checkpoint_is(state, index, *restored_from))
      return Installed::stale;
    if (live->has_value() && (*live)->contact_index == index) {
      // Not kept open: the chat filed under this index belongs to a contact
      // that has left the slot since: saving it would put its channel into the
      // new contact's record. It is dropped unsaved.
    } else if (live->has_value()) {
      replaced = save_live_chat(**live, state, hooks);
    }
    const std::uint64_t generation = state.chat_generation->fetch_add(1) + 1;
    *live = app::LiveChat{index, generation, std::move(channel)};
    *state.active_chat->lock() = index;
    // A session lock that ran since the check above has moved the
    // generation; it found the live chat held and left it to us, and it may
    // have emptied active_chat before we set it. Undo both, so nothing of
    // the ended session stays behind.
    if (state.session_generation->load() != session) {
      live->reset();
      state.active_chat->lock()->reset();
      outcome = Installed::session_ended;
    }
  }
  report_chat_save(state, events, replaced);
  return outcome;
}

bool claim_receive_loops(app::AppState& state) { return app::start_receive_loops_once(state); }

std::expected<nlohmann::json, std::string> open_contact(app::AppState& state,
                                                        app::EventSink& events,
                                                        std::uint64_t index) {
  return detail::open_contact(state, events, index, {{}, relay::default_relay_onion()});
}

namespace detail {

std::expected<nlohmann::json, std::string> open_contact(app::AppState& state,
                                                        app::EventSink& events, std::uint64_t index,
                                                        const OpenSeams& seams) {
  if (!state.tor_cell.lock()->has_value()) return fail(kChatNeedsTor);
  if (!pairing_relay(state, seams.default_relay)) return fail(kSaveRelayFirst);

  // The sweep's hand-over: taken out whatever becomes of it. Only indices
  // of a slot can have one (a larger index must not alias a slot's).
  std::optional<app::DeferredCheckpoint> handed;
  if (index < core::kContactSlots) {
    auto deferred = state.deferred_checkpoints->lock();
    if (auto it = deferred->find(static_cast<std::uint8_t>(index)); it != deferred->end()) {
      handed = std::move(it->second);
      deferred->erase(it);
    }
  }
  if (handed) {
    auto session = state.session->lock();
    if (!session->has_value()) return fail(kAccountClosed);
    core::Contact* contact = core::contact_at((*session)->account.contacts, index);
    // Adopted only when nobody saved this contact's channel since the sweep
    // read it; otherwise the stored state is the newer one.
    if (contact != nullptr && contact->checkpoint == handed->base) {
      core::replace_checkpoint(*contact, std::move(handed->newer));
      if (auto written = custody::persist_session(**session); !written) {
        core::replace_checkpoint(*contact, std::move(handed->base));
        return std::unexpected(std::move(written.error()));
      }
    }
  }

  const auto slot = static_cast<std::uint8_t>(index);
  std::string fingerprint;
  std::uint64_t session_generation = 0;
  for (int turn = 0;; ++turn) {
    if (turn == kOpenRestoreTurns) return fail(kChannelNotRestored);
    std::optional<core::Channel> channel;
    crypto::SecretBytes restored_from;
    {
      auto session = state.session->lock();
      if (!session->has_value()) return fail(kAccountClosed);
      if (index >= core::kContactSlots) return fail(kNoContact);
      const core::Contact* contact = core::contact_at((*session)->account.contacts, index);
      if (contact == nullptr) return fail(kNoContact);
      if (contact->checkpoint.empty()) return fail(kNoCheckpointYet);
      channel = core::restore_channel(contact->checkpoint.view());
      if (!channel) return fail(kChannelNotRestored);
      restored_from = contact->checkpoint.clone();
      fingerprint = core::contact_fingerprint(*contact);
      session_generation = state.session_generation->load();
    }
    seams.hooks(kPointOpenRestored);

    const Installed installed =
        install_chat(state, events, slot, std::move(*channel), session_generation,
                     /*keep_open=*/true, seams.hooks, &restored_from);
    if (installed == Installed::session_ended) return fail(kLockedBeforeOpen);
    if (installed != Installed::stale) break;
  }
  claim_receive_loops(state);

  const auto scope = app::NoticeScope::of_session(session_generation);
  app::raise_in_session(state, scope, [&] {
    events.emit(app::event::resumed, json{{"index", index}, {"fp", fingerprint}});
  });
  {
    // Raised under the cell's lock: no sweep round adds a line for this
    // chat between the removal and the events, and a session lock (which
    // empties this cell before the page hears of it) either comes before
    // the check or after the last line.
    auto unread = state.unread_texts->lock();
    if (auto it = unread->find(slot); it != unread->end()) {
      std::vector<app::UnreadText> lines = std::move(it->second);
      unread->erase(it);
      for (const app::UnreadText& line : lines) {
        if (state.session_generation->load() != session_generation) break;
        events.emit(app::event::message, json{{"index", index}, {"text", line.text}});
      }
    }
  }
  return json(nullptr);
}

}  // namespace detail
}  // namespace qv::chat
