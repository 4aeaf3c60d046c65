#include "crypto/key_chain.hpp"

#include "crypto/hkdf.hpp"

namespace qv::crypto {

Secret<32> step_key_chain(Key32 key, std::string_view next_label, std::uint64_t steps) {
  Secret<32> current(key);
  for (std::uint64_t i = 0; i < steps; ++i) {
    // Move-assignment wipes the key it replaces.
    current = hkdf_expand_key<32>(current, as_bytes(next_label));
  }
  return current;
}

}  // namespace qv::crypto
