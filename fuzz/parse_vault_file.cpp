// parse_vault_file reads keystore.bin's contents once the mask is off: any
// size must be refused or split without a crash, a 131228-byte input must
// encode back to itself, and bytes that nobody sealed must never open as a
// region nor be re-sealed over. No Argon2id runs here: the header may ask
// for any amount of work.
#include <cstdlib>

#include "crypto/hash.hpp"
#include "crypto/vault.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

namespace {

const Array<32> kPasswordKey = sha256(as_bytes("fuzz password key"));
const Array<32> kDevice = sha256(as_bytes("fuzz device key"));

using qv::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  auto vault = parse_vault_file(in);
  if (size != kVaultFileSize) {
    check(!vault && vault.error() == VaultError::BadContainer);
    return 0;
  }
  check(vault.has_value());
  check(encode_vault_file(*vault) == Bytes(in.begin(), in.end()));
  (void)vault_params_valid(vault->params);

  check(!open_vault_with_key(*vault, kPasswordKey, kDevice));
  const auto resealed = reseal_vault(*vault, kPasswordKey, kDevice, as_bytes("new state"));
  check(resealed.has_value() && !*resealed);
  check(encode_vault_file(*vault) == Bytes(in.begin(), in.end()));
  return 0;
}
