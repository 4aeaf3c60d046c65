#include "relay/default_relay.hpp"

#include <atomic>
#include <optional>
#include <string>

#include "core/onion.hpp"
#include "platform/fatal.hpp"

namespace qv::relay {
namespace {

// Written at most once, before any reader exists (see the header); read
// only afterwards.
std::optional<std::string>& replaced() {
  static std::optional<std::string> address;
  return address;
}
std::atomic<bool> read_once{false};

}  // namespace

std::string_view default_relay_onion() noexcept {
  read_once.store(true);
  const auto& address = replaced();
  return address ? std::string_view(*address) : core::kDefaultRelayOnion;
}

bool replace_default_relay_before_start(std::string_view address) {
  if (read_once.load()) fatal("default relay replaced after it was read");
  auto normalised = core::normalize_onion_address(address);
  if (!normalised) return false;
  replaced() = std::move(*normalised);
  return true;
}

}  // namespace qv::relay
