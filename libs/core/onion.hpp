#pragma once
// Relay onion addresses: the one gate every relay address passes before use.
//
// A relay is named by a version-3 onion address. What the user types or
// scans is normalised to one canonical form (56 lower-case base32
// characters with a valid key checksum and version, then ".onion"), the
// relays a write goes to are listed default first, and the relay address
// link that the page shows as a QR code is formatted here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// The built-in default relay, the anchor of every conversation: every write
// goes to it as well as to the user's saved relay, so changing the saved
// relay never cuts an existing conversation off. A setting with this value;
// it must pass normalize_onion_address (a test checks that it does).
inline constexpr std::string_view kDefaultRelayOnion =
    "7tazcdovcukjulyzbg4upqsqtunpmf7rhbkx25lv7htlens6wap4p6id.onion";

inline constexpr std::string_view kRelayLinkPrefix = "vellmoran://r/";

// The canonical 62-character address ("<56 characters>.onion") of `text`, or
// none. Accepted: Unicode white space around the address, upper-case ASCII
// letters, and an optional ".onion" suffix in any case. Refused without a
// reason (callers word their own errors): any other length or character, a
// wrong checksum or version byte, a doubled suffix, invalid UTF-8 at the ends.
std::optional<std::string> normalize_onion_address(std::string_view text);

// The default relay's canonical address.
std::optional<std::string> capa_host_opt();

// The relays a write goes to, in order and without repeats: the default
// relay, then the saved relay when it normalises to a different address.
std::vector<std::string> relay_candidates(std::optional<std::string_view> saved);

// Whether the default relay accepted a write: `accepted` holds indexes into
// `candidates` (the relays that stored it). True when there is no default
// relay at all; false when no candidate is the default relay.
bool default_relay_selected(std::span<const std::uint64_t> accepted,
                            std::span<const std::string> candidates);

// "vellmoran://r/" followed by the address as given (not normalised).
std::string relay_qr_text(std::string_view relay_address);

namespace detail {
// The rules above with the default relay passed in, so the case without a
// default can be tested.
std::vector<std::string> relay_candidates_with(std::optional<std::string_view> default_relay,
                                               std::optional<std::string_view> saved);
bool default_relay_selected_with(std::optional<std::string_view> default_relay,
                                 std::span<const std::uint64_t> accepted,
                                 std::span<const std::string> candidates);
}  // namespace detail

}  // namespace qv::core
