#include "groups/publish.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/anchors.hpp"
#include "core/group_control.hpp"
#include "core/group_inbox.hpp"
#include "core/group_session.hpp"
#include "crypto/labels.hpp"
#include "custody/held_publish.hpp"
#include "custody/persist.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {
namespace {

constexpr std::size_t kPublishedParts = 3;

// Kept only while the plan's session is open: a lock moves the generation
// on before it empties this cell, so a plan kept after the check is still
// emptied by that lock.
void keep_pending(app::AppState& state, core::GroupPublishPlan plan, std::uint64_t session) {
  const std::uint8_t slot = plan.record.slot_number;
  auto pending = state.pending_publish->lock();
  if (state.session_generation->load() != session) return;
  *pending = app::PendingPublish{.slot_number = slot, .plan = std::move(plan), .session = session};
}

// The notice of kind 6, sealed but not yet paid for.
struct UnpaidNotice {
  crypto::Array<32> inbox{};
  crypto::GroupEnvelope envelope{};
};

// The session is at the box's epoch with the box's roster.
bool holds_box(const core::GroupSession& g, std::uint64_t epoch, std::uint32_t check) {
  return g.epoch == epoch && g.roster && g.group_secret &&
         core::roster_check_of(*g.roster) == check;
}

std::uint64_t no_work(crypto::ByteView, crypto::View<32>, crypto::ByteView) { return 0; }

}  // namespace

std::expected<void, std::string> publish_group_box(app::AppState& state, const GroupRelay& relay,
                                                   core::GroupPublishPlan plan,
                                                   std::optional<std::uint64_t> session_of_plan) {
  const std::uint8_t slot = plan.record.slot_number;
  const std::string label = format_group_tag(slot);

  // The session this change belongs to; what is stored at the end goes
  // only into the same one (the next unlock may open another account).
  std::uint64_t generation = 0;
  std::optional<custody::HeldChangeKeys> account_keys;
  {
    auto session = state.session->lock();
    generation = session_of_plan.value_or(state.session_generation->load());
    if (!session->has_value() || state.session_generation->load() != generation)
      return std::unexpected(std::string(kOwnSessionNotUpdated));
    account_keys.emplace(custody::held_change_keys((*session)->account.account_secret.view()));
  }

  const std::optional<std::string> host = group_relay_host(state, relay.default_relay);
  if (!host) {
    keep_pending(state, std::move(plan), generation);
    return std::unexpected(std::string(kRelayNotSet));
  }

  std::size_t accepted = 0;
  std::optional<std::string> last_error;
  for (const core::BoxWrite& w : plan.writes) {
    const crypto::Bytes blob(w.part.begin(), w.part.end());
    auto done = relay.put(*host, w.header, blob, label);
    if (!done) return std::unexpected(done.error().description);
    if (!*done) {
      last_error = done->error();
      break;
    }
    if (!**done) {
      last_error = std::string(kPartRefused);
      break;
    }
    ++accepted;
  }

  if (accepted < kPublishedParts) {
    const std::string why = last_error.value_or(std::string(kPartsMissing));
    keep_pending(state, std::move(plan), generation);
    return std::unexpected(publish_kept_text(why));
  }

  // Published: an older plan of this group, kept from an earlier failure,
  // must not be sent again over this one.
  {
    auto pending = state.pending_publish->lock();
    if (pending->has_value() && (*pending)->slot_number == slot) pending->reset();
  }

  const core::PendingBoxParts box = core::pending_publish_parts(plan);
  std::vector<crypto::ByteView> parts(box.parts.begin(), box.parts.end());

  bool updated = false;
  std::optional<UnpaidNotice> notice;
  std::expected<void, std::string> saved;
  {
    auto session = state.session->lock();
    // The change goes to the session of its account that is open now: the
    // one it was made in, or one opened since by a lock and an unlock of
    // the same account during the writes. An unlock rebuilds its groups in
    // the hold that installs its session, so they are in place here.
    const bool own_account_open =
        session->has_value() && (state.session_generation->load() == generation ||
                                 custody::keys_of_account(*account_keys, (*session)->account));
    if (!own_account_open) {
      // The members will read this box: its record is held for the next
      // unlock of this account, or the administrator's stored record would
      // no longer match the group once a sync applied the box. Held in
      // this hold, an unlock installing its session after it adopts it.
      custody::hold_published_change(state, *account_keys, plan.record, box);
      return std::unexpected(std::string(kOwnSessionNotUpdated));
    }
    {
      auto groups = state.group_sessions->lock();
      for (core::GroupSession& g : *groups) {
        if (g.slot_number != slot) continue;
        // The notice is for the members still on the epoch before this
        // box, sealed on it. A session a sync already moved to this box
        // would seal it into the new epoch, where every member who has
        // the box would take it as a change still to come and hold its
        // posts until the next box; then it is left out.
        if (g.epoch < box.epoch) {
          const std::uint8_t notice_byte = 6;
          auto sealed = core::seal_group_message(g, core::kGroupMessages,
                                                 crypto::ByteView(&notice_byte, 1), no_work);
          if (sealed) notice = UnpaidNotice{sealed->inbox, sealed->envelope};
        }
        const core::BoxResult r = core::apply_group_control_box(g, box.period, box.epoch, parts);
        // The error outcomes: a box the session cannot read, that does not
        // continue its chain, or whose epoch its wrap seed is already past
        // (the key chain cannot reach it); the box was not taken then.
        updated = r.outcome != core::BoxOutcome::Unreadable &&
                  r.outcome != core::BoxOutcome::ChainBroken &&
                  r.outcome != core::BoxOutcome::RotationBehind;
        // A sync (the poll loop's, or one the user started) may have read
        // this box from the relay and applied it first: the session then
        // already moved to the box's key, so it no longer opens here.
        if (!updated) updated = holds_box(g, box.epoch, plan.record.roster_check);
        // The anchor is refreshed also when the box was not applied: it
        // carries the advanced counter of the notice, which is saved
        // before the notice leaves.
        (void)core::upsert_group_anchor((*session)->account, core::group_anchor_from_session(g));
        break;
      }
    }
    (void)core::upsert_admin_group((*session)->account, std::move(plan.record));
    saved = custody::persist_session(**session);
  }
  if (!saved) return std::unexpected(saved.error());

  if (notice) {
    const std::uint64_t work =
        relay.solve(crypto::as_bytes(crypto::label::kPowGrp), notice->inbox, notice->envelope);
    const crypto::Bytes blob(notice->envelope.begin(), notice->envelope.end());
    (void)relay.append(*host, notice->inbox, work, blob, label);  // its outcome is not looked at
  }

  if (!updated) return std::unexpected(std::string(kOwnSessionNotUpdated));
  if (last_error) return std::unexpected(publish_partial_text(*last_error));
  return {};
}

}  // namespace qv::groups
