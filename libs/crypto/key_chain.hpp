#pragma once
// The one-way step shared by the forward-only key chains (relay address
// chains, onion rotations): key(i + 1) = HKDF-Expand(key(i), next_label, 32).

#include <cstdint>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

// The key `steps` steps past `key`; a copy of `key` itself for 0 steps.
// Every intermediate key is wiped as soon as the next one exists. Costs one
// HKDF per step: callers bound how far they look ahead.
Secret<32> step_key_chain(Key32 key, std::string_view next_label, std::uint64_t steps);

}  // namespace qv::crypto
