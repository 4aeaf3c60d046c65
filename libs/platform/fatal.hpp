#pragma once
// Stopping the process on a broken invariant.

#include <string_view>

namespace qv {

// Prints `text` as one line on standard error and aborts. Used only where
// continuing would be unsafe: a broken invariant, a poisoned lock, or the
// operating system's random generator failing. The text must never carry a
// secret.
[[noreturn]] void fatal(std::string_view text);

}  // namespace qv
