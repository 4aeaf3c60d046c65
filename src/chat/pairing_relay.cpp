/*
 * Chooses the pairing relay: the default relay when it normalises to a valid onion address,
 * otherwise the saved relay, read under relay_addr's lock.
 */
#include "chat/pairing_relay.hpp"

#include "core/onion.hpp"

namespace qv::chat {

std::optional<std::string> pairing_relay(app::AppState& state,
                                         std::optional<std::string_view> default_relay) {
  if (default_relay) {
    if (auto normalised = core::normalize_onion_address(*default_relay)) return normalised;
  }
  auto saved = state.relay_addr->lock();
  return *saved;
}

}  // namespace qv::chat
