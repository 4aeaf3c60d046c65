// Every member holds the group secret, so a member can put any outer
// plaintext into a group's inbox; the harness seals the fuzz input itself
// so the fuzzer gets past the outer seal, and in its second form also past
// the reader's recipient tag, down to the inner body.
//
// Input: byte 0 picks the form.
//  - even: the rest is the whole outer plaintext (any length).
//  - odd:  the rest is a header (13 bytes, zero-padded) and then an inner
//          body of any length; the harness seals the body under the sender
//          key the header names and writes the reader's tag as that sender
//          would, so only the header's own checks and the body decide.
// Whatever the form, the raw input as a blob never opens.
#include <algorithm>
#include <cstdlib>

#include "crypto/groupmsg.hpp"
#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

namespace {

constexpr std::size_t kMembers = 3;
constexpr std::uint8_t kReader = 1;
constexpr std::uint64_t kEpoch = 7;
const Array<32> kGroupSecret = sha256(as_bytes("fuzz group secret"));
const Array<32> kGroupId = sha256(as_bytes("fuzz group id"));
const Array<24> kNonce = [] {
  Array<24> n;
  const Array<32> h = sha256(as_bytes("fuzz nonce"));
  std::copy_n(h.begin(), n.size(), n.begin());
  return n;
}();

using qv::fuzz::check;

Array<32> member_secret(std::size_t i) {
  return sha256(as_bytes("fuzz member " + std::to_string(i)));
}

const GroupMessageContext& reader() {
  static const GroupMessageContext ctx = [] {
    std::vector<Array<32>> keys;
    for (std::size_t i = 0; i < kMembers; ++i) keys.push_back(x25519_public(member_secret(i)));
    return new_group_message_context(keys, kGroupId, kGroupSecret, false, kEpoch,
                                     member_secret(kReader), kReader);
  }();
  return ctx;
}

Bytes seal_outer(ByteView outer) {
  const Secret<32> key = group_msg_seal_key(kGroupSecret, reader().namespace_key);
  Bytes env(kNonce.begin(), kNonce.end());
  const Bytes sealed = aead_seal(key, kNonce, outer, reader().namespace_key);
  env.insert(env.end(), sealed.begin(), sealed.end());
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const GroupMessageContext& ctx = reader();
  const auto raw = open_group_envelope(ctx, kGroupSecret, ByteView(data, size));
  check(!raw && raw.error().error == GroupMsgError::Foreign);
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);

  if ((data[0] & 1) == 0) {
    const auto r = open_group_envelope(ctx, kGroupSecret, seal_outer(rest));
    check(r || r.error().error != GroupMsgError::Foreign);
    // Only a Malformed can name the reader's own post.
    check(r || !r.error().own_sender || r.error().error == GroupMsgError::Malformed);
    if (r) check(r->sender_index < kMembers && r->sender_index != kReader);
    return 0;
  }

  Array<kGroupHeaderSize> header{};
  std::copy_n(rest.begin(), std::min(rest.size(), header.size()), header.begin());
  const ByteView body = rest.size() > header.size() ? rest.subspan(header.size()) : ByteView{};
  ByteReader hr(header);
  const std::uint32_t epoch = hr.u32();
  const std::uint8_t sender = hr.u8();
  const std::uint64_t counter = hr.u64();

  const Secret<32> sender_key = group_sender_key(kGroupSecret, sender, counter);
  const Bytes inner = aead_seal(sender_key, kNonce, body, header);
  Bytes outer(kGroupInnerOffset, 0);
  std::copy(header.begin(), header.end(), outer.begin());
  const bool real_sender = sender < kMembers && sender != kReader;
  if (real_sender) {
    const auto shared = x25519_shared(member_secret(sender), ctx.member_keys[kReader]);
    check(shared.has_value());
    const Secret<32> auth =
        group_auth_key(group_auth_salt(kGroupId, kEpoch), *shared, ctx.member_keys[sender],
                       ctx.member_keys[kReader], sender, kReader, counter);
    const GroupTag tag =
        group_recipient_tag(auth, kGroupId, ctx.namespace_key, kNonce, header, inner);
    std::copy(tag.begin(), tag.end(), outer.begin() + kGroupHeaderSize + kGroupTagSize * kReader);
  }
  outer.insert(outer.end(), inner.begin(), inner.end());

  const auto r = open_group_envelope(ctx, kGroupSecret, seal_outer(outer));
  if (epoch != kEpoch) {
    check(!r && r.error().error ==
                    (epoch > kEpoch ? GroupMsgError::NewerEpoch : GroupMsgError::OlderEpoch));
    check(!r.error().own_sender);
    if (epoch > kEpoch) check(r.error().epoch == epoch);
    return 0;
  }
  if (!real_sender) {
    check(!r && r.error().error == GroupMsgError::Malformed);
    // The reader's own index is its own post; past the roster is not.
    check(r.error().own_sender == (sender == kReader));
    return 0;
  }
  ByteReader br(body);
  const std::size_t len = br.u16();
  if (body.size() < 2 || body.size() < len + 2) {
    check(!r && r.error().error == GroupMsgError::BadBody);
    return 0;
  }
  check(r.has_value() && r->sender_index == sender && r->counter == counter);
  check(std::ranges::equal(r->text.view(), body.subspan(2, len)));
  return 0;
}
