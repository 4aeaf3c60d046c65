// open_friend_request reads the packet of a friend request another member
// posted. What it parses sits behind the seal of the friend key, so the
// harness seals the fuzz input itself under the key of a fixed pair (byte
// 0 even), or hands the input over as it is (odd), as a relay would.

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

// Member 1 of a fixed group of two, paired with member 0.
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
  group[1].roster = roster;
  auto pair = core::friend_pair(group[1], 0);
  check(pair.has_value());
  return std::move(*pair);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::FriendPair pair = fixed_pair();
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
