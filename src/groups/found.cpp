#include "groups/found.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/event_sink.hpp"
#include "core/anchors.hpp"
#include "core/group_control.hpp"
#include "core/group_session.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/rotation.hpp"
#include "custody/persist.hpp"
#include "groups/group_texts.hpp"
#include "platform/random.hpp"

namespace qv::groups {
namespace {

// Foundings wait for each other: two at once would pick the same slot and
// the same counter between their check and their store.
std::mutex& founding_gate() {
  static std::mutex gate;
  return gate;
}

// Whether the group list still belongs to session `generation`; asked with
// the list's lock held. A lock moves the generation on before it empties
// the list, and the next unlock fills it only after that, so a list seen
// with this generation holds this session's groups.
bool founders_list(const app::AppState& state, std::uint64_t generation) {
  return state.session_generation->load() == generation;
}

// Takes the founding group out of session `generation`'s list. After a lock
// and another unlock the slot may hold the other account's group: nothing
// is touched then (the lock already took the founding group out).
void take_out(app::AppState& state, std::uint8_t slot, std::uint64_t generation) {
  auto groups = state.group_sessions->lock();
  if (!founders_list(state, generation)) return;
  std::erase_if(*groups, [slot](const core::GroupSession& g) { return g.slot_number == slot; });
}

// What the checks under the session lock give the plan building.
struct Founding {
  std::uint8_t slot = 0;
  std::uint32_t counter = 0;
  std::uint64_t generation = 0;
  crypto::Secret<32> account_secret;
};

}  // namespace

std::optional<std::uint8_t> free_founding_slot(const core::AccountState& account) {
  for (std::uint8_t s = 0; s < core::kGroupSlots; ++s) {
    const bool taken = std::any_of(account.groups.begin(), account.groups.end(),
                                   [s](const core::GroupAnchor& a) { return a.slot_number == s; });
    if (!taken) return s;
  }
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> group_create(app::AppState& state,
                                                        app::EventSink& events,
                                                        const GroupRelay& relay) {
  std::lock_guard gate(founding_gate());

  const std::optional<std::string> host = group_relay_host(state, relay.default_relay);
  if (!host) return std::unexpected(std::string(kSaveRelayFirst));
  const std::uint64_t now = relay.now();

  Founding f;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return std::unexpected(std::string(kOpenAccountFirst));
    core::AccountState& account = (*session)->account;
    if (account.admin_group) return std::unexpected(std::string(kOneAdminGroup));
    const auto slot = free_founding_slot(account);
    if (!slot) return std::unexpected(std::string(kGroupSlotsFull));
    std::uint32_t& counter = account.group_generations[*slot];
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
    f.slot = *slot;
    f.counter = counter;
    f.generation = state.session_generation->load();
    f.account_secret = account.account_secret.clone();
  }

  // No cell lock from here until the group goes into memory.
  crypto::Secret<32> wrap_root;
  crypto::Secret<32> fresh;
  if (!platform::try_random_bytes(wrap_root.span()) || !platform::try_random_bytes(fresh.span()))
    return std::unexpected(std::string(kRng));
  const std::uint64_t start = core::random_u32();

  core::ControlKeys keys = core::admin_control_keys(f.account_secret, f.slot, f.counter);
  const crypto::Array<32> group_id = core::group_id_from_identity(keys);
  core::GroupPlanInput input{};
  input.roster.keys.push_back(crypto::group_identity_public(f.account_secret, group_id));
  input.roster.version = start;
  input.rotations.push_back(crypto::new_group_wrap_rotation(wrap_root, start));
  input.new_secret = std::move(fresh);
  input.contacts = {core::kContactRefSelf};
  std::optional<core::GroupPublishPlan> plan =
      core::build_group_publish(keys, f.slot, input, now, relay.solve);
  if (!plan) return std::unexpected(make_server_protocol_error());
  const core::PendingBoxParts own = core::pending_publish_parts(*plan);

  {
    auto session = state.session->lock();
    if (!session->has_value() || state.session_generation->load() != f.generation)
      return std::unexpected(std::string(kFoundSessionLocked));
    // Nothing but a founding moves the counter and the gate keeps them
    // apart, but an admission may have taken the slot meanwhile.
    const core::AccountState& account = (*session)->account;
    if (account.admin_group) return std::unexpected(std::string(kOneAdminGroup));
    if (free_founding_slot(account) != f.slot || account.group_generations[f.slot] != f.counter)
      return std::unexpected(std::string(kGroupSlotsFull));
    core::GroupSession group = core::new_admin_group_session(
        f.slot, f.account_secret, f.counter, wrap_root, start,
        core::ControlHeader{keys.version, keys.control_secret.clone()});
    group.founding = true;
    auto groups = state.group_sessions->lock();
    groups->push_back(std::move(group));
  }

  const std::string label = format_group_tag(f.slot);
  for (const core::BoxWrite& w : plan->writes) {
    const crypto::Bytes blob(w.part.begin(), w.part.end());
    auto done = relay.put(*host, w.header, blob, label);
    std::optional<std::string> failure;
    if (!done)
      failure = done.error().description;
    else if (!*done)
      failure = std::string(kFoundErrorPrefix) + done->error();
    else if (!**done)
      failure = std::string(kFoundRefused);
    if (failure) {
      take_out(state, f.slot, f.generation);
      return std::unexpected(std::move(*failure));
    }
  }

  std::optional<core::GroupAnchor> anchor;
  {
    auto groups = state.group_sessions->lock();
    // A group in this slot of another session is not ours to open or drop.
    if (!founders_list(state, f.generation))
      return std::unexpected(std::string(kFoundLostFromMemory));
    auto it = std::find_if(groups->begin(), groups->end(),
                           [&](const core::GroupSession& g) { return g.slot_number == f.slot; });
    if (it == groups->end()) return std::unexpected(std::string(kFoundLostFromMemory));
    std::vector<crypto::ByteView> parts(own.parts.begin(), own.parts.end());
    auto opened = core::open_group_control_box(*it, own.period, own.epoch, parts);
    if (!opened) {
      groups->erase(it);
      return std::unexpected(std::string(kFoundOwnBoxUnreadable));
    }
    if (opened->outcome == core::BoxOutcome::Advanced ||
        opened->outcome == core::BoxOutcome::Unlocked) {
      core::clear_seen_set(it->seen_messages);
      core::clear_seen_set(it->seen_media);
    }
    anchor.emplace(core::group_anchor_from_session(*it));
  }

  {
    auto session = state.session->lock();
    if (!session->has_value() || state.session_generation->load() != f.generation)
      return std::unexpected(std::string(kFoundSessionLocked));
    (void)core::upsert_group_anchor((*session)->account, std::move(*anchor));
    (void)core::upsert_admin_group((*session)->account, std::move(plan->record));
    {
      // The founding has ended: the group is the account's from here on,
      // also when the save below fails (it stays in memory, listed).
      auto groups = state.group_sessions->lock();
      for (core::GroupSession& g : *groups)
        if (g.slot_number == f.slot) g.founding = false;
    }
    auto saved = custody::persist_session(**session);
    if (!saved) return std::unexpected(saved.error());
  }
  app::emit_log(events, "grup kuruldu (yerel indeks " + std::to_string(f.slot) + ")");
  return nlohmann::json(f.slot);
}

}  // namespace qv::groups
