#include "chat/chat_checkpoint.hpp"

#include <utility>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "core/slots.hpp"
#include "custody/persist.hpp"

namespace qv::chat {

ChatSave save_live_chat(app::LiveChat& live, app::AppState& state, const ChatHooks& hooks) {
  core::ChannelCheckpoint encoded = core::encode_channel_checkpoint(live.channel);
  hooks(kPointSaveEncoded);

  ChatSave result;
  auto session = state.session->lock();
  if (!session->has_value()) return result;
  // A session lock that found this chat held asked us to drop it: the
  // session open now (after an unlock, perhaps the decoy's) is not the one
  // this channel belongs to, and must not receive it.
  if (state.live_chat->empty_pending()) return result;
  core::Contact* contact = core::contact_at((*session)->account.contacts, live.contact_index);
  if (contact == nullptr) return result;
  core::replace_checkpoint(*contact, std::move(encoded));
  result.session = state.session_generation->load();
  if (auto written = custody::persist_session(**session); !written) {
    result.vault_error = std::move(written.error());
  } else {
    result.stored = true;
  }
  return result;
}

ClosedChatState newest_closed_state(app::AppState& state, std::uint8_t index,
                                    const core::Contact& contact) {
  ClosedChatState out{contact.checkpoint.clone(), {}, false};
  {
    auto deferred = state.deferred_checkpoints->lock();
    if (auto it = deferred->find(index); it != deferred->end() && it->second.base == out.stored) {
      out.newest = it->second.newer.clone();
      out.handed = true;
    }
  }
  if (!out.handed) out.newest = out.stored.clone();
  return out;
}

bool take_closed_state(app::AppState& state, std::uint8_t index, core::Contact& contact,
                       const ClosedChatState& from, crypto::SecretBytes advanced) {
  if (contact.checkpoint != from.stored) return false;
  auto deferred = state.deferred_checkpoints->lock();
  const auto it = deferred->find(index);
  // A hand-over filed since the read holds records `advanced` has not
  // seen: dropping it would have them read, and shown, again.
  const bool handed = it != deferred->end() && it->second.base == from.stored;
  if (handed != from.handed || (handed && it->second.newer != from.newest)) return false;
  core::replace_checkpoint(contact, std::move(advanced));
  if (it != deferred->end()) deferred->erase(it);
  return true;
}

void report_chat_save(app::AppState& state, app::EventSink& events, const ChatSave& save) {
  if (!save.vault_error || !save.session) return;
  const std::string text = std::string(kChatNotSaved) + *save.vault_error;
  app::raise_in_session(state, app::NoticeScope::of_session(*save.session),
                        [&] { events.emit(app::event::error, text); });
}

bool persist_channel(app::AppState& state, app::EventSink& events, const ChatHooks& hooks) {
  ChatSave save;
  {
    auto live = state.live_chat->lock();
    if (!live->has_value()) return false;
    save = save_live_chat(**live, state, hooks);
  }
  report_chat_save(state, events, save);
  return save.stored;
}

}  // namespace qv::chat
