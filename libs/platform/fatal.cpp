/*
 * Prints one prefixed line on standard error, flushes it, then aborts.
 */
#include "platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace qv {

void fatal(std::string_view text) {
  std::fprintf(stderr, "vellmoran: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv
