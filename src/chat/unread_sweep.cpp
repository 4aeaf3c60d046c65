/*
 * Runs the background sweep that reads every closed chat's relay slots and files what arrives for
 * the page. gather copies, one lock at a time, the session's contacts other than the open chat,
 * each restored from its hand-over or stored checkpoint, with its receive window and gap probe.
 * sweep_with hides those addresses in a cover plan, fetches two batches grouped by isolation
 * label, and passes each contact to handle_swept_contact. round_with wraps one sweep with the
 * relay and session checks, then raises per-contact unread counts and one notice. Every step that
 * writes shared state first compares session_generation with the sweep's session, so a lock or
 * unlock mid-sweep drops its results.
 */
#include "chat/unread_sweep.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "core/cover.hpp"
#include "core/slots.hpp"

namespace qv::chat {

namespace {

// Addresses of one fallback wave.
constexpr std::size_t kFallbackWave = 8;
// The window of a closed chat: it does not widen with silence.
constexpr std::uint64_t kSweepWindow = 6;

// total adds the counts returned by handle_swept_contact; session stays empty when gather gave up,
// and round_with then raises nothing.
struct SweepResult {
  std::uint64_t total = 0;
  // The sweep's session, when it got as far as reading one.
  std::optional<std::uint64_t> session;
};

// Steps 2 to 4: the contacts of the sweep, under the session's lock.
struct Gathered {
  std::uint64_t session = 0;
  crypto::Secret<32> cover_key;
  std::vector<SweptContact> contacts;
};

// active_chat is read before the session lock and is never swept. The session lock is taken twice,
// with the hand-over and miss-count copies made between, so at most one cell is held at a time.
std::optional<Gathered> gather(app::AppState& state, std::uint64_t sweep) {
  const std::optional<std::uint8_t> open = *state.active_chat->lock();

  Gathered g;
  std::vector<std::uint8_t> indices;
  {
    auto s = state.session->lock();
    if (!s->has_value()) return std::nullopt;
    g.session = state.session_generation->load();
    for (std::uint8_t i = 0; i < core::kContactSlots; ++i) {
      // With no chat open, `open` is nullopt and never equals a slot index.
      if (open == i) continue;
      const core::Contact* c = core::contact_at((*s)->account.contacts, i);
      if (c != nullptr && !c->checkpoint.empty()) indices.push_back(i);
    }
    g.cover_key = core::cover_key((*s)->account.account_secret.view());
  }
  // Returning g here still carries the session, so the caller answers total 0 without building a
  // plan.
  if (indices.empty()) return g;

  std::map<std::uint8_t, app::DeferredCheckpoint> deferred;
  {
    auto d = state.deferred_checkpoints->lock();
    for (const auto& [k, v] : *d)
      deferred.emplace(k, app::DeferredCheckpoint{v.base.clone(), v.newer.clone()});
  }
  std::map<std::uint8_t, app::SweepMissCount> misses;
  {
    auto m = state.sweep_misses->lock();
    for (const auto& [k, v] : *m) misses.emplace(k, app::SweepMissCount{v.base.clone(), v.misses});
  }

  auto s = state.session->lock();
  // A lock, or a lock then unlock, between the two passes changes the generation, and the whole
  // sweep is dropped.
  if (!s->has_value() || state.session_generation->load() != g.session) return std::nullopt;
  for (std::uint8_t i : indices) {
    const core::Contact* c = core::contact_at((*s)->account.contacts, i);
    // The contact may have been removed since the first pass.
    if (c == nullptr) continue;
    crypto::SecretBytes base = c->checkpoint.clone();
    const auto handed = deferred.find(i);
    // A hand-over counts only while its base is still the stored checkpoint; once the open chat
    // saves a newer checkpoint, the stale hand-over is ignored and the stored state is read.
    crypto::SecretBytes source = handed != deferred.end() && handed->second.base == base
                                     ? handed->second.newer.clone()
                                     : base.clone();
    auto channel = core::restore_channel(source.view());
    if (!channel) continue;
    const auto counted = misses.find(i);
    // The same base rule applies to the running miss count: a count taken on another checkpoint is
    // ignored, so the channel keeps its stored empty_rounds (stored 24 gives 25 after an empty
    // sweep).
    if (counted != misses.end() && counted->second.base == base) {
      channel->empty_rounds = counted->second.misses;
    }
    SweptContact rec{i, std::move(*channel), {}, std::move(base), std::move(source), 0};
    rec.misses = rec.channel.empty_rounds;
    // Six window slots, then the one probe for this sweep number, which the header says is absent
    // below four misses.
    rec.pairs = core::recv_window_addresses(rec.channel, kSweepWindow);
    const auto probe = core::recv_probe_addresses(rec.channel, /*single=*/true, sweep);
    rec.pairs.insert(rec.pairs.end(), probe.begin(), probe.end());
    g.contacts.push_back(std::move(rec));
  }
  return g;
}

SweepResult sweep_with(app::Application& app, const detail::PollSeams& seams,
                       std::span<const std::string> relays, std::uint64_t sweep,
                       std::stop_token stop) {
  app::AppState& state = app.state();
  std::optional<Gathered> g = gather(state, sweep);
  if (!g) return {};
  SweepResult result{0, g->session};
  if (g->contacts.empty()) return result;

  // Step 6: the plan.
  std::vector<core::CoverAddress> entries;
  for (const SweptContact& c : g->contacts) {
    for (const core::SlotAddress& p : c.pairs) entries.push_back(p.address);
  }
  const TagMap tags = cover_address_map(g->contacts);
  const std::vector<std::string> fallback = cover_key_names(g->contacts);
  const core::CoverPlan plan = core::build_cover_plan(entries, g->cover_key.view(), sweep);
  // The cover key is used only for the plan, so it is wiped right away.
  g->cover_key.wipe();
  const auto label_of = [&](const relay::Address& a) {
    return isolation_tag_for_address(tags, fallback, a);
  };

  // Step 7: the fetch.
  RoundMap fetched;
  // Always two batches of kCoverBatchAddresses, whatever the number of contacts; rotation over
  // more contacts comes from the plan and the sweep number.
  for (std::size_t k = 0; k < 2; ++k) {
    // A stop before any contact is handled files nothing and answers total 0.
    if (stop.stop_requested()) return result;
    std::vector<relay::Address> batch;
    std::map<std::string, std::vector<relay::Address>> by_label;
    for (std::size_t i = 0; i < core::kCoverBatchAddresses; ++i) {
      relay::Address a{};
      const auto v = plan.address(k, i);
      std::copy(v.begin(), v.end(), a.begin());
      batch.push_back(a);
      // Real addresses take their contact's label; cover addresses are spread over the same
      // labels.
      by_label[label_of(a)].push_back(a);
    }
    std::vector<FetchGroup> groups;
    for (auto& [label, addresses] : by_label) groups.push_back({label, std::move(addresses)});
    // Only this batch's addresses are copied from the answer. The one-by-one path runs only when
    // batch_fetch gives nothing.
    if (auto got = detail::batch_fetch(seams.batch_get, relays, groups)) {
      for (const relay::Address& a : batch) {
        if (auto it = got->find(a); it != got->end()) fetched[a] = it->second;
      }
      continue;
    }
    const std::span<const relay::Address> all(batch);
    // Thirty-two addresses make four waves of eight, with the stop checked before each wave.
    for (std::size_t w = 0; w < all.size(); w += kFallbackWave) {
      if (stop.stop_requested()) return result;
      detail::fetch_one_by_one(seams.fetch_one, relays, all.subspan(w, kFallbackWave), label_of,
                               fetched);
    }
  }

  // Step 8: each contact.
  for (SweptContact& c : g->contacts) {
    // Contacts are handled in slot order. A wipe zeroes the total so no unread count or notice
    // follows, and a lock keeps the total so far.
    const SweptOutcome out =
        handle_swept_contact(state, app.events(), g->session, c, fetched, seams.chat);
    if (out.stop == SweepStop::wiped) {
      if (seams.remote_wipe) app::emit_deputy_wiped(app, seams.remote_wipe(state));
      result.total = 0;
      return result;
    }
    if (out.stop == SweepStop::locked) return result;
    result.total += out.count;
  }

  // Step 9: media the buffer had to give up.
  std::uint64_t dropped = 0;
  {
    auto media = state.partial_media->lock();
    // The dropped count is taken and reset only while the sweep's session is still current.
    if (state.session_generation->load() == g->session) {
      dropped = std::exchange(media->assembler.dropped, 0);
    }
  }
  if (dropped > 0) {
    const std::string text = sweep_dropped_media_notice(dropped);
    app::raise_in_session(state, app::NoticeScope::of_session(g->session),
                          [&] { app.events().emit(app::event::error, text); });
  }
  return result;
}

}  // namespace

std::string unread_notice(std::uint64_t total) {
  return "✉ Açık olmayan bir sohbete " + std::to_string(total) + " yeni mesaj geldi —" +
         std::string(34, ' ') + "kişi listesinden o sohbeti aç.";
}

std::string sweep_dropped_media_notice(std::uint64_t n) {
  return "⚠ " + std::to_string(n) + " yarım medya düştü (tampon taştı) — gönderenden tekrar iste";
}

// For example, contact 12 gets "k12".
std::string isolation_tag(std::uint8_t contact) { return "k" + std::to_string(contact); }

std::vector<std::string> cover_key_names(std::span<const SweptContact> contacts) {
  std::vector<std::string> names;
  names.reserve(contacts.size());
  for (const SweptContact& c : contacts) names.push_back(isolation_tag(c.index));
  return names;
}

TagMap cover_address_map(std::span<const SweptContact> contacts) {
  TagMap tags;
  for (const SweptContact& c : contacts) {
    for (const core::SlotAddress& p : c.pairs) tags[p.address] = isolation_tag(c.index);
  }
  return tags;
}

std::string isolation_tag_for_address(const TagMap& tags, std::span<const std::string> fallback,
                                      const relay::Address& address) {
  if (auto it = tags.find(address); it != tags.end()) return it->second;
  // Cover addresses pick a label by their first byte: with labels {"k3", "k12"}, first byte 255
  // gives 255 % 2 = 1, which is "k12". sweep_with calls this only when there is at least one
  // contact, so fallback is never empty.
  return fallback[address[0] % fallback.size()];
}

void spawn_unread_sweep(app::Application& app) {
  // Passes empty seams; the task fills them through production_seams.
  app.adopt_thread(detail::unread_sweep_thread(app, {}));
}

namespace detail {

std::uint64_t background_sweep(app::Application& app, const PollSeams& seams,
                               std::span<const std::string> relays, std::uint64_t sweep,
                               std::stop_token stop) {
  return sweep_with(app, production_seams(app, seams), relays, sweep, stop).total;
}

namespace {

bool round_with(app::Application& app, const PollSeams& seams, std::uint64_t& sweep_number,
                std::stop_token stop) {
  app::AppState& state = app.state();
  const std::vector<std::string> relays = receive_relays(state, seams.default_relay);
  if (relays.empty()) return false;
  // The sweep number moves on only past these checks, so idle rounds do not shift the gap probe.
  if (!state.session->lock()->has_value()) return false;

  ++sweep_number;
  const SweepResult result = sweep_with(app, seams, relays, sweep_number, stop);
  // A sweep that filed nothing, or never read a session, raises nothing.
  if (result.total == 0 || !result.session) return true;

  const app::NoticeScope scope = app::NoticeScope::of_session(*result.session);
  std::vector<std::pair<std::uint8_t, std::uint64_t>> counts;
  {
    auto unread = state.unread_texts->lock();
    // The counts come from all of unread_texts, not only this sweep's contacts, and are dropped if
    // the session ended meanwhile.
    if (state.session_generation->load() != *result.session) return true;
    // A warning line waits with the messages but is not one of them.
    for (const auto& [index, lines] : *unread) {
      // Warning lines are left out of the count, so a chat holding only the sync-loss line reports
      // 0. Every entry is still raised, zeros included.
      counts.emplace_back(index,
                          std::count_if(lines.begin(), lines.end(),
                                        [](const app::UnreadText& l) { return !l.warning; }));
    }
  }
  for (const auto& [index, count] : counts) {
    app::raise_in_session(state, scope, [&] {
      app.events().emit(app::event::unread, nlohmann::json{{"index", index}, {"count", count}});
    });
  }
  // One notice per sweep, carrying this sweep's total.
  seams.notice(app, unread_notice(result.total), scope);
  return true;
}

}  // namespace

bool run_unread_sweep_round(app::Application& app, const PollSeams& seams,
                            std::uint64_t& sweep_number, std::stop_token stop) {
  return round_with(app, production_seams(app, seams), sweep_number, stop);
}

void unread_sweep_task(app::Application& app, const PollSeams& given, std::stop_token stop) {
  const PollSeams seams = production_seams(app, given);
  std::uint64_t sweep_number = 0;
  while (!stop.stop_requested()) {
    round_with(app, seams, sweep_number, stop);
    // The pause length comes from round_pause of a fresh draw; the seam returning false on a stop
    // ends the loop.
    if (!seams.pause(round_pause(seams.draw_u16()), stop)) return;
  }
}

std::jthread unread_sweep_thread(app::Application& app, PollSeams seams) {
  // app is captured by reference, so the Application must outlive this thread; the seams are moved
  // into the lambda.
  return std::jthread([&app, seams = std::move(seams)](std::stop_token stop) {
    unread_sweep_task(app, seams, stop);
  });
}

}  // namespace detail
}  // namespace qv::chat
