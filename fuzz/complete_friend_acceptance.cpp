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
#include "fuzz_check.hpp"

using namespace qv;
using namespace qv::crypto;
using qv::fuzz::check;

namespace {

constexpr std::uint64_t kRequestId = 0x1122334455667788;
const Array<32> kAccount = sha256(as_bytes("fuzz account 0"));

// Member 0 (the requester) of a fixed group of two, paired with member 1.
core::FriendPair fixed_pair() {
  const Array<32> group_key =
      wauth_public_key(wauth_key_from_seed(sha256(as_bytes("fuzz group write seed"))));
  std::vector<core::GroupSession> group;
  Roster roster;
  for (const char* who : {"fuzz account 0", "fuzz account 1"}) {
    group.push_back(core::new_group_session(0, 0, group_key, sha256(as_bytes("fuzz root")), 5,
                                            sha256(as_bytes(who))));
    roster.keys.push_back(group.back().member_public);
  }
  group[0].roster = roster;
  auto pair = core::friend_pair(group[0], 1);
  check(pair.has_value());
  return std::move(*pair);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::FriendPair pair = fixed_pair();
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
