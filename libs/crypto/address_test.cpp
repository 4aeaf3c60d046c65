/*
 * Tests the address chains, effective slots and onion addresses. Both sides of a pair must derive
 * matching send and receive chains. Leaves must stay the same across advancing, and across one
 * walk versus one-by-one derivation. Backward advances must be refused without side effects. The
 * stored key and the leaf layout must follow the HKDF steps. Onion validation must accept
 * well-formed addresses and reject malformed ones.
 */
#include "crypto/address.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "crypto/base32.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"

namespace qv::crypto {
namespace {

// Fixed inputs hashed from text, so every run derives the same chains.
const Array<32> kSecret = sha256(as_bytes("drop secret"));
const Array<32> kAlice = sha256(as_bytes("alice identity"));
const Array<32> kBob = sha256(as_bytes("bob identity"));

// Our own identity key and the peer's cannot trade places.
static_assert(
    std::is_invocable_v<decltype(derive_address_chains), Key32, OwnIdentityKey, PeerIdentityKey>);
// Passing the peer's key where the own key goes, or plain keys with no role, must not compile.
static_assert(
    !std::is_invocable_v<decltype(derive_address_chains), Key32, PeerIdentityKey, OwnIdentityKey>);
static_assert(!std::is_invocable_v<decltype(derive_address_chains), Key32, Key32, Key32>);

// Spells a missing leaf as "none" so present and absent results compare as strings.
std::string leaf_hex(const AddressChain& chain, std::uint64_t n) {
  const auto leaf = address_leaf_at(chain, n);
  return leaf ? to_hex(leaf->bytes()) : "none";
}

// Each side passes its own key first and sends on the first chain.
struct Side {
  AddressChain send;
  AddressChain recv;
};
Side side(Key32 own, Key32 peer) {
  // Own key first, so the first chain is the one this side writes to.
  auto [send, recv] = derive_address_chains(kSecret, OwnIdentityKey(own), PeerIdentityKey(peer));
  return {std::move(send), std::move(recv)};
}

TEST(AddressChain, OneSidesSendChainIsTheOthersReceiveChain) {
  Side alice = side(kAlice, kBob), bob = side(kBob, kAlice);
  EXPECT_EQ(alice.send.index(), 0u);
  EXPECT_EQ(to_hex(alice.send.key()), to_hex(bob.recv.key()));
  EXPECT_EQ(to_hex(bob.send.key()), to_hex(alice.recv.key()));
  // The two directions are different sequences.
  EXPECT_NE(to_hex(alice.send.key()), to_hex(alice.recv.key()));
  // Index 0 and a jump to 9 both agree between the two ends.
  for (std::uint64_t n : {0u, 1u, 2u, 9u}) {
    EXPECT_EQ(leaf_hex(alice.send, n), leaf_hex(bob.recv, n)) << n;
    EXPECT_EQ(leaf_hex(bob.send, n), leaf_hex(alice.recv, n)) << n;
    EXPECT_NE(leaf_hex(alice.send, n), leaf_hex(alice.recv, n)) << n;
  }
  // Another secret gives unrelated chains.
  const auto [other, unused] = derive_address_chains(sha256(as_bytes("other")),
                                                     OwnIdentityKey(kAlice), PeerIdentityKey(kBob));
  EXPECT_NE(to_hex(other.key()), to_hex(alice.send.key()));
}

TEST(AddressChain, LeavesAgreeAcrossEndsBeforeAndAfterAdvancing) {
  Side alice = side(kAlice, kBob), bob = side(kBob, kAlice);
  // Captured before any advance, so the checks below show that advancing does not change a leaf's
  // bytes.
  const std::string leaf5 = leaf_hex(alice.send, 5), leaf6 = leaf_hex(alice.send, 6);

  // The sender moves on in steps, the receiver in one jump: same keys.
  for (std::uint64_t n = 1; n <= 5; ++n) ASSERT_TRUE(advance_address_chain(alice.send, n));
  EXPECT_EQ(leaf_hex(alice.send, 5), leaf5);
  EXPECT_EQ(leaf_hex(bob.recv, 5), leaf5);  // the peer, not yet advanced
  ASSERT_TRUE(advance_address_chain(bob.recv, 5));
  EXPECT_EQ(to_hex(bob.recv.key()), to_hex(alice.send.key()));
  EXPECT_EQ(leaf_hex(bob.recv, 5), leaf5);
  EXPECT_EQ(leaf_hex(bob.recv, 6), leaf6);

  // Below the index nothing can be derived any more.
  EXPECT_EQ(leaf_hex(alice.send, 4), "none");
  // bob.recv is at index 5, so even index 0 gives no key.
  EXPECT_FALSE(address_chain_key_at(bob.recv, 0));
}

// One walk for many indices gives, index by index, what one walk each
// gives: ascending runs, repeats, a step back, a jump, and indices below
// the chain's index.
TEST(AddressChain, LeavesOfManyIndicesInOneWalkMatchOneByOne) {
  Side alice = side(kAlice, kBob);
  ASSERT_TRUE(advance_address_chain(alice.recv, 3));
  // The chain is at 3. {0, 2, 3, 4} mixes indices below it with ones at and above it. {9, 4, 10}
  // and {100, 99, 101} step back after a walk, and 4099 walks far past the rest.
  const std::vector<std::vector<std::uint64_t>> cases = {
      {},           {3},           {3, 4, 5, 6, 7, 8}, {5, 5, 6},      {9, 4, 10},
      {0, 2, 3, 4}, {7, 71, 4099}, {4, 3, 1, 8},       {100, 99, 101},
  };
  for (const auto& ns : cases) {
    const auto leaves = address_leaves_at(alice.recv, ns);
    ASSERT_EQ(leaves.size(), ns.size());
    for (std::size_t i = 0; i < ns.size(); ++i) {
      // Each leaf is checked against address_leaf_at, which walks from the chain's index on its
      // own.
      EXPECT_EQ(leaves[i] ? to_hex(leaves[i]->bytes()) : "none", leaf_hex(alice.recv, ns[i]))
          << "index " << ns[i] << " at place " << i;
    }
  }
}

TEST(AddressChain, AnAdvanceBackwardsIsRefusedAndChangesNothing) {
  Side alice = side(kAlice, kBob);
  ASSERT_TRUE(advance_address_chain(alice.send, 5));
  const std::string key = to_hex(alice.send.key()), leaf5 = leaf_hex(alice.send, 5);

  // Both one below and far below the index are refused; index, key and leaf stay as they were
  // after the advance to 5.
  for (std::uint64_t n : {4u, 0u}) {
    EXPECT_FALSE(advance_address_chain(alice.send, n)) << n;
    EXPECT_EQ(alice.send.index(), 5u);
    EXPECT_EQ(to_hex(alice.send.key()), key);
    EXPECT_EQ(leaf_hex(alice.send, 5), leaf5);
  }
  // To its own index is allowed and is a no-op.
  EXPECT_TRUE(advance_address_chain(alice.send, 5));
  EXPECT_EQ(to_hex(alice.send.key()), key);
}

TEST(AddressChain, KeyAtItsIndexIsTheStoredKeyAndLeafHasThreeParts) {
  const Array<32> stored = sha256(as_bytes("restored chain key"));
  // Built from its stored form, the way a checkpoint restores it, at index 7.
  const AddressChain chain(stored, 7);
  const auto at7 = address_chain_key_at(chain, 7);
  ASSERT_TRUE(at7);
  EXPECT_EQ(to_hex(at7->view()), to_hex(stored));
  const auto at8 = address_chain_key_at(chain, 8);
  ASSERT_TRUE(at8);
  // One step forward is a single 32-byte HKDF-Expand with the chain-next label.
  EXPECT_EQ(to_hex(at8->view()),
            to_hex(hkdf_expand(stored, as_bytes(label::kAddrChainNext), 32).view()));
  EXPECT_FALSE(address_chain_key_at(chain, 6));
  EXPECT_FALSE(address_leaf_at(chain, 6));

  const auto leaf = address_leaf_at(chain, 7);
  ASSERT_TRUE(leaf);
  const ByteView all = leaf->bytes();
  EXPECT_EQ(to_hex(leaf->slot()), to_hex(all.subspan(0, 32)));
  EXPECT_EQ(to_hex(leaf->replica_key()), to_hex(all.subspan(32, 32)));
  EXPECT_EQ(to_hex(leaf->write_blinding()), to_hex(all.subspan(64, 32)));
  // The leaf is one 96-byte expand, so its slot is the 32-byte expand.
  EXPECT_EQ(to_hex(leaf->slot()),
            to_hex(hkdf_expand(stored, as_bytes(label::kAddrLeaf), 32).view()));
}

TEST(EffectiveSlot, DependsOnTheSlotAndTheKey) {
  const Array<32> slot = sha256(as_bytes("slot")), key = sha256(as_bytes("key"));
  Array<32> slot2 = slot, key2 = key;
  // One bit flipped in the slot and one in the key; each must change the result.
  slot2[0] ^= 1;
  key2[31] ^= 1;
  const Array<32> eff = effective_slot(slot, key);
  EXPECT_NE(eff, slot);
  EXPECT_NE(effective_slot(slot2, key), eff);
  EXPECT_NE(effective_slot(slot, key2), eff);
  // Swapping the arguments changes the hash, so slot and key are not interchangeable.
  EXPECT_NE(effective_slot(key, slot), eff);
}

// Two fixed, well-formed addresses used as known-good input.
constexpr std::string_view kDuck = "duckduckgogg42xjoc72x3sjasowoarfbgcmvfimaftt6twagswzczad";
constexpr std::string_view kOther = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd";

TEST(OnionV3, PublicAddressesVerifyAndReEncodeFromTheirKey) {
  for (std::string_view host : {kDuck, kOther}) {
    EXPECT_TRUE(is_valid_onion_v3(host)) << host;
    EXPECT_TRUE(is_valid_onion_v3(std::string(host) + ".onion")) << host;
    const auto raw = base32_decode(host);
    ASSERT_TRUE(raw);
    EXPECT_EQ(onion_v3_address(raw->view().first<32>()), host);
  }
}

TEST(OnionV3, MalformedTextsAreRefused) {
  std::string upper(kDuck);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string duck(kDuck);
  // A version-4 address with the checksum a version-4 key would have.
  const auto raw = *base32_decode(kDuck);
  const Array<1> v4{4};
  // Hashed with version 4 so the checksum matches; only the check of byte 34 can reject this text.
  const Array<32> sum = sha3_256({as_bytes(label::kOnionChecksum), raw.view().first(32), v4});
  Array<35> wrong_version;
  ByteWriter(wrong_version).bytes(raw.view().first(32)).bytes(std::span(sum).first(2)).u8(4);

  // The cases are upper case, suffixes in other cases or with trailing text, one character short
  // or long, and a leading space. They also cover an empty or suffix-only text, base32 padding,
  // and the digits 0 and 8, which lie outside the lower-case base32 alphabet.
  for (const std::string& text : {upper,
                                  upper + ".onion",
                                  duck + ".ONION",
                                  duck + ".Onion",
                                  duck + ".onion/",
                                  duck + "/",
                                  base32_encode(wrong_version),
                                  duck.substr(1),
                                  duck + "a",
                                  "a" + duck,
                                  " " + duck,
                                  duck + ".onion\n",
                                  duck + "onion",
                                  duck + ".onion.onion",
                                  std::string(".onion"),
                                  std::string(""),
                                  std::string("abcde"),
                                  duck.substr(0, 55) + "=",
                                  duck.substr(0, 20) + "0" + duck.substr(21),
                                  duck.substr(0, 20) + "8" + duck.substr(21)}) {
    EXPECT_FALSE(is_valid_onion_v3(text)) << text;
  }
}

TEST(OnionV3, ChangingAnyOneCharacterIsCaught) {
  for (std::size_t i = 0; i < kDuck.size(); ++i) {
    std::string changed(kDuck);
    // Each character becomes 'a', or 'b' if it already was 'a', so every position gets a different
    // character of the alphabet.
    changed[i] = kDuck[i] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(is_valid_onion_v3(changed)) << i;
    EXPECT_FALSE(is_valid_onion_v3(changed + ".onion")) << i;
  }
}

TEST(OnionV3, EveryKeyGivesAValid56CharacterAddressEndingInD) {
  for (std::string_view seed : {"k1", "k2", "k3"}) {
    const std::string addr = onion_v3_address(sha256(as_bytes(seed)));
    EXPECT_EQ(addr.size(), 56u);
    // The last 5 of the 280 bits are the low bits of the version byte 0x03, value 3, which base32
    // spells 'd'.
    EXPECT_EQ(addr.back(), 'd');
    EXPECT_TRUE(is_valid_onion_v3(addr));
  }
}

}  // namespace
}  // namespace qv::crypto
