#pragma once
// One entry of a group inbox as a relay hands it out: the relay's sequence
// number and the 4096-byte blob stored there. The relay client produces
// these from a group fetch; the group inbox consumes them.

#include <cstdint>

#include "crypto/bytes.hpp"

namespace qv::core {

inline constexpr std::size_t kInboxBlobSize = 4096;

struct InboxItem {
  std::uint64_t seq = 0;  // the relay's; the client attaches no meaning to it
  crypto::Array<kInboxBlobSize> blob{};
};

}  // namespace qv::core
