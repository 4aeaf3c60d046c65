#pragma once
// A group's control header: which control format is in force and its key.
//
// Stored in a group's anchor as 33 consecutive bytes, version first, and
// handed to a new member inside its admission frame.

#include <cstdint>

#include "crypto/secret.hpp"

namespace qv::core {

inline constexpr std::uint8_t kControlVersionNone = 0;
inline constexpr std::uint8_t kControlVersionMax = 3;

struct ControlHeader {
  // 0: no control header yet; 1 to 3: the control format in force.
  std::uint8_t version = kControlVersionNone;
  // Version 1: the control-box MAC key; versions 2 and 3: the control
  // secret. All zero when the version is 0. Wiped when dropped.
  crypto::Secret<32> control_key;
};

}  // namespace qv::core
