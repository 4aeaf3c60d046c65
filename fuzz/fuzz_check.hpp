#pragma once
// The one assertion the fuzz targets use: a broken property aborts, which
// libFuzzer reports as a crash with the input that caused it (and the corpus
// replay test fails on).
#include <cstdlib>

namespace qv::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace qv::fuzz
