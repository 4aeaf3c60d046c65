/*
 * Completes a sealed group post outside the locks: the proof of work is searched over the inbox
 * and envelope, then the envelope is appended with the counter found.
 */
#include "groups/group_post.hpp"

#include "crypto/labels.hpp"

namespace qv::groups {

std::uint64_t seal_without_work(crypto::ByteView, crypto::View<32>, crypto::ByteView) { return 0; }

Waited<RelayResult<relay::AppendResult>> pay_and_append(const GroupRelay& relay,
                                                        const std::string& host,
                                                        std::uint8_t slot_number,
                                                        const UnpaidPost& post) {
  const std::uint64_t work =
      relay.solve(crypto::as_bytes(crypto::label::kPowGrp), post.inbox, post.envelope);
  // The append call takes owned Bytes, so the fixed-size envelope is copied into one.
  const crypto::Bytes blob(post.envelope.begin(), post.envelope.end());
  return relay.append(host, post.inbox, work, blob, format_group_tag(slot_number));
}

}  // namespace qv::groups
