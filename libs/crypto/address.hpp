#pragma once
// Relay address chains, effective slots and version-3 onion addresses.
//
// Two people who share a secret find each next message on the relay without
// talking: each direction of a pair is an AddressChain, a one-way sequence
// of 32-byte chain keys (one per message index), and each index yields a
// 96-byte AddressLeaf: the slot address, the key its blob is sealed under
// and the blinding value of the write authorisation for that slot.
//
//   root      = HKDF-SHA256(salt = secret, ikm = a ‖ b, "vellmoran/v1/addr-root", 32)
//   key(0)    = HKDF-Expand(root, "vellmoran/v1/addr-chain/init", 32)
//   key(i+1)  = HKDF-Expand(key(i), "vellmoran/v1/addr-chain/next", 32)
//   leaf(i)   = HKDF-Expand(key(i), "vellmoran/v1/addr-leaf", 96)
//
// A chain only moves forward: once advanced, the keys below its index are
// gone, so a record below it can never be found or opened again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/role_key.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kAddressLeafSize = 96;
inline constexpr std::size_t kOnionV3Length = 56;  // characters, without ".onion"

// One index's 96 bytes: slot address (0..31), replica key (32..63), write
// blinding value (64..95). Wiped when dropped.
class AddressLeaf {
 public:
  explicit AddressLeaf(Secret<kAddressLeafSize> bytes) noexcept : bytes_(std::move(bytes)) {}

  // The relay address of this index's message.
  View<32> slot() const noexcept { return bytes_.view().subspan<0, 32>(); }
  // The blob key K of seal_replica / open_replica for that slot.
  Key32 replica_key() const noexcept { return bytes_.view().subspan<32, 32>(); }
  // The blinding value of the write authorisation for that slot.
  Key32 write_blinding() const noexcept { return bytes_.view().subspan<64, 32>(); }
  View<kAddressLeafSize> bytes() const noexcept { return bytes_.view(); }

 private:
  Secret<kAddressLeafSize> bytes_;
};

// One direction of a pair's address sequence: the chain key of `index()`.
// Move-only; the key is wiped when the chain is dropped or moved forward.
class AddressChain {
 public:
  // A chain from its stored form (a checkpoint keeps exactly these two).
  AddressChain(Key32 key, std::uint64_t index) noexcept : key_(key), index_(index) {}

  Key32 key() const noexcept { return key_.view(); }
  std::uint64_t index() const noexcept { return index_; }

 private:
  friend bool advance_address_chain(AddressChain& chain, std::uint64_t n);
  Secret<32> key_;
  std::uint64_t index_;
};

// The identity keys of the two sides of a pair, told apart by type: the
// order they are hashed in decides which chain each side writes to.
using OwnIdentityKey = RoleKey<struct OwnIdentityKeyRole>;
using PeerIdentityKey = RoleKey<struct PeerIdentityKeyRole>;

// The two chains of a pair, both at index 0: `first` from a ‖ b, `second`
// from b ‖ a. A side passes its own key as `a` and gets its sending chain
// first; the peer, passing its own key first, gets the same two chains in
// the other order. The 64-byte input and the roots are wiped.
std::pair<AddressChain, AddressChain> derive_address_chains(Key32 secret, OwnIdentityKey a,
                                                            PeerIdentityKey b);

// The chain key of index n, or none when n is below the chain's index. The
// chain is not changed. Costs n − index HKDF steps.
std::optional<Secret<32>> address_chain_key_at(const AddressChain& chain, std::uint64_t n);

// The leaf of index n, or none when n is below the chain's index. The chain
// is not changed; the intermediate key is wiped.
std::optional<AddressLeaf> address_leaf_at(const AddressChain& chain, std::uint64_t n);

// The leaves of the indices `ns`, in their order, walking the chain once:
// ascending indices cost max(ns) − index HKDF steps together, where asking
// one by one costs the sum of their distances from the chain's index (a
// receive window of 48 and the gap probes up to 4096 ahead each round). An
// index below the chain's index gets none; one below its predecessor is
// walked to from the chain's index again.
std::vector<std::optional<AddressLeaf>> address_leaves_at(const AddressChain& chain,
                                                          std::span<const std::uint64_t> ns);

// Moves the chain to index n, wiping its old key. Refuses (false) an index
// below the current one and then changes nothing. n equal to the index is a
// success that changes nothing.
[[nodiscard]] bool advance_address_chain(AddressChain& chain, std::uint64_t n);

// The relay address of a slot whose writes are authorised by
// `blinded_write_key`: SHA-256("vellmoran/v1/eff-slot" ‖ slot ‖ key).
Array<32> effective_slot(View<32> slot, Key32 blinded_write_key);

// The 56-character version-3 onion address of a 32-byte public key, without
// ".onion": base32(key ‖ checksum ‖ 0x03), where the checksum is the first
// two bytes of SHA3-256(".onion checksum" ‖ key ‖ 0x03).
std::string onion_v3_address(Key32 public_key);

// True for exactly 56 lower-case base32 characters, optionally followed by
// ".onion" in lower case, that decode to a key, its checksum and the version
// byte 3. Everything else is false: upper case anywhere, a slash or space,
// a wrong checksum or version, any other length.
bool is_valid_onion_v3(std::string_view text);

}  // namespace qv::crypto
