// The slot plaintext is only reachable by a key holder, so the harness seals
// the fuzz input itself: the first byte picks the form (bit 0: older,
// derived-nonce form) and the slot (bits 1 to 3); the rest is the plaintext,
// cut or zero-padded to the form's size. Opening must answer exactly the
// bytes the length field names, or nothing when it does not fit, and
// re-sealing must follow opening: the same slot when it answered, no change
// at all when it did not.
#include <algorithm>
#include <cstdlib>

#include "crypto/hash.hpp"
#include "crypto/vault.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

namespace {

const Array<32> kPasswordKey = sha256(as_bytes("fuzz password key"));
const Array<32> kDevice = sha256(as_bytes("fuzz device key"));

using qv::fuzz::check;

void seal_raw(AccountVault& vault, std::size_t index, bool older, ByteView plain) {
  const auto keys = vault_region_keys(vault.salt, kPasswordKey, kDevice, index);
  const Key32 key = keys.view().first<32>();
  const Array<1> ad{static_cast<std::uint8_t>(index)};
  auto slot = vault.slot(index);
  if (older) {
    aead_seal_into(key, keys.view().subspan<32, 24>(), plain, ad, slot);
  } else {
    const Array<24> nonce{5};
    std::copy(nonce.begin(), nonce.end(), slot.begin());
    aead_seal_into(key, nonce, plain, ad, slot.subspan(24));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool older = data[0] & 1;
  const std::size_t index = (data[0] >> 1) & 7;
  Bytes plain(older ? kVaultOlderPlainSize : kVaultPlainSize, 0);
  std::copy_n(data + 1, std::min(size - 1, plain.size()), plain.begin());
  const std::uint64_t len = ByteReader(plain).u32();
  const bool fits = len + 4 <= plain.size();

  AccountVault vault;
  vault.salt = Array<16>{3};
  vault.params = {8, 1, 1};
  seal_raw(vault, index, older, plain);

  const auto opened = open_vault_with_key(vault, kPasswordKey, kDevice);
  check(opened.has_value() == fits);
  if (fits) check(ct_equal(*opened, ByteView(plain).subspan(4, len)));

  AccountVault resealed = vault;
  const auto r = reseal_vault(resealed, kPasswordKey, kDevice, as_bytes("new state"));
  check(r.has_value() && *r == fits);
  for (std::size_t i = 0; i < kVaultSlotCount; ++i) {
    const bool same = std::ranges::equal(resealed.slot(i), vault.slot(i));
    check(same == !(fits && i == index));
  }
  if (fits) {
    const auto again = open_vault_with_key(resealed, kPasswordKey, kDevice);
    check(again.has_value() && ct_equal(*again, as_bytes("new state")));
  }
  return 0;
}
