// open_friend_request reads the packet of a friend request another member
// posted. What it parses sits behind the seal of the friend key, so the
// harness seals the fuzz input itself under the key of a fixed pair (byte
// 0 even), or hands the input over as it is (odd), as a relay would.

#include "core/group_friend.hpp"
#include "crypto/hash.hpp"
#include "crypto/sealing.hpp"
#include "crypto/wauth.hpp"
#include "friend_pair_fixture.hpp"
#include "fuzz_check.hpp"

using namespace qv;
using namespace qv::crypto;
using qv::fuzz::check;

namespace {

constexpr std::uint64_t kRequestId = 0x1122334455667788;


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::FriendPair pair = fuzz::fixed_friend_pair(1);
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  if (data[0] & 1) {
    const auto opened = core::open_friend_request(pair, kRequestId, body);
    check(opened || opened.error().error == core::FriendError::Unreadable ||
          opened.error().error == core::FriendError::Malformed);
    return 0;
  }
  const Secret<32> key = core::derive_friend_key(pair.pair_key, pair.group_id, kRequestId,
                                                 as_bytes(core::kFriendRequestLabel));
  const std::array<std::uint8_t, 1> ad{pair.own_index};
  const Bytes sealed = detail::small_seal_with(key, ad, body, Array<24>{7});
  const auto opened = core::open_friend_request(pair, kRequestId, sealed);
  if (opened) {
    check(encode_prekey_bundle(*opened) == Bytes(body.begin(), body.end()));
  } else {
    check(opened.error().error == core::FriendError::Malformed);
  }
  return 0;
}
