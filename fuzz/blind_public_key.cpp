// blind_public_key takes a peer's write key from an invite or an answer.
// The input is the key (32 bytes) then the blinding value (32 bytes),
// zero-padded. Whether the key is accepted must not depend on the blinding
// value, so the check made when a key is stored can never disagree with a
// later blinding; an accepted key blinds to a valid point or, for a
// blinding value of 0 mod l, to the neutral point.
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "crypto/sodium.hpp"
#include "crypto/wauth.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ensure_sodium();
  Array<64> in{};
  std::copy_n(data, std::min(size, in.size()), in.begin());
  const View<32> key = std::span(in).first<32>();
  const View<32> blinding = std::span(in).last<32>();

  const bool valid = is_valid_write_public_key(key);
  check(valid == (crypto_core_ed25519_is_valid_point(key.data()) == 1));
  const auto blinded = blind_public_key(key, blinding);
  check(blinded.has_value() == valid);
  if (blinded) {
    const Array<32> neutral{1};
    check(*blinded == neutral || crypto_core_ed25519_is_valid_point(blinded->data()) == 1);
  }
  return 0;
}
