// A prekey bundle comes out of a relay slot that anyone holding the link
// could have written. The first input byte picks what is fuzzed:
//   even: the rest is the bundle's wire form. Whatever decodes must encode
//         back to the same bytes; checking and answering it may fail but
//         must not stop the process, and an answer to it must complete with
//         nothing but the inviter's real secrets (which the fuzzer lacks).
//   odd:  the rest fills the five public keys and the expiry of a bundle
//         that a fixed identity key then signs, so the answering code meets
//         arbitrary keys behind a valid signature: it either refuses them
//         as malformed or gives a well-formed 237-byte answer.
#include <algorithm>
#include <cstdlib>

#include "crypto/hash.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

namespace {

constexpr std::uint64_t kNow = 1'750'000'000;
const Array<32> kSeed = sha256(as_bytes("fuzz inviter identity"));

using qv::fuzz::check;

void answer(const PrekeyBundle& b) {
  const auto a = answer_prekey_bundle(b, kNow);
  if (!a) {
    check(a.error() == InviteError::BadSignature || a.error() == InviteError::Expired ||
          a.error() == InviteError::Malformed);
    return;
  }
  check(encode_invite_response(a->response).size() == kInviteResponseSize);
  check(a->handshake.peer_ik_ed == b.ik_ed && a->handshake.initiator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const auto b = decode_prekey_bundle(in);
    if (!b) {
      check(b.error() == InviteError::Malformed);
      return 0;
    }
    const Bytes again = encode_prekey_bundle(*b);
    check(std::equal(again.begin(), again.end(), in.begin(), in.end()));
    const auto verified = verify_prekey_bundle(*b);
    check(verified || verified.error() == InviteError::BadSignature);
    answer(*b);
    return 0;
  }

  Bytes fill(5 * 32 + 4, 0);
  std::copy_n(in.begin(), std::min(in.size(), fill.size()), fill.begin());
  ByteReader r(fill);
  PrekeyBundle b;
  b.ik_ed = ed25519_public_key(kSeed);
  r.skip(32);  // the identity key must be the signer's
  b.ik_x = r.array<32>();
  b.spk = r.array<32>();
  b.opk = r.array<32>();
  b.wauth = r.array<32>();
  b.expiry = r.u32();
  b.signature = ed25519_sign(kSeed, prekey_bundle_signed_message(b));
  check(verify_prekey_bundle(b).has_value());
  const auto back = decode_prekey_bundle(encode_prekey_bundle(b));
  check(back && *back == b);
  answer(b);
  return 0;
}
