/*
 * Sets the user's display name in one group. The name is validated and trimmed, the group is found
 * by slot, and then the name is either published at once when the user administers the group, or
 * sent as a name frame to the administrator's contact. The public overload passes the production
 * relay and control sender to the detail function, which tests call with fakes.
 */
#include "groups/own_name.hpp"

#include <algorithm>
#include <optional>

#include "core/anchors.hpp"
#include "core/frame.hpp"
#include "core/group_session.hpp"
#include "crypto/roster.hpp"
#include "groups/group_texts.hpp"
#include "groups/membership.hpp"

namespace qv::groups {

std::string invalid_member_name_text(std::size_t limit) {
  return "ad geçersiz: en çok " + std::to_string(limit) +
         " bayt (Türkçe harfler 2 bayt), denetim karakteri yok, @ ile başlamaz";
}

std::expected<nlohmann::json, std::string> group_set_my_name(app::Application& app,
                                                             std::uint8_t index,
                                                             std::string_view name) {
  return detail::group_set_my_name(app.state(), production_group_relay(app),
                                   production_control_sender(app), index, name);
}

namespace detail {

std::expected<nlohmann::json, std::string> group_set_my_name(app::AppState& state,
                                                             const GroupRelay& relay,
                                                             const ControlSender& send,
                                                             std::uint8_t index,
                                                             std::string_view name) {
  // Returns the trimmed name or nothing. For example, "  Ayşe \t" becomes "Ayşe", and a name over
  // 24 bytes is refused.
  auto trimmed = crypto::validate_member_name(name);
  if (!trimmed) return std::unexpected(invalid_member_name_text(24));

  std::optional<std::uint8_t> admin_contact;
  crypto::Array<32> group_id{};
  {
    // The group lock covers only copying the administrator's contact and the group id. It is
    // released before the membership change or the send.
    auto groups = state.group_sessions->lock();
    auto g = std::find_if(groups->begin(), groups->end(),
                          [&](const core::GroupSession& s) { return s.slot_number == index; });
    if (g == groups->end()) return std::unexpected(std::string(kGroupNotFound));
    admin_contact = g->admin_contact;
    group_id = g->group_id;
  }

  // An administrator contact equal to kContactRefSelf means the user is this group's
  // administrator.
  if (*admin_contact == core::kContactRefSelf) {
    auto changed = admin_membership_change(
        state, relay, index, [&](MembershipDraft& d) -> std::expected<void, std::string> {
          // The user's roster position is where the self byte sits in the contact list. With no
          // self byte, for example an empty list, position 0 is named.
          const auto self = std::find(d.contacts.begin(), d.contacts.end(), core::kContactRefSelf);
          const auto p = self == d.contacts.end()
                             ? std::size_t{0}
                             : static_cast<std::size_t>(self - d.contacts.begin());
          if (!crypto::set_roster_member_name(d.roster, p, *trimmed))
            return std::unexpected(std::string(kNameNotInRoster));
          return {};
        });
    if (!changed) return std::unexpected(std::move(changed.error()));
    // true means the name was published now; false, below, means it was only sent to the
    // administrator.
    return nlohmann::json(true);
  }

  // The frame carries the group id and the trimmed name. The administrator's side matches requests
  // to a group by that id.
  const crypto::SecretBytes frame = core::member_name_frame(group_id, *trimmed);
  if (auto sent = send(frame.view(), *admin_contact); !sent)
    return std::unexpected(std::move(sent.error()));
  return nlohmann::json(false);
}

}  // namespace detail
}  // namespace qv::groups
