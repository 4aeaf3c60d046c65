// parse_friend_body reads a friend request or acceptance from a group
// message. An accepted body must be exactly what the builder writes for the
// parsed fields, and the packet a view of the input's tail.
#include <cstdlib>

#include "core/frame.hpp"
#include "fuzz_check.hpp"

using namespace qv::core;
using namespace qv::crypto;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const auto parsed = parse_friend_body(in);
  check(parsed.has_value() == (size >= 9));
  if (!parsed) return 0;
  check(parsed->packet.size() == size - 9);
  const SecretBytes frame =
      friend_frame(kFriendRequest, parsed->member_index, parsed->request_id, parsed->packet);
  check(ct_equal(frame.view().subspan(1), in));
  return 0;
}
