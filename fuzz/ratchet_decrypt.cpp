// A ratchet message is a header and a ciphertext straight from the peer.
// The first input byte picks the form:
//   even: the rest is taken as header (40 bytes) ‖ ciphertext and offered to
//         a responder that has not heard anything yet and to an initiator in
//         mid-conversation; it was never sealed, so it must not open, and a
//         refused message must leave the state exactly as it was.
//   odd:  the second byte is a number of messages the sender sends first
//         (they stay undelivered), the rest is a plaintext; the genuine
//         message must open to it, and a copy with one byte changed (at a
//         place picked by the plaintext's length) must be refused unchanged.
#include <algorithm>
#include <cstdlib>

#include "crypto/hash.hpp"
#include "crypto/ratchet.hpp"
#include "crypto/x25519.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

namespace {

const Array<32> kX3dh = sha256(as_bytes("fuzz x3dh"));
const Array<32> kSpk = sha256(as_bytes("fuzz spk"));
const Array<32> kAliceOwn = sha256(as_bytes("fuzz alice"));
const Array<32> kNext = sha256(as_bytes("fuzz next"));
const Array<8> kAd = {1, 2, 3, 4, 5, 6, 7, 8};

using qv::fuzz::check;

RatchetState alice() {
  return detail::ratchet_init_initiator_with(X3dhSecret(kX3dh), PeerRatchetKey(x25519_public(kSpk)),
                                             OwnRatchetSecret(kAliceOwn));
}
RatchetState bob() { return ratchet_init_responder(X3dhSecret(kX3dh), OwnRatchetSecret(kSpk)); }

void refused_unchanged(RatchetState& s, const RatchetHeader& h, ByteView ct) {
  const auto before = encode_ratchet_state(s);
  const std::size_t skipped = s.skipped.size();
  check(!detail::ratchet_decrypt_with(s, kAd, h, ct, Key32(kNext)));
  check(encode_ratchet_state(s) == before && s.skipped.size() == skipped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    if (in.size() < kRatchetHeaderSize) {
      check(!decode_ratchet_header(in));
      return 0;
    }
    const auto h = decode_ratchet_header(in.first(kRatchetHeaderSize));
    check(h.has_value());
    const auto again = encode_ratchet_header(*h);
    check(std::equal(again.begin(), again.end(), in.begin()));
    const ByteView ct = in.subspan(kRatchetHeaderSize);
    RatchetState b = bob();
    refused_unchanged(b, *h, ct);
    // An initiator that has received one real message and skipped one.
    RatchetState a = alice();
    RatchetState r = bob();
    const auto m0 = *ratchet_encrypt(a, kAd, as_bytes("0"));
    const auto m1 = *ratchet_encrypt(a, kAd, as_bytes("1"));
    (void)m0;
    check(detail::ratchet_decrypt_with(r, kAd, m1.header, m1.ciphertext, Key32(kNext)).has_value());
    const auto reply = *ratchet_encrypt(r, kAd, as_bytes("r"));
    check(ratchet_decrypt(a, kAd, reply.header, reply.ciphertext).has_value());
    refused_unchanged(r, *h, ct);
    refused_unchanged(a, *h, ct);
    return 0;
  }

  if (in.empty()) return 0;
  const std::uint32_t gap = in[0] % 80;
  const ByteView plaintext = in.subspan(1);
  RatchetState a = alice();
  RatchetState b = bob();
  for (std::uint32_t i = 0; i < gap; ++i) (void)ratchet_encrypt(a, kAd, as_bytes("lost"));
  const auto m = ratchet_encrypt(a, kAd, plaintext);
  check(m.has_value() && m->ciphertext.size() == plaintext.size() + 16);

  // A changed byte of header or ciphertext.
  Array<kRatchetHeaderSize> hb = encode_ratchet_header(m->header);
  Bytes ct = m->ciphertext;
  const std::size_t at = plaintext.size() % (hb.size() + ct.size());
  (at < hb.size() ? hb[at] : ct[at - hb.size()]) ^= 0x20;
  refused_unchanged(b, *decode_ratchet_header(hb), ct);

  const auto opened = detail::ratchet_decrypt_with(b, kAd, m->header, m->ciphertext, Key32(kNext));
  check(opened.has_value() && ct_equal(*opened, plaintext));
  check(b.skipped.size() == std::min<std::size_t>(gap, kRatchetMaxSkippedKeys));
  return 0;
}
