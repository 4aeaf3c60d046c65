// complete_friend_acceptance reads the packet of the acceptance another
// member posted in answer to the user's friend request. What it parses sits
// behind the seal of the friend key, so the harness seals the fuzz input
// itself under the "ack" key of a fixed pair (byte 0 even), or hands the
// input over as it is (odd), as a relay would. A sealed input that is
// no invite response is Malformed; one that is, yet does not answer the
// fixed request, NotThisRequest.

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
const Array<32> kAccount = sha256(as_bytes("fuzz account 0"));


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::FriendPair pair = fuzz::fixed_friend_pair(0);
  static const core::ContactTable contacts{};
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  if (data[0] & 1) {
    const auto done = core::complete_friend_acceptance(pair, kAccount, kRequestId, body, contacts);
    check(done || done.error().error != core::FriendError::AlreadyContact);
    return 0;
  }
  const Secret<32> key = core::derive_friend_key(pair.pair_key, pair.group_id, kRequestId,
                                                 as_bytes(core::kFriendAcceptLabel));
  const std::array<std::uint8_t, 1> ad{pair.own_index};
  const Bytes sealed = detail::small_seal_with(key, ad, body, Array<24>{7});
  const auto done = core::complete_friend_acceptance(pair, kAccount, kRequestId, sealed, contacts);
  if (!decode_invite_response(body)) {
    check(!done && done.error().error == core::FriendError::Malformed);
  } else if (done) {
    check(done->handshake.peer_ik_ed == decode_invite_response(body)->ik_ed);
  } else {
    check(done.error().error == core::FriendError::NotThisRequest);
  }
  return 0;
}
