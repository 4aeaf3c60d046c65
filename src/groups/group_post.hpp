#pragma once
// The last leg of every group post: an envelope already sealed, its
// advanced counter already saved, is paid for with a proof of work and
// appended to the group's inbox. The seal runs under the session and group
// locks without its proof (seal_without_work); the proof is searched here,
// with no lock held.

#include <cstdint>
#include <string>

#include "core/group_inbox.hpp"
#include "crypto/bytes.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

// An envelope sealed and saved, not yet paid for.
struct UnpaidPost {
  crypto::Array<32> inbox{};
  crypto::GroupEnvelope envelope{};
};

// The proof-of-work hook the seal is given under the locks: it finds
// nothing, the real search comes in pay_and_append.
std::uint64_t seal_without_work(crypto::ByteView domain, crypto::View<32> slot,
                                crypto::ByteView payload);

// The proof of work over the envelope, then the append to its inbox under
// the group's label "g{slot}".
Waited<RelayResult<relay::AppendResult>> pay_and_append(const GroupRelay& relay,
                                                        const std::string& host,
                                                        std::uint8_t slot_number,
                                                        const UnpaidPost& post);

}  // namespace qv::groups
