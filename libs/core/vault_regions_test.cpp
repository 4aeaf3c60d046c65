/*
 * Tests the account vault layer against one vault created per suite with cheap Argon2id
 * parameters, holding a real and a decoy state told apart by relay and first account-secret byte.
 * open_account_vault_using is driven with counting_kdf to show which paths run no derivation, and
 * changed_slots compares files slot by slot to show that a re-seal touches a single region.
 * Stand-alone tests cover equal passwords, vault errors passing through, plaintext classification
 * and the status words.
 */
#include "core/vault_regions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/argon2.hpp"
#include "crypto/hash.hpp"
#include "crypto/labels.hpp"

namespace qv::core {
namespace {

using crypto::as_bytes;
using crypto::Bytes;

// Cheap parameters that satisfy the vault's rule: the logic around Argon2id
// is tested without 256 MiB per run.
constexpr crypto::VaultParams kCheap{8, 1, 1};
// A fixed hash, so every run uses the same device key. Re-sealing under any other device key must
// then find no region.
const crypto::Array<32> kDevice = crypto::sha256(as_bytes("master key"));

// Every byte is v. It serves both as an account secret and as a key no region was made with.
crypto::Array<32> filled(std::uint8_t v) {
  crypto::Array<32> a;
  a.fill(v);
  return a;
}

// expect_account later reads the secret back from account_secret[0].
AccountState state_named(const char* relay, std::uint8_t secret) {
  AccountState s = new_account_state(filled(secret));
  set_relay_address(s, relay);
  return s;
}

// The relay and account secret say which account a state is.
void expect_account(const std::optional<AccountState>& s, const char* relay, std::uint8_t secret) {
  // ASSERT_TRUE returns only from this helper, so the test goes on; the comparisons below are
  // skipped for a missing state.
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->relay, relay);
  EXPECT_EQ(s->account_secret[0], secret);
}

// Counts the password derivations open_account_vault runs.
int g_kdf_runs = 0;
// Has the signature open_account_vault_using takes. Each test resets the global counter before the
// call it measures.
std::expected<void, int> counting_kdf(crypto::ByteView password, crypto::ByteView salt,
                                      crypto::Argon2Params params, std::span<std::uint8_t> out) {
  ++g_kdf_runs;
  // Forwards to the real Argon2id, so an open through it can still succeed.
  return crypto::argon2id(password, salt, params, out);
}

class AccountVaultTest : public ::testing::Test {
 protected:
  // Creating a vault runs Argon2id, so it happens once and every TEST_F shares the result. The
  // tests only read it and work on copies of the file.
  static void SetUpTestSuite() {
    auto created = create_account_vault(state_named("real.onion", 1), state_named("decoy.onion", 2),
                                        as_bytes("unlock pw"), as_bytes("decoy pw"),
                                        as_bytes("wipe pw"), kDevice, kCheap);
    ASSERT_TRUE(created.has_value());
    // Owned by the suite and freed in TearDownTestSuite.
    created_ = new CreatedAccountVault(std::move(*created));
  }
  static void TearDownTestSuite() {
    delete created_;
    created_ = nullptr;
  }
  static const Bytes& file() { return created_->file; }

  // On an error this records a failure but still returns a default value with status Wrong, so the
  // caller's checks fail instead of dereferencing an empty expected.
  static OpenedAccountVault open(const Bytes& f, const char* password) {
    auto opened = open_account_vault(f, as_bytes(password), kDevice);
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : OpenedAccountVault{};
  }

  static CreatedAccountVault* created_;
};
CreatedAccountVault* AccountVaultTest::created_ = nullptr;

TEST_F(AccountVaultTest, CreationChecksTheUnlockRegion) {
  EXPECT_EQ(file().size(), crypto::kVaultFileSize);
  EXPECT_EQ(created_->check.status, VaultOpenStatus::Ok);
  expect_account(created_->check.state, "real.onion", 1);
}

TEST_F(AccountVaultTest, EachPasswordOpensItsOwnRegion) {
  const OpenedAccountVault real = open(file(), "unlock pw");
  EXPECT_EQ(real.status, VaultOpenStatus::Ok);
  expect_account(real.state, "real.onion", 1);
  // The key derived from the unlock password equals the one creation returned, which is what lets
  // a session re-seal without deriving again.
  EXPECT_EQ(crypto::to_hex(real.password_key.view()), crypto::to_hex(created_->unlock_key.view()));

  const OpenedAccountVault decoy = open(file(), "decoy pw");
  EXPECT_EQ(decoy.status, VaultOpenStatus::Ok);
  expect_account(decoy.state, "decoy.onion", 2);

  const OpenedAccountVault wipe = open(file(), "wipe pw");
  EXPECT_EQ(wipe.status, VaultOpenStatus::Wiped);
  EXPECT_FALSE(wipe.state.has_value());

  // Near misses: empty, a prefix, a trailing space, a changed case and a trailing newline. The
  // quoted password in the message names the one that opened something.
  for (const char* other : {"", "unlock", "unlock pw ", "Unlock pw", "wipe pw\n"}) {
    const OpenedAccountVault wrong = open(file(), other);
    EXPECT_EQ(wrong.status, VaultOpenStatus::Wrong) << '"' << other << '"';
    EXPECT_FALSE(wrong.state.has_value());
  }
}

TEST_F(AccountVaultTest, AFileOfTheWrongSizeIsRefusedBeforeAnyDerivation) {
  for (std::size_t size :
       {crypto::kVaultFileSize - 1, crypto::kVaultFileSize + 1, std::size_t{0}}) {
    Bytes f = file();
    f.resize(size, 0);
    // Reset for each size, so the zero below counts only this attempt.
    g_kdf_runs = 0;
    const auto opened =
        detail::open_account_vault_using(counting_kdf, f, as_bytes("unlock pw"), kDevice);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), crypto::VaultError::BadContainer);
    EXPECT_EQ(g_kdf_runs, 0);
    // Re-sealing checks the container before any key work as well.
    const auto resealed =
        reseal_account_vault(f, created_->unlock_key, kDevice, state_named("x", 3));
    ASSERT_FALSE(resealed.has_value());
    EXPECT_EQ(resealed.error(), crypto::VaultError::BadContainer);
  }
  // A file of the right size runs exactly one derivation, which shows the counter does move and
  // the zeros above mean something.
  g_kdf_runs = 0;
  ASSERT_TRUE(
      detail::open_account_vault_using(counting_kdf, file(), as_bytes("decoy pw"), kDevice));
  EXPECT_EQ(g_kdf_runs, 1);
}

TEST_F(AccountVaultTest, ParametersThatBreakTheRuleGiveKdf) {
  Bytes f = file();
  // Rewrites the three u32 values at bytes 16 to 27 as 8, 1 and 0, so the last one (p) is 0 and
  // the parameters break the vault's rule.
  crypto::ByteWriter(std::span(f).subspan(16, 12)).u32(8).u32(1).u32(0);  // p = 0
  g_kdf_runs = 0;
  const auto opened =
      detail::open_account_vault_using(counting_kdf, f, as_bytes("unlock pw"), kDevice);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->status, VaultOpenStatus::Kdf);
  EXPECT_FALSE(opened->state.has_value());
  // A Kdf result carries an all-zero key: 32 bytes, shown as 64 hex zeros.
  EXPECT_EQ(crypto::to_hex(opened->password_key.view()), std::string(64, '0'));
  // The rule is checked before Argon2id, so the counting derivation never runs.
  EXPECT_EQ(g_kdf_runs, 0);
}

// The slots (0 to 7) whose bytes differ between two files.
std::vector<std::size_t> changed_slots(const Bytes& a, const Bytes& b) {
  std::vector<std::size_t> out;
  // The header must be identical in both files; only slot bytes may differ.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + crypto::kVaultHeaderSize, b.begin()));
  for (std::size_t i = 0; i < crypto::kVaultSlotCount; ++i) {
    // Slot i starts after the header; for example, slot 2 begins at kVaultHeaderSize + 2 *
    // kVaultSlotSize.
    const auto at = crypto::kVaultHeaderSize + i * crypto::kVaultSlotSize;
    if (!std::equal(a.begin() + at, a.begin() + at + crypto::kVaultSlotSize, b.begin() + at)) {
      out.push_back(i);
    }
  }
  return out;
}

TEST_F(AccountVaultTest, ResealingChangesOnlyItsOwnRegion) {
  const auto resealed =
      reseal_account_vault(file(), created_->unlock_key, kDevice, state_named("changed.onion", 1));
  ASSERT_TRUE(resealed.has_value());
  ASSERT_TRUE(resealed->has_value());
  const Bytes& next = **resealed;
  // Exactly one slot differs: the re-sealed region's. The other seven keep their bytes.
  EXPECT_EQ(changed_slots(file(), next).size(), 1u);
  expect_account(open(next, "unlock pw").state, "changed.onion", 1);
  expect_account(open(next, "decoy pw").state, "decoy.onion", 2);
  EXPECT_EQ(open(next, "wipe pw").status, VaultOpenStatus::Wiped);

  // The decoy session re-seals the decoy region with its own key.
  OpenedAccountVault decoy = open(file(), "decoy pw");
  const auto decoy_resealed =
      reseal_account_vault(file(), decoy.password_key, kDevice, state_named("decoy2.onion", 2));
  ASSERT_TRUE(decoy_resealed.has_value() && decoy_resealed->has_value());
  EXPECT_EQ(changed_slots(file(), **decoy_resealed).size(), 1u);
  // Both re-seals start from the same file, and each changes a different slot, so each key finds
  // only its own region.
  EXPECT_NE(changed_slots(file(), **decoy_resealed), changed_slots(file(), next));
  expect_account(open(**decoy_resealed, "decoy pw").state, "decoy2.onion", 2);
  expect_account(open(**decoy_resealed, "unlock pw").state, "real.onion", 1);
}

TEST_F(AccountVaultTest, ResealingWithAStrangerKeyOrTooMuchIsRefused) {
  // Not finding a region is a value, an empty optional, not an error.
  const auto none = reseal_account_vault(file(), filled(0x5E), kDevice, state_named("x", 1));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The right key with another device key opens nothing either.
  const auto other_device =
      reseal_account_vault(file(), created_->unlock_key, filled(0x01), state_named("x", 1));
  ASSERT_TRUE(other_device.has_value());
  EXPECT_FALSE(other_device->has_value());

  AccountState big = state_named("", 1);
  // A relay as long as the region's whole data limit, plus the rest of the snapshot, cannot fit,
  // so the re-seal reports PayloadTooLong.
  set_relay_address(big, std::string(crypto::kVaultMaxData, 'r'));
  const auto too_long = reseal_account_vault(file(), created_->unlock_key, kDevice, big);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), crypto::VaultError::PayloadTooLong);
}

TEST(AccountVault, EqualPasswordsAreRefused) {
  const AccountState a = state_named("a", 1), b = state_named("b", 2);
  // Covers each pair (unlock and decoy, unlock and wipe, decoy and wipe), then all three equal,
  // then two empty passwords.
  const char* triples[][3] = {
      {"same", "same", "wipe"},
      {"same", "decoy", "same"},
      {"unlock", "same", "same"},
      {"x", "x", "x"},
      {"", "", "w"},
  };
  for (const auto& t : triples) {
    const auto built =
        build_account_vault(a, b, as_bytes(t[0]), as_bytes(t[1]), as_bytes(t[2]), kDevice, kCheap);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), AccountVaultError::DuplicatePassword);
    // create_account_vault refuses the same triples. Its name check covers the one code that has
    // no crypto counterpart.
    const auto created =
        create_account_vault(a, b, as_bytes(t[0]), as_bytes(t[1]), as_bytes(t[2]), kDevice, kCheap);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(account_vault_error_name(created.error()), "DuplicatePassword");
  }
  // A password that is a prefix of another is a different password.
  EXPECT_TRUE(
      build_account_vault(a, b, as_bytes("pw"), as_bytes("pw2"), as_bytes("p"), kDevice, kCheap)
          .has_value());
}

TEST(AccountVault, VaultErrorsPassThrough) {
  AccountState big = state_named("", 1);
  set_relay_address(big, std::string(crypto::kVaultMaxData, 'r'));
  // The same oversized state, refused at creation, with the vault's code carried over under the
  // same name.
  const auto too_long = build_account_vault(big, state_named("", 2), as_bytes("a"), as_bytes("b"),
                                            as_bytes("c"), kDevice, kCheap);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), AccountVaultError::PayloadTooLong);
  EXPECT_EQ(account_vault_error_name(too_long.error()), "PayloadTooLong");

  // The first parameter 8 changed to 7 breaks the vault's rule. The failure reaches the caller as
  // Argon2.
  const auto bad_params =
      build_account_vault(state_named("", 1), state_named("", 2), as_bytes("a"), as_bytes("b"),
                          as_bytes("c"), kDevice, crypto::VaultParams{7, 1, 1});
  ASSERT_FALSE(bad_params.has_value());
  EXPECT_EQ(bad_params.error(), AccountVaultError::Argon2);
  EXPECT_EQ(account_vault_error_name(bad_params.error()), "Argon2");
}

TEST(Classify, WhatARegionHolds) {
  const std::string_view sentinel = crypto::label::kWipeSentinel;
  ASSERT_EQ(sentinel.size(), 26u);
  // Wraps the bytes as an owned plaintext, the way an opened region returns one.
  const auto plain = [](crypto::ByteView b) {
    return std::optional<crypto::SecretBytes>(crypto::SecretBytes(b));
  };
  EXPECT_EQ(classify_vault_plaintext(std::nullopt).status, VaultOpenStatus::Wrong);
  EXPECT_EQ(classify_vault_plaintext(plain(as_bytes(sentinel))).status, VaultOpenStatus::Wiped);

  // One byte longer or one byte shorter than the 26-byte sentinel is not Wiped. Since neither is a
  // snapshot either, both are Corrupt.
  Bytes longer(sentinel.begin(), sentinel.end());
  longer.push_back(0);
  EXPECT_EQ(classify_vault_plaintext(plain(longer)).status, VaultOpenStatus::Corrupt);
  EXPECT_EQ(classify_vault_plaintext(plain(as_bytes(sentinel.substr(0, 25)))).status,
            VaultOpenStatus::Corrupt);
  // An empty plaintext means a region did open, so it is Corrupt, not Wrong.
  EXPECT_EQ(classify_vault_plaintext(plain({})).status, VaultOpenStatus::Corrupt);

  const crypto::SecretBytes snapshot = encode_account_snapshot(state_named("r.onion", 4));
  const VaultClassification ok = classify_vault_plaintext(plain(snapshot.view()));
  EXPECT_EQ(ok.status, VaultOpenStatus::Ok);
  expect_account(ok.state, "r.onion", 4);
  Bytes damaged(snapshot.view().begin(), snapshot.view().end());
  // Setting the first byte of a valid snapshot to 99 is enough to make decoding fail.
  damaged[0] = 99;
  EXPECT_EQ(classify_vault_plaintext(plain(damaged)).status, VaultOpenStatus::Corrupt);
}

TEST(AccountVault, ARegionOfDamagedDataOpensAsCorrupt) {
  const Bytes junk(100, 0x17);
  const crypto::VaultRegion region{as_bytes("pw"), kDevice, junk};
  // A one-region vault built straight through the crypto layer, holding 100 bytes that are neither
  // the sentinel nor a snapshot.
  auto vault = crypto::create_vault(std::span(&region, 1), kCheap);
  ASSERT_TRUE(vault.has_value());
  const auto opened =
      open_account_vault(crypto::encode_vault_file(vault->vault), as_bytes("pw"), kDevice);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->status, VaultOpenStatus::Corrupt);
  EXPECT_FALSE(opened->state.has_value());
  // A Corrupt result still carries the derived key, equal to the one creation returned.
  EXPECT_EQ(crypto::to_hex(opened->password_key.view()),
            crypto::to_hex(vault->password_keys[0].view()));
}

TEST(Classify, StatusWords) {
  EXPECT_EQ(vault_open_status_word(VaultOpenStatus::Ok), "ok");
  EXPECT_EQ(vault_open_status_word(VaultOpenStatus::Wiped), "wiped");
  EXPECT_EQ(vault_open_status_word(VaultOpenStatus::Wrong), "wrong");
  EXPECT_EQ(vault_open_status_word(VaultOpenStatus::Kdf), "kdf");
  EXPECT_EQ(vault_open_status_word(VaultOpenStatus::Corrupt), "corrupt");
}

}  // namespace
}  // namespace qv::core
