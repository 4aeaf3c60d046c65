#pragma once
// The text of builtin_bridges.txt, built into the program.

#include <string_view>

namespace qv::tor::detail {
extern const std::string_view kBuiltinBridgeData;
}  // namespace qv::tor::detail
