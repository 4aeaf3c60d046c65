/*
 * Runs the inviter's side of pairing on the calling thread. InviteTask::run loops in rounds: it
 * checks the deadline and whether this invite is still open, polls two answer indices on the
 * relay, then sleeps. poll_index fetches, unseals and decodes an answer for offer, which parks it
 * in pending_pair, emits the request and waits on pair_decision. approve completes the handshake
 * while holding the session lock and hands that lock to the completion hook. The task's identity
 * is its slot index, token and session generation, and each shared cell is checked against these
 * under its own lock.
 */
#include "chat/invite_task.hpp"

#include <array>
#include <thread>
#include <utility>

#include "app/application.hpp"
#include "app/event_sink.hpp"
#include "app/events.hpp"
#include "chat/pairing_complete.hpp"
#include "chat/pairing_relay.hpp"
#include "core/channel.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "core/wire.hpp"
#include "crypto/invite.hpp"
#include "crypto/sealing.hpp"
#include "custody/persist.hpp"
#include "platform/random.hpp"
#include "relay/default_relay.hpp"
#include "relay/jobs.hpp"

namespace qv::chat {

std::chrono::milliseconds invite_round_pause(std::uint16_t r) noexcept {
  // Worked bounds: r = 0 gives 3400 ms; r = 65535 gives 65535 · 1201 = 78,707,535, shifted right
  // by 16 that is 1200, so 4600 ms. The product stays below 2^32, so the uint32 multiply cannot
  // overflow.
  return std::chrono::milliseconds(3400 + ((static_cast<std::uint32_t>(r) * 1201u) >> 16));
}

namespace {

// The smallest answer: its 130-byte header, starting with the invite tag.
constexpr std::size_t kAnswerHeaderSize = 130;

class InviteTask {
 public:
  InviteTask(app::Application& app, InviteTaskStart start, const InviteTaskHooks& hooks)
      : app_(app), state_(app.state()), start_(std::move(start)), hooks_(hooks) {}

  void run() {
    for (std::uint64_t round = 0;; ++round) {
      if (hooks_.steady_now() >= start_.deadline) {
        log(kInviteExpiredLog);
        release_pending_invite(state_, start_.slot_index, start_.token);
        notice(kInviteExpiredNotice);
        return;
      }
      if (!still_open()) {
        log(kInviteCancelledLog);
        return;
      }
      // Index 0 is read every round, and the second index cycles through 1 to 7, so round 0 reads
      // 1, round 4 reads 5 and round 7 reads 1 again. All eight answer slots are covered every
      // seven rounds.
      const std::array<std::uint64_t, 2> indices = {0, round % 7 + 1};
      for (const std::uint64_t index : indices) {
        // Next moves on to the other index or the pause; Ended stops the whole task, with no
        // further deadline or cancel check.
        if (poll_index(index) == Outcome::Ended) return;
      }
      hooks_.sleep(invite_round_pause(hooks_.draw_u16()));
    }
  }

 private:
  enum class Outcome { Next, Ended };

  // Whether the session the invite was made in is the one open now. The
  // generation moves under the session lock, so a caller holding that lock
  // gets a firm answer.
  bool ours(const std::optional<app::Session>& session) const {
    // A session that is open but has a different generation belongs to a later unlock, so it
    // counts as not ours.
    return session.has_value() && state_.session_generation->load() == start_.session_generation;
  }
  bool slot_pending(const app::Session& session) const {
    // The bounds check comes before indexing contacts, so an out-of-range slot reads as not
    // pending instead of indexing past the array.
    return start_.slot_index < core::kContactSlots &&
           session.account.contacts[start_.slot_index].pending();
  }
  app::NoticeScope scope() const { return app::NoticeScope::of_session(start_.session_generation); }
  void notice(std::string_view text) {
    if (hooks_.notice)
      hooks_.notice(app_, std::string(text), scope());
    else
      app::push_notice(app_, std::string(text), scope());
  }
  // Progress lines of an ended session are not shown either.
  void log(std::string_view text) {
    auto session = state_.session->lock();
    if (ours(*session)) app::emit_log(app_.events(), text);
  }

  bool still_open() {
    {
      // The invite must match both slot and token; a newer invite in the same slot carries a
      // different token and ends this task.
      auto invite = state_.pending_invite->lock();
      if (!invite->has_value() || (*invite)->slot_index != start_.slot_index ||
          (*invite)->token != start_.token)
        return false;
    }
    auto session = state_.session->lock();
    return ours(*session) && slot_pending(**session);
  }

  Outcome poll_index(std::uint64_t index) {
    // The leaf's slot and seal key come from the link secret and the index, so this reads the same
    // place the invitee's side writes for that index.
    const crypto::InviteSlot leaf = crypto::invite_response_leaf(start_.link_secret.view(), index);
    // The relay host is resolved on every poll. When there is none, the task ends with the dropped
    // notice and does not release the pending invite here.
    const auto host = pairing_relay(state_, hooks_.default_relay);
    if (!host) {
      notice(kInviteDroppedNotice);
      return Outcome::Ended;
    }
    const auto at = core::invite_write_address(start_.link_secret.view(), index, leaf.slot);
    auto fetched =
        relay::detail::get_invite_blob_job(app_.blocking(), hooks_.timing, *host, at).wait();
    // A failed fetch and an empty slot are treated alike: nothing yet, try the next index.
    if (!fetched || !*fetched) return Outcome::Next;
    auto opened = crypto::open_replica(leaf.seal_key.view(), leaf.slot, 0, **fetched);
    if (!opened) return Outcome::Next;
    const crypto::ByteView plain = opened->view();
    // Answers shorter than the header or without the invite tag are skipped before decoding.
    if (plain.size() < kAnswerHeaderSize || plain[0] != crypto::kInviteTag) return Outcome::Next;
    auto response = crypto::decode_invite_response(plain);
    if (!response) return Outcome::Next;
    // plain is a view into opened, so the bytes are copied to outlive it; this copy is what
    // pending_pair holds.
    return offer(std::move(*response), std::vector<std::uint8_t>(plain.begin(), plain.end()));
  }

  // Parks the answer as the pairing request, shows it, and acts on the
  // decision.
  Outcome offer(crypto::InviteResponse response, std::vector<std::uint8_t> plain) {
    std::string sas;
    {
      auto session = state_.session->lock();
      // If the session is no longer ours or the slot is not pending, sas stays empty. The request
      // is still parked, but the event below is not raised.
      if (ours(*session) && slot_pending(**session))
        sas = crypto::pending_response_safety_number(
            *(*session)->account.contacts[start_.slot_index].pending_secrets(), response);
    }
    *state_.pending_pair->lock() =
        app::PendingPairRequest{.slot_index = start_.slot_index, .response = std::move(plain)};
    *state_.pair_decision->lock() = app::kPairUndecided;
    {
      // Raised under the session lock, so a request of a session that has
      // ended is never shown; the session lock also empties pending_pair,
      // and the wait below sees the ended session at once.
      auto session = state_.session->lock();
      if (ours(*session))
        app_.events().emit(app::event::pair_request,
                           nlohmann::json{{"index", start_.slot_index}, {"sas", sas}});
    }

    const std::uint8_t decision = wait_for_decision();
    // Both cells are cleared after any outcome, so a stale decision cannot answer a later request.
    state_.pending_pair->lock()->reset();
    *state_.pair_decision->lock() = app::kPairUndecided;
    if (decision == app::kPairReject) {
      notice(kPairRejectedNotice);
      release_pending_invite(state_, start_.slot_index, start_.token);
      return Outcome::Ended;
    }
    // Undecided here only means the deadline passed during the wait.
    if (decision == app::kPairUndecided) {
      notice(kPairUnansweredNotice);
      release_pending_invite(state_, start_.slot_index, start_.token);
      return Outcome::Ended;
    }
    return approve(std::move(response));
  }

  std::uint8_t wait_for_decision() {
    for (;;) {
      const std::uint8_t d = *state_.pair_decision->lock();
      if (d != app::kPairUndecided) return d;
      if (hooks_.steady_now() >= start_.deadline) return app::kPairUndecided;
      {
        auto session = state_.session->lock();
        // A session that has ended counts as a rejection, so offer releases the invite; the notice
        // is scoped to the old session.
        if (!ours(*session)) return app::kPairReject;
      }
      hooks_.sleep(std::chrono::seconds(1));
    }
  }

  Outcome approve(crypto::InviteResponse response) {
    // This guard is kept for the rest of approve and moved into ApprovedPairing, so the completion
    // runs with the lock still held.
    auto session = state_.session->lock();
    if (!ours(*session)) {
      notice(kApprovedWhileLockedNotice);
      return Outcome::Ended;
    }
    // A cancelled invite, or an answer that does not complete: back to the
    // answer slots; the next round ends the task when the invite is gone.
    if (!slot_pending(**session)) return Outcome::Next;
    crypto::InviteSecrets& secrets =
        *(*session)->account.contacts[start_.slot_index].pending_secrets();
    auto completed = crypto::complete_invite(secrets, response);
    // A handshake that does not complete goes back to polling instead of ending the task.
    if (!completed) return Outcome::Next;
    hooks_.complete(app_, ApprovedPairing{.session = std::move(session),
                                          .slot_index = start_.slot_index,
                                          .token = start_.token,
                                          .completed = std::move(*completed),
                                          .response = std::move(response),
                                          .session_generation = start_.session_generation});
    return Outcome::Ended;
  }

  app::Application& app_;
  app::AppState& state_;
  InviteTaskStart start_;
  const InviteTaskHooks& hooks_;
};

}  // namespace

const InviteTaskHooks& production_invite_task_hooks() {
  // A function-local static is built once, on the first call.
  static const InviteTaskHooks hooks{
      .timing = relay::detail::production_timing(),
      .steady_now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .draw_u16 =
          [] {
            std::array<std::uint8_t, 2> b{};
            platform::random_bytes(b);
            // The two bytes are combined little-endian: b[0] is the low byte.
            return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
          },
      .default_relay = std::string(relay::default_relay_onion()),
      .notice = {},
      .complete =
          [](app::Application& app, ApprovedPairing approved) {
            complete_inviter_pairing(app, std::move(approved));
          },
  };
  return hooks;
}

void complete_inviter_pairing(app::Application& app, ApprovedPairing approved,
                              const ChatHooks& hooks) {
  app::AppState& state = app.state();
  const app::NoticeScope scope = app::NoticeScope::of_session(approved.session_generation);
  const crypto::PairingHandshake& handshake = approved.completed.handshake;

  auto channel = establish_paired_channel(handshake);
  if (!channel) {
    { auto let_go = std::move(approved.session); }  // push_notice looks at the session
    app::push_notice(app, std::string(kPairingRefusedPrefix) + channel.error(), scope);
    return;
  }

  std::optional<std::string> not_saved;
  {
    auto session = std::move(approved.session);
    app::Session& open = **session;
    if (!core::activate_pending_contact(open.account.contacts, approved.slot_index,
                                        paired_contact(*channel, handshake)))
      return;  // the task checked the slot under this same hold
    // The deferred checkpoint for this slot is dropped only after activation has succeeded.
    state.deferred_checkpoints->lock()->erase(approved.slot_index);
    if (auto persisted = custody::persist_session(open); !persisted)
      not_saved = std::move(persisted.error());
  }
  if (not_saved) app::push_notice(app, std::string(kContactNotSavedPrefix) + *not_saved, scope);

  {
    auto invite = state.pending_invite->lock();
    // Only this invite is cleared; a matching slot with a different token is left in place.
    if (invite->has_value() && (*invite)->slot_index == approved.slot_index &&
        (*invite)->token == approved.token)
      invite->reset();
  }
  complete_pairing(state, app.events(), approved.slot_index, std::move(*channel),
                   handshake.safety_number, kRoleInviter, approved.session_generation, hooks);
}

void run_invite_task(app::Application& app, InviteTaskStart start, const InviteTaskHooks& hooks) {
  // The task runs synchronously and returns only once the task has ended.
  InviteTask(app, std::move(start), hooks).run();
}

}  // namespace qv::chat
