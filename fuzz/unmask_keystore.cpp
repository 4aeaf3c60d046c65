// unmask_keystore parses a plaintext that only the master key's holder can
// produce, so the harness seals the fuzz input as that plaintext: the answer
// must be the data the magic and length field name when they fit (with at
// most 8192 bytes behind), and the whole plaintext otherwise. The raw input
// itself must never unmask, and masking it as data must round-trip.
#include <algorithm>
#include <cstdlib>

#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "crypto/mask.hpp"
#include "crypto/sealing.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

namespace {

const Array<32> kMaster = sha256(as_bytes("fuzz master key"));

using qv::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  check(!unmask_keystore(in, kMaster));

  const Array<24> nonce{4};
  const Bytes masked = detail::small_seal_with(detail::keystore_mask_key(kMaster), {}, in, nonce);
  const auto out = unmask_keystore(masked, kMaster);
  check(out.has_value());

  ByteReader r(in);
  const ByteView magic = r.bytes(8);
  const std::uint64_t len = r.u32();
  const bool fits = r.ok() && std::ranges::equal(magic, as_bytes(label::kKeystoreMagic)) &&
                    len <= r.remaining() && r.remaining() - len <= kMaskMaxPadding;
  check(ct_equal(*out, fits ? in.subspan(12, len) : in));

  const Bytes padding(size % (kMaskMaxPadding + 1), 0x5A);
  const auto back =
      unmask_keystore(detail::mask_keystore_with(in, kMaster, nonce, padding), kMaster);
  check(back.has_value() && ct_equal(*back, in));
  return 0;
}
