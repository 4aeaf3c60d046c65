#pragma once
// Base32 of RFC 4648 in its lower-case form, without "=" padding: the text
// of onion addresses, invite links and deputy links.
//
// The alphabet is "abcdefghijklmnopqrstuvwxyz234567". Five bits per
// character, most significant bit first; the last character carries the
// remaining bits followed by zero bits.

#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

// The base32 text of `bytes`: ceil(8n / 5) characters.
std::string base32_encode(ByteView bytes);

// Decodes base32 text. None for any character outside the lower-case
// alphabet (upper case, "=", spaces, digits 0, 1, 8, 9 ...) and when the
// bits left over after the last full byte are not all zero. The empty text
// decodes to no bytes. What is decoded may be a secret (a link secret, a
// deputy secret), so it comes back in a wiping holder.
std::optional<SecretBytes> base32_decode(std::string_view text);

}  // namespace qv::crypto
