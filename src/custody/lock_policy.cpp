#include "custody/lock_policy.hpp"

#include "app/app_state.hpp"
#include "custody/data_files.hpp"

namespace qv::custody {

std::expected<nlohmann::json, std::string> set_focus_lock(app::AppState& state,
                                                          std::uint64_t secs) {
  if (!lock_setting_allowed(secs)) return std::unexpected(std::string("geçersiz süre"));
  // The session lock only to look; no file work under it.
  if (!state.session->lock()->has_value()) {
    return std::unexpected(std::string("önce hesabını aç"));
  }
  // The data folder, the sealing for this user and the write, each with its
  // own text (kNoDataFolder, kProtectFailed and the store's words, or the
  // system's text of the write).
  auto saved = save_lock_setting(secs);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Only now: after a failed write memory keeps the time the file holds.
  state.activity->focus_lock_secs.store(secs);
  note_key_location(state, *saved);
  return nullptr;
}

nlohmann::json note_activity(app::AppState& state) {
  app::ActivityCell& activity = *state.activity;
  // Touches of a page behind another window do not count.
  if (activity.focused.load()) activity.last_activity.store(activity.tick.load());
  return nullptr;
}

nlohmann::json lock_policy(app::AppState& state) {
  return {{"focusSecs", state.activity->focus_lock_secs.load()},
          {"idleSecs", kIdleLimitSecs},
          {"choices", {0, 60, 300, 900}}};
}

}  // namespace qv::custody
