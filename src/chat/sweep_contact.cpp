#include "chat/sweep_contact.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "chat/frame_dispatch.hpp"
#include "chat/received_events.hpp"
#include "core/frame.hpp"
#include "core/group_inbox.hpp"
#include "core/slots.hpp"
#include "core/utf8_lossy.hpp"
#include "custody/persist.hpp"

namespace qv::chat {

namespace {

// Misses from which the chat counts as long silent.
constexpr std::uint32_t kSilentAfter = 24;

bool sweep_session_open(const app::AppState& state, std::uint64_t session) {
  return state.session_generation->load() == session;
}

// Read under the session's lock.
bool session_still_open(app::AppState& state, std::uint64_t session) {
  auto s = state.session->lock();
  return s->has_value() && sweep_session_open(state, session);
}

enum class Frame : std::uint8_t {
  read,      // handled: the channel's state after it becomes the latest
  skipped,   // nothing to do, and not read by itself
  end_walk,  // not read: the walk stops here and comes back to it next time
  wipe,      // a verified wipe command
};

struct WalkOutput {
  std::vector<app::UnreadText> lines;
  std::vector<core::AssembledMedia> media;
  // Join requests read, queued only once what was read is filed: a walk
  // whose state is dropped reads them again, and queueing them twice would
  // bring back a request the administrator has meanwhile taken.
  std::vector<crypto::Array<32>> join_keys;
};

class FrameHandler {
 public:
  FrameHandler(app::AppState& state, app::EventSink& events, std::uint64_t session,
               std::uint8_t contact, WalkOutput& out)
      : state_(state), events_(events), session_(session), contact_(contact), out_(out) {}

  Frame handle(crypto::ByteView frame) {
    if (frame.empty()) return Frame::end_walk;
    const std::size_t m = frame.size();
    const crypto::ByteView rest = frame.subspan(1);
    switch (frame[0]) {
      case static_cast<std::uint8_t>(core::FrameTag::Text):
        line(core::decode_utf8_lossy(rest));
        return Frame::read;
      case static_cast<std::uint8_t>(core::FrameTag::WipeCommand):
        if (!session_still_open(state_, session_)) return Frame::end_walk;
        return is_verified_wipe(state_, session_, contact_, rest) ? Frame::wipe : Frame::read;
      case static_cast<std::uint8_t>(core::FrameTag::MediaChunk):
        media(rest);
        return Frame::read;
      case static_cast<std::uint8_t>(core::FrameTag::ContactRemoved):
        line(kContactRemovedUs);
        return Frame::read;
      case static_cast<std::uint8_t>(core::FrameTag::GroupControl):
        return group_control(frame);
      case static_cast<std::uint8_t>(core::FrameTag::DeputyAssign):
        if (m == 33) {
          // The line comes whether or not the slot could take it: a slot
          // that left meanwhile keeps nothing of this sweep anyway.
          store_deputy_appointment(state_, session_, contact_, rest.first<32>());
          line(kAppointedUsDeputy);
        }
        return Frame::read;
      case static_cast<std::uint8_t>(core::FrameTag::MembershipChange):
        return Frame::skipped;
      case static_cast<std::uint8_t>(core::FrameTag::GroupRemoved):
        if (m == 33) {
          if (const auto slot = removed_group_slot(state_, contact_, rest)) {
            line(core::group_removed_notice(*slot));
          }
        }
        return Frame::read;
      default:
        // A frame this build cannot show waits for the open chat, which
        // tells the user about it.
        return Frame::end_walk;
    }
  }

 private:
  void line(std::string_view text) { out_.lines.push_back({std::string(text), false}); }

  void media(crypto::ByteView chunk_bytes) {
    const auto chunk = core::parse_media_chunk(chunk_bytes);
    if (!chunk) return;
    auto partial = state_.partial_media->lock();
    // A piece of an ended session must not sit in the buffer of the next.
    if (!sweep_session_open(state_, session_)) return;
    if (auto done = core::reassemble_media_chunk(partial->assembler, contact_, *chunk)) {
      out_.media.push_back(std::move(*done));
    }
  }

  Frame group_control(crypto::ByteView frame) {
    if (frame.size() < 2) return Frame::end_walk;
    const crypto::ByteView body = frame.subspan(2);
    switch (frame[1]) {
      case static_cast<std::uint8_t>(core::GroupControlKind::JoinRequest):
        if (frame.size() != 34) return Frame::skipped;
        out_.join_keys.emplace_back();
        std::ranges::copy(body.first<32>(), out_.join_keys.back().begin());
        line(kJoinRequestLine);
        return Frame::read;
      case static_cast<std::uint8_t>(core::GroupControlKind::Admission):
        // Taken only by the open chat. Taken here, it would be taken again
        // whenever what the sweep read is dropped and read anew (the chat
        // opened or its checkpoint moved while the sweep walked): a group
        // the user left in between would come back.
        return Frame::end_walk;
      case static_cast<std::uint8_t>(core::GroupControlKind::MemberLeft):
        line(kMemberLeft);
        return Frame::read;
      case static_cast<std::uint8_t>(core::GroupControlKind::MemberName):
        if (auto parsed = core::parse_member_name(body)) {
          if (queue_name_change(state_, session_, contact_, *parsed)) {
            line(std::string(kNameChangePrefix) + parsed->name + std::string(kNameChangeSuffix));
          }
        }
        return Frame::read;
      default:
        // Kinds this build does not know wait for the open chat.
        return Frame::end_walk;
    }
  }

  app::AppState& state_;
  app::EventSink& events_;
  std::uint64_t session_;
  std::uint8_t contact_;
  WalkOutput& out_;
};

struct Walk {
  WalkOutput out;
  std::optional<core::ChannelCheckpoint> latest;
  bool fetch_failure = false;
  SweepStop stop = SweepStop::none;
};

Walk walk(app::AppState& state, app::EventSink& events, std::uint64_t session,
          SweptContact& contact, const RoundMap& fetched) {
  Walk w;
  // Gap lines of skipped records: they join the lines with the next record
  // that is read, or are dropped with the walk.
  std::vector<app::UnreadText> held;
  for (const core::SlotAddress& pair : contact.pairs) {
    const auto found = fetched.find(pair.address);
    if (found == fetched.end()) {
      w.fetch_failure = true;
      break;
    }
    const FetchedSlot& slot = found->second;
    crypto::SecretBytes plain;
    bool opened = false;
    for (const relay::Blob& record : slot.records) {
      if (auto p = core::channel_receive(contact.channel, pair.index, record)) {
        plain = std::move(*p);
        opened = true;
        break;
      }
    }
    if (!opened) {
      if (slot.relay_failed) {
        w.fetch_failure = true;
        break;
      }
      continue;
    }
    if (!session_still_open(state, session)) {
      w.stop = SweepStop::locked;
      return w;
    }
    if (const std::uint64_t gap = core::take_gap_count(contact.channel); gap > 0) {
      held.push_back({core::undelivered_notice(gap), true});
    }
    WalkOutput frame_out;
    const Frame result =
        FrameHandler(state, events, session, contact.index, frame_out).handle(plain.view());
    if (result == Frame::wipe) {
      w.stop = SweepStop::wiped;
      return w;
    }
    if (result == Frame::end_walk) break;
    if (result == Frame::skipped) continue;
    for (app::UnreadText& l : held) w.out.lines.push_back(std::move(l));
    held.clear();
    for (app::UnreadText& l : frame_out.lines) w.out.lines.push_back(std::move(l));
    for (core::AssembledMedia& m : frame_out.media) w.out.media.push_back(std::move(m));
    for (const crypto::Array<32>& k : frame_out.join_keys) w.out.join_keys.push_back(k);
    w.latest = core::encode_channel_checkpoint(contact.channel);
  }
  return w;
}

}  // namespace

std::uint64_t miss_window(std::uint32_t m) noexcept {
  const std::uint32_t shift = std::min<std::uint32_t>(m / 4, 8);
  return std::min<std::uint64_t>(core::kBaseWindow << shift, core::kMaxWindow);
}

SweptOutcome handle_swept_contact(app::AppState& state, app::EventSink& events,
                                  std::uint64_t session, SweptContact& contact,
                                  const RoundMap& fetched, const ChatHooks& hooks) {
  Walk w = walk(state, events, session, contact, fetched);
  if (w.stop != SweepStop::none) return {0, w.stop};
  hooks(kPointSweepWalked);
  std::vector<app::UnreadText>& lines = w.out.lines;

  // 1. A fresh channel: the walked one has moved past records that were
  //    not read.
  auto fresh = core::restore_channel(w.latest ? w.latest->view() : contact.source.view());
  if (!fresh) return {};
  fresh->empty_rounds = contact.misses;

  // 2. The miss count.
  const std::uint32_t old = contact.misses;
  std::uint32_t now = old;
  bool significant = false;
  if (!w.fetch_failure) {
    now = w.latest ? 0 : (old == std::numeric_limits<std::uint32_t>::max() ? old : old + 1);
    fresh->empty_rounds = now;
    significant =
        miss_window(now) != miss_window(old) || ((now >= kSilentAfter) != (old >= kSilentAfter));
    if (significant && now >= kSilentAfter)
      lines.push_back({std::string(kClosedChatSyncLost), true});
  }

  // 3. N.
  core::ChannelCheckpoint newer = core::encode_channel_checkpoint(*fresh);
  const bool from_pending = contact.source != contact.base;

  // Warnings are shown with the lines but are not messages: they count
  // for nothing.
  const auto messages = static_cast<std::uint64_t>(std::count_if(
      lines.begin(), lines.end(), [](const app::UnreadText& l) { return !l.warning; }));

  // 4. The save, and the lines for when the chat is opened, in one
  //    hold of the session's lock. Opening the chat adopts the hand-over
  //    and makes the chat the active one in a hold of that lock too: what
  //    is filed here is either there for the opening to take, or not filed
  //    at all and read by the open chat itself; never both.
  crypto::SecretBytes stored_after;
  {
    auto s = state.session->lock();
    if (!s->has_value() || !sweep_session_open(state, session)) return {0, SweepStop::locked};
    if (*state.active_chat->lock() == contact.index) return {};
    core::Contact* c = core::contact_at((*s)->account.contacts, contact.index);
    if (c == nullptr || c->checkpoint != contact.base) return {};
    if (w.latest || from_pending) {
      if (w.latest) c->confirmed = true;
      auto deferred = state.deferred_checkpoints->lock();
      (*deferred)[contact.index] = app::DeferredCheckpoint{contact.base.clone(), std::move(newer)};
      stored_after = contact.base.clone();
    } else if (significant) {
      stored_after = newer.clone();
      core::replace_checkpoint(*c, std::move(newer));
      state.deferred_checkpoints->lock()->erase(contact.index);
      // A failed write leaves the newer checkpoint in memory; the next save
      // of the session takes it to the disk.
      (void)custody::persist_session(**s);
    } else {
      state.deferred_checkpoints->lock()->erase(contact.index);
      stored_after = contact.base.clone();
    }
    auto unread = state.unread_texts->lock();
    std::vector<app::UnreadText>& entry = (*unread)[contact.index];
    for (app::UnreadText& l : lines) entry.push_back(std::move(l));
  }

  // 5. The running miss count, for the checkpoint stored now.
  if (!w.fetch_failure) {
    auto misses = state.sweep_misses->lock();
    if (sweep_session_open(state, session)) {
      (*misses)[contact.index] = app::SweepMissCount{std::move(stored_after), now};
    }
  }

  // 6. The join requests of what was filed.
  for (const crypto::Array<32>& key : w.out.join_keys) {
    if (queue_join_request(state, session, contact.index, key)) {
      app::raise_in_session(state, app::NoticeScope::of_session(session), [&] {
        events.emit(app::event::join_request, nlohmann::json(std::string(app::kJoinRequestText)));
      });
    }
  }

  // 7. Completed media go to the page now.
  const std::uint64_t media_count = w.out.media.size();
  for (core::AssembledMedia& m : w.out.media) {
    app::raise_in_session(state, app::NoticeScope::of_session(session),
                          [&] { emit_media(events, contact.index, std::move(m.bytes), m.kind); });
  }
  return {messages + media_count, SweepStop::none};
}

}  // namespace qv::chat
