/*
 * Runs one group sync: it first renews the box of the group the user administers when a refresh
 * plan has writes, then reads the group's candidate boxes hidden among cover addresses and applies
 * the first one that settles the group's state. Shared state sits in cells that are locked one at
 * a time and never across a relay call. Inputs are copied out under the locks, relay and
 * proof-of-work steps run unlocked, and results are stored only if the session generation seen at
 * the start is still current. The answer is a JSON status or a sentence for the page; refresh
 * problems only raise events.
 */
#include "groups/sync.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/notices.hpp"
#include "core/anchors.hpp"
#include "core/cover.hpp"
#include "core/group_control.hpp"
#include "core/group_session.hpp"
#include "crypto/roster.hpp"
#include "custody/persist.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {
namespace {

using nlohmann::json;

// Builds the one-key answer {"status": s} that most outcomes of group_sync return.
json status(std::string_view s) { return json{{"status", s}}; }

// Tells whether the stored admin record is still the one a refresh was built from. Member seeds
// are compared by count only, so a record with other seeds but the same count, roster check, wrap
// index and period passes as the same.
bool same_record(const core::AdminGroupRecord& a, const core::AdminGroupRecord& b) {
  return a.slot_number == b.slot_number && a.roster_check == b.roster_check &&
         a.wrap_index == b.wrap_index && a.box_period == b.box_period &&
         a.member_wrap_seeds.size() == b.member_wrap_seeds.size();
}

// What the refresh needs, copied under the locks.
struct RefreshInput {
  core::AdminGroupRecord record;
  crypto::Roster roster;
  crypto::Secret<32> group_secret;
  crypto::Secret<32> account_secret;
  // Generation of the record's slot, or 0 when the slot number is not below kGroupSlots.
  std::uint32_t generation = 0;
  core::ControlHeader header;
  // Session generation at copy time; the store step compares it so that a locked and re-opened
  // session is not written into.
  std::uint64_t session = 0;
};

// Holds the session lock and then the group-session lock while copying. It yields nothing unless
// the first group session with the administered slot has a roster and a secret, one wrap seed per
// roster key, and a roster check equal to the record's; no matching slot also yields nothing.
std::optional<RefreshInput> refresh_input(app::AppState& state) {
  auto session = state.session->lock();
  if (!session->has_value()) return std::nullopt;
  const core::AccountState& account = (*session)->account;
  if (!account.admin_group) return std::nullopt;
  const core::AdminGroupRecord& record = *account.admin_group;
  auto groups = state.group_sessions->lock();
  for (const core::GroupSession& g : *groups) {
    if (g.slot_number != record.slot_number) continue;
    if (!g.roster || !g.group_secret) return std::nullopt;
    if (record.member_wrap_seeds.size() != g.roster->keys.size()) return std::nullopt;
    if (record.roster_check != core::roster_check_of(*g.roster)) return std::nullopt;
    RefreshInput in{
        core::clone_admin_group_record(record),
        *g.roster,
        g.group_secret->clone(),
        account.account_secret.clone(),
        record.slot_number < core::kGroupSlots ? account.group_generations[record.slot_number] : 0u,
        core::ControlHeader{g.control_header.version, g.control_header.control_key.clone()},
        state.session_generation->load()};
    return in;
  }
  return std::nullopt;
}

// Renews the administered group's box. Its result reaches the page only through a notice, never
// through group_sync's return value, and there is no notice at all when there is no input or no
// plan.
void refresh_admin_box(app::AppState& state, app::EventSink& events, const GroupRelay& relay,
                       const std::string& host) {
  std::optional<RefreshInput> in = refresh_input(state);
  if (!in) return;
  std::optional<core::GroupPublishPlan> plan;
  {
    // Keys come from the copied account secret, slot, generation and control header, outside every
    // lock, as does the plan with its proof-of-work solver.
    const core::ControlKeys keys = core::control_keys_for(
        in->account_secret, in->record.slot_number, in->generation, in->header);
    core::GroupPlanInput input{};
    input.roster = in->roster;
    for (const auto& w : in->record.member_wrap_seeds)
      input.rotations.emplace_back(w.key(), w.index());
    input.new_secret = in->group_secret.clone();
    input.contacts = in->record.member_contacts;
    plan = core::build_group_refresh(keys, input, relay.now(), in->record, relay.solve);
  }
  // No plan means nothing is due; the tests expect no write and no log for a record already dated
  // in the current period.
  if (!plan) return;

  const std::string label = format_group_tag(plan->record.slot_number);
  std::optional<std::string> reason;
  // A put answers in three layers: a transport error, a relay error text, or a refusal. The first
  // failure stops the loop, so later parts stay unwritten and the stored record keeps its old
  // period.
  for (const core::BoxWrite& w : plan->writes) {
    const crypto::Bytes blob(w.part.begin(), w.part.end());
    auto done = relay.put(host, w.header, blob, label);
    if (!done)
      reason = done.error().description;
    else if (!*done)
      reason = "kutu tazelenemedi: " + done->error();
    else if (!**done)
      reason = "kutu tazelenemedi — grup erişimi bu pencerede yenilenmedi";
    if (reason) break;
  }
  if (!reason) {
    auto session = state.session->lock();
    // The session may have been locked or replaced while writing; storing then would put this
    // account's record into another session.
    if (!session->has_value() || state.session_generation->load() != in->session) {
      reason = std::string(kSyncSessionLocked);
    } else {
      core::AccountState& account = (*session)->account;
      // Another change was stored meanwhile: that record is newer than this
      // refresh, and the next sync refreshes it if it needs it.
      if (!account.admin_group || !same_record(*account.admin_group, in->record)) return;
      (void)core::upsert_admin_group(account, std::move(plan->record));
      // A failed save becomes the reason, although the record has already been updated in memory.
      if (auto saved = custody::persist_session(**session); !saved) reason = saved.error();
    }
  }
  // Only while the session it belongs to is open: the next unlock may be
  // another account's.
  (void)app::raise_in_session(state, app::NoticeScope::of_session(in->session), [&] {
    // The error text is a fixed prefix followed by the reason, so a refused write reads as that
    // prefix twice, as the refusal test expects.
    if (reason)
      events.emit("qv-error", json("kutu tazelenemedi — " + *reason));
    else
      app::emit_log(events, kRefreshed);
  });
}

}  // namespace

// The relay host is resolved first, so a missing relay address wins over every other failure. The
// refresh runs before the slot is even looked up, so it happens even for an unknown index.
std::expected<json, std::string> group_sync(app::AppState& state, app::EventSink& events,
                                            const GroupRelay& relay, std::uint8_t index) {
  // Step 1.
  const std::optional<std::string> host = group_relay_host(state, relay.default_relay);
  if (!host) return std::unexpected(std::string(kSaveRelayFirst));

  // Step 2.
  refresh_admin_box(state, events, relay, *host);

  // Step 3.
  // A group being founded is not synced: its box is still going out.
  std::vector<core::BoxCandidate> candidates;
  {
    // The group lock is released before any relay call, and the slot is looked up again before
    // each box is applied, since the group may be gone by then.
    auto groups = state.group_sessions->lock();
    auto it = std::find_if(groups->begin(), groups->end(), [&](const core::GroupSession& g) {
      return g.slot_number == index && !g.founding;
    });
    if (it == groups->end()) return std::unexpected(std::string(kGroupNotFound));
    candidates = core::group_period_slots(*it, relay.now());
  }

  // Step 4.
  crypto::Secret<32> cover;
  // This snapshot of the session generation guards every later store: a lock or re-open between
  // here and step 9 turns saving off.
  std::uint64_t generation = 0;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return std::unexpected(std::string(kSyncSessionLocked));
    cover = core::cover_key((*session)->account.account_secret);
    generation = state.session_generation->load();
  }

  // Steps 5 and 6.
  const std::uint64_t round = app::group_sync_counter.fetch_add(1);
  std::vector<core::CoverAddress> real;
  for (const core::BoxCandidate& c : candidates)
    for (const auto& a : c.addresses) real.push_back(a);
  // Sorting and de-duplicating lets a part address shared by two candidates count once among the
  // real addresses.
  std::sort(real.begin(), real.end());
  real.erase(std::unique(real.begin(), real.end()), real.end());
  const core::CoverPlan plan = core::build_cover_plan(real, cover, round);

  // Step 7.
  const std::string label = format_group_tag(index);
  std::map<relay::Address, relay::Blob> fetched;
  std::optional<std::string> fetch_error;
  // Exactly two batches of kCoverBatchAddresses are read whatever the candidates hold; the tests
  // count 64 addresses per sync.
  for (std::size_t k = 0; k < 2; ++k) {
    std::vector<relay::Address> batch;
    for (std::size_t i = 0; i < core::kCoverBatchAddresses; ++i) {
      relay::Address a;
      const auto v = plan.address(k, i);
      std::copy(v.begin(), v.end(), a.begin());
      batch.push_back(a);
    }
    auto whole = relay.batch_get(*host, batch, label);
    // A batch counts only when it succeeds on both layers and answers every address; its answers
    // then map one to one onto the batch.
    if (whole && *whole && (*whole)->size() == batch.size()) {
      for (std::size_t i = 0; i < batch.size(); ++i) fetched[batch[i]] = (**whole)[i];
      continue;
    }
    // Otherwise the same batch is read again in groups of eight. A failed address is left out of
    // fetched, and only the first error text is kept.
    for (std::size_t first = 0; first < batch.size(); first += 8) {
      const std::vector<relay::Address> eight(batch.begin() + first,
                                              batch.begin() + std::min(first + 8, batch.size()));
      auto answers = relay.get_each(*host, eight, label);
      // A shorter answer list leaves its trailing addresses unfetched; they surface later as an
      // unreadable box.
      for (std::size_t i = 0; i < eight.size() && i < answers.size(); ++i) {
        if (!answers[i]) {
          if (!fetch_error) fetch_error = answers[i].error().description;
        } else if (!*answers[i]) {
          if (!fetch_error) fetch_error = "kutu okunamadı: " + answers[i]->error();
        } else {
          fetched[eight[i]] = **answers[i];
        }
      }
    }
  }

  // Step 8.
  if (candidates.empty()) return status("notPublished");
  enum class Found { Updated, Reloaded, Current, Evicted };
  std::optional<Found> found;
  std::optional<std::uint64_t> quarantined;
  std::optional<core::GroupAnchor> anchor;
  core::BoxResult applied;
  // Candidates are tried in the order group_period_slots gave them. One missing part fails the
  // whole sync with the first fetch error, or with kBoxUnreadable when no read reported one.
  for (const core::BoxCandidate& c : candidates) {
    std::vector<crypto::ByteView> parts;
    for (const auto& a : c.addresses) {
      auto it = fetched.find(a);
      if (it == fetched.end())
        return std::unexpected(fetch_error.value_or(std::string(kBoxUnreadable)));
      parts.emplace_back(it->second);
    }
    auto groups = state.group_sessions->lock();
    auto it = std::find_if(groups->begin(), groups->end(), [&](const core::GroupSession& g) {
      return g.slot_number == index && !g.founding;
    });
    if (it == groups->end()) return std::unexpected(std::string(kGroupNotFound));
    applied = core::apply_group_control_box(*it, c.period, c.epoch, parts);
    using O = core::BoxOutcome;
    switch (applied.outcome) {
      case O::Advanced:
      case O::Unlocked:
      case O::Unchanged:
        found = applied.outcome == O::Advanced   ? Found::Updated
                : applied.outcome == O::Unlocked ? Found::Reloaded
                                                 : Found::Current;
        // The anchor is taken from the session while its lock is held, for storing in step 9; an
        // eviction takes none.
        anchor.emplace(core::group_anchor_from_session(*it));
        break;
      case O::EvictionApplied:
        found = Found::Evicted;
        break;
      case O::NotListed:
        // Only the first epoch that left the user out is reported, and the search moves on to the
        // next candidate.
        if (!quarantined) quarantined = c.epoch;
        continue;
      case O::Unreadable:
        continue;
      case O::RotationBehind:
        return status("needsBootstrap");
      case O::ChainBroken:
        return status("fork");
    }
    // Reached only after an outcome that set found; it ends the search.
    break;
  }
  // With no box applied, a box that left the user out is reported before plain absence.
  if (!found) {
    if (quarantined) return json{{"status", "quarantined"}, {"epoch", *quarantined}};
    return status("notPublished");
  }

  // Step 9.
  {
    auto session = state.session->lock();
    // When the session is no longer the one seen in step 4, nothing is stored, yet the status
    // below is still returned.
    const bool open = session->has_value() && state.session_generation->load() == generation;
    if (open && *found == Found::Evicted) {
      core::AccountState& account = (*session)->account;
      // An eviction box is not applied to the slot the user administers, and its record stays.
      if (account.admin_group && account.admin_group->slot_number == index)
        return status("notPublished");
      if (!core::remove_group_record(account, index)) return status("notPublished");
      if (auto saved = custody::persist_session(**session); !saved)
        return std::unexpected(saved.error());
    } else if (open) {
      (void)core::upsert_group_anchor((*session)->account, std::move(*anchor));
      if (auto saved = custody::persist_session(**session); !saved)
        return std::unexpected(saved.error());
    }
  }
  switch (*found) {
    case Found::Evicted: {
      // A lock meanwhile has emptied the list already; a session opened
      // since then holds groups that are none of this sync's business.
      {
        auto groups = state.group_sessions->lock();
        if (state.session_generation->load() == generation)
          std::erase_if(*groups,
                        [&](const core::GroupSession& g) { return g.slot_number == index; });
      }
      (void)app::raise_in_session(state, app::NoticeScope::of_session(generation),
                                  [&] { events.emit("qv-error", json(kRemovedFromGroup)); });
      return status("removed");
    }
    case Found::Updated:
    case Found::Reloaded: {
      json out = status(*found == Found::Updated ? "updated" : "reloaded");
      // An absent epoch or member count is reported as 0.
      out["epoch"] = applied.epoch.value_or(0);
      out["members"] = applied.members.value_or(0);
      return out;
    }
    case Found::Current:
      return status("current");
  }
  return status("current");
}

}  // namespace qv::groups
