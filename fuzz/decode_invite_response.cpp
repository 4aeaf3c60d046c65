// An answer to an invite comes out of a reply slot that anyone holding the
// link could have written; its body is sealed under a key from the X3DH
// secret. The first input byte picks what is fuzzed:
//   even: the rest is the answer's wire form. Whatever decodes must encode
//         back to the same bytes; completing the invite must succeed exactly
//         when the answer opens (the corpus holds one genuine answer), mark
//         the invite used only then, and refuse a second completion.
//   odd:  the rest is a header (130 bytes, zero-padded) and a body plaintext
//         that the harness seals for a fixed invite, as the real invitee
//         would: keys of small order give Malformed, and since no proof in
//         it can verify, everything else gives ConfirmFailed, never success.
#include <algorithm>
#include <cstdlib>

#include "crypto/aead.hpp"
#include "crypto/hash.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/x3dh.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

namespace {

InviteSecrets invite() { return derive_inviter_secrets(sha256(as_bytes("fuzz invite"))); }

using qv::fuzz::check;

// Returns whether the answer completed the invite.
bool complete(const InviteResponse& r) {
  InviteSecrets secrets = invite();
  check(pending_response_safety_number(secrets, r).size() == 59);
  const auto opened = open_invite_response(secrets, r);
  check(invite_response_valid(secrets, r) == opened.has_value());
  const auto c = complete_invite(secrets, r);
  if (!opened) {
    check(!c && c.error() == opened.error() && secrets.fresh());
    return false;
  }
  check(c && c->handshake.x3dh_secret == *opened && !secrets.fresh());
  check(complete_invite(secrets, r).error() == InviteError::AlreadyCompleted);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const auto r = decode_invite_response(in);
    if (!r) {
      check(r.error() == InviteError::Malformed && (in.size() < 130 || in[0] != 0x11));
      return 0;
    }
    const Bytes again = encode_invite_response(*r);
    check(std::equal(again.begin(), again.end(), in.begin(), in.end()));
    (void)complete(*r);
    return 0;
  }

  Bytes header(kInviteResponseHeaderSize, 0);
  std::copy_n(in.begin(), std::min(in.size(), header.size()), header.begin());
  header[0] = kInviteTag;
  auto r = decode_invite_response(header);
  check(r.has_value());
  const ByteView body = in.size() > header.size() ? in.subspan(header.size()) : ByteView{};
  const InviteSecrets secrets = invite();
  const auto x3dh =
      x3dh_respond(secrets.ik_x, secrets.spk, Key32(secrets.opk), r->ik_x, r->ephemeral);
  if (x3dh) {
    const InviteBodyKeys k = invite_response_body_keys(*x3dh);
    r->sealed_body = aead_seal(k.key, k.nonce, body, invite_response_header(*r));
  }
  const auto opened = open_invite_response(secrets, *r);
  check(!opened && opened.error() == (x3dh ? InviteError::ConfirmFailed : InviteError::Malformed));
  check(!complete(*r));
  return 0;
}
