// Account creation, the account's status and the orphan reset against a
// real data folder, with cheap Argon2id and key stores of the test's own.
#include "custody/account_create.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "core/anchors.hpp"
#include "core/channel.hpp"
#include "core/onion.hpp"
#include "crypto/mask.hpp"
#include "crypto/vault.hpp"
#include "crypto/work_params.hpp"
#include "custody/door_test_support.hpp"
#include "custody/persist.hpp"
#include "custody/session_lock.hpp"

namespace qv::custody {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using json = nlohmann::json;

class Create : public DoorFixture {
 protected:
  crypto::Array<32> open_secret() {
    crypto::Array<32> out{};
    auto s = state_.session->lock();
    if (s->has_value()) std::ranges::copy((*s)->account.account_secret.view(), out.begin());
    return out;
  }
};

TEST_F(Create, RefusesMissingOrEqualPasswordsBeforeTouchingTheDisk) {
  struct Case {
    std::string_view unlock, decoy, wipe, text;
  };
  const Case cases[] = {
      {"", "b", "c", kPasswordsRequired},    {"a", "", "c", kPasswordsRequired},
      {"a", "b", "", kPasswordsRequired},    {"", "", "", kPasswordsRequired},
      {"a", "a", "c", kPasswordsMustDiffer}, {"a", "b", "a", kPasswordsMustDiffer},
      {"a", "c", "c", kPasswordsMustDiffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unlock) + "|" + std::string(c.decoy) + "|" + std::string(c.wipe));
    const Result r = create(c.unlock, c.decoy, c.wipe);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_FALSE(fs::exists(file("master.bin")));
    EXPECT_FALSE(fs::exists(file("keystore.bin")));
    EXPECT_TRUE(keyring_.keys.empty());
    EXPECT_FALSE(session_open());
  }
  EXPECT_EQ(status(), "new");
}

TEST_F(Create, LeavesTheNewAccountOpen) {
  EXPECT_EQ(status(), "new");
  *state_.relay_addr->lock() = "önceki";
  const Result r = create();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  EXPECT_EQ(status(), "exists");
  ASSERT_TRUE(session_open());
  {
    auto s = state_.session->lock();
    EXPECT_TRUE((*s)->keys.holds_keys());
    EXPECT_TRUE((*s)->account.relay.empty());
    EXPECT_TRUE((*s)->account.groups.empty());
    // The session's keys re-seal the region on disk.
    EXPECT_TRUE(persist_session(**s).has_value());
  }
  EXPECT_FALSE(state_.relay_addr->lock()->has_value());
  EXPECT_TRUE(state_.activity->touched.load());
  // Creation leaves the counter alone and drains no notices.
  EXPECT_FALSE(fs::exists(file("attempts.bin")));
  EXPECT_FALSE(state_.receive_loops_started->load());
}

TEST_F(Create, EachPasswordOpensItsOwnRegion) {
  ASSERT_TRUE(create().has_value());
  const crypto::Array<32> created_secret = open_secret();
  lock_session(state_);

  const Result real = unlock(kRealPw);
  ASSERT_TRUE(real.has_value()) << real.error();
  EXPECT_EQ(real->at("status"), "ok");
  EXPECT_EQ(real->at("relay"), "");
  const crypto::Array<32> real_secret = open_secret();
  EXPECT_EQ(real_secret, created_secret);
  lock_session(state_);

  const Result decoy = unlock(kDecoyPw);
  ASSERT_TRUE(decoy.has_value()) << decoy.error();
  EXPECT_EQ(decoy->at("status"), "ok");
  EXPECT_NE(open_secret(), real_secret);
  // The decoy gets a relay and an administered group of its own.
  const std::string relay = std::string(core::kDefaultRelayOnion);
  {
    auto s = state_.session->lock();
    core::set_relay_address((*s)->account, relay);
    core::GroupAnchor anchor(crypto::OnionRotation(filled(7), 0));
    anchor.slot_number = 0;
    anchor.admin_contact = core::kContactRefSelf;
    ASSERT_TRUE(core::upsert_group_anchor((*s)->account, std::move(anchor)));
    ASSERT_TRUE(persist_session(**s).has_value());
  }
  lock_session(state_);

  // The decoy's relay and group come back with the decoy only; each unlock
  // replaces the other account's session without a lock in between.
  const Result decoy_again = unlock(kDecoyPw);
  ASSERT_TRUE(decoy_again.has_value()) << decoy_again.error();
  EXPECT_EQ(decoy_again->at("relay"), relay);
  EXPECT_EQ(*state_.relay_addr->lock(), relay);
  EXPECT_EQ(state_.group_sessions->lock()->size(), 1u);
  const std::uint64_t generation = state_.session_generation->load();
  const Result real_again = unlock(kRealPw);
  ASSERT_TRUE(real_again.has_value()) << real_again.error();
  EXPECT_EQ(real_again->at("relay"), "");
  EXPECT_FALSE(state_.relay_addr->lock()->has_value());
  EXPECT_TRUE(state_.group_sessions->lock()->empty());
  EXPECT_GT(state_.session_generation->load(), generation);
  // Same form for both accounts.
  EXPECT_EQ(real_again->size(), decoy_again->size());

  const Result wiped = unlock(kWipePw);
  ASSERT_TRUE(wiped.has_value()) << wiped.error();
  EXPECT_EQ(*wiped, (json{{"status", "wiped"}, {"relay", ""}, {"notices", json::array()}}));
  EXPECT_FALSE(session_open());
  EXPECT_FALSE(fs::exists(env_.data_dir()));
  EXPECT_TRUE(keyring_.keys.empty());
  EXPECT_EQ(status(), "new");
  // And a new account can be made at once.
  EXPECT_TRUE(create("x", "y", "z").has_value());
}

// A session bus that is named but does not answer.
class SilentKeyring final : public platform::WrappingKeyStore {
 public:
  std::expected<bool, std::string> available() override {
    return std::unexpected(std::string("veri yolu yanıt vermiyor"));
  }
  std::expected<std::optional<platform::WipingKey>, std::string> find(
      const platform::KeyName&) override {
    return std::unexpected(std::string("veri yolu yanıt vermiyor"));
  }
  std::expected<platform::WipingKey, std::string> create(const platform::KeyName&,
                                                         platform::WipingKey) override {
    return std::unexpected(std::string("veri yolu yanıt vermiyor"));
  }
  std::expected<void, std::string> forget(const platform::KeyName&) override {
    return std::unexpected(std::string("veri yolu yanıt vermiyor"));
  }
};

TEST_F(Create, SaysBeforehandWhereTheNewAccountsKeyWillBeAndCreationKeepsItThere) {
  const qv::testing::ScopedEnv config("XDG_CONFIG_HOME", (env_.tmp() / "config").c_str());
  const std::string key_folder = (env_.tmp() / "config" / "vellmoran" / "keys").string();
  struct Case {
    const char* name;
    FakeKeyStore::Mode keyring;
    json answer;
    platform::KeyLocation kept;
  };
  const Case cases[] = {
      {"a keyring in this session",
       FakeKeyStore::Mode::works,
       {{"kind", "keyring"}},
       platform::KeyLocation::secret_service},
      {"no keyring: the key file",
       FakeKeyStore::Mode::not_there,
       {{"kind", "file"}, {"folder", key_folder}},
       platform::KeyLocation::file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyring_.mode = c.keyring;
    EXPECT_EQ(new_account_key_home(stores_), c.answer);
    // Asking made nothing.
    EXPECT_TRUE(keyring_.keys.empty() && key_file_.keys.empty());
    EXPECT_FALSE(fs::exists(env_.data_dir()));
    EXPECT_FALSE(fs::exists(env_.tmp() / "config"));

    const Result r = create();
    ASSERT_TRUE(r.has_value()) << r.error();
    auto loaded = load_master_key(stores_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->location, c.kept);
    // Back to a machine without an account for the next case.
    lock_session(state_);
    fs::remove_all(env_.data_dir());
    keyring_.keys.clear();
    key_file_.keys.clear();
  }

  SilentKeyring silent;
  const json unknown = new_account_key_home({silent, key_file_});
  EXPECT_EQ(unknown, (json{{"kind", "unknown"}, {"detail", "veri yolu yanıt vermiyor"}}));
}

TEST_F(Create, RefusesWhileAnAccountExists) {
  ASSERT_TRUE(create().has_value());
  lock_session(state_);
  const auto master_before = file_bytes(file("master.bin"));
  const auto keystore_before = file_bytes(file("keystore.bin"));
  const Result again = create("x", "y", "z");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kAccountExists);
  EXPECT_EQ(file_bytes(file("master.bin")), master_before);
  EXPECT_EQ(file_bytes(file("keystore.bin")), keystore_before);
  EXPECT_FALSE(session_open());
  EXPECT_TRUE(unlock(kRealPw).has_value());
}

TEST_F(Create, OrphanVaultIsReportedAndReset) {
  EXPECT_EQ(reset().error(), kNothingToReset);
  ASSERT_TRUE(create().has_value());
  lock_session(state_);

  // A readable account is never reset.
  const auto keystore_before = file_bytes(file("keystore.bin"));
  const auto master_before = file_bytes(file("master.bin"));
  EXPECT_EQ(reset().error(), kResetRefused);
  EXPECT_EQ(file_bytes(file("keystore.bin")), keystore_before);
  EXPECT_EQ(file_bytes(file("master.bin")), master_before);

  // A keyring that cannot be asked may still hold the key: "exists", and
  // the reset refuses with the keyring's text, wiping nothing.
  keyring_.mode = FakeKeyStore::Mode::cannot_ask;
  EXPECT_EQ(status(), "exists");
  const Result unasked = reset();
  ASSERT_FALSE(unasked.has_value());
  EXPECT_TRUE(unasked.error().starts_with(kKeyringUnavailable)) << unasked.error();
  EXPECT_EQ(file_bytes(file("keystore.bin")), keystore_before);
  EXPECT_EQ(file_bytes(file("master.bin")), master_before);
  keyring_.mode = FakeKeyStore::Mode::works;

  // The wrapping key is gone: orphan, then reset, then new.
  keyring_.keys.clear();
  EXPECT_EQ(status(), "orphan");
  const Result r = reset();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json::array());
  EXPECT_FALSE(fs::exists(env_.data_dir()));
  EXPECT_EQ(status(), "new");

  // master.bin deleted is an orphan too.
  ASSERT_TRUE(create().has_value());
  lock_session(state_);
  fs::remove(file("master.bin"));
  EXPECT_EQ(status(), "orphan");
}

// A keystore.bin that no password can open under a master.bin that still
// opens: the page is told, every password gets the same answer (none is
// tried, none is counted), and the reset clears the remnants so a new
// account can be made.
TEST_F(Create, ADamagedVaultUnderAWorkingMasterKeyIsResetLikeAnOrphan) {
  // Another account's keystore.bin: masked under a master key of its own.
  ASSERT_TRUE(create().has_value());
  lock_session(state_);
  const std::vector<std::uint8_t> foreign = file_bytes(file("keystore.bin"));
  ASSERT_EQ(unlock(kWipePw)->at("status"), "wiped");
  ASSERT_EQ(status(), "new");

  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> damage;
  };
  const Case cases[] = {
      {"empty", [](Bytes) { return Bytes{}; }},
      {"cut in half", [](Bytes b) { return Bytes(b.begin(), b.begin() + b.size() / 2); }},
      {"last byte cut", [](Bytes b) { return Bytes(b.begin(), b.end() - 1); }},
      {"zeroed", [](Bytes b) { return Bytes(b.size(), 0); }},
      {"one byte flipped",
       [](Bytes b) {
         b[b.size() / 3] ^= 0x01;
         return b;
       }},
      {"another account's", [&](Bytes) { return foreign; }},
      {"far too long",
       [](Bytes b) {
         b.resize(b.size() + 2 * crypto::kMaskMaxPadding, 0x5A);
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(create().has_value());
    lock_session(state_);
    put_record(2, 5, clock_ - 1000);
    const Bytes damaged = c.damage(file_bytes(file("keystore.bin")));
    ASSERT_TRUE(platform::write_private_file(file("keystore.bin"), damaged));
    const std::size_t keys = keyring_.keys.size();
    ASSERT_EQ(keys, 1u);

    EXPECT_EQ(status(), "damaged");
    for (std::string_view pw : {kRealPw, kDecoyPw, kWipePw, std::string_view("başka")}) {
      const Result r = unlock(pw);
      ASSERT_FALSE(r.has_value()) << pw;
      EXPECT_EQ(r.error(), kKeystoreDamaged) << pw;
    }
    EXPECT_EQ(record().failures, 2u);
    EXPECT_EQ(file_bytes(file("keystore.bin")), damaged);
    EXPECT_EQ(create().error(), kAccountExists);

    const Result r = reset();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, json::array());
    EXPECT_FALSE(fs::exists(env_.data_dir()));
    EXPECT_TRUE(keyring_.keys.empty());
    EXPECT_EQ(status(), "new");

    // A new account is made and opens.
    ASSERT_TRUE(create("yeni", "yeni sahte", "yeni imha").has_value());
    lock_session(state_);
    EXPECT_EQ(status(), "exists");
    const Result opened = unlock("yeni");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->at("status"), "ok");
    lock_session(state_);
    ASSERT_EQ(unlock("yeni imha")->at("status"), "wiped");
  }
}

// Only damage opens the way to the reset: a keystore.bin that is there but
// cannot be read right now may be put right, and the reset says why it
// refuses instead of claiming the vault opens.
TEST_F(Create, AnUnreadableVaultIsNeitherDamagedNorReset) {
  ASSERT_TRUE(create().has_value());
  lock_session(state_);
  const std::vector<std::uint8_t> kept = file_bytes(file("keystore.bin"));
  fs::remove(file("keystore.bin"));
  fs::create_directory(file("keystore.bin"));
  EXPECT_EQ(status(), "exists");
  const Result r = reset();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with(kKeystoreUnreadable)) << r.error();
  EXPECT_TRUE(fs::exists(file("master.bin")));
  EXPECT_EQ(keyring_.keys.size(), 1u);

  fs::remove(file("keystore.bin"));
  ASSERT_TRUE(platform::write_private_file(file("keystore.bin"), kept));
  EXPECT_EQ(status(), "exists");
  EXPECT_EQ(reset().error(), kResetRefused);
  EXPECT_TRUE(unlock(kRealPw).has_value());
}

TEST_F(Create, ResetLocksAnOpenSession) {
  ASSERT_TRUE(create().has_value());
  keyring_.keys.clear();
  ASSERT_TRUE(session_open());
  ASSERT_TRUE(reset().has_value());
  EXPECT_FALSE(session_open());
}

TEST_F(Create, AMovedDataFolderStillOpensAndIsWipedWholeWhereItIsNow) {
  ASSERT_TRUE(create().has_value());
  ASSERT_TRUE(save_lock_setting(stores_, 60).has_value());
  lock_session(state_);
  const Path roaming = env_.tmp() / "roaming";

  {
    // The same folder reached through another path (a linked home folder).
    fs::create_directory_symlink(roaming, env_.tmp() / "linked");
    qv::testing::ScopedEnv appdata("APPDATA", (env_.tmp() / "linked").c_str());
    EXPECT_EQ(status(), "exists");
    const Result opened = unlock(kRealPw);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->at("status"), "ok");
    lock_session(state_);
  }

  // Renamed (a moved home folder), and the variables set to the new place.
  const Path moved = env_.tmp() / "moved";
  fs::rename(roaming, moved);
  qv::testing::ScopedEnv appdata("APPDATA", moved.c_str());
  EXPECT_EQ(status(), "exists");
  EXPECT_EQ(reset().error(), kResetRefused);
  const Result opened = unlock(kDecoyPw);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->at("status"), "ok");
  lock_session(state_);
  // lock.bin went along and shares master.bin's one key.
  EXPECT_EQ(read_lock_setting(stores_).secs, 60u);
  EXPECT_EQ(keyring_.keys.size(), 1u);

  // The wipe where the folder is now forgets that key.
  const Result wiped = unlock(kWipePw);
  ASSERT_TRUE(wiped.has_value()) << wiped.error();
  EXPECT_EQ(wiped->at("status"), "wiped");
  EXPECT_EQ(wiped->at("notices"), json::array());
  EXPECT_TRUE(keyring_.keys.empty());
  EXPECT_EQ(status(), "new");
}

TEST_F(Create, AMasterFileLeftByACreationCutShortIsReplacedAndItsKeyStays) {
  // A creation that ended after writing master.bin: no account, one key.
  ASSERT_TRUE(save_master_key(stores_, filled(0x31)).has_value());
  ASSERT_EQ(keyring_.keys.size(), 1u);
  const auto stale = keyring_.keys;
  EXPECT_EQ(status(), "new");

  ASSERT_TRUE(create().has_value());
  // Such a file cannot be told from another account's copied here, so its
  // key stays beside the new account's.
  EXPECT_EQ(keyring_.keys.size(), 2u);
  for (const auto& [id, key] : stale) EXPECT_EQ(keyring_.keys.at(id), key);
  lock_session(state_);
  EXPECT_TRUE(unlock(kRealPw).has_value());
}

TEST_F(Create, AnotherAccountsMasterFileCopiedHereKeepsThatAccountAlive) {
  // Another account, in a data folder of its own, with its key in the
  // same store.
  const Path other = env_.tmp() / "other";
  {
    qv::testing::ScopedEnv appdata("APPDATA", other.c_str());
    ASSERT_TRUE(create().has_value());
    lock_session(state_);
  }
  const auto others_keys = keyring_.keys;
  ASSERT_EQ(others_keys.size(), 1u);

  // A partial restore: only its master.bin lands here. No account here yet.
  fs::create_directories(env_.data_dir());
  fs::copy_file(other / "vellmoran" / "master.bin", file("master.bin"));
  ASSERT_EQ(status(), "new");
  ASSERT_TRUE(create().has_value());
  lock_session(state_);

  for (const auto& [id, key] : others_keys) EXPECT_EQ(keyring_.keys.at(id), key);
  EXPECT_EQ(keyring_.keys.size(), 2u);
  EXPECT_TRUE(unlock(kRealPw).has_value());
  lock_session(state_);
  // The other account still opens where it is.
  qv::testing::ScopedEnv appdata("APPDATA", other.c_str());
  EXPECT_EQ(status(), "exists");
  const Result opened = unlock(kRealPw);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->at("status"), "ok");
}

TEST_F(Create, TheResetRefusesAtOnceWhileAnotherAccountStepRuns) {
  ASSERT_TRUE(create().has_value());
  lock_session(state_);
  keyring_.keys.clear();
  ASSERT_EQ(status(), "orphan");

  // A creation or an unlock holds the door while it derives its keys.
  std::promise<void> held, release;
  std::thread holder([&, done = release.get_future()] {
    std::lock_guard door(account_door());
    held.set_value();
    done.wait();
  });
  held.get_future().wait();
  auto answer = std::async(std::launch::async, [this] { return reset(); });
  const bool at_once = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(at_once) << "the reset waited for the running step";
  const Result r = answer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kAccountBusy);
  EXPECT_TRUE(fs::exists(file("keystore.bin")));
  EXPECT_EQ(status(), "orphan");

  // Once nothing runs, the reset goes through.
  ASSERT_TRUE(reset().has_value());
  EXPECT_EQ(status(), "new");
}

bool same_params(const crypto::VaultParams& a, const crypto::VaultParams& b) {
  return a.m_kib == b.m_kib && a.t == b.t && a.p == b.p;
}

// The doors left as the program has them create with the process's vault
// parameters. Here a test host's cheap ones, installed before anything read
// them, end up in the header of the vault on disk, and the account opens
// again under them. 0 when all of that holds, else the number of the step
// that failed.
int create_with_installed_parameters() {
  constexpr crypto::WorkParams kCheap{{8, 1, {64, 1, 1}}, {16, 2, 1}};
  if (!crypto::replace_work_params_before_start(kCheap)) return 1;
  DataFolderEnv env;
  FakeKeyStore keyring, key_file;
  const platform::KeyStores stores{keyring, key_file};
  app::AppState state;
  app::BlockingPool pool;
  detail::DoorHooks hooks;  // vault_params as the program's doors have it
  hooks.key_stores = &stores;
  if (!same_params(hooks.vault_params, kCheap.vault_create)) return 2;
  if (!detail::create_account(state, pool, kRealPw, kDecoyPw, kWipePw, hooks)) return 3;

  auto master = load_master_key(stores);
  if (!master) return 4;
  auto file = load_keystore(master->key.view());
  if (!file) return 5;
  const auto vault = crypto::parse_vault_file(file->view());
  if (!vault || !same_params(vault->params, kCheap.vault_create)) return 6;

  lock_session(state);
  const Result opened = detail::unlock_account(state, pool, kRealPw, hooks);
  if (!opened || opened->at("status") != "ok") return 7;
  return 0;
}

// In a fresh process (a death test in the re-executing style): the
// parameters can only be installed before anything read them.
TEST(CreateDeathTest, TheDoorsCreateWithTheVaultParametersInstalledBeforeStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(create_with_installed_parameters()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::custody
