/*
 * Implements the inviter's commands. create_invite checks Tor, the open session, the relay and,
 * for a group invite, administrator rights. It then builds fresh secrets and a prekey bundle,
 * reserves a contact slot under a new token in pending_invite, and seals and writes the bundle to
 * the relay. Finally it hands slot, token, deadline, link secret and relay to a detached task.
 * release_pending_invite gives an invite back only when both slot and token match; cancel_invite
 * and failed writes go through it. pair_approve and pair_reject record a decision in pair_decision
 * only while pending_pair holds a request.
 */
#include "chat/invite.hpp"

#include "chat/invite_task.hpp"
#include "chat/pairing_relay.hpp"

#include <algorithm>
#include <utility>

#include "app/application.hpp"
#include "app/event_sink.hpp"
#include "core/account_state.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/invite.hpp"
#include "crypto/pow.hpp"
#include "crypto/sealing.hpp"
#include "custody/account_door.hpp"
#include "platform/fatal.hpp"
#include "relay/default_relay.hpp"
#include "relay/jobs.hpp"

namespace qv::chat {

// Examples: ttl 0 or 10 gives 30, and ttl 600 gives 600.
std::uint32_t effective_invite_lifetime(std::uint32_t ttl_secs) noexcept {
  return std::max(ttl_secs, kMinInviteLifetimeSecs);
}

// A function-local static, built on the first call and shared by every later call. start_task
// captures the Application by reference, so the Application must outlive every task it spawns.
const InviteHooks& production_invite_hooks() {
  static const InviteHooks hooks{
      .solve = [](crypto::ByteView d, crypto::View<32> s,
                  crypto::ByteView p) { return crypto::solve_pow(d, s, p); },
      .timing = relay::detail::production_timing(),
      .unix_now = [] { return custody::unix_now_secs(); },
      .steady_now = [] { return std::chrono::steady_clock::now(); },
      .default_relay = std::string(relay::default_relay_onion()),
      // Detached: it ends by itself (deadline, decision, cancellation or
      // lock); the handle is dropped.
      .start_task =
          [](app::Application& app, InviteTaskStart start) {
            // The lambda is mutable so the captured start can be moved on into run_invite_task
            // rather than copied.
            app.tasks().spawn([&app, start = std::move(start)]() mutable {
              run_invite_task(app, std::move(start), production_invite_task_hooks());
              return true;
            });
          },
  };
  return hooks;
}

namespace {

// The bounds test comes first and short-circuits, so a stale index at or past kContactSlots
// answers false instead of indexing past contacts.
bool slot_pending(const app::Session& session, std::uint64_t index) {
  return index < core::kContactSlots && session.account.contacts[index].pending();
}

}  // namespace

// On any slot or token mismatch it returns before touching the session, so the late ending of an
// older invite that used the same slot leaves a newer invite alone. The invite guard stays held
// while session is locked, keeping the pending_invite-then-session order.
void release_pending_invite(app::AppState& state, std::uint8_t slot_index, std::uint64_t token) {
  auto invite = state.pending_invite->lock();
  if (!invite->has_value() || (*invite)->slot_index != slot_index || (*invite)->token != token)
    return;
  invite->reset();
  auto session = state.session->lock();
  // release_pending_slot wipes the secrets and leaves anything not Pending
  // alone (a slot of a session that was locked and opened again).
  if (session->has_value() && slot_index < core::kContactSlots)
    core::release_pending_slot((*session)->account.contacts, slot_index);
}

// It copies the open invite and drops the lock before calling release_pending_invite, which locks
// pending_invite itself. If another release runs in between, the token check turns this one into a
// no-op, but true is still answered.
std::expected<nlohmann::json, std::string> cancel_invite(app::AppState& state) {
  std::optional<app::PendingInvite> open;
  {
    auto invite = state.pending_invite->lock();
    open = *invite;
  }
  if (!open) return nlohmann::json(false);
  release_pending_invite(state, open->slot_index, open->token);
  return nlohmann::json(true);
}

std::expected<nlohmann::json, std::string> pair_request_pending(app::AppState& state) {
  auto pending = state.pending_pair->lock();
  if (!pending->has_value()) return nlohmann::json(nullptr);
  return nlohmann::json((*pending)->slot_index);
}

namespace {

// The pending_pair guard ends with its block before pair_decision is locked, so the two cells are
// never held together.
std::expected<nlohmann::json, std::string> decide(app::AppState& state, std::uint8_t decision) {
  {
    auto pending = state.pending_pair->lock();
    if (!pending->has_value()) return std::unexpected(std::string(kNoPairRequest));
  }
  *state.pair_decision->lock() = decision;
  return nlohmann::json(nullptr);
}

}  // namespace

std::expected<nlohmann::json, std::string> pair_approve(app::AppState& state) {
  return decide(state, app::kPairApprove);
}

std::expected<nlohmann::json, std::string> pair_reject(app::AppState& state) {
  return decide(state, app::kPairReject);
}

std::expected<nlohmann::json, std::string> create_invite(app::Application& app,
                                                         std::uint32_t ttl_secs,
                                                         std::optional<std::uint8_t> group_index) {
  return detail::create_invite(app, ttl_secs, group_index, production_invite_hooks());
}

namespace detail {

std::expected<nlohmann::json, std::string> create_invite(app::Application& app,
                                                         std::uint32_t ttl_secs,
                                                         std::optional<std::uint8_t> group_index,
                                                         const InviteHooks& hooks) {
  app::AppState& state = app.state();
  using Result = std::expected<nlohmann::json, std::string>;
  const auto refuse = [](std::string_view text) {
    return Result(std::unexpected(std::string(text)));
  };

  // 1. Tor first, so a closed account is never what a user without Tor
  //    hears.
  if (!state.tor_cell.lock()->has_value()) return refuse(kStartTorFirst);

  // 2. The lifetime and the task's deadline.
  const std::uint32_t lifetime = effective_invite_lifetime(ttl_secs);
  // The deadline counts from the start of the call, so time spent on proof of work and the relay
  // write comes out of the task's share of the lifetime.
  const auto deadline = hooks.steady_now() + std::chrono::seconds(lifetime);

  // 3. An open account. Its generation is compared at every later look at
  //    the session: a lock and another unlock meanwhile (perhaps of the
  //    decoy) must not receive an invite prepared for the first account.
  std::uint64_t session_gen = 0;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return refuse(kOpenAccountFirst);
    // Read while the session lock is held, so the generation belongs to the session just seen
    // open.
    session_gen = state.session_generation->load();
  }
  // Captures state and session_gen by reference and asks for both an open session and an unchanged
  // generation.
  const auto same_session = [&](const std::optional<app::Session>& session) {
    return session.has_value() && state.session_generation->load() == session_gen;
  };

  // 4. The relay: both sides choose alike, the built-in default first.
  const auto chosen_relay = pairing_relay(state, hooks.default_relay);
  // Nothing is reserved yet, so this refusal leaves no state to undo.
  if (!chosen_relay) return refuse(kSaveRelayFirst);
  const std::string& relay = *chosen_relay;

  // 5. The secrets: a group invite carries the group's write seed.
  crypto::InviteSecrets secrets;
  if (group_index) {
    auto session = state.session->lock();
    if (!same_session(*session)) return refuse(kAccountClosed);
    const core::AccountState& account = (*session)->account;
    if (!account.admin_group || account.admin_group->slot_number != *group_index)
      return refuse(kNotGroupAdmin);
    // A group slot with no recorded generation uses generation 0 for its seed.
    const std::uint32_t generation = *group_index < account.group_generations.size()
                                         ? account.group_generations[*group_index]
                                         : 0;
    const auto seed =
        crypto::group_wauth_seed(account.account_secret.view(), *group_index, generation);
    secrets = crypto::new_invite_secrets_with_wauth(seed.view());
  } else {
    secrets = crypto::new_invite_secrets();
  }

  // 6. The bundle, its expiry minute and the link.
  crypto::Secret<32> link_secret = secrets.s.clone();
  // Example: now 1000 and lifetime 600 give expiry_minutes(1600).
  const std::uint32_t expiry =
      crypto::expiry_minutes(hooks.unix_now() + static_cast<std::uint64_t>(lifetime));
  const crypto::PrekeyBundle bundle = crypto::build_prekey_bundle(secrets, expiry);
  std::string link = crypto::format_invite_link(link_secret.view());

  // 7. The reservation, under pending_invite then session.
  app::PendingInvite reserved;
  {
    auto invite = state.pending_invite->lock();
    auto session = state.session->lock();
    if (!same_session(*session)) return refuse(kAccountClosed);
    // An entry whose slot is no longer Pending counts as finished or stale, so it is cleared and a
    // new invite may proceed.
    if (invite->has_value()) {
      if (slot_pending(**session, (*invite)->slot_index)) return refuse(kInviteAlreadyOpen);
      invite->reset();  // left by a session that has ended
    }
    // The free-slot check runs before reserving, so a full list refuses without taking a token. A
    // reservation failing right after it, under the same lock, would contradict the check, hence
    // fatal.
    if (!core::has_free_contact_slot((*session)->account.contacts)) return refuse(kContactsFull);
    const auto index = core::reserve_contact_slot((*session)->account.contacts, std::move(secrets));
    if (!index) qv::fatal("invite: a free contact slot could not be reserved");
    reserved.slot_index = static_cast<std::uint8_t>(*index);
    // fetch_add returns the previous counter value, so each reservation gets a distinct token.
    reserved.token = state.invite_token_counter->fetch_add(1);
    *invite = reserved;
  }

  // 8. The sealed bundle in its slot.
  const crypto::InviteSlot leaf = crypto::invite_bundle_leaf(link_secret.view());
  const crypto::Bytes encoded = crypto::encode_prekey_bundle(bundle);
  auto sealed = crypto::seal_replica(leaf.seal_key.view(), leaf.slot, 0, encoded);
  if (!sealed) qv::fatal("invite: the bundle does not fit one relay blob");

  // 9. The write authorisation and its proof of work, here on the task.
  const core::RelayWriteHeader header = core::authorize_relay_write(
      link_secret.view(), crypto::kInviteBundleBlindIndex, leaf.slot, *sealed, hooks.solve);

  // 10. The write.
  auto written =
      relay::detail::put_invite_bundle_job(app.blocking(), hooks.timing, relay, header, *sealed)
          .wait();
  // Releases with this call's own slot and token, so an invite opened meanwhile by another call is
  // never given back here.
  const auto give_back = [&](std::string text) {
    release_pending_invite(state, reserved.slot_index, reserved.token);
    return Result(std::unexpected(std::move(text)));
  };
  // Three failure layers, outermost first: the job itself failed, the relay answered an error, or
  // the relay refused the bundle.
  if (!written) return give_back(std::move(written.error().description));
  if (!*written) return give_back(std::move(written->error()));
  if (!**written) return give_back(std::string(kBundleRefused));

  // 11. and 12.
  app::emit_log(app.events(), kInvitePublished);
  // With no start_task hook no task is spawned, and the reservation stays open until it is
  // cancelled.
  if (hooks.start_task)
    hooks.start_task(app, InviteTaskStart{.slot_index = reserved.slot_index,
                                          .token = reserved.token,
                                          .deadline = deadline,
                                          .link_secret = std::move(link_secret),
                                          .relay = std::move(relay),
                                          .session_generation = session_gen});
  // The link is answered only after the bundle is on the relay and the task has been handed its
  // start.
  return nlohmann::json(std::move(link));
}

}  // namespace detail
}  // namespace qv::chat
