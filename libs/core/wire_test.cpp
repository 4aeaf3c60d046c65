#include "core/wire.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/sodium.hpp"

namespace qv::core {
namespace {

using crypto::Array;
using crypto::as_bytes;
using crypto::Bytes;
using crypto::ByteView;
using crypto::sha256;
using crypto::to_hex;
using crypto::View;

// A search with a 6-bit filter and an 8 KiB Argon2id that must show 2
// leading zero bits: the same logic as production, over cheap parameters.
constexpr crypto::detail::PowParams kCheap{6, 2, {8, 1, 1}};

std::uint64_t cheap_solve(ByteView domain, View<32> slot, ByteView payload) {
  return crypto::detail::solve_pow_with(domain, slot, payload, kCheap);
}

// Whether `counter` passes both tests of kCheap, checked from the pieces.
bool cheap_passes(ByteView domain, View<32> slot, ByteView payload, std::uint64_t counter) {
  const Array<32> pre = crypto::pow_preimage(domain, slot, payload);
  Array<40> h;
  crypto::ByteWriter(h).bytes(pre).u64(counter);
  if (crypto::leading_zero_bits(sha256(ByteView(h))) < kCheap.prefilter_bits) return false;
  return crypto::leading_zero_bits(crypto::detail::pow_argon2_hash_with(
             domain, slot, payload, counter, kCheap.argon2)) >= kCheap.argon2_bits;
}

bool verifies(View<32> key, ByteView signature, ByteView message) {
  crypto::ensure_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             key.data()) == 0;
}

// A record as a channel with write authorisation builds it.
RelayRecord signed_record(std::string_view tag) {
  RelayRecord record;
  for (std::size_t i = 0; i < record.blob.size(); ++i) {
    record.blob[i] = static_cast<std::uint8_t>(i * 31 + tag.size());
  }
  record.slot = sha256(as_bytes(std::string(tag) + " slot"));
  const auto key = crypto::wauth_key_from_seed(sha256(as_bytes(std::string(tag) + " seed")));
  record.write_proof =
      crypto::wauth_sign_blinded(key, sha256(as_bytes(std::string(tag) + " blind")),
                                 crypto::wauth_message_digest(record.slot, record.blob));
  record.address = crypto::effective_slot(record.slot, View<32>(record.write_proof->data(), 32));
  return record;
}

TEST(PowRelayWrite, ARecordWithoutWriteProofHasNoHeader) {
  RelayRecord record = signed_record("plain");
  record.write_proof.reset();
  record.address = record.slot;
  bool called = false;
  const auto header = pow_relay_write(record, [&](ByteView, View<32>, ByteView) {
    called = true;
    return std::uint64_t{0};
  });
  EXPECT_FALSE(header);
  EXPECT_FALSE(called);  // no work is spent on a record that cannot be written
}

TEST(PowRelayWrite, HeaderCarriesTheProofAndWorkOverTheEffectiveSlot) {
  const RelayRecord record = signed_record("one");
  std::string domain, slot, payload;
  const auto header = pow_relay_write(record, [&](ByteView d, View<32> s, ByteView p) {
    domain.assign(d.begin(), d.end());
    slot = to_hex(s), payload = to_hex(p);
    return cheap_solve(d, s, p);
  });
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind, kAuthorizedWrite);
  EXPECT_EQ(to_hex(header->write_key), to_hex(ByteView(*record.write_proof).first(32)));
  EXPECT_EQ(to_hex(header->signature), to_hex(ByteView(*record.write_proof).last(64)));
  EXPECT_EQ(to_hex(header->slot), to_hex(record.slot));
  EXPECT_EQ(to_hex(crypto::effective_slot(header->slot, header->write_key)),
            to_hex(record.address));
  // The work was searched under the key-value domain, over the effective
  // slot (not the slot the header carries) and the whole blob.
  EXPECT_EQ(domain, "vellmoran/v1/pow/kv");
  EXPECT_EQ(slot, to_hex(record.address));
  EXPECT_EQ(payload, to_hex(record.blob));
  // It is the smallest counter that passes, checked from the pieces.
  const ByteView kv = as_bytes(crypto::label::kPowKv);
  EXPECT_TRUE(cheap_passes(kv, record.address, record.blob, header->work));
  for (std::uint64_t c = 0; c < header->work; ++c) {
    EXPECT_FALSE(cheap_passes(kv, record.address, record.blob, c)) << c;
  }
  // And the signature is a plain Ed25519 signature under A′.
  EXPECT_TRUE(verifies(header->write_key, header->signature,
                       crypto::wauth_message_digest(record.slot, record.blob)));
}

TEST(AuthorizeRelayWrite, LandsWhereTheInviteAddressSaysForEveryIndex) {
  const Array<32> s = sha256(as_bytes("link secret")), slot = sha256(as_bytes("bundle slot"));
  const Bytes payload(4096, 0x42);
  std::vector<std::string> addresses;
  for (std::uint64_t index :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, ~std::uint64_t{0}}) {
    const RelayWriteHeader header = authorize_relay_write(s, index, slot, payload, cheap_solve);
    const Array<32> address = invite_write_address(s, index, slot);
    EXPECT_EQ(to_hex(crypto::effective_slot(header.slot, header.write_key)), to_hex(address))
        << index;
    EXPECT_EQ(header.kind, kAuthorizedWrite);
    EXPECT_EQ(to_hex(header.slot), to_hex(slot));
    EXPECT_EQ(header.work, cheap_solve(as_bytes(crypto::label::kPowKv), address, payload));
    EXPECT_TRUE(
        verifies(header.write_key, header.signature, crypto::wauth_message_digest(slot, payload)))
        << index;
    addresses.push_back(to_hex(address));
  }
  // Every index is its own address; the same index under another secret or
  // slot is another address too.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(std::unique(addresses.begin(), addresses.end()), addresses.end());
  const std::string a0 = to_hex(invite_write_address(s, 0, slot));
  EXPECT_NE(to_hex(invite_write_address(sha256(as_bytes("other secret")), 0, slot)), a0);
  EXPECT_NE(to_hex(invite_write_address(s, 0, sha256(as_bytes("other slot")))), a0);
}

TEST(AuthorizeRelayWrite, KeyAndBlindingComeFromTheLinkSecret) {
  // Rebuilt from the derivations it is made of, the blinded key matches.
  const Array<32> s = sha256(as_bytes("link secret 2")), slot = sha256(as_bytes("answer slot"));
  const std::uint64_t index = 3;
  const auto seed = crypto::hkdf_expand_key<32>(s, as_bytes("vellmoran/v1/inv-wauth-seed"));
  crypto::ByteWriter info;
  info.str("vellmoran/v1/inv-wauth-blind").u64(index);
  const auto blind = crypto::hkdf_expand_key<32>(s, info.view());
  const auto a_blinded =
      crypto::blind_public_key(crypto::wauth_public_key(crypto::wauth_key_from_seed(seed)), blind);
  ASSERT_TRUE(a_blinded);
  const RelayWriteHeader header =
      authorize_relay_write(s, index, slot, Bytes{1, 2, 3}, cheap_solve);
  EXPECT_EQ(to_hex(header.write_key), to_hex(*a_blinded));
}

TEST(RejectedWritesNotice, NumberThenTheFixedText) {
  const std::string eight = rejected_writes_notice(8);
  EXPECT_TRUE(eight.starts_with("8 ardışık yazım REDDEDİLDİ. Relay doluluk")) << eight;
  EXPECT_TRUE(eight.ends_with("sürerse relay operatörüne söyle.")) << eight;
  // Three causes, and it announces three.
  EXPECT_NE(eight.find("Üç ihtimal"), std::string::npos);
  EXPECT_EQ(eight.find("İki ihtimal"), std::string::npos);
  EXPECT_NE(eight.find(" (3) Relay dolu"), std::string::npos);
  EXPECT_EQ(rejected_writes_notice(4294967295u), "4294967295" + eight.substr(1));
  EXPECT_EQ(rejected_writes_notice(0), "0" + eight.substr(1));
}

}  // namespace
}  // namespace qv::core
