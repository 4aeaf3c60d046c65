/*
 * Derives a pair's two address chains from a shared secret and both identity keys, walks a chain
 * forward by HKDF steps to give 96-byte leaves for one index or many, and builds and checks
 * version-3 onion addresses. Lookups only read a chain; advance_address_chain is the one function
 * here that changes it, and after it the keys below the new index cannot be derived.
 */
#include "crypto/address.hpp"

#include "crypto/base32.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/key_chain.hpp"
#include "crypto/labels.hpp"

namespace qv::crypto {
namespace {

constexpr std::uint8_t kOnionVersion = 0x03;
constexpr std::string_view kOnionSuffix = ".onion";

// The 64-byte input is first ‖ second, so swapping the two keys yields the other direction's
// chain.
AddressChain chain_from(Key32 secret, Key32 first, Key32 second) {
  Secret<64> ikm;
  ByteWriter(ikm.span()).bytes(first).bytes(second);
  const Secret<32> root = hkdf_sha256_key<32>(secret, ikm, as_bytes(label::kAddrRoot));
  const Secret<32> key = hkdf_expand_key<32>(root, as_bytes(label::kAddrChainInit));
  return AddressChain(key, 0);
}

}  // namespace

std::pair<AddressChain, AddressChain> derive_address_chains(Key32 secret, OwnIdentityKey a,
                                                            PeerIdentityKey b) {
  return {chain_from(secret, a.bytes(), b.bytes()), chain_from(secret, b.bytes(), a.bytes())};
}

std::optional<Secret<32>> address_chain_key_at(const AddressChain& chain, std::uint64_t n) {
  if (n < chain.index()) return std::nullopt;
  // A chain at index 3 asked for n = 7 takes 4 steps; n equal to the index takes none and gives
  // the stored key.
  return step_key_chain(chain.key(), label::kAddrChainNext, n - chain.index());
}

std::optional<AddressLeaf> address_leaf_at(const AddressChain& chain, std::uint64_t n) {
  const auto key = address_chain_key_at(chain, n);
  if (!key) return std::nullopt;
  return AddressLeaf(hkdf_expand_key<kAddressLeafSize>(*key, as_bytes(label::kAddrLeaf)));
}

std::vector<std::optional<AddressLeaf>> address_leaves_at(const AddressChain& chain,
                                                          std::span<const std::uint64_t> ns) {
  std::vector<std::optional<AddressLeaf>> out;
  out.reserve(ns.size());
  Secret<32> key(chain.key());
  // key and at mark the furthest point walked so far, so ascending indices continue from the last
  // one: {5, 5, 6} from index 3 costs 2, 0 and 1 steps.
  std::uint64_t at = chain.index();
  for (const std::uint64_t n : ns) {
    if (n < chain.index()) {
      out.emplace_back(std::nullopt);
    } else if (n < at) {
      // A step back cannot reuse the running key, so it walks again from the chain's own key and
      // leaves the running key in place.
      out.push_back(address_leaf_at(chain, n));
    } else {
      key = step_key_chain(key.view(), label::kAddrChainNext, n - at);
      at = n;
      out.emplace_back(
          AddressLeaf(hkdf_expand_key<kAddressLeafSize>(key, as_bytes(label::kAddrLeaf))));
    }
  }
  return out;
}

bool advance_address_chain(AddressChain& chain, std::uint64_t n) {
  auto key = address_chain_key_at(chain, n);
  if (!key) return false;
  chain.key_ = std::move(*key);  // overwrites the old key; the moved-from one is wiped
  chain.index_ = n;
  return true;
}

Array<32> effective_slot(View<32> slot, Key32 blinded_write_key) {
  return sha256({as_bytes(label::kEffSlot), slot, blinded_write_key});
}

std::string onion_v3_address(Key32 public_key) {
  const Array<1> version{kOnionVersion};
  const Array<32> digest = sha3_256({as_bytes(label::kOnionChecksum), public_key, version});
  Array<35> raw;
  // 32 + 2 + 1 = 35 bytes, or 280 bits, which base32 spells as exactly 56 characters.
  ByteWriter(raw).bytes(public_key).bytes(std::span(digest).first(2)).u8(kOnionVersion);
  return base32_encode(raw);
}

bool is_valid_onion_v3(std::string_view text) {
  if (text.size() < kOnionSuffix.size()) return false;
  std::string_view host = text;
  // Only an exact lower-case suffix is stripped; any other spelling fails the length check.
  if (host.ends_with(kOnionSuffix)) host.remove_suffix(kOnionSuffix.size());
  if (host.size() != kOnionV3Length) return false;
  // The decoder refuses every byte outside the lower-case alphabet.
  const auto raw = base32_decode(host);
  if (!raw || raw->size() != 35 || (*raw)[34] != kOnionVersion) return false;
  // Re-encoding checks the checksum and that the text is the one canonical
  // spelling of the key.
  return onion_v3_address(raw->view().first<32>()) == host;
}

}  // namespace qv::crypto
