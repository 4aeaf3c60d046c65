#include "groups/poll_tick.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "chat/received_events.hpp"
#include "core/anchors.hpp"
#include "core/box_period.hpp"
#include "core/frame.hpp"
#include "core/group_inbox.hpp"
#include "core/group_session.hpp"
#include "core/utf8_lossy.hpp"
#include "crypto/groupkeys.hpp"
#include "custody/persist.hpp"
#include "groups/friends.hpp"
#include "groups/group_texts.hpp"
#include "groups/name_change.hpp"

namespace qv::groups {
namespace {

using nlohmann::json;

constexpr std::uint64_t kSyncEvery = 20;

json cover_shape(std::optional<std::uint8_t> target) {
  json out = json::object();
  out["cover"] = true;
  out["syncTarget"] = target ? json(*target) : json(nullptr);
  return out;
}

}  // namespace

std::optional<std::uint8_t> sync_target(std::span<const std::uint8_t> slots, std::uint64_t c) {
  const std::uint64_t n = slots.size();
  if (n == 0) return std::nullopt;
  if (c < n) return slots[c];
  if (c % kSyncEvery == 0) return slots[(c / kSyncEvery) % n];
  return std::nullopt;
}

json group_media_item(std::uint8_t sender, std::uint8_t kind, crypto::ByteView bytes) {
  const std::string n = std::to_string(sender);
  const std::string kb = std::to_string(bytes.size() / 1024);
  json item = json::object();
  item["senderIdx"] = sender;
  if (kind == 1) {
    item["kind"] = "image";
    item["src"] = "data:image/jpeg;base64," + chat::base64_encode(bytes);
    item["note"] = "üye " + n + " · fotoğraf · " + kb + " KB";
  } else if (kind == 2) {
    if (auto mime = core::sniff_audio_mime(bytes)) {
      item["kind"] = "audio";
      item["src"] = "data:" + std::string(*mime) + ";base64," + chat::base64_encode(bytes);
      item["note"] = "üye " + n + " · ses kaydı · " + kb + " KB · ⚠️ hoparlörden çalar";
    } else {
      item["kind"] = "unknown";
      item["note"] = "üye " + n + " · tanınmayan ses biçimi · " + kb + " KB";
    }
  } else {
    item["kind"] = "unknown";
    item["note"] =
        "üye " + n + " · bilinmeyen medya tipi " + std::to_string(kind) + " · " + kb + " KB";
  }
  return item;
}

std::expected<json, std::string> group_poll_tick(app::AppState& state, app::EventSink& events,
                                                 const GroupRelay& relay) {
  // Step 1: one member's pending name, as the administrator.
  apply_one_name_change(state, relay);

  // Step 2: the relay.
  const std::optional<std::string> host = group_relay_host(state, relay.default_relay);
  if (!host) return std::unexpected(std::string(kRelayNotSet));

  // Step 3: the counter and the sync target.
  const std::uint64_t c = state.group_tick_counter->fetch_add(1);
  const bool media = (c & 1) != 0;
  const std::uint8_t polled = static_cast<std::uint8_t>((c >> 1) & 3);
  const std::uint8_t ns = media ? core::kGroupMedia : core::kGroupMessages;

  std::optional<std::uint8_t> target;
  std::optional<crypto::Array<32>> real_inbox;
  std::uint64_t cursor = 0;
  {
    auto groups = state.group_sessions->lock();
    // A group being founded is neither synced nor polled: its box is still
    // going out (a sync would find it unpublished) and it has no secret.
    std::vector<std::uint8_t> slots;
    for (const core::GroupSession& g : *groups)
      if (!g.founding) slots.push_back(g.slot_number);
    std::sort(slots.begin(), slots.end());
    target = sync_target(slots, c);
    for (const core::GroupSession& g : *groups) {
      if (g.slot_number != polled || g.founding || !g.group_secret) continue;
      real_inbox = media ? crypto::group_ns_media_key(*g.group_secret)
                         : crypto::group_ns_key(*g.group_secret);
      cursor = g.inbox_cursors[ns];
      break;
    }
  }

  // The session this round belongs to: what it opens is saved only into it.
  std::optional<std::uint64_t> generation;
  crypto::Array<32> inbox{};
  if (real_inbox) {
    inbox = *real_inbox;
    auto session = state.session->lock();
    if (session->has_value()) generation = state.session_generation->load();
  } else {
    // Cover round: the inbox and cursor the account secret gives this slot
    // and inbox in the current period.
    auto session = state.session->lock();
    if (!session->has_value()) return cover_shape(target);
    const crypto::Key32 secret = (*session)->account.account_secret.view();
    const std::uint8_t selector = static_cast<std::uint8_t>(c & 7);
    const std::uint64_t period = core::box_period(relay.now());
    inbox = crypto::group_ns_cover(secret, selector, period);
    cursor = crypto::group_cover_since(secret, selector, period);
  }
  if (real_inbox && !generation) return cover_shape(target);

  // Step 5: the fetch, with no lock held.
  auto fetched = relay.poll(*host, inbox, cursor, format_group_tag(polled));
  if (!fetched) return std::unexpected(fetched.error().description);
  if (!*fetched) return std::unexpected(std::string(kPollFailedPrefix) + fetched->error());

  // Step 6: a cover round reads nothing.
  if (!real_inbox) return cover_shape(target);

  // Step 7: opening, in the session the round began in.
  json messages = json::array();
  json media_items = json::array();
  std::uint64_t dropped = 0;
  std::uint64_t media_dropped = 0;
  bool persist_failed = false;
  FriendIntake friends;
  std::vector<FriendDone> done;
  {
    auto session = state.session->lock();
    if (!session->has_value() || state.session_generation->load() != *generation)
      return cover_shape(target);
    std::optional<core::GroupAnchor> anchor;
    {
      auto groups = state.group_sessions->lock();
      auto it = std::find_if(groups->begin(), groups->end(),
                             [&](const core::GroupSession& g) { return g.slot_number == polled; });
      if (it == groups->end() || it->founding || !it->group_secret) return cover_shape(target);
      // The epoch may have moved on while the fetch ran: entries of the old
      // inbox would all fail to open, and would move the new inbox's cursor.
      const crypto::Array<32> now_inbox = media ? crypto::group_ns_media_key(*it->group_secret)
                                                : crypto::group_ns_key(*it->group_secret);
      if (now_inbox != inbox) return cover_shape(target);

      core::InboxBatch batch = core::process_group_inbox(*it, ns, **fetched);
      dropped = batch.dropped;
      media_dropped = batch.media_dropped;
      for (const core::InboxMedia& m : batch.media)
        media_items.push_back(group_media_item(m.sender, m.kind, m.bytes.view()));
      for (const core::InboxMessage& m : batch.messages) {
        const crypto::ByteView p = m.plaintext.view();
        if (p.empty()) {
          ++dropped;
          continue;
        }
        if (p[0] == 0) {
          json item = json::object();
          item["senderIdx"] = m.sender;
          item["n"] = m.counter;
          item["text"] = core::decode_utf8_lossy(p.subspan(1));
          item["gaps"] = m.gap;
          messages.push_back(std::move(item));
          continue;
        }
        if ((p[0] == core::kFriendRequest || p[0] == core::kFriendAcceptance) &&
            take_friend_record(*it, m, friends, messages))
          continue;
        ++dropped;
      }
      anchor.emplace(core::group_anchor_from_session(*it));
    }
    // Friend answers complete under the session; their items come after
    // the other messages.
    complete_friend_answers((*session)->account, friends.answers, done, messages);
    // Step 9: saving, on every real round.
    (void)core::upsert_group_anchor((*session)->account, std::move(*anchor));
    persist_failed = !custody::persist_session(**session).has_value();
  }

  finish_friend_intake(state, events, std::move(friends.requests), std::move(done), *generation);

  json out = json::object();
  out["cover"] = false;
  out["groupIndex"] = polled;
  out["mediaRing"] = media;
  out["messages"] = std::move(messages);
  out["media"] = std::move(media_items);
  out["mediaDropped"] = media_dropped;
  out["dropped"] = dropped;
  out["rosterBehind"] = false;
  out["persistFailed"] = persist_failed;
  out["syncTarget"] = target ? json(*target) : json(nullptr);
  return out;
}

}  // namespace qv::groups
