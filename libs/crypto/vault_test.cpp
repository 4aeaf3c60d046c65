#include "crypto/vault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "platform/random.hpp"

namespace qv::crypto {
namespace {

// Cheap parameters that satisfy the rule, so the logic around Argon2id can be
// tested without paying 256 MiB per run.
constexpr VaultParams kCheap{8, 1, 1};

const Array<32> kDevice = sha256(as_bytes("device key"));

Bytes vault_pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// A plaintext of `size` bytes whose length field says `length`, followed by
// `data`; the way a key holder could present a slot that seal_vault_slot
// never writes.
Bytes slot_plaintext(std::size_t size, std::uint32_t length, ByteView data = {}) {
  Bytes p(size, 0x33);
  ByteWriter(std::span(p).first(4 + data.size())).u32(length).bytes(data);
  return p;
}

// Seals an arbitrary plaintext into slot i, in the written form (16360-byte
// plaintext behind a stored nonce) or the older form (16384-byte plaintext,
// derived nonce, the whole slot sealed).
VaultSlot raw_slot(const AccountVault& v, Key32 password_key, Key32 device_key, std::size_t i,
                   ByteView plain, bool older) {
  const auto keys = vault_region_keys(v.salt, password_key, device_key, i);
  const Key32 rk = keys.view().first<32>();
  const Array<1> ad{static_cast<std::uint8_t>(i)};
  VaultSlot slot{};
  if (older) {
    EXPECT_EQ(plain.size(), kVaultOlderPlainSize);
    aead_seal_into(rk, keys.view().subspan<32, 24>(), plain, ad, slot);
  } else {
    EXPECT_EQ(plain.size(), kVaultPlainSize);
    const Array<24> nonce = platform::random_array<24>();
    std::copy(nonce.begin(), nonce.end(), slot.begin());
    aead_seal_into(rk, nonce, plain, ad, std::span(slot).subspan(24));
  }
  return slot;
}

void put_slot(AccountVault& v, std::size_t i, const VaultSlot& s) {
  std::copy(s.begin(), s.end(), v.slot(i).begin());
}

// The slots that open (in either form) under a key.
std::vector<std::size_t> slots_opened_by(const AccountVault& v, Key32 key,
                                         Key32 device_key = kDevice) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < kVaultSlotCount; ++i) {
    if (open_vault_slot(v, key, device_key, i)) out.push_back(i);
  }
  return out;
}

// Byte ranges of the file in which two encodings differ, as slot numbers
// (-1 for the header).
std::set<int> changed_parts(const Bytes& a, const Bytes& b) {
  std::set<int> parts;
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
    if (a[k] == b[k]) continue;
    parts.insert(k < kVaultHeaderSize ? -1
                                      : static_cast<int>((k - kVaultHeaderSize) / kVaultSlotSize));
  }
  return parts;
}

CreatedVault create_or_fail(std::span<const VaultRegion> regions, VaultParams params = kCheap) {
  auto created = create_vault(regions, params);
  if (!created) {
    ADD_FAILURE() << "create_vault: " << vault_error_name(created.error());
    return {};
  }
  return std::move(*created);
}

// A vault of three regions as an account uses it: unlock, decoy and wipe.
struct ThreeRegions {
  Bytes real = vault_pattern(3000, 1);
  Bytes decoy = vault_pattern(2000, 2);
  CreatedVault created;
  ThreeRegions() {
    const VaultRegion regions[] = {{as_bytes("unlock pw"), kDevice, real},
                                   {as_bytes("decoy pw"), kDevice, decoy},
                                   {as_bytes("wipe pw"), kDevice, as_bytes(label::kWipeSentinel)}};
    created = create_or_fail(regions);
  }
  AccountVault& vault() { return created.vault; }
  Key32 key(std::size_t k) const { return created.password_keys.at(k); }
};

// ---------------------------------------------------------------- file

TEST(VaultFile, ParsesOnlyTheExactSizeAndEncodesBack) {
  for (std::size_t size : {0u, 28u, 131227u, 131229u}) {
    const auto r = parse_vault_file(Bytes(size, 1));
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error(), VaultError::BadContainer) << size;
  }
  // The header fields are little-endian and in their places.
  Bytes file = vault_pattern(kVaultFileSize);
  ByteWriter(std::span(file).subspan(16, 12)).u32(0x01020304).u32(0x0A0B0C0D).u32(0xFFFFFF);
  const auto v = parse_vault_file(file);
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::equal(v->salt.begin(), v->salt.end(), file.begin()));
  EXPECT_EQ(v->params.m_kib, 0x01020304u);
  EXPECT_EQ(v->params.t, 0x0A0B0C0Du);
  EXPECT_EQ(v->params.p, 0xFFFFFFu);
  EXPECT_TRUE(std::equal(v->slot(7).begin(), v->slot(7).end(), file.end() - kVaultSlotSize));
  EXPECT_EQ(encode_vault_file(*v), file);
}

// ---------------------------------------------------------------- the parameter rule

// A stand-in for Argon2id that only records that it ran.
int g_kdf_calls = 0;
Argon2Params g_kdf_params{};
std::expected<void, int> counting_kdf(ByteView, ByteView, Argon2Params p,
                                      std::span<std::uint8_t> out) {
  ++g_kdf_calls;
  g_kdf_params = p;
  std::fill(out.begin(), out.end(), 0x42);
  return {};
}
std::expected<void, int> failing_kdf(ByteView, ByteView, Argon2Params, std::span<std::uint8_t>) {
  ++g_kdf_calls;
  return std::unexpected(-22);
}

TEST(VaultParamsRule, RefusedHeadersNeverReachArgon2id) {
  struct Case {
    VaultParams p;
    bool valid;
  };
  const Case cases[] = {
      {{8, 1, 0}, false},                          // p = 0
      {{8u * 16777216u, 1, 16777216}, false},      // p = 2^24
      {{8, 0, 1}, false},                          // t = 0
      {{7, 1, 1}, false},                          // m = 7
      {{15, 1, 2}, false},                         // m = 8p − 1
      {{8u * 16777215u - 1, 1, 16777215}, false},  // m = 8p − 1 at the largest p
      {{0, 0, 0}, false},
      {{8, 1, 1}, true},  // m = 8p, p = 1
      {{16, 1, 2}, true},
      {{8u * 16777215u, 1, 16777215}, true},  // the largest p
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 1}, true},  // the rule sets no upper bound
  };
  AccountVault v;
  for (const auto& c : cases) {
    const std::string what =
        std::to_string(c.p.m_kib) + "/" + std::to_string(c.p.t) + "/" + std::to_string(c.p.p);
    EXPECT_EQ(vault_params_valid(c.p), c.valid) << what;
    v.params = c.p;
    g_kdf_calls = 0;
    const auto r = detail::open_vault_using(counting_kdf, v, as_bytes("pw"), kDevice);
    if (c.valid) {
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(g_kdf_calls, 1) << what;
      EXPECT_EQ(g_kdf_params.m_kib, c.p.m_kib);
      EXPECT_EQ(g_kdf_params.t, c.p.t);
      EXPECT_EQ(g_kdf_params.p, c.p.p);
      EXPECT_FALSE(r->plaintext) << what;  // the zero body holds no region
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), VaultError::Argon2) << what;
      EXPECT_EQ(g_kdf_calls, 0) << what << ": Argon2id ran for a refused header";
    }
  }

  // A derivation that fails is Argon2 too, before any slot is tried.
  v.params = kCheap;
  g_kdf_calls = 0;
  const auto failed = detail::open_vault_using(failing_kdf, v, as_bytes("pw"), kDevice);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), VaultError::Argon2);
  EXPECT_EQ(g_kdf_calls, 1);

  // create_vault applies the same rule, but only when there is a region to seal.
  const VaultRegion one[] = {{as_bytes("pw"), kDevice, as_bytes("x")}};
  EXPECT_EQ(create_vault(one, {8, 1, 0}).error(), VaultError::Argon2);
  EXPECT_EQ(create_vault(one, {7, 1, 1}).error(), VaultError::Argon2);
  const auto empty = create_vault({}, {0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->password_keys.empty());
  EXPECT_EQ(empty->vault.params.p, 0u);
}

TEST(VaultParamsRule, SmallestValidHeaderRunsRealArgon2idAndOpens) {
  // m = 8, t = 1, p = 1: accepted, and the key open_vault derives is the one
  // creation returned.
  const VaultRegion one[] = {{as_bytes("pw"), kDevice, as_bytes("smallest")}};
  const auto created = create_or_fail(one, {8, 1, 1});
  const auto opened = open_vault(created.vault, as_bytes("pw"), kDevice);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->plaintext);
  EXPECT_TRUE(ct_equal(*opened->plaintext, as_bytes("smallest")));
  ASSERT_EQ(created.password_keys.size(), 1u);
  EXPECT_TRUE(opened->password_key == created.password_keys[0]);
}

// ---------------------------------------------------------------- creation

TEST(CreateVault, RefusesTooManyAndTooLongRegions) {
  const Bytes small(10, 1), big(kVaultMaxData + 1, 2);
  std::vector<VaultRegion> nine(9, VaultRegion{as_bytes("pw"), kDevice, small});
  EXPECT_EQ(create_vault(nine, kCheap).error(), VaultError::TooManyEntries);
  nine[3].plaintext = big;  // the count is checked first
  EXPECT_EQ(create_vault(nine, kCheap).error(), VaultError::TooManyEntries);

  const VaultRegion too_long[] = {{as_bytes("a"), kDevice, small}, {as_bytes("b"), kDevice, big}};
  EXPECT_EQ(create_vault(too_long, kCheap).error(), VaultError::PayloadTooLong);

  const std::vector<VaultRegion> eight(8, VaultRegion{as_bytes("pw"), kDevice, small});
  const auto full = create_vault(eight, kCheap);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->password_keys.size(), 8u);
  // Eight regions under one password fill every slot.
  EXPECT_EQ(slots_opened_by(full->vault, full->password_keys[0]).size(), 8u);
}

TEST(CreateVault, ThreeRegionsEachOpenOnlyUnderTheirOwnPassword) {
  ThreeRegions t;
  auto& v = t.vault();
  ASSERT_EQ(t.created.password_keys.size(), 3u);
  EXPECT_EQ(v.params.m_kib, kCheap.m_kib);
  EXPECT_EQ(v.params.t, kCheap.t);
  EXPECT_EQ(v.params.p, kCheap.p);

  // Each key opens exactly one slot, the three slots are distinct, and the
  // five others open under none of them.
  std::set<std::size_t> used;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto opened = slots_opened_by(v, t.key(k));
    ASSERT_EQ(opened.size(), 1u) << k;
    used.insert(opened[0]);
  }
  EXPECT_EQ(used.size(), 3u);

  // Through the file and back, each password finds its own plaintext and the
  // key that creation returned for it.
  const auto reread = parse_vault_file(encode_vault_file(v));
  ASSERT_TRUE(reread);
  EXPECT_TRUE(*reread == v);
  const std::pair<const char*, ByteView> expected[] = {
      {"unlock pw", t.real}, {"decoy pw", t.decoy}, {"wipe pw", as_bytes(label::kWipeSentinel)}};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto opened = open_vault(*reread, as_bytes(expected[k].first), kDevice);
    ASSERT_TRUE(opened && opened->plaintext) << k;
    EXPECT_TRUE(ct_equal(*opened->plaintext, expected[k].second)) << k;
    EXPECT_TRUE(opened->password_key == t.created.password_keys[k]) << k;
  }

  // A wrong password, or the right one with another device key, finds
  // nothing; that is not an error.
  const auto wrong = open_vault(*reread, as_bytes("unlock PW"), kDevice);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->plaintext);
  Array<32> other_device = kDevice;
  other_device[31] ^= 1;
  const auto other = open_vault(*reread, as_bytes("unlock pw"), other_device);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->plaintext);
}

TEST(CreateVault, SlotsComeFromAFreshPermutationAndFreshRandomBytes) {
  // One region per vault: over 40 vaults it cannot keep landing in the same
  // slot (chance 8^-39 if the permutation is uniform), and no two vaults
  // share a salt or a body.
  std::set<std::size_t> slots;
  std::set<Bytes> salts, files;
  const VaultRegion one[] = {{as_bytes("pw"), kDevice, as_bytes("data")}};
  for (int n = 0; n < 40; ++n) {
    const auto c = create_or_fail(one);
    const auto opened = slots_opened_by(c.vault, c.password_keys.at(0));
    ASSERT_EQ(opened.size(), 1u);
    slots.insert(opened[0]);
    salts.insert(Bytes(c.vault.salt.begin(), c.vault.salt.end()));
    files.insert(encode_vault_file(c.vault));
  }
  EXPECT_GE(slots.size(), 4u);
  EXPECT_EQ(salts.size(), 40u);
  EXPECT_EQ(files.size(), 40u);
}

TEST(CreateVault, ProductionParametersOnce) {
  // The one Argon2id run of 256 MiB in this binary: the header holds the
  // production parameters and the key creation returns opens the region.
  const VaultRegion one[] = {{as_bytes("real password"), kDevice, as_bytes("account")}};
  const auto c = create_or_fail(one, kVaultCreateParams);
  EXPECT_EQ(c.vault.params.m_kib, 262144u);
  EXPECT_EQ(c.vault.params.t, 3u);
  EXPECT_EQ(c.vault.params.p, 1u);
  ASSERT_EQ(c.password_keys.size(), 1u);
  const auto data = open_vault_with_key(c.vault, c.password_keys[0], kDevice);
  ASSERT_TRUE(data);
  EXPECT_TRUE(ct_equal(*data, as_bytes("account")));
}

// ---------------------------------------------------------------- sizes

TEST(VaultSizes, LargestRegionFitsAndOneMoreByteChangesNothing) {
  const Bytes largest = vault_pattern(kVaultMaxData, 5);
  const VaultRegion one[] = {{as_bytes("pw"), kDevice, largest}};
  auto c = create_or_fail(one);
  const auto opened = open_vault_with_key(c.vault, c.password_keys.at(0), kDevice);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(ct_equal(*opened, largest));

  const Bytes before = encode_vault_file(c.vault);
  const auto r = reseal_vault(c.vault, c.password_keys[0], kDevice, vault_pattern(kVaultMaxData + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VaultError::PayloadTooLong);
  EXPECT_EQ(encode_vault_file(c.vault), before);
  EXPECT_EQ(
      seal_vault_slot(c.vault, c.password_keys[0], kDevice, 0, vault_pattern(kVaultMaxData + 1)).error(),
      VaultError::PayloadTooLong);

  const auto resealed =
      reseal_vault(c.vault, c.password_keys[0], kDevice, vault_pattern(kVaultMaxData, 9));
  ASSERT_TRUE(resealed);
  EXPECT_TRUE(*resealed);
  const auto again = open_vault_with_key(c.vault, c.password_keys[0], kDevice);
  ASSERT_TRUE(again);
  EXPECT_TRUE(ct_equal(*again, vault_pattern(kVaultMaxData, 9)));
}

// ---------------------------------------------------------------- re-sealing

TEST(ResealVault, RewritesOnlyItsOwnSlot) {
  ThreeRegions t;
  auto& v = t.vault();
  const std::size_t decoy_slot = slots_opened_by(v, t.key(1)).at(0);

  const Bytes before = encode_vault_file(v);
  const Bytes changed = vault_pattern(5000, 7);
  ASSERT_EQ(reseal_vault(v, t.key(1), kDevice, changed), true);
  const Bytes once = encode_vault_file(v);
  EXPECT_EQ(changed_parts(before, once), std::set<int>{static_cast<int>(decoy_slot)});

  // The same plaintext again: fresh nonce and fill, so different bytes.
  ASSERT_EQ(reseal_vault(v, t.key(1), kDevice, changed), true);
  const Bytes twice = encode_vault_file(v);
  EXPECT_EQ(changed_parts(once, twice), std::set<int>{static_cast<int>(decoy_slot)});

  const auto decoy = open_vault_with_key(v, t.key(1), kDevice);
  ASSERT_TRUE(decoy);
  EXPECT_TRUE(ct_equal(*decoy, changed));
  const auto real = open_vault_with_key(v, t.key(0), kDevice);
  ASSERT_TRUE(real);
  EXPECT_TRUE(ct_equal(*real, t.real));
  const auto wipe_region = open_vault_with_key(v, t.key(2), kDevice);
  ASSERT_TRUE(wipe_region);
  EXPECT_TRUE(ct_equal(*wipe_region, as_bytes(label::kWipeSentinel)));

  // A key that opens nothing: false, and nothing changes.
  const Array<32> stranger = sha256(as_bytes("stranger"));
  EXPECT_EQ(reseal_vault(v, stranger, kDevice, changed), false);
  EXPECT_EQ(encode_vault_file(v), twice);
}

TEST(ResealVault, OlderFormSlotOpensAndComesBackInTheWrittenForm) {
  ThreeRegions t;
  auto& v = t.vault();
  const std::size_t slot = slots_opened_by(v, t.key(0)).at(0);

  // The older form holds up to 16380 bytes of data.
  for (std::size_t n : {0u, 100u, 16380u}) {
    const Bytes data = vault_pattern(n, 3);
    put_slot(
        v, slot,
        raw_slot(v, t.key(0), kDevice, slot,
                 slot_plaintext(kVaultOlderPlainSize, static_cast<std::uint32_t>(n), data), true));
    const auto opened = open_vault_with_key(v, t.key(0), kDevice);
    ASSERT_TRUE(opened) << n;
    EXPECT_TRUE(ct_equal(*opened, data)) << n;
    EXPECT_EQ(open_vault_slot(v, t.key(0), kDevice, slot)->size(), kVaultOlderPlainSize);
  }

  ASSERT_EQ(reseal_vault(v, t.key(0), kDevice, as_bytes("new state")), true);
  const auto plain = open_vault_slot(v, t.key(0), kDevice, slot);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), kVaultPlainSize);  // the written form now
  const auto opened = open_vault_with_key(v, t.key(0), kDevice);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(ct_equal(*opened, as_bytes("new state")));
}

TEST(ResealVault, LengthFieldsThatDoNotFitAreNeverARegion) {
  // Authentic slots whose length field lies; L + 4 is compared without
  // 32-bit overflow, so none of these reads past the plaintext.
  struct Case {
    bool older;
    std::uint32_t length;
    bool fits;
  };
  const Case cases[] = {
      {false, 16356, true},       {false, 16357, false}, {false, 0xFFFFFFFC, false},
      {false, 0xFFFFFFFF, false}, {true, 16380, true},   {true, 16381, false},
      {true, 0xFFFFFFFF, false},
  };
  const VaultRegion one[] = {{as_bytes("pw"), kDevice, as_bytes("original")}};
  for (const auto& c : cases) {
    auto created = create_or_fail(one);
    AccountVault& v = created.vault;
    const Key32 key = created.password_keys.at(0);
    const std::size_t slot = slots_opened_by(v, key).at(0);
    const std::size_t size = c.older ? kVaultOlderPlainSize : kVaultPlainSize;
    put_slot(v, slot, raw_slot(v, key, kDevice, slot, slot_plaintext(size, c.length), c.older));

    const auto opened = open_vault_with_key(v, key, kDevice);
    const Bytes before = encode_vault_file(v);
    const auto resealed = reseal_vault(v, key, kDevice, as_bytes("after"));
    ASSERT_TRUE(resealed);
    if (c.fits) {
      ASSERT_TRUE(opened) << c.length;
      EXPECT_EQ(opened->size(), c.length);
      EXPECT_TRUE(*resealed);
    } else {
      EXPECT_FALSE(opened) << c.length;
      // Re-sealing follows opening: no region, so nothing is written.
      EXPECT_FALSE(*resealed) << c.length;
      EXPECT_EQ(encode_vault_file(v), before) << c.length;
    }
  }
}

TEST(ResealVault, WritesTheSlotThatOpeningAnsweredFrom) {
  // Two regions under one password open under one key. Damage the length
  // field of the lower slot: opening then answers from the higher one, and
  // re-sealing must write there too, not over the lower slot, or the change
  // would be lost on the next opening.
  const VaultRegion two[] = {{as_bytes("same"), kDevice, as_bytes("first")},
                             {as_bytes("same"), kDevice, as_bytes("second")}};
  auto c = create_or_fail(two);
  AccountVault& v = c.vault;
  const Key32 key = c.password_keys.at(0);
  const auto slots = slots_opened_by(v, key);
  ASSERT_EQ(slots.size(), 2u);
  const std::size_t low = slots[0], high = slots[1];

  put_slot(v, low,
           raw_slot(v, key, kDevice, low, slot_plaintext(kVaultPlainSize, 0xFFFFFFFF), false));
  const auto high_data = open_vault_slot(v, key, kDevice, high);
  ASSERT_TRUE(high_data);
  const auto opened = open_vault_with_key(v, key, kDevice);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(ct_equal(*opened, high_data->view().subspan(4, opened->size())));

  const Bytes before = encode_vault_file(v);
  ASSERT_EQ(reseal_vault(v, key, kDevice, as_bytes("changed")), true);
  EXPECT_EQ(changed_parts(before, encode_vault_file(v)), std::set<int>{static_cast<int>(high)});
  const auto reopened = open_vault_with_key(v, key, kDevice);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(ct_equal(*reopened, as_bytes("changed")));
}

// ---------------------------------------------------------------- slots and keys

TEST(VaultSlots, RegionKeysDependOnEveryInput) {
  const Array<16> salt_a{1}, salt_b{2};
  const Array<32> pk = sha256(as_bytes("password key"));
  Array<32> other_device = kDevice;
  other_device[0] ^= 0x80;
  std::set<Bytes> seen;
  auto add = [&](const Secret<56>& k) { seen.insert(Bytes(k.view().begin(), k.view().end())); };
  for (std::size_t i = 0; i < kVaultSlotCount; ++i) add(vault_region_keys(salt_a, pk, kDevice, i));
  add(vault_region_keys(salt_b, pk, kDevice, 0));
  add(vault_region_keys(salt_a, pk, other_device, 0));
  add(vault_region_keys(salt_a, kDevice, pk, 0));  // the two keys swapped
  EXPECT_EQ(seen.size(), 11u);
}

TEST(VaultSlots, SealedSlotsOpenOnlyInTheirOwnPlace) {
  AccountVault v;
  platform::random_bytes(v.salt);
  const Array<32> pk = sha256(as_bytes("password key"));
  const auto s = seal_vault_slot(v, pk, kDevice, 5, as_bytes("region"));
  ASSERT_TRUE(s);
  put_slot(v, 5, *s);
  put_slot(v, 6, *s);  // the same bytes in another slot: bound to slot 5

  const auto plain = open_vault_slot(v, pk, kDevice, 5);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), kVaultPlainSize);
  EXPECT_TRUE(ct_equal(plain->view().subspan(4, 6), as_bytes("region")));
  // The fill behind the data is random, not zeros.
  const ByteView fill = plain->view().subspan(10);
  EXPECT_LT(std::count(fill.begin(), fill.end(), 0), 200);
  EXPECT_FALSE(open_vault_slot(v, pk, kDevice, 6));

  for (std::size_t at : {0u, 23u, 100u, 16399u}) {
    AccountVault tampered = v;
    tampered.slot(5)[at] ^= 1;
    EXPECT_FALSE(open_vault_slot(tampered, pk, kDevice, 5)) << at;
  }
  // A salt change alone moves every key.
  AccountVault resalted = v;
  resalted.salt[15] ^= 1;
  EXPECT_FALSE(open_vault_slot(resalted, pk, kDevice, 5));

  const auto s2 = seal_vault_slot(v, pk, kDevice, 5, as_bytes("region"));
  ASSERT_TRUE(s2);
  EXPECT_NE(*s, *s2);
}

TEST(VaultSlots, RandomBodyUnderAValidCheapHeaderOpensToNothing) {
  // A valid cheap header over a random salt and body: it parses, and no
  // password finds a region in it (one Argon2id run each, then nothing).
  AccountVault v;
  platform::random_bytes(v.salt);
  platform::random_bytes(v.body());
  v.params = kCheap;
  const auto file = encode_vault_file(v);
  const auto parsed = parse_vault_file(file);
  ASSERT_TRUE(parsed);
  for (const char* pw : {"", "password", "unlock pw"}) {
    const auto r = open_vault(*parsed, as_bytes(pw), kDevice);
    ASSERT_TRUE(r) << pw;
    EXPECT_FALSE(r->plaintext) << pw;
  }
}

}  // namespace
}  // namespace qv::crypto
