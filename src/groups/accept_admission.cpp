#include "groups/accept_admission.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/anchors.hpp"
#include "core/channel.hpp"
#include "core/group_session.hpp"
#include "core/slots.hpp"
#include "crypto/groupkeys.hpp"
#include "custody/persist.hpp"

namespace qv::groups {
namespace {

std::unexpected<std::string> admission_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::string format_vault_write_error(std::string_view text) {
  return "kasaya yazılamadı: " + std::string(text);
}

std::expected<std::uint8_t, std::string> accept_group_admission(app::AppState& state,
                                                                std::optional<std::uint8_t> contact,
                                                                core::GroupAdmission admission) {
  if (!contact) return admission_fail(kAdmissionUnowned);
  auto session = state.session->lock();
  if (!session->has_value()) return admission_fail(kAdmissionSessionLocked);
  core::AccountState& account = (*session)->account;

  // The group's key: the administrator's write key of this pair.
  crypto::Array<32> group_key{};
  {
    const core::Contact* c = core::contact_at(account.contacts, *contact);
    if (c == nullptr) return admission_fail(kAdmissionOldChannel);
    auto channel = core::restore_channel(c->checkpoint.view());
    if (!channel || !channel->write_auth) return admission_fail(kAdmissionOldChannel);
    std::copy(channel->peer_write_key.view().begin(), channel->peer_write_key.view().end(),
              group_key.begin());
  }

  auto groups = state.group_sessions->lock();
  const crypto::Array<32> id = crypto::group_id(group_key);
  auto same =
      std::ranges::find_if(*groups, [&](const core::GroupSession& g) { return g.group_id == id; });
  if (same != groups->end() && same->admin_contact != core::kContactRefSelf) {
    // The group's own administrator admitted us again: the group id comes
    // from its write key of this pair, so an equal id proves the same
    // administrator, also over another of its contacts (the user paired
    // again through the group's invite). An admission no newer than what
    // we hold was taken already (read again); a newer one renews our wrap
    // chain (the administrator's roster has moved to it, so the old one no
    // longer opens the group), in the same slot, and the group is reached
    // through the contact it came over from now on.
    if (admission.epoch <= same->epoch) return admission_fail(kAdmissionAlreadyTaken);
    core::GroupSession renewed =
        core::new_group_session(same->slot_number, *contact, group_key, admission.wrap_root,
                                admission.epoch, account.account_secret);
    core::apply_control_epoch(renewed, admission.control);
    if (!core::upsert_group_anchor(account, core::group_anchor_from_session(renewed))) {
      core::drop_group_session(renewed);
      return admission_fail(kAnchorRefused);
    }
    if (auto written = custody::persist_session(**session); !written) {
      (void)core::upsert_group_anchor(account, core::group_anchor_from_session(*same));
      core::drop_group_session(renewed);
      return std::unexpected(format_vault_write_error(written.error()));
    }
    core::drop_group_session(*same);
    *same = std::move(renewed);
    return same->slot_number;
  }
  const bool held =
      same != groups->end() || std::ranges::any_of(account.groups, [&](const core::GroupAnchor& a) {
        return a.admin_contact == *contact;
      });
  if (held) return admission_fail(kAlreadyInGroup);
  std::vector<std::uint8_t> taken;
  for (const core::GroupSession& g : *groups) taken.push_back(g.slot_number);
  const std::optional<std::uint8_t> slot = core::free_group_slot(account, taken);
  if (!slot) return admission_fail(kNoFreeGroupSlot);

  core::GroupSession group = core::new_group_session(
      *slot, *contact, group_key, admission.wrap_root, admission.epoch, account.account_secret);
  core::apply_control_epoch(group, admission.control);
  if (!core::upsert_group_anchor(account, core::group_anchor_from_session(group))) {
    core::drop_group_session(group);
    return admission_fail(kAnchorRefused);
  }
  if (auto written = custody::persist_session(**session); !written) {
    core::drop_group_session(group);
    return std::unexpected(format_vault_write_error(written.error()));
  }
  groups->push_back(std::move(group));
  return *slot;
}

}  // namespace qv::groups
