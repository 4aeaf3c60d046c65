#include "groups/retry_publish.hpp"

#include <optional>
#include <utility>

#include "groups/membership.hpp"
#include "groups/publish.hpp"

namespace qv::groups {

std::expected<nlohmann::json, std::string> group_retry_publish(app::AppState& state,
                                                               const GroupRelay& relay,
                                                               std::uint8_t index) {
  std::lock_guard gate(membership_gate());
  std::optional<core::GroupPublishPlan> plan;
  std::uint64_t made_in = 0;
  {
    auto pending = state.pending_publish->lock();
    if (!pending->has_value() || (*pending)->slot_number != index || !(*pending)->plan)
      return nlohmann::json(false);
    plan = std::move((*pending)->plan);
    made_in = (*pending)->session;
    pending->reset();
  }
  {
    // The plan is stale when the record has moved past it meanwhile (the
    // session's own record is the one the plan would replace), and it is
    // another account's when another session is open now.
    auto session = state.session->lock();
    if (state.session_generation->load() != made_in) return nlohmann::json(false);
    if (session->has_value()) {
      const auto& record = (*session)->account.admin_group;
      if (record && record->slot_number == index && plan->record.wrap_index <= record->wrap_index)
        return nlohmann::json(false);
    }
  }
  if (auto published = publish_group_box(state, relay, std::move(*plan), made_in); !published)
    return std::unexpected(published.error());
  return nlohmann::json(true);
}

}  // namespace qv::groups
