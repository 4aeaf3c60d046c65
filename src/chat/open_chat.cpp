#include "chat/open_chat.hpp"

#include <utility>
#include <vector>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "chat/pairing_relay.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "custody/persist.hpp"
#include "relay/default_relay.hpp"

namespace qv::chat {

namespace {

using json = nlohmann::json;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

Installed install_chat(app::AppState& state, app::EventSink& events, std::uint8_t index,
                       core::Channel channel, std::uint64_t session, bool keep_open,
                       const ChatHooks& hooks, const ClosedChatState* restored_from,
                       std::string* adopt_error) {
  ChatSave replaced;
  Installed outcome = Installed::installed;
  {
    auto live = state.live_chat->lock();
    hooks(kPointInstallLocked);
    const bool same_open = live->has_value() && (*live)->contact_index == index;
    {
      auto s = state.session->lock();
      if (!s->has_value() || state.session_generation->load() != session)
        return Installed::session_ended;
      if (same_open && keep_open) return Installed::already_open;
      if (restored_from != nullptr) {
        core::Contact* contact = core::contact_at((*s)->account.contacts, index);
        if (contact == nullptr) return Installed::stale;
        const ClosedChatState now = newest_closed_state(state, index, *contact);
        if (now.stored != restored_from->stored || now.newest != restored_from->newest)
          return Installed::stale;
        if (now.handed) {
          take_closed_state(state, index, *contact, now, now.newest.clone());
          if (auto written = custody::persist_session(**s); !written) {
            core::replace_checkpoint(*contact, now.stored.clone());
            if (adopt_error != nullptr) *adopt_error = std::move(written.error());
            return Installed::not_saved;
          }
        } else {
          // A hand-over over another state than the stored one is of no use.
          state.deferred_checkpoints->lock()->erase(index);
        }
      }
      // In the same hold of the session's lock that took the hand-over: the
      // sweep files what it read for a closed chat only in a hold of that
      // lock in which the chat is not the active one. So it files either
      // before (and this opening took its state and shows its lines) or not
      // at all (and the open chat reads those records itself), never in
      // between.
      *state.active_chat->lock() = index;
    }
    if (same_open) {
      // Not kept open: the chat filed under this index belongs to a contact
      // that has left the slot since: saving it would put its channel into the
      // new contact's record. It is dropped unsaved.
    } else if (live->has_value()) {
      replaced = save_live_chat(**live, state, hooks);
    }
    const std::uint64_t generation = state.chat_generation->fetch_add(1) + 1;
    *live = app::LiveChat{index, generation, std::move(channel)};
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

  const auto slot = static_cast<std::uint8_t>(index);
  std::string fingerprint;
  std::uint64_t session_generation = 0;
  for (int turn = 0;; ++turn) {
    if (turn == kOpenRestoreTurns) return fail(kChannelNotRestored);
    std::optional<core::Channel> channel;
    ClosedChatState from;
    {
      auto session = state.session->lock();
      if (!session->has_value()) return fail(kAccountClosed);
      if (index >= core::kContactSlots) return fail(kNoContact);
      const core::Contact* contact = core::contact_at((*session)->account.contacts, index);
      // A hand-over that cannot be used is dropped with the refusal.
      const auto refuse = [&](std::string_view text) {
        state.deferred_checkpoints->lock()->erase(slot);
        return fail(text);
      };
      if (contact == nullptr) return refuse(kNoContact);
      if (contact->checkpoint.empty()) return refuse(kNoCheckpointYet);
      // The newest state: the sweep's hand-over when nobody saved this
      // contact's channel since the sweep read it. It is adopted (stored
      // and written) only by the install, in the hold that opens the chat.
      from = newest_closed_state(state, slot, *contact);
      channel = core::restore_channel(from.newest.view());
      if (!channel) return refuse(kChannelNotRestored);
      fingerprint = core::contact_fingerprint(*contact);
      session_generation = state.session_generation->load();
    }
    seams.hooks(kPointOpenRestored);

    std::string not_saved;
    const Installed installed =
        install_chat(state, events, slot, std::move(*channel), session_generation,
                     /*keep_open=*/true, seams.hooks, &from, &not_saved);
    if (installed == Installed::session_ended) return fail(kLockedBeforeOpen);
    if (installed == Installed::not_saved) return std::unexpected(std::move(not_saved));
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
