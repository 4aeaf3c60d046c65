#pragma once
// Text from a peer shown as it came, even when it is not valid UTF-8.
//
// A text frame's bytes are the sender's; a broken or hostile sender must
// not make a line vanish or reach the page as bytes that are not text.
// Each ill-formed sequence becomes one U+FFFD REPLACEMENT CHARACTER, by
// the "maximal subpart" rule: a lead byte followed by the longest run of
// continuation bytes that could still begin a valid character is replaced
// as one unit, and the first byte that breaks the run starts afresh. So a
// truncated character costs one U+FFFD, a stray continuation byte costs
// one each, and no valid character next to a fault is swallowed.

#include <string>

#include "crypto/bytes.hpp"

namespace qv::core {

// `bytes` as valid UTF-8, ill-formed sequences replaced as described above
// (overlong forms, surrogates and values above U+10FFFF are ill-formed).
// Valid input comes back unchanged.
std::string decode_utf8_lossy(crypto::ByteView bytes);

}  // namespace qv::core
