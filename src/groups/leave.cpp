/*
 * Forgets a group the user is a member of and tells its administrator. leave_group checks the
 * session generation and finds the slot's administrator contact. It then sends leave_frame through
 * the given sender with no lock held. Next it checks the same generation again, drops the slot's
 * sessions with drop_group_sessions, removes the account's group record and writes the vault. The
 * send's result only sets the returned flag.
 */
#include "groups/leave.hpp"

#include <algorithm>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "core/anchors.hpp"
#include "core/frame.hpp"
#include "custody/persist.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {

// The bytes are the frame tag, the control kind and the slot: for slot 1 the leave test expects 4,
// 2, 1.
std::array<std::uint8_t, 3> leave_frame(std::uint8_t slot) {
  return {static_cast<std::uint8_t>(core::FrameTag::GroupControl),
          static_cast<std::uint8_t>(core::GroupControlKind::MemberLeft), slot};
}

void drop_group_sessions(std::vector<core::GroupSession>& list, std::uint8_t slot) {
  // Each matching session is wiped first. erase_if then removes them, and the others keep their
  // order.
  for (core::GroupSession& g : list)
    if (g.slot_number == slot) core::drop_group_session(g);
  std::erase_if(list, [&](const core::GroupSession& g) { return g.slot_number == slot; });
}

std::expected<bool, std::string> leave_group(app::AppState& state, app::EventSink& events,
                                             std::uint8_t slot, const ControlSender& send,
                                             std::optional<std::uint64_t> session_of_leave) {
  // The session this leave belongs to: the vault it writes is that one's.
  std::uint64_t generation = 0;
  {
    auto session = state.session->lock();
    // Without a given session, the leave binds to the generation read here, under the session
    // lock.
    generation = session_of_leave.value_or(state.session_generation->load());
    if (!session->has_value() || state.session_generation->load() != generation)
      return std::unexpected(std::string(kSessionLocked));
  }
  std::uint8_t admin = 0;
  {
    auto groups = state.group_sessions->lock();
    auto it = std::find_if(groups->begin(), groups->end(),
                           [&](const core::GroupSession& g) { return g.slot_number == slot; });
    if (it == groups->end()) return std::unexpected(std::string(kGroupNotFound));
    if (it->admin_contact == core::kContactRefSelf)
      return std::unexpected(std::string(kAdminCannotLeave));
    admin = it->admin_contact;
  }

  const auto frame = leave_frame(slot);
  // No lock is held across the send, so the session may be locked or replaced while it runs.
  const bool told = send(frame, admin).has_value();  // a failure does not stop the leave

  {
    // The group leaves memory only in its own session: after a lock and
    // another unlock this slot may hold the other account's group.
    auto session = state.session->lock();
    // The generation is checked again because after a lock and another unlock this slot can hold
    // the next session's group.
    if (!session->has_value() || state.session_generation->load() != generation)
      return std::unexpected(std::string(kSessionLocked));
    {
      auto groups = state.group_sessions->lock();
      drop_group_sessions(*groups, slot);
    }
    (void)core::remove_group_record((*session)->account, slot);
    if (auto saved = custody::persist_session(**session); !saved)
      return std::unexpected(std::string(kVaultNotWritten) + saved.error());
  }
  app::raise_in_session(state, app::NoticeScope::of_session(generation),
                        [&] { events.emit(app::event::groups_changed, nlohmann::json(nullptr)); });
  return told;
}

}  // namespace qv::groups
