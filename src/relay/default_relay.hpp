#pragma once
// The default relay this process writes to and reads from first.
//
// The program always uses the built-in core::kDefaultRelayOnion. Only the
// headless test host names another one, from its command line, before the
// application exists: instances inside a private Tor network have to reach
// the test relay behind that network's own onion service, whose address is
// known only once the network is up. Everything that picks relays (pairing,
// the open chat, sending, the receive loops) asks default_relay_onion(), so
// a replaced address holds for all of them alike.

#include <string_view>

namespace qv::relay {

// The default relay's address: the built-in one, or the one
// replace_default_relay_before_start installed. The view stays valid until
// the process ends.
std::string_view default_relay_onion() noexcept;

// For the headless test host only. Installs `address` (normalised) as the
// default relay. False, with nothing changed, when it is no valid v3 onion
// address. Must come before anything reads default_relay_onion(): the
// production seams of the chat keep the address they were built with, so
// a replacement afterwards would leave the process split between two
// relays; that is fatal.
bool replace_default_relay_before_start(std::string_view address);

}  // namespace qv::relay
