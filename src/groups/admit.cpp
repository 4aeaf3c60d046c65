/*
 * Admits a join requester into a group the user administers, or renews the wrap chain of someone
 * who is already a member. It finds the contact's newest join request and checks that the
 * contact's channel write key belongs to this group. It then picks up any pending name and has
 * admin_membership_change publish the next roster through a step that adds or refreshes the member
 * with a fresh chain root. After publishing, it reads the group's epoch and control header and
 * sends the root in an admission frame. Only after that are the contact's join requests dropped.
 */
#include "groups/admit.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "chat/chat_texts.hpp"
#include "core/channel.hpp"
#include "core/frame.hpp"
#include "core/group_control.hpp"
#include "core/group_session.hpp"
#include "core/slots.hpp"
#include "crypto/groupmsg.hpp"
#include "groups/control_send.hpp"
#include "groups/group_texts.hpp"
#include "groups/membership.hpp"
#include "platform/random.hpp"

namespace qv::groups {
namespace {

using json = nlohmann::json;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<json, std::string> group_admit(app::Application& app, std::uint8_t index,
                                             std::uint32_t contact) {
  // The detail form takes the relay and the sender as arguments so that tests can replace them.
  // This entry binds the production versions.
  return detail::group_admit(app.state(), production_group_relay(app),
                             production_control_sender(app), index, contact);
}

namespace detail {

std::expected<json, std::string> group_admit(app::AppState& state, const GroupRelay& relay,
                                             const ControlSender& send, std::uint8_t index,
                                             std::uint32_t contact) {
  // 1. The latest request of the contact.
  std::optional<crypto::Array<32>> key;
  {
    auto requests = state.join_requests->lock();
    // Walking from the back finds the newest request. If a contact asked with key "stale" and then
    // with "d", the admission uses "d".
    for (auto it = requests->rbegin(); it != requests->rend(); ++it) {
      if (it->contact_index == contact) {
        key = it->key;
        break;
      }
    }
  }
  if (!key) return fail(kNoJoinRequest);

  // 2. The contact must have paired through this group's invite.
  std::uint64_t session_of_admission = 0;
  {
    auto session = state.session->lock();
    if (!session->has_value()) return fail(chat::kAccountClosed);
    // The generation is read under the session lock so that step 5 can detect a lock and reopen
    // that happened while the roster was being published.
    session_of_admission = state.session_generation->load();
    const core::AccountState& account = (*session)->account;
    std::optional<crypto::Array<32>> peer_key;
    if (const core::Contact* c = core::contact_at(account.contacts, contact)) {
      if (auto channel = core::restore_channel(c->checkpoint.view()))
        peer_key = core::channel_write_public_key(*channel);
    }
    // An index past kGroupSlots uses generation 0 instead of reading past the array. A missing
    // contact or an unrestorable checkpoint leaves peer_key empty, and the check then fails with
    // kOrdinaryInvite.
    const std::uint32_t generation =
        index < core::kGroupSlots ? account.group_generations[index] : 0u;
    if (!core::is_my_write_key(account.account_secret, index, generation, peer_key))
      return fail(kOrdinaryInvite);
  }

  // 3. A name the contact asked for in this group.
  std::optional<std::string> pending_name;
  {
    auto groups = state.group_sessions->lock();
    auto g = std::find_if(groups->begin(), groups->end(),
                          [&](const core::GroupSession& s) { return s.slot_number == index; });
    if (g != groups->end()) {
      auto names = state.name_change_requests->lock();
      for (const app::NameChangeRequest& r : *names) {
        // Only a request carrying this group's id counts, and the first match wins. A request for
        // another group from the same contact is skipped.
        if (r.contact_index == contact && std::ranges::equal(r.group_id, g->group_id)) {
          pending_name = r.name;
          break;
        }
      }
    }
  }

  // 4. The roster of the next version with the member's fresh chain.
  const auto contact_byte = static_cast<std::uint8_t>(contact & 0xFF);
  // The step fills root, and root outlives the step because step 6 sends it. That is why root is
  // declared out here and captured by reference.
  crypto::Secret<32> root;
  const ChangeStep step = [&](MembershipDraft& d) -> std::expected<void, std::string> {
    const std::optional<std::size_t> at = member_position(d.roster, *key);
    // Both the capacity check and the key check apply only to keys not yet in the roster. A member
    // can therefore still be renewed in a group with 63 members.
    if (!at && d.roster.keys.size() >= crypto::kRosterMaxMembers) return fail(kGroupFull63);
    if (!at && !crypto::is_valid_x25519_public(*key)) return fail(kDegenerateMemberKey);
    if (!platform::try_random_bytes(root.span())) return fail(kRng);
    // The chain depends on the root and the draft's version. The member can re-derive it from the
    // frame's root and epoch.
    crypto::OnionRotation chain = crypto::new_group_wrap_rotation(root, d.version);
    if (at) {
      d.chains[*at] = std::move(chain);  // the old chain's key is wiped as it goes
      if (*at < d.contacts.size()) d.contacts[*at] = contact_byte;
      if (pending_name) (void)crypto::set_roster_member_name(d.roster, *at, *pending_name);
      return {};
    }
    d.roster.keys.push_back(*key);
    const std::size_t position = d.roster.keys.size() - 1;
    const bool named =
        pending_name && crypto::set_roster_member_name(d.roster, position, *pending_name);
    // When the roster uses names and the newcomer got none, the names list grows to match the
    // keys. With three named keys, the fourth key gets an empty name at index 3.
    if (!named && !d.roster.member_names.empty()) d.roster.member_names.resize(position + 1);
    d.chains.push_back(std::move(chain));
    d.contacts.push_back(contact_byte);
    return {};
  };
  // A failed change returns before anything is sent or any request is removed, so the admission
  // can be tried again.
  if (auto changed = admin_membership_change(state, relay, index, step); !changed)
    return std::unexpected(std::move(changed.error()));

  // 5. What the new member needs to read the group.
  std::uint64_t epoch = 0;
  std::optional<core::ControlHeader> header;
  {
    // The admission carries a fresh wrap root: it goes out only in the
    // session that published it (the group in this slot after a lock and
    // another unlock is another account's).
    auto session = state.session->lock();
    if (!session->has_value() || state.session_generation->load() != session_of_admission)
      return fail(kGroupGoneUnlockAgain);
    auto groups = state.group_sessions->lock();
    auto g = std::find_if(groups->begin(), groups->end(),
                          [&](const core::GroupSession& s) { return s.slot_number == index; });
    if (g != groups->end()) {
      epoch = g->epoch;
      // The version and a clone of the control key are copied while the group lock is held, so the
      // frame can be built after the lock is released.
      header.emplace(g->control_header.version, g->control_header.control_key.clone());
    }
  }
  if (!header) return fail(kGroupGoneUnlockAgain);

  // 6. The admission.
  const crypto::SecretBytes frame = core::group_admission_frame(index, epoch, root, header);
  // A failed send leaves the member published with the new chain and keeps the request. A second
  // admission then finds the key already in the roster and renews its chain.
  if (auto sent = send(frame.view(), contact); !sent)
    return std::unexpected(std::move(sent.error()));

  // 7. Answered.
  {
    auto requests = state.join_requests->lock();
    // Every request from the contact is removed, not only the one whose key was admitted.
    std::erase_if(*requests, [&](const app::JoinRequest& r) { return r.contact_index == contact; });
  }
  return json(nullptr);
}

}  // namespace detail
}  // namespace qv::groups
