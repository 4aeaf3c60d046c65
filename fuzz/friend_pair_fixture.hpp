#pragma once
// The fixed pair of members the friend-record harnesses seal under: a group
// of two with fixed keys, seen from member `self` towards the other one.
#include "core/group_friend.hpp"
#include "crypto/hash.hpp"
#include "crypto/wauth.hpp"
#include "fuzz_check.hpp"

namespace qv::fuzz {

inline core::FriendPair fixed_friend_pair(std::size_t self) {
  using namespace qv::crypto;
  const Array<32> group_key =
      wauth_public_key(wauth_key_from_seed(sha256(as_bytes("fuzz group write seed"))));
  std::vector<core::GroupSession> group;
  Roster roster;
  for (const char* who : {"fuzz account 0", "fuzz account 1"}) {
    group.push_back(core::new_group_session(0, 0, group_key, sha256(as_bytes("fuzz root")), 5,
                                            sha256(as_bytes(who))));
    roster.keys.push_back(group.back().member_public);
  }
  group[self].roster = roster;
  auto pair = core::friend_pair(group[self], 1 - self);
  check(pair.has_value());
  return std::move(*pair);
}

}  // namespace qv::fuzz
