/*
 * Receives the records fetched for the open chat in one relay round and acts on each frame they
 * carry. dispatch_open_chat_frames walks the window of slot addresses in order, skips indices
 * already opened, looks each slot up in the round's map and opens its first record that
 * channel_receive accepts, under the live_chat lock and then the session lock. The plaintext goes
 * to handle_open_chat_frame, which switches on its first byte to raise events or hand group,
 * deputy and wipe data to the state. All events pass through raise_in_session scoped to the
 * round's session. The walk stops at an unreadable slot, a changed chat, a stale session or live
 * chat, or a verified wipe, and its result carries last_opened so the next round resumes after it.
 */
#include "chat/frame_dispatch.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "chat/received_events.hpp"
#include "core/group_inbox.hpp"
#include "core/group_media.hpp"
#include "core/slots.hpp"
#include "core/utf8_lossy.hpp"
#include "platform/fatal.hpp"

namespace qv::chat {

using json = nlohmann::json;

// The count is the assembler's dropped-piece count, which handle_media takes and zeroes.
std::string dropped_media_notice(std::uint64_t n) {
  return "⚠ " + std::to_string(n) +
         " yarım medya tampon taştığı için düştü — karşı taraftan tekrar istemen gerekir";
}

std::string unsupported_frame_notice(std::uint8_t tag) {
  return "karşı taraf bu sürümde desteklenmeyen bir mesaj tipi gönderdi (0x" + hex_byte(tag) +
         ") ve gösterilemedi";
}

std::string admitted_notice(std::uint8_t slot) {
  return "👥 Gruba alındın (yerel indeks " + std::to_string(slot) + ") — listede görünür.";
}

namespace {

// The round's session is the open one. Read under whatever cell lock the
// caller holds: the session lock moves the generation before it empties
// any session cell, so a change made under that cell's lock after this
// check is still emptied by the lock.
bool round_session_open(const app::AppState& state, const RoundChat& chat) {
  // Only the generation counter is compared, so a lock followed by a new unlock also reads as
  // closed.
  return state.session_generation->load() == chat.session;
}

// Holds references to the state, the sink and the round's chat, so it lives only inside one
// dispatch call; every event it raises is scoped to chat.session and is dropped by
// raise_in_session if that session ended.
class Raiser {
 public:
  Raiser(app::AppState& state, app::EventSink& events, const RoundChat& chat)
      : state_(state), events_(events), chat_(chat) {}

  void emit(std::string_view name, const json& payload) const {
    app::raise_in_session(state_, app::NoticeScope::of_session(chat_.session),
                          [&] { events_.emit(name, payload); });
  }
  void message(std::string_view text) const {
    emit(app::event::message, mesaj_yuku(chat_.contact, text));
  }
  void error(std::string_view text) const { emit(app::event::error, json(std::string(text))); }
  void log(std::string_view text) const { emit(app::event::log, json(std::string(text))); }

 private:
  app::AppState& state_;
  app::EventSink& events_;
  const RoundChat& chat_;
};

// Outcomes are gathered under the partial_media lock and raised only after it is released.
void handle_media(app::AppState& state, app::EventSink& events, const RoundChat& chat,
                  crypto::ByteView chunk_bytes) {
  bool bad = false;
  std::optional<std::uint8_t> progress_kind;
  std::optional<core::AssembledMedia> done;
  std::uint64_t dropped = 0;
  {
    auto media = state.partial_media->lock();
    // A piece of an ended session must not sit in the buffer of the next.
    if (!round_session_open(state, chat)) return;
    if (const auto chunk = core::parse_media_chunk(chunk_bytes)) {
      // A chat with no contact reassembles under key 0.
      done = core::reassemble_media_chunk(media->assembler, chat.contact.value_or(0), *chunk);
      // Progress is logged only for a piece that parsed but did not complete its media.
      if (!done) progress_kind = chunk->kind;
    } else {
      bad = true;
    }
    // The drop count is read and zeroed together, so each drop is reported once, even alongside a
    // bad piece.
    dropped = std::exchange(media->assembler.dropped, 0);
  }
  // Raised after the buffer's lock is let go (raise_in_session takes the
  // notice queue's), in the order the steps produced them.
  const Raiser raise(state, events, chat);
  if (bad) raise.error(kBadMediaPiece);
  if (progress_kind) {
    raise.log(std::string(kMediaPiecePrefix) + std::to_string(*progress_kind) +
              std::string(kMediaPieceSuffix));
  }
  if (done) {
    // emit_media writes to the sink itself with the moved bytes, so it goes through
    // raise_in_session directly rather than through Raiser.
    app::raise_in_session(state, app::NoticeScope::of_session(chat.session), [&] {
      emit_media(events, chat.contact, std::move(done->bytes), done->kind);
    });
  }
  if (dropped > 0) raise.error(dropped_media_notice(dropped));
}

void handle_join_request(app::AppState& state, const Raiser& raise, const RoundChat& chat,
                         crypto::ByteView key) {
  if (!chat.contact) {
    raise.error(kJoinRequestUnowned);
    return;
  }
  // No event when queue_join_request declines the request.
  if (!queue_join_request(state, chat.session, *chat.contact, key.first<32>())) return;
  raise.emit(app::event::join_request, json(std::string(app::kJoinRequestText)));
}

void handle_admission(app::AppState& state, const Raiser& raise, const RoundChat& chat,
                      crypto::ByteView body, const DispatchHooks& hooks) {
  auto admission = core::parse_group_admission(body);
  if (!admission) {
    raise.error(kBadAdmission);
    return;
  }
  // The group side checks the session itself (it stores into it).
  const AdmissionHandler& accept =
      hooks.accept_admission ? hooks.accept_admission : state.accept_group_admission;
  if (!accept) qv::fatal("no group admission taker installed");
  auto taken = accept(state, chat.contact, std::move(*admission));
  // An admission already taken is silent; success logs the local slot and announces a change to
  // the groups; any other error is shown after kAdmissionFailedPrefix.
  if (!taken && taken.error() == app::kAdmissionAlreadyTaken) return;
  if (taken) {
    raise.log(admitted_notice(*taken));
    raise.emit(app::event::groups_changed, json(nullptr));
  } else {
    raise.error(std::string(kAdmissionFailedPrefix) + taken.error());
  }
}

void handle_member_name(app::AppState& state, const Raiser& raise, const RoundChat& chat,
                        crypto::ByteView body) {
  if (!chat.contact) return;
  auto parsed = core::parse_member_name(body);
  // A name that does not parse, or that queue_name_change declines, raises nothing.
  if (!parsed || !queue_name_change(state, chat.session, *chat.contact, *parsed)) return;
  raise.message(std::string(kNameChangePrefix) + parsed->name + std::string(kNameChangeSuffix));
}

void handle_group_control(app::AppState& state, const Raiser& raise, const RoundChat& chat,
                          crypto::ByteView frame, const DispatchHooks& hooks) {
  // The frame still carries its tag byte: byte 1 is the sub-kind and the body starts at 2.
  if (frame.size() < 2) return;
  const crypto::ByteView body = frame.subspan(2);
  switch (static_cast<core::GroupControlKind>(frame[1])) {
    case core::GroupControlKind::JoinRequest:
      // 1 tag byte plus 1 sub-kind byte plus a 32-byte key: any other length is dropped silently.
      if (frame.size() == 34) handle_join_request(state, raise, chat, body);
      return;
    case core::GroupControlKind::Admission:
      handle_admission(state, raise, chat, body, hooks);
      return;
    case core::GroupControlKind::MemberLeft:
      raise.message(kMemberLeft);
      return;
    case core::GroupControlKind::MemberName:
      handle_member_name(state, raise, chat, body);
      return;
  }
  // A sub-kind this build does not know: nothing.
}

void handle_deputy_assign(app::AppState& state, const Raiser& raise, const RoundChat& chat,
                          crypto::ByteView secret) {
  if (!chat.contact) return;
  // The message is raised only when store_deputy_appointment, which checks the session itself,
  // stored the secret.
  if (store_deputy_appointment(state, chat.session, *chat.contact, secret.first<32>())) {
    raise.message(kAppointedUsDeputy);
  }
}

void handle_group_removed(app::AppState& state, const Raiser& raise, const RoundChat& chat,
                          crypto::ByteView group_id) {
  if (!chat.contact) return;
  // A group id with no match raises nothing.
  if (const auto slot = removed_group_slot(state, *chat.contact, group_id)) {
    raise.message(core::group_removed_notice(*slot));
  }
}

bool verified_wipe(app::AppState& state, const RoundChat& chat, crypto::ByteView secret) {
  return chat.contact && is_verified_wipe(state, chat.session, *chat.contact, secret);
}

// Whether the open chat is still the round's, by the active_chat cell.
bool same_chat(app::AppState& state, const RoundChat& chat) {
  // Both sides are optional, so a round with no contact matches only when no chat is open.
  return *state.active_chat->lock() == chat.contact;
}

// stop means the live chat or the session is no longer the round's; nothing means no record opened
// at that index.
enum class Opening : std::uint8_t { opened, nothing, stop };

// Step 5: the first record that opens at `index` on the round's live chat.
Opening open_slot(app::AppState& state, const RoundChat& chat, std::uint64_t index,
                  const FetchedSlot& slot, crypto::SecretBytes& plain) {
  auto live = state.live_chat->lock();
  // A live chat whose emptying is already pending counts as gone.
  if (!live->has_value() || (*live)->generation != chat.chat_generation ||
      state.live_chat->empty_pending()) {
    return Opening::stop;
  }
  {
    // Taken while live_chat is held: live_chat, then session.
    auto session = state.session->lock();
    if (!session->has_value() || !round_session_open(state, chat)) return Opening::stop;
  }
  // The first record that opens advances the channel; any later records at the same index are left
  // unread.
  for (const relay::Blob& record : slot.records) {
    if (auto opened = core::channel_receive((*live)->channel, index, record)) {
      plain = std::move(*opened);
      return Opening::opened;
    }
  }
  return Opening::nothing;
}

// Step 7: the channel's gap count, reset; 0 when the chat is no longer the
// round's.
std::uint64_t take_gap(app::AppState& state, const RoundChat& chat) {
  auto live = state.live_chat->lock();
  if (!live->has_value() || (*live)->generation != chat.chat_generation) return 0;
  return core::take_gap_count((*live)->channel);
}

}  // namespace

namespace detail {

FrameAction handle_open_chat_frame(app::AppState& state, app::EventSink& events,
                                   const RoundChat& chat, crypto::ByteView frame,
                                   const DispatchHooks& hooks) {
  const Raiser raise(state, events, chat);
  // An empty frame is read as tag 0xFF instead of indexing past its end.
  const std::uint8_t tag = frame.empty() ? 0xFF : frame[0];
  // m counts the tag byte: 33 is the tag plus a 32-byte secret or group id.
  const std::size_t m = frame.size();
  const crypto::ByteView rest = frame.empty() ? frame : frame.subspan(1);
  switch (tag) {
    case static_cast<std::uint8_t>(core::FrameTag::Text):
      raise.message(core::decode_utf8_lossy(rest));
      return FrameAction::handled;
    case static_cast<std::uint8_t>(core::FrameTag::WipeCommand):
      // A wipe that fails verification is handled as nothing, with no event.
      return verified_wipe(state, chat, rest) ? FrameAction::wipe : FrameAction::handled;
    case static_cast<std::uint8_t>(core::FrameTag::MediaChunk):
      handle_media(state, events, chat, rest);
      return FrameAction::handled;
    case static_cast<std::uint8_t>(core::FrameTag::ContactRemoved):
      raise.message(kContactRemovedUs);
      return FrameAction::handled;
    case static_cast<std::uint8_t>(core::FrameTag::GroupControl):
      // The whole frame is passed because the sub-kind sits at byte 1.
      handle_group_control(state, raise, chat, frame, hooks);
      return FrameAction::handled;
    case static_cast<std::uint8_t>(core::FrameTag::DeputyAssign):
      if (m == 33) handle_deputy_assign(state, raise, chat, rest);
      return FrameAction::handled;
    case static_cast<std::uint8_t>(core::FrameTag::MembershipChange):
      // Accepted and dropped with no event.
      return FrameAction::handled;
    case static_cast<std::uint8_t>(core::FrameTag::GroupRemoved):
      if (m == 33) handle_group_removed(state, raise, chat, rest);
      return FrameAction::handled;
    default:
      raise.error(unsupported_frame_notice(tag));
      return FrameAction::handled;
  }
}

}  // namespace detail

DispatchOutcome dispatch_open_chat_frames(app::AppState& state, app::EventSink& events,
                                          const RoundChat& chat,
                                          std::optional<std::uint64_t> last_opened,
                                          std::span<const core::SlotAddress> window,
                                          const RoundMap& round, DispatchMode mode,
                                          const DispatchHooks& hooks) {
  DispatchOutcome out;
  out.last_opened = last_opened;
  // Steps 3 and 6: the slot could not be read (by every relay, or by one
  // while the others had nothing that opened).
  const auto unreadable = [&] {
    if (mode == DispatchMode::final) out.relay_error = std::string(kRelayUnreachable);
  };
  for (const core::SlotAddress& entry : window) {
    if (!same_chat(state, chat)) break;
    // With last_opened 5, indices 0 through 5 are skipped.
    if (out.last_opened && entry.index <= *out.last_opened) continue;
    const auto found = round.find(entry.address);
    // A slot missing from the round's map was never fetched and counts as unreadable.
    if (found == round.end()) {
      unreadable();
      break;
    }
    const FetchedSlot& slot = found->second;
    if (slot.records.empty()) {
      if (slot.relay_failed) {
        unreadable();
        break;
      }
      // An empty slot no relay failed on is skipped: if index 6 is empty, the walk tries 7.
      continue;
    }
    crypto::SecretBytes plain;
    const Opening opening = open_slot(state, chat, entry.index, slot, plain);
    // Stops with no relay error and last_opened unchanged.
    if (opening == Opening::stop) break;
    if (opening == Opening::nothing) {
      if (slot.relay_failed) {
        unreadable();
        break;
      }
      continue;
    }
    // The gap notice is raised before this frame's own event, so it precedes it.
    if (const std::uint64_t gap = take_gap(state, chat); gap > 0) {
      Raiser(state, events, chat).message(core::undelivered_notice(gap));
    }
    if (detail::handle_open_chat_frame(state, events, chat, plain.view(), hooks) ==
        detail::FrameAction::wipe) {
      out.wipe = true;
      break;
    }
    out.opened = true;
    // The next round resumes after this index.
    out.last_opened = entry.index;
  }
  return out;
}

}  // namespace qv::chat
