#include "custody/account_door.hpp"

#include <chrono>

namespace qv::custody {

std::mutex& account_door() {
  static std::mutex door;
  return door;
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace qv::custody
