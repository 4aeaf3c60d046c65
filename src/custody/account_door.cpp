/*
 * Supplies the account doors' shared mutex and whole Unix seconds from system-clock times.
 */
#include "custody/account_door.hpp"

#include <chrono>

namespace qv::custody {

std::mutex& account_door() {
  // Built once on first call, thread-safely, then shared by every caller.
  static std::mutex door;
  return door;
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace qv::custody
