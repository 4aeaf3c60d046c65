#pragma once
// The safety number two paired people compare out of band.

#include <string>

#include "crypto/bytes.hpp"

namespace qv::crypto {

// One party: its Ed25519 identity public key (32) ‖ its X25519 identity
// public key (32).
using SafetyParty = View<64>;

// 15 groups of three decimal digits (one digest byte each, 000 to 255)
// separated by single spaces: always 59 characters, 120 bits. The parties
// are ordered by their Ed25519 keys (smaller first; the first argument first
// when equal), so both sides compute the same text whichever side they are:
// SHA-256("vellmoran/v1/safety" ‖ first ‖ second), bytes 0 to 14.
std::string safety_number(SafetyParty a, SafetyParty b);

}  // namespace qv::crypto
