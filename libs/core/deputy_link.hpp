#pragma once
// The deputy link: the text of the QR code that hands a deputy secret over
// face to face, "vellmoran://d/" followed by the 32-byte secret in unpadded
// lower-case base32 (52 characters, the last one carrying the secret's final
// bit and four zero bits), 66 characters in all.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

inline constexpr std::string_view kDeputyLinkPrefix = "vellmoran://d/";
inline constexpr std::size_t kDeputyLinkSize = 66;

// The link of a secret. The text carries the secret itself: it is shown to
// the user as a QR code and must not reach a log.
std::string format_deputy_link(crypto::Key32 secret);

// The secret of a deputy link, or none for anything else. Surrounding white
// space (spaces, tabs, line breaks) is ignored; what remains must be exactly
// the prefix, byte for byte (upper case is refused), and 52 characters of
// the lower-case alphabet whose last four bits are zero, so each secret has
// one accepted text. Invite links and relay addresses are refused.
std::optional<crypto::Secret<32>> parse_deputy_link(std::string_view text);

}  // namespace qv::core
