/*
 * Runs sodium_init once via a function-local static and ends the process on failure.
 */
#include "crypto/sodium.hpp"

#include <sodium.h>

#include "platform/fatal.hpp"

namespace qv::crypto {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) fatal("libsodium başlatılamadı");
    return true;
  }();
  (void)ready;
}

}  // namespace qv::crypto
