/*
 * Builds and steps the forward-only key chain. The start key is HKDF-SHA256 over the root, with a
 * label and context as info. Later keys are reached by stepping the held key along the chain, and
 * a seed is one more expand of the key at an index.
 */
#include "crypto/rotation.hpp"

#include "crypto/hkdf.hpp"
#include "crypto/key_chain.hpp"
#include "crypto/labels.hpp"

namespace qv::crypto {

OnionRotation new_onion_rotation(Key32 root, ByteView context, std::uint64_t start_index) {
  const Bytes info = ByteWriter().str(label::kOnionRotRoot).bytes(context).take();
  const Secret<32> key = hkdf_sha256_key<32>(root, {}, info);
  return OnionRotation(key, start_index);
}

OnionRotation new_group_wrap_rotation(Key32 root, std::uint64_t start_index) {
  return new_onion_rotation(root, as_bytes(label::kGrpWrapContext), start_index);
}

std::optional<Secret<32>> onion_rotation_key_at(const OnionRotation& rotation, std::uint64_t n) {
  // The chain only runs forward, so an index below the held one cannot be reached.
  if (n < rotation.index()) return std::nullopt;
  // Steps n − index times; when n equals the held index no step is taken and the held key comes
  // back.
  return step_key_chain(rotation.key(), label::kOnionRotNext, n - rotation.index());
}

std::optional<Secret<32>> onion_rotation_seed(const OnionRotation& rotation, std::uint64_t n) {
  const auto key = onion_rotation_key_at(rotation, n);
  if (!key) return std::nullopt;
  return hkdf_expand_key<32>(*key, as_bytes(label::kOnionRotSeed));
}

bool advance_onion_rotation(OnionRotation& rotation, std::uint64_t n) {
  auto key = onion_rotation_key_at(rotation, n);
  if (!key) return false;
  // The key and index are replaced only after the step has succeeded, so a refusal leaves both as
  // they were.
  rotation.key_ = std::move(*key);
  rotation.index_ = n;
  return true;
}

}  // namespace qv::crypto
