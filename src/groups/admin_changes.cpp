/*
 * Builds an administrator's changes to a group as steps that edit a MembershipDraft, and hands
 * each step to admin_membership_change, which runs the publish. A rename sets the roster's name. A
 * removal cuts one member's key, chain, name and contact at the same index and reports the removed
 * contact, so that remove_member can send it a group_removed_frame. A disband keeps only index 0
 * and then deletes the group locally. remove_member and group_disband read session_generation
 * under the session lock before the change, and act afterwards only if that same session is still
 * open.
 */
#include "groups/admin_changes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "core/anchors.hpp"
#include "core/frame.hpp"
#include "crypto/roster.hpp"
#include "custody/persist.hpp"
#include "groups/control_send.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {
namespace {

using nlohmann::json;

// The membership change's answers that come before any publish exists:
// nothing was written, nothing is pending.
bool refused_before_publish(std::string_view sentence) {
  // Any failure not in this list, for a disband without force, is reported as kNotDisbanded
  // instead of its own sentence.
  static constexpr std::array<std::string_view, 9> kRefusals = {
      kOpenAccountFirst, kNotGroupAdmin,     kRosterNotHeld,
      kChainsDisagree,   kSeedNotDerived,    kRng,
      kGroupNotInMemory, kServerNotUpgraded, kRecordChangedMeanwhile};
  return std::find(kRefusals.begin(), kRefusals.end(), sentence) != kRefusals.end();
}

// A list of size zero or one stays as it is; a longer one keeps only element 0, the
// administrator's entry.
template <typename T>
void keep_first(std::vector<T>& list) {
  if (list.size() > 1) list.erase(list.begin() + 1, list.end());
}

}  // namespace

ChangeStep rename_step(std::string name) {
  return [name = std::move(name)](MembershipDraft& d) -> std::expected<void, std::string> {
    d.roster.group_name = name;
    return {};
  };
}

// contact is captured by reference, so it must outlive the step; it is set only when the draft
// holds a contact at that index.
ChangeStep remove_step(std::uint8_t member, std::optional<std::uint8_t>& contact) {
  return [member, &contact](MembershipDraft& d) -> std::expected<void, std::string> {
    if (member >= d.roster.keys.size()) return std::unexpected(std::string(kMemberOutsideRoster));
    if (member == 0) return std::unexpected(std::string(kAdminCannotRemoveSelf));
    d.roster.keys.erase(d.roster.keys.begin() + member);
    // Each parallel list is cut at the same index. With keys [A, B, C] and member 1, B's key,
    // chain, name and contact go and C moves to index 1. A list too short to reach the index is
    // left alone.
    if (member < d.chains.size()) d.chains.erase(d.chains.begin() + member);
    // An empty member_names list means no names are kept, and it stays empty.
    if (!d.roster.member_names.empty() && member < d.roster.member_names.size())
      d.roster.member_names.erase(d.roster.member_names.begin() + member);
    if (member < d.contacts.size()) {
      contact = d.contacts[member];
      d.contacts.erase(d.contacts.begin() + member);
    }
    return {};
  };
}

ChangeStep disband_step() {
  return [](MembershipDraft& d) -> std::expected<void, std::string> {
    keep_first(d.roster.keys);
    keep_first(d.chains);
    keep_first(d.contacts);
    keep_first(d.roster.member_names);
    return {};
  };
}

std::expected<json, std::string> group_rename(app::AppState& state, const GroupRelay& relay,
                                              std::uint8_t index, std::string_view name) {
  auto trimmed = crypto::validate_group_name(name);
  // The name returned by validate_group_name, not the raw input, is what goes into the roster.
  if (!trimmed) return std::unexpected(std::string(kBadGroupName));
  if (auto done = admin_membership_change(state, relay, index, rename_step(std::move(*trimmed)));
      !done)
    return std::unexpected(done.error());
  // Success answers JSON null.
  return json(nullptr);
}

std::expected<json, std::string> remove_member(app::AppState& state, const GroupRelay& relay,
                                               std::uint8_t index, std::uint8_t member,
                                               const ControlSender& send) {
  // The group id names the group in the removal notice; it never changes,
  // so it is read before the change.
  std::optional<crypto::Array<32>> group_id;
  // If no group sits in that slot, group_id stays empty and the answer later becomes false instead
  // of a notice.
  std::uint64_t generation = 0;
  {
    auto session = state.session->lock();
    generation = state.session_generation->load();
    auto groups = state.group_sessions->lock();
    for (const core::GroupSession& g : *groups) {
      if (g.slot_number != index) continue;
      group_id = g.group_id;
      break;
    }
  }
  std::optional<std::uint8_t> contact;
  if (auto done = admin_membership_change(state, relay, index, remove_step(member, contact)); !done)
    return std::unexpected(done.error());

  // Contact bytes above 23 name no contact (0xFE unknown, 0xFF none); and
  // the notice goes only to this session's contact of that number.
  if (!contact || *contact >= core::kContactSlots || !group_id) return json(false);
  {
    auto session = state.session->lock();
    // If the session was locked, or replaced by another unlock, since the change began, the answer
    // is false and nothing is sent.
    if (!session->has_value() || state.session_generation->load() != generation) return json(false);
  }
  const crypto::SecretBytes frame = core::group_removed_frame(*group_id);
  // The answer reports only whether the sender accepted the frame; the membership change has
  // already succeeded.
  return json(send(frame.view(), *contact).has_value());
}

std::expected<json, std::string> group_disband(app::AppState& state, app::EventSink& events,
                                               const GroupRelay& relay, std::uint8_t index,
                                               bool force) {
  std::uint64_t generation = 0;
  {
    auto session = state.session->lock();
    generation = state.session_generation->load();
  }

  // evicted stays true only when the disband publish succeeded. With force, a failed publish still
  // removes the group locally, and the call answers false.
  bool evicted = true;
  if (auto done = admin_membership_change(state, relay, index, disband_step()); !done) {
    if (!force) {
      if (refused_before_publish(done.error())) return std::unexpected(done.error());
      return std::unexpected(std::string(kNotDisbanded));
    }
    evicted = false;
  }

  {
    // Only in the session the disband began in: after a lock and another
    // unlock this slot may hold the other account's group and plan.
    auto session = state.session->lock();
    if (!session->has_value() || state.session_generation->load() != generation)
      return std::unexpected(std::string(kSessionLocked));
    {
      auto groups = state.group_sessions->lock();
      drop_group_sessions(*groups, index);
    }
    {
      // A plan kept for this group must not be retried once it is gone: it
      // would bring its record back, or put it over a group founded later
      // in the same slot.
      auto pending = state.pending_publish->lock();
      if (pending->has_value() && (*pending)->slot_number == index) pending->reset();
    }
    (void)core::remove_group_record((*session)->account, index);
    if (auto saved = custody::persist_session(**session); !saved)
      return std::unexpected(std::string(kVaultNotWritten) + saved.error());
  }
  // The event is raised with the scope of the generation read at the start, so it is tied to the
  // session the disband ran in.
  app::raise_in_session(state, app::NoticeScope::of_session(generation),
                        [&] { events.emit(app::event::groups_changed, json(nullptr)); });
  return json(evicted);
}

std::expected<json, std::string> group_remove_member(app::Application& app, const GroupRelay& relay,
                                                     std::uint8_t index, std::uint8_t member) {
  // The removal notice is sent through send_group_control on this application.
  return remove_member(app.state(), relay, index, member,
                       [&app](crypto::ByteView frame, std::uint64_t contact) {
                         return send_group_control(app, frame, contact);
                       });
}

std::expected<json, std::string> group_leave(app::Application& app, std::uint8_t index) {
  // A failed leave passes its error on; a successful one is wrapped as JSON.
  auto left = leave_group(app.state(), app.events(), index,
                          [&app](crypto::ByteView frame, std::uint64_t contact) {
                            return send_group_control(app, frame, contact);
                          });
  if (!left) return std::unexpected(left.error());
  return json(*left);
}

}  // namespace qv::groups
