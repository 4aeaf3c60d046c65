/*
 * Carries out one roster change for the group this account administers. admin_membership_change
 * copies the record, roster, secret and generations under the session lock. draft_membership then
 * builds the next version on copies and applies the change step. A random new secret is added, and
 * the publish plan is built from the control keys with no lock held. The session and record are
 * checked again before the plan goes to publish_group_box. The whole run holds membership_gate.
 */
#include "groups/membership.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/group_session.hpp"
#include "groups/group_texts.hpp"
#include "groups/publish.hpp"
#include "platform/random.hpp"

namespace qv::groups {
namespace {

std::unexpected<std::string> membership_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// What the procedure copies out of the session.
struct Inputs {
  // `session` is compared with the session generation again before publishing; `generation` is the
  // slot's group generation that feeds the control keys.
  core::AdminGroupRecord record;
  crypto::Roster roster;
  crypto::Secret<32> account_secret;
  std::uint32_t generation = 0;
  std::uint64_t session = 0;
};

}  // namespace

// This is a function-local static, so every caller shares one mutex.
std::mutex& membership_gate() {
  static std::mutex gate;
  return gate;
}

std::optional<std::size_t> member_position(const crypto::Roster& roster, crypto::View<32> key) {
  // A linear scan; a key present twice answers with its first position.
  for (std::size_t i = 0; i < roster.keys.size(); ++i) {
    if (std::ranges::equal(roster.keys[i], key)) return i;
  }
  return std::nullopt;
}

std::expected<core::GroupPlanInput, std::string> draft_membership(
    const core::AdminGroupRecord& record, const crypto::Roster& roster, const ChangeStep& step) {
  // Both sides must describe the same members: one wrap seed per roster key, and a stored roster
  // check equal to this roster's.
  if (record.member_wrap_seeds.size() != roster.keys.size() ||
      record.roster_check != core::roster_check_of(roster))
    return membership_fail(kChainsDisagree);

  MembershipDraft draft;
  draft.roster = roster;
  draft.roster.version = roster.version + 1;
  // Links the new roster to the current one: version 7 becomes 8 and carries version 7's digest.
  draft.roster.prev_digest = crypto::roster_digest(roster);
  draft.version = draft.roster.version;
  for (const crypto::OnionRotation& w : record.member_wrap_seeds)
    draft.chains.emplace_back(w.key(), w.index());

  // Each member's key and its seed of the new version: a member the step
  // removes is evicted with this seed.
  struct Pair {
    crypto::Array<32> key;
    crypto::Secret<32> seed;
  };
  std::vector<Pair> pairs;
  // The seeds are taken before the step runs, so members the step removes still have theirs.
  for (std::size_t i = 0; i < draft.chains.size() && i < draft.roster.keys.size(); ++i) {
    auto seed = crypto::onion_rotation_seed(draft.chains[i], draft.version);
    if (!seed) return membership_fail(kSeedNotDerived);
    pairs.push_back({draft.roster.keys[i], std::move(*seed)});
  }

  draft.contacts = record.member_contacts.empty()
                       ? std::vector<std::uint8_t>(draft.roster.keys.size(), 0xFE)
                       : record.member_contacts;
  if (auto stepped = step(draft); !stepped) return std::unexpected(std::move(stepped.error()));

  core::GroupPlanInput input{};
  for (Pair& p : pairs) {
    // Old keys missing from the stepped roster are evictions: for A, B, C with B removed, only B's
    // seed is kept.
    if (!member_position(draft.roster, p.key)) input.evicted_seeds.push_back(std::move(p.seed));
  }
  input.roster = std::move(draft.roster);
  input.rotations = std::move(draft.chains);
  input.contacts = std::move(draft.contacts);
  return input;
}

std::expected<void, std::string> admin_membership_change(app::AppState& state,
                                                         const GroupRelay& relay, std::uint8_t slot,
                                                         const ChangeStep& step) {
  // The gate is held until publish_group_box returns, across the proofs of work.
  std::lock_guard gate(membership_gate());
  std::optional<Inputs> in;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return membership_fail(kOpenAccountFirst);
    const core::AccountState& account = (*session)->account;
    if (!account.admin_group || account.admin_group->slot_number != slot)
      return membership_fail(kNotGroupAdmin);
    auto groups = state.group_sessions->lock();
    auto it = std::find_if(groups->begin(), groups->end(),
                           [&](const core::GroupSession& g) { return g.slot_number == slot; });
    if (it == groups->end() || !it->roster) return membership_fail(kRosterNotHeld);
    in.emplace(Inputs{core::clone_admin_group_record(*account.admin_group), *it->roster,
                      account.account_secret.clone(),
                      slot < core::kGroupSlots ? account.group_generations[slot] : 0u,
                      state.session_generation->load()});
  }

  // No lock from here until the record is checked again.
  auto input = draft_membership(in->record, in->roster, step);
  if (!input) return std::unexpected(std::move(input.error()));
  // The new secret is the one field draft_membership leaves unset.
  if (!platform::try_random_bytes(input->new_secret.span())) return membership_fail(kRng);

  std::optional<core::ControlHeader> header;
  {
    auto groups = state.group_sessions->lock();
    auto it = std::find_if(groups->begin(), groups->end(),
                           [&](const core::GroupSession& g) { return g.slot_number == slot; });
    if (it != groups->end())
      header.emplace(it->control_header.version, it->control_header.control_key.clone());
  }
  // The control header is copied under the group lock, so the keys can be derived after the lock
  // is released.
  if (!header) return membership_fail(kGroupNotInMemory);

  std::optional<core::GroupPublishPlan> plan;
  {
    const core::ControlKeys keys =
        core::control_keys_for(in->account_secret, slot, in->generation, *header);
    plan = core::build_group_publish(keys, slot, *input, relay.now(), relay.solve);
  }
  if (!plan) return membership_fail(kServerNotUpgraded);

  {
    auto session = state.session->lock();
    if (!session->has_value() || state.session_generation->load() != in->session)
      return membership_fail(kOpenAccountFirst);
    const auto& now = (*session)->account.admin_group;
    // A change to the roster check, wrap index or box period since the copy means another change
    // was stored first.
    if (!now || now->slot_number != slot || now->roster_check != in->record.roster_check ||
        now->wrap_index != in->record.wrap_index || now->box_period != in->record.box_period)
      return membership_fail(kRecordChangedMeanwhile);
  }
  return publish_group_box(state, relay, std::move(*plan), in->session);
}

}  // namespace qv::groups
