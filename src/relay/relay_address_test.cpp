// The relay address commands against an open session whose vault is on
// disk.
#include "relay/relay_address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/onion.hpp"
#include "core/vault_regions.hpp"
#include "crypto/address.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"

namespace qv::relay {
namespace {

using namespace custody::testing;

const crypto::Array<32> kMaster = filled(0x2A);

std::string onion_of(std::uint8_t seed) {
  return crypto::onion_v3_address(filled(seed)) + ".onion";
}

class RelayAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = make_vault(account_named("", 1), kMaster);
    ASSERT_TRUE(custody::save_keystore(vault_.file, kMaster).has_value());
    state_.session->lock()->emplace(make_session(account_named("", 1), kMaster, vault_.unlock_key));
  }
  std::string account_relay() { return (*state_.session->lock())->account.relay; }
  std::optional<std::string> relay_cell() { return *state_.relay_addr->lock(); }
  // What the next unlock will find.
  std::string stored_relay() {
    auto file = custody::load_keystore(kMaster);
    EXPECT_TRUE(file.has_value());
    auto opened = core::open_account_vault(file->view(), crypto::as_bytes("unlock pw"), kMaster);
    EXPECT_TRUE(opened && opened->state);
    return opened && opened->state ? opened->state->relay : "";
  }
  nlohmann::json set(std::string_view relay, bool confirm) {
    auto r = set_relay(state_, relay, confirm);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(nullptr);
  }

  DataFolderEnv env_;
  TestVault vault_;
  app::AppState state_;
};

TEST_F(RelayAddress, ADifferentAddressIsSavedOnlyOnceConfirmed) {
  const std::string a = onion_of(0xA0), b = onion_of(0xB0);
  EXPECT_EQ(relay_qr_text_cmd(state_).value(), "");

  // Nothing saved yet: saved at once.
  EXPECT_EQ(set(a, false), (nlohmann::json{{"status", "saved"}, {"current", a}, {"new", a}}));
  EXPECT_EQ(relay_cell(), a);
  EXPECT_EQ(stored_relay(), a);
  EXPECT_EQ(relay_qr_text_cmd(state_).value(), "vellmoran://r/" + a);

  // The same address, typed in capitals and without ".onion": no question.
  std::string typed = a.substr(0, 56);
  std::ranges::transform(typed, typed.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(set("  " + typed + " ", false)["status"], "saved");
  EXPECT_EQ(account_relay(), a);

  // Another address asks first and changes nothing.
  EXPECT_EQ(set(b, false),
            (nlohmann::json{
                {"status", "needs_confirm"}, {"current", a}, {"new", b}, {"anchored", true}}));
  EXPECT_EQ(account_relay(), a);
  EXPECT_EQ(relay_cell(), a);
  EXPECT_EQ(stored_relay(), a);

  // Confirmed: saved everywhere.
  EXPECT_EQ(set(b, true), (nlohmann::json{{"status", "saved"}, {"current", b}, {"new", b}}));
  EXPECT_EQ(account_relay(), b);
  EXPECT_EQ(relay_cell(), b);
  EXPECT_EQ(stored_relay(), b);
  EXPECT_EQ(relay_qr_text_cmd(state_).value(), "vellmoran://r/" + b);
}

TEST_F(RelayAddress, InvalidAddressesAndALockedAccountChangeNothing) {
  std::string bad_checksum = onion_of(0xA0);
  bad_checksum[10] = bad_checksum[10] == 'a' ? 'b' : 'a';
  for (const std::string& relay : {bad_checksum, std::string("kisa.onion"), std::string()}) {
    EXPECT_EQ(set_relay(state_, relay, true).error(), kInvalidRelay) << relay;
  }
  state_.session->lock()->reset();
  // Refused for its form even while locked, before the account is looked at.
  EXPECT_EQ(set_relay(state_, bad_checksum, false).error(), kInvalidRelay);
  EXPECT_EQ(set_relay(state_, onion_of(0xA0), false).error(), kUnlockFirst);
  EXPECT_EQ(relay_cell(), std::nullopt);
}

TEST_F(RelayAddress, AFailedSaveKeepsThePreviousAddress) {
  const std::string a = onion_of(0xA0), b = onion_of(0xB0);
  set(a, false);
  std::filesystem::remove(env_.data_dir() / "keystore.bin");
  const auto r = set_relay(state_, b, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), custody::kKeystoreMissing);
  EXPECT_EQ(account_relay(), a);
  EXPECT_EQ(relay_cell(), a);
}

TEST(RelayAddressCommands, TheBuildCarriesADefaultRelay) {
  EXPECT_EQ(has_default_relay().value(), true);
}

}  // namespace
}  // namespace qv::relay
