#pragma once
// libsodium must be initialised once before its first use.

namespace qv::crypto {

// Initialises libsodium on first call (thread-safe); stops the process if
// the library cannot start. Cheap after the first call.
void ensure_sodium();

}  // namespace qv::crypto
