/*
 * Publishes a member's display name as an administrator membership change, and applies queued
 * name-change requests one per call. publish_member_name finds the member by its contact byte in
 * the draft's contact list and names the same roster position. apply_one_name_change picks a
 * request while holding the session, group and request locks. It copies what it needs, releases
 * the locks to publish, and retakes only the request lock to drop requests after a success.
 */
#include "groups/name_change.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "chat/received_events.hpp"
#include "core/anchors.hpp"
#include "core/group_control.hpp"
#include "core/group_session.hpp"
#include "crypto/roster.hpp"
#include "crypto/rotation.hpp"
#include "groups/group_texts.hpp"
#include "groups/publish.hpp"
#include "platform/random.hpp"

namespace qv::groups {
std::expected<void, std::string> publish_member_name(app::AppState& state, const GroupRelay& relay,
                                                     std::uint8_t slot, std::uint8_t contact,
                                                     std::string_view name) {
  return admin_membership_change(
      state, relay, slot, [&](MembershipDraft& draft) -> std::expected<void, std::string> {
        // Contacts and roster keys are aligned one entry per member, so the contact's position is
        // the roster position to name. With duplicate bytes, the first match is named.
        const auto& contacts = draft.contacts;
        auto pos = std::find(contacts.begin(), contacts.end(), contact);
        if (pos == contacts.end()) return std::unexpected(std::string("kişi üye değil"));
        if (!crypto::set_roster_member_name(draft.roster,
                                            static_cast<std::size_t>(pos - contacts.begin()), name))
          return std::unexpected(std::string("ad geçersiz"));
        return {};
      });
}

void apply_one_name_change(app::AppState& state, const GroupRelay& relay) {
  // A copy of the chosen request, so that publishing runs with none of the locks below held.
  struct Taken {
    crypto::Array<32> group_id{};
    std::uint64_t contact = 0;
    std::uint8_t slot = 0;
    std::string name;
  };
  std::optional<Taken> taken;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return;
    const auto& admin = (*session)->account.admin_group;
    auto groups = state.group_sessions->lock();
    auto requests = state.name_change_requests->lock();
    for (const app::NameChangeRequest& r : *requests) {
      auto g = std::find_if(groups->begin(), groups->end(), [&](const core::GroupSession& s) {
        return std::ranges::equal(s.group_id, r.group_id);
      });
      // A request is skipped when its group is not in memory, when there is no administered group,
      // or when the administered slot is another group's.
      if (g == groups->end() || !admin || admin->slot_number != g->slot_number) continue;
      // Member contact bytes are one byte, so only the low byte of the request's index is matched:
      // 0x105 would match contact 5.
      const std::uint8_t low = static_cast<std::uint8_t>(r.contact_index & 0xFF);
      const auto& contacts = admin->member_contacts;
      if (std::find(contacts.begin(), contacts.end(), low) == contacts.end()) continue;
      taken = Taken{{}, r.contact_index, g->slot_number, r.name};
      std::copy(r.group_id.begin(), r.group_id.end(), taken->group_id.begin());
      // The loop stops at the first usable request, so each call publishes at most one name.
      break;
    }
  }
  if (!taken) return;
  auto done = publish_member_name(state, relay, taken->slot,
                                  static_cast<std::uint8_t>(taken->contact & 0xFF), taken->name);
  if (!done) return;  // silent: the request stays and the next tick tries again
  auto requests = state.name_change_requests->lock();
  // The request list is locked again only here. Requests queued during the publish stay in place,
  // and only those of this contact and group are dropped.
  chat::drop_name_change_request(*requests, taken->contact, taken->group_id);
}

}  // namespace qv::groups
