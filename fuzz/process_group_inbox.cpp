// process_group_inbox reads what a relay hands out for a group inbox. Most
// of what it parses sits behind the envelope's seal, so the harness seals
// the fuzz input itself, as members of a fixed group of three would, and
// member 1 processes it.
//
// Byte 0: bit 0 the namespace, bit 1 raw mode. Raw mode: the rest is cut
// into 4096-byte blobs handed over as they are (they never open). Otherwise
// the rest is a list of records, sender (1, taken mod 3) ‖ counter (u16) ‖
// length (u16, at most 3001) ‖ plaintext, each sealed by that member under
// that counter and fetched with the counter as its sequence number.
#include <algorithm>
#include <vector>

#include "core/group_inbox.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/groupmsg.hpp"
#include "crypto/hash.hpp"
#include "crypto/wauth.hpp"
#include "fuzz_check.hpp"

using namespace qv;
using namespace qv::crypto;
using qv::fuzz::check;

namespace {

constexpr std::uint64_t kEpoch = 5;
constexpr std::size_t kMembers = 3;
constexpr std::uint8_t kReader = 1;

const Array<32> kGroupSecret = sha256(as_bytes("fuzz group secret"));

core::GroupSession member(std::size_t i) {
  static const Array<32> group_key =
      wauth_public_key(wauth_key_from_seed(sha256(as_bytes("fuzz group write seed"))));
  const Array<32> account = sha256(as_bytes("fuzz account " + std::to_string(i)));
  return core::new_group_session(0, 0, group_key, sha256(as_bytes("fuzz root")), kEpoch, account);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t ns = data[0] & 1;
  const bool raw = (data[0] & 2) != 0;

  std::vector<core::GroupSession> group;
  Roster roster;
  roster.version = kEpoch;
  for (std::size_t i = 0; i < kMembers; ++i) {
    group.push_back(member(i));
    roster.keys.push_back(group.back().member_public);
  }
  for (auto& s : group) {
    s.roster = roster;
    s.group_secret = Secret<32>(kGroupSecret);
  }

  std::vector<core::InboxItem> items;
  std::size_t own = 0;  // the reader's own posts: neither delivered nor dropped
  ByteReader in(ByteView(data + 1, size - 1));
  if (raw) {
    while (in.remaining() > 0) {
      core::InboxItem item{items.size() + 1, {}};
      const ByteView chunk = in.bytes(std::min(in.remaining(), core::kInboxBlobSize));
      std::copy(chunk.begin(), chunk.end(), item.blob.begin());
      items.push_back(item);
    }
  } else {
    while (in.remaining() >= 5) {
      const std::uint8_t sender = in.u8() % kMembers;
      if (sender == kReader) ++own;
      const std::uint16_t counter = in.u16();
      const std::size_t len = std::min<std::size_t>(in.u16(), kGroupMaxText);
      const ByteView text = in.bytes(std::min(len, in.remaining()));
      const GroupMessageContext ctx =
          new_group_message_context(roster.keys, group[sender].group_id, kGroupSecret, ns == 1,
                                    kEpoch, group[sender].member_secret, sender);
      const Array<24> nonce{static_cast<std::uint8_t>(items.size())};
      const Array<kGroupTagAreaSize> fill{};
      const auto envelope =
          detail::seal_group_envelope_with(ctx, kGroupSecret, counter, text, nonce, fill);
      check(envelope.has_value());
      items.push_back(core::InboxItem{counter, *envelope});
    }
  }

  core::GroupSession& reader = group[kReader];
  const std::uint64_t cursor = reader.inbox_cursors[ns];
  const core::InboxBatch batch = core::process_group_inbox(reader, ns, items);
  if (items.empty()) return 0;
  check(batch.messages.size() + batch.dropped <= items.size() - own);
  for (const auto& m : batch.messages)
    check(m.sender < kMembers && m.sender != kReader && m.ns == ns);
  for (const auto& m : batch.media)
    check(m.sender < kMembers && m.bytes.size() <= core::kMaxMediaSize);
  check(reader.inbox_cursors[ns] >= cursor && reader.inbox_cursors[ns] - cursor <= 8);
  check(reader.media.pending.size() <= core::kMaxPendingMedia);
  if (raw) check(batch.dropped == items.size());
  // The same fetch again: whatever was delivered is a duplicate now.
  const std::size_t delivered = batch.messages.size();
  const core::InboxBatch again = core::process_group_inbox(reader, ns, items);
  check(again.messages.size() + again.dropped <= items.size() - own);
  check(again.dropped >= delivered);
  return 0;
}
