// persist_session against a real vault file in a data folder of its own.
#include "custody/persist.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/vault_regions.hpp"
#include "crypto/vault.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"

namespace qv::custody {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// One master key masks every keystore this fixture writes and reads.
const crypto::Array<32> kMaster = filled(0x3C);

// A map that returns -1 fails, so the session's keys go to the heap block rather than a locked
// page.
void* persist_map_fails(std::size_t) { return reinterpret_cast<void*>(-1); }
int persist_lock_ok(void*, std::size_t) { return 0; }
int persist_advise_ok(void*, std::size_t) { return 0; }
bool persist_raise_refused() { return false; }

// env_ is declared before vault_, so the data folder is in place before SetUp saves the vault into
// it.
class Persist : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = make_vault(account_named("aaaa.onion", 1), kMaster);
    ASSERT_TRUE(save_keystore(vault_.file, kMaster).has_value());
  }
  // Without a block, the session uses the default locked page.
  app::Session session(std::optional<platform::LockedPage> block = std::nullopt) {
    return make_session(account_named("aaaa.onion", 1), kMaster, vault_.unlock_key,
                        std::move(block));
  }
  crypto::AccountVault stored_vault() {
    auto plain = load_keystore(kMaster);
    EXPECT_TRUE(plain.has_value());
    auto parsed = crypto::parse_vault_file(plain->view());
    EXPECT_TRUE(parsed.has_value());
    return *parsed;
  }
  // Raw file bytes, for checks that a failed persist left keystore.bin byte for byte unchanged.
  std::vector<std::uint8_t> keystore_file() { return file_bytes(env_.data_dir() / "keystore.bin"); }

  DataFolderEnv env_;
  TestVault vault_;
};

TEST_F(Persist, OnlyTheSessionsRegionChanges) {
  const crypto::AccountVault before = stored_vault();
  // On a locked page and on the heap block alike.
  for (bool heap : {false, true}) {
    SCOPED_TRACE(heap);
    app::Session s = heap ? session(platform::detail::allocate_locked_page_using(
                                {persist_map_fails, persist_lock_ok, persist_advise_ok, persist_raise_refused}, 64))
                          : session();
    // A different relay in each pass means the second write also differs from the first, so each
    // pass really re-seals a slot.
    core::set_relay_address(s.account, heap ? "cccc.onion" : "bbbb.onion");
    ASSERT_TRUE(persist_session(s).has_value());
    EXPECT_EQ(s.account.relay, heap ? "cccc.onion" : "bbbb.onion");  // the session is untouched

    const crypto::AccountVault after = stored_vault();
    EXPECT_EQ(after.salt, before.salt);
    int changed = 0;
    // Both passes compare against the vault read before the loop, so exactly one slot differs
    // after either pass.
    for (std::size_t i = 0; i < crypto::kVaultSlotCount; ++i) {
      if (!std::ranges::equal(after.slot(i), before.slot(i))) ++changed;
    }
    EXPECT_EQ(changed, 1);  // the other seven are byte for byte what they were

    // The password opens the changed account; the decoy and the wipe
    // password open what they opened before.
    const crypto::Bytes file = crypto::encode_vault_file(after);
    // A full open with each password shows that the re-sealed region still opens and that the
    // untouched regions keep what they held.
    auto real = core::open_account_vault(file, crypto::as_bytes("unlock pw"), kMaster);
    ASSERT_TRUE(real.has_value());
    ASSERT_EQ(real->status, core::VaultOpenStatus::Ok);
    EXPECT_EQ(real->state->relay, heap ? "cccc.onion" : "bbbb.onion");
    auto decoy = core::open_account_vault(file, crypto::as_bytes("decoy pw"), kMaster);
    ASSERT_TRUE(decoy.has_value());
    EXPECT_EQ(decoy->state->account_secret[0], 0xDE);
    EXPECT_EQ(core::open_account_vault(file, crypto::as_bytes("wipe pw"), kMaster)->status,
              core::VaultOpenStatus::Wiped);
  }
}

TEST_F(Persist, AnAccountTooLargeForItsRegionLeavesTheFileAsItWas) {
  const auto before = keystore_file();
  app::Session s = session();
  // A relay of kVaultMaxData bytes plus the rest of the account cannot fit one region.
  core::set_relay_address(s.account, std::string(crypto::kVaultMaxData, 'r'));
  const auto result = persist_session(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "kasa hatası: PayloadTooLong");
  EXPECT_EQ(keystore_file(), before);
  // The failure comes before any write, so the atomic writer leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(env_.data_dir() / "keystore.bin.tmp"));
}

TEST_F(Persist, AnotherAccountsKeystoreUnderTheSameKeyHasNoRegionForTheSession) {
  const TestVault other = make_vault(account_named("other.onion", 9), kMaster);
  // The other account's vault replaces the file under the same master key, so unmasking works but
  // no slot opens with this session's vault key.
  ASSERT_TRUE(save_keystore(other.file, kMaster).has_value());
  const auto before = keystore_file();
  const auto result = persist_session(session());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kRegionNotFound);
  EXPECT_EQ(keystore_file(), before);
}

TEST_F(Persist, WhatIsOnDiskDecidesTheOtherFailures) {
  app::Session s = session();
  // A keystore that unmasks but is no vault file.
  ASSERT_TRUE(save_keystore(crypto::Bytes(100, 5), kMaster).has_value());
  EXPECT_EQ(persist_session(s).error(), kKeystoreDamaged);
  // Masked under another master key.
  ASSERT_TRUE(save_keystore(vault_.file, filled(0x77)).has_value());
  EXPECT_EQ(persist_session(s).error(), kKeystoreDamaged);
  // Gone.
  fs::remove(env_.data_dir() / "keystore.bin");
  // Each failure before this one left the session alone, which the next line confirms.
  EXPECT_EQ(persist_session(s).error(), kKeystoreMissing);
  EXPECT_EQ(s.account.relay, "aaaa.onion");

  // A write that fails answers the system's text and leaves the old file.
  ASSERT_TRUE(save_keystore(vault_.file, kMaster).has_value());
  const auto before = keystore_file();
  // A directory at the writer's temporary path makes the write fail after the re-seal has already
  // succeeded.
  fs::create_directories(env_.data_dir() / "keystore.bin.tmp" / "x");
  core::set_relay_address(s.account, "bbbb.onion");
  const auto result = persist_session(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(keystore_file(), before);
}

}  // namespace
}  // namespace qv::custody
