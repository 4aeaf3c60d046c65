// parse_member_name reads a member's chosen name from a channel frame. An
// accepted body must be exactly what the builder writes for the parsed
// group id and name.
#include <cstdlib>

#include "core/frame.hpp"
#include "fuzz_check.hpp"

using namespace qv::core;
using namespace qv::crypto;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const auto parsed = parse_member_name(in);
  if (!parsed) return 0;
  check(parsed->name.size() <= kMaxMemberNameSize);
  const SecretBytes frame = member_name_frame(parsed->group_id, parsed->name);
  check(ct_equal(frame.view().subspan(2), in));
  return 0;
}
