// Known-answer functions of the cover-traffic planner.
#include <vector>

#include "core/cover.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

// Addresses given as one hex string of 32-byte pieces.
std::vector<core::CoverAddress> addresses(const Inputs& in, const char* name) {
  // Splits the input into 32-byte addresses; for example, 96 bytes gives three addresses, while 40
  // bytes throws because it is not a multiple of 32.
  const Bytes all = in.bytes(name);
  if (all.size() % 32 != 0) throw std::runtime_error("entries not a multiple of 32 bytes");
  std::vector<core::CoverAddress> out(all.size() / 32);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::copy_n(all.begin() + 32 * i, 32, out[i].begin());
  }
  return out;
}

const VectorFunctions registered_cover{
    {"cover_key",
     [](const Inputs& in) {
       return to_hex(core::cover_key(in.array<32>("account_secret")).view());
     }},
    {"order_key",
     [](const Inputs& in) {
       // order_key returns a number, so the answer is its decimal text, not hex.
       return std::to_string(
           core::detail::order_key(in.array<32>("plan_key"), in.array<32>("entry")));
     }},
    {"party_key",
     [](const Inputs& in) {
       // The cast keeps only the low 8 bits, so a k of 257 would be passed as 1.
       const auto k = static_cast<std::uint8_t>(in.number("k"));
       return to_hex(core::detail::party_key(in.array<32>("plan_key"), k).view());
     }},
    {"build_cover_batch",
     [](const Inputs& in) {
       return to_hex(core::build_cover_batch(addresses(in, "entries"), in.array<32>("party_key")));
     }},
    {"build_cover_plan",
     [](const Inputs& in) {
       // Only the plan's bytes field goes into the answer.
       return to_hex(core::build_cover_plan(addresses(in, "entries"), in.array<32>("plan_key"),
                                            in.number("round"))
                         .bytes);
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
