/*
 * Commands for the account's relay address. set_relay normalizes the onion name, asks for
 * confirmation before replacing a different stored relay, saves the session, and then copies the
 * value into state.relay_addr. relay_qr_text_cmd reads that copy rather than the session. Each
 * command answers with JSON or an error text.
 */
#include "relay/relay_address.hpp"

#include "core/onion.hpp"
#include "custody/persist.hpp"
#include "relay/default_relay.hpp"

namespace qv::relay {

std::expected<nlohmann::json, std::string> set_relay(app::AppState& state, std::string_view relay,
                                                     bool confirm_change) {
  const std::optional<std::string> fresh = core::normalize_onion_address(relay);
  if (!fresh) return std::unexpected(std::string(kInvalidRelay));

  auto session = state.session->lock();
  // Changing the relay needs an unlocked session, since the address lives in the account.
  if (!session->has_value()) return std::unexpected(std::string(kUnlockFirst));
  core::AccountState& account = (*session)->account;

  // An empty current relay, or the same address again, needs no confirmation. Otherwise, without
  // confirm_change nothing changes, and the caller gets both addresses and whether
  // default_relay_onion is a valid onion name.
  if (!account.relay.empty() && account.relay != *fresh && !confirm_change) {
    return nlohmann::json{{"status", "needs_confirm"},
                          {"current", account.relay},
                          {"new", *fresh},
                          {"anchored", core::normalize_onion_address(default_relay_onion()).has_value()}};
  }

  std::string previous = account.relay;
  core::set_relay_address(account, *fresh);
  // If saving fails, the account goes back to the previous address so memory matches the vault,
  // and relay_addr is left untouched.
  if (auto saved = custody::persist_session(**session); !saved) {
    core::set_relay_address(account, previous);
    return std::unexpected(saved.error());
  }
  {
    // Inside the session lock, so two saves reach relay_addr in the order
    // they reached the vault.
    auto addr = state.relay_addr->lock();
    *addr = *fresh;
  }
  return nlohmann::json{{"status", "saved"}, {"current", *fresh}, {"new", *fresh}};
}

std::expected<nlohmann::json, std::string> has_default_relay() {
  return core::normalize_onion_address(default_relay_onion()).has_value();
}

std::expected<nlohmann::json, std::string> relay_qr_text_cmd(app::AppState& state) {
  std::optional<std::string> addr;
  {
    auto cell = state.relay_addr->lock();
    addr = *cell;
  }
  // With no address known yet, the answer is an empty string rather than an error.
  return addr ? core::relay_qr_text(*addr) : std::string();
}

}  // namespace qv::relay
