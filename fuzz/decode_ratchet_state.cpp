// A stored ratchet state comes back from the vault, which a damaged or
// hostile file can fill with anything. Whatever decodes must encode back to
// the same 179 bytes (skipped keys aside) and must be safe to use: encrypting
// and decrypting with it may fail, but must never stop the process.
#include <algorithm>
#include <cstdlib>

#include "crypto/hash.hpp"
#include "crypto/ratchet.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  auto s = decode_ratchet_state(in);
  if (!s) return 0;
  check(size >= kRatchetStateSize);
  check(s->skipped.size() <= kRatchetMaxSkippedKeys);
  check(!s->receiving_chain || s->remote_key);

  const auto bytes = encode_ratchet_state(*s);
  // Flags other than 1 are normalised to 0 with zero keys; the rest is kept.
  check(std::equal(bytes.view().begin(), bytes.view().begin() + 64, in.begin()));
  check(std::equal(bytes.view().begin() + 163, bytes.view().begin() + 175, in.begin() + 163));
  auto again = decode_ratchet_state(bytes);
  check(again.has_value() && encode_ratchet_state(*again) == bytes);

  // Use it: one message of its own and one made-up message under its own
  // remote key, which runs the skip code over the decoded counters.
  RatchetState copy = s->clone();
  (void)ratchet_encrypt(copy, as_bytes("ad"), as_bytes("text"));
  RatchetHeader h;
  if (s->remote_key) h.ratchet_key = *s->remote_key;
  h.pn = s->nr + 3;
  h.n = s->nr + 5;
  const Array<32> tag = sha256(in);
  const auto before = encode_ratchet_state(*s);
  check(!ratchet_decrypt(*s, as_bytes("ad"), h, tag));
  check(encode_ratchet_state(*s) == before);
  return 0;
}
