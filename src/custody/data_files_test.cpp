// The custody files: master.bin, keystore.bin and lock.bin on disk.
#include "custody/data_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_state.hpp"
#include "core/attempts.hpp"
#include "crypto/mask.hpp"
#include "custody/test_support.hpp"
#include "platform/durable_file.hpp"
#include "platform/folders.hpp"
#include "tor/bridges.hpp"

namespace qv::custody {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Each test gets its own data folder from DataFolderEnv and two FakeKeyStore instances that act as
// keyring and key file.
class DataFiles : public ::testing::Test {
 protected:
  // Built anew on each call, so it follows keyring_ and key_file_ even after a test reassigns
  // them.
  platform::KeyStores stores() { return {keyring_, key_file_}; }

  // Seals `plain` as master.bin would be, with the test's stores.
  void write_master_blob(std::span<const std::uint8_t> plain) {
    fs::create_directories(env_.data_dir());
    // Sealing through protect_for_user instead of save_master_key allows plaintext of any length,
    // so the loader reaches its size check.
    auto sealed = platform::protect_for_user(stores(), env_.data_dir(), plain);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(platform::write_file_atomic(env_.data_dir() / "master.bin", sealed->blob));
  }

  DataFolderEnv env_;
  FakeKeyStore keyring_, key_file_;
};

// Only the path functions and keystore_exists run here; the last check shows that none of them
// creates the data folder.
TEST_F(DataFiles, PathsLieInTheDataFolderAndCreateNothing) {
  EXPECT_EQ(master_key_path(), env_.data_dir() / "master.bin");
  EXPECT_EQ(keystore_path(), env_.data_dir() / "keystore.bin");
  EXPECT_EQ(attempts_path(), env_.data_dir() / "attempts.bin");
  EXPECT_EQ(lock_setting_path(), env_.data_dir() / "lock.bin");
  EXPECT_FALSE(keystore_exists());
  EXPECT_FALSE(fs::exists(env_.data_dir()));
}

TEST_F(DataFiles, MasterKeyOpensOnlyWhenItIsThisUsersAndWhole) {
  const auto master = filled(0x4D);
  enum class Setup {
    nothing,
    good,
    other_users_key,
    key_gone,
    len31,
    len33,
    keyring_silent,
    key_file_silent
  };
  struct Case {
    Setup setup;
    std::optional<MasterKeyFailure> failure;
    std::string_view text;
    bool lost;
  };
  // Each row gives the setup, the expected failure kind (none means the load succeeds), the prefix
  // the error text must start with, and whether master_key_lost must call the key gone. Only
  // missing, does_not_open and corrupt count as lost.
  const Case cases[] = {
      {Setup::nothing, MasterKeyFailure::missing, kMasterMissing, true},
      {Setup::good, std::nullopt, "", false},
      {Setup::other_users_key, MasterKeyFailure::does_not_open, kMasterDoesNotOpen, true},
      {Setup::key_gone, MasterKeyFailure::does_not_open, kMasterDoesNotOpen, true},
      {Setup::len31, MasterKeyFailure::corrupt, kMasterCorrupt, true},
      {Setup::len33, MasterKeyFailure::corrupt, kMasterCorrupt, true},
      // The keyring is there but locked: the key may well exist, so this
      // must never read as a lost key (which offers the destructive reset).
      {Setup::keyring_silent, MasterKeyFailure::keyring_unavailable, kKeyringUnavailable, false},
      // No keyring in this session, and the key file cannot be read: the
      // answer is about that file, never about a keyring to unlock.
      {Setup::key_file_silent, MasterKeyFailure::keyring_unavailable, kKeyFileUnavailable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    // Each case starts with no data folder and empty stores, so a key saved by one case cannot
    // carry over into the next.
    fs::remove_all(env_.data_dir());
    keyring_ = FakeKeyStore{};
    key_file_ = FakeKeyStore{};
    switch (c.setup) {
      case Setup::nothing:
        break;
      case Setup::good:
      case Setup::keyring_silent:
        ASSERT_TRUE(save_master_key(stores(), master).has_value());
        // The mode changes only after the save, so the key is in the keyring and only the read is
        // refused.
        if (c.setup == Setup::keyring_silent) keyring_.mode = FakeKeyStore::Mode::cannot_ask;
        break;
      case Setup::key_file_silent:
        // With the keyring not_there, the save falls back to the key file, which is then made to
        // refuse reads.
        keyring_.mode = FakeKeyStore::Mode::not_there;
        ASSERT_TRUE(save_master_key(stores(), master).has_value());
        key_file_.mode = FakeKeyStore::Mode::cannot_ask;
        break;
      case Setup::other_users_key:
        // Sealed under a wrapping key that is not the one this user holds.
        ASSERT_TRUE(save_master_key(stores(), master).has_value());
        // The stored wrapping key becomes 32 bytes of 0x99, so the blob exists and its store
        // answers, yet unsealing fails: does_not_open, not missing.
        keyring_.keys.begin()->second = std::vector<std::uint8_t>(32, 0x99);
        break;
      case Setup::key_gone:
        ASSERT_TRUE(save_master_key(stores(), master).has_value());
        keyring_.keys.clear();
        break;
      case Setup::len31:
        // 31 and 33 bytes are each one away from the 32-byte key, so the blob unseals but its
        // length is rejected as corrupt.
        write_master_blob(std::vector<std::uint8_t>(31, 0x4D));
        break;
      case Setup::len33:
        write_master_blob(std::vector<std::uint8_t>(33, 0x4D));
        break;
    }
    auto loaded = load_master_key(stores());
    if (!c.failure) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
      EXPECT_TRUE(std::ranges::equal(loaded->key.view(), master));
      // In the good case the keyring answered, so the location is secret_service rather than file.
      EXPECT_EQ(loaded->location, platform::KeyLocation::secret_service);
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, *c.failure);
    EXPECT_TRUE(loaded.error().text.starts_with(c.text)) << loaded.error().text;
    EXPECT_EQ(master_key_lost(loaded.error()), c.lost);
  }
}

// With the real key file: whatever keeps it from being used, the answer
// names that file and what is wrong with it, and says nothing of a keyring
// the session does not have.
TEST_F(DataFiles, AKeyFileThatCannotBeUsedIsNamedWithItsProblem) {
  // The real key-file store is used, and pointing XDG_CONFIG_HOME into the test's temp folder puts
  // its key under config/vellmoran/keys.
  const Path config = env_.tmp() / "config";
  qv::testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
  keyring_.mode = FakeKeyStore::Mode::not_there;
  const std::unique_ptr<platform::WrappingKeyStore> key_file = platform::make_key_file_store();
  const platform::KeyStores real_file{keyring_, *key_file};
  ASSERT_EQ(save_master_key(real_file, filled(0x4B)), platform::KeyLocation::file);
  const Path keys = config / "vellmoran" / "keys";
  std::vector<Path> found;
  for (const auto& e : fs::directory_iterator(keys)) found.push_back(e.path());
  // The key file's name is not predicted, so it is found by listing the folder; kept holds its
  // good bytes so they can be restored.
  ASSERT_EQ(found.size(), 1u);
  const Path key = found[0];
  const std::vector<std::uint8_t> kept = file_bytes(key);

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string problem;
  };
  const Case cases[] = {
      {"cut short",
       [&] { ASSERT_TRUE(platform::write_private_file(key, std::vector<std::uint8_t>(7, 1))); },
       "anahtar dosyası bozuk: " + key.string()},
      {"a folder in its place", [&] { fs::create_directory(key); },
       key.string() + " bir dosya değil"},
      {"its folder open to others",
       [&] {
         // The folder above keys is opened to everyone while the key file is rewritten intact, so
         // only that folder's mode can be the fault.
         fs::permissions(config / "vellmoran", fs::perms::all);
         ASSERT_TRUE(platform::write_private_file(key, kept));
       },
       key.string() + ": " + keys.string() + " başkalarının değiştirebildiği bir klasörün içinde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first undoes the last one's damage (no key file, owner-only folder), then applies
    // its own.
    fs::remove_all(key);
    fs::permissions(config / "vellmoran", fs::perms::owner_all);
    c.damage();
    const auto loaded = load_master_key(real_file);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, MasterKeyFailure::keyring_unavailable);
    // The whole text is compared: the key-file prefix, then the path and its problem, with nothing
    // added after.
    EXPECT_EQ(loaded.error().text, std::string(kKeyFileUnavailable) + ": " + c.problem);
    EXPECT_EQ(loaded.error().text.find("anahtarlığa"), std::string::npos);
    EXPECT_FALSE(master_key_lost(loaded.error()));
  }
  // Restoring the bytes and the mode and loading again shows that each case failed only because of
  // its damage.
  fs::remove_all(key);
  fs::permissions(config / "vellmoran", fs::perms::owner_all);
  ASSERT_TRUE(platform::write_private_file(key, kept));
  EXPECT_TRUE(load_master_key(real_file).has_value());
}

TEST_F(DataFiles, MasterKeyInTheKeyFileSaysSoAndQueuesOneWarning) {
  keyring_.mode = FakeKeyStore::Mode::not_there;
  const auto saved = save_master_key(stores(), filled(1));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, platform::KeyLocation::file);
  // A leftover of an interrupted write is deleted, never read.
  std::vector<std::uint8_t> junk(50, 0xEE);
  // Written after the save, so it sits beside a valid master.bin; the load must open master.bin
  // and delete the leftover.
  ASSERT_TRUE(platform::write_private_file(env_.data_dir() / "master.bin.tmp", junk));
  auto loaded = load_master_key(stores());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->location, platform::KeyLocation::file);
  EXPECT_FALSE(fs::exists(env_.data_dir() / "master.bin.tmp"));

  app::AppState state;
  // A secret_service location queues nothing; two notes of the file location queue the notice only
  // once.
  note_key_location(state, platform::KeyLocation::secret_service);
  EXPECT_TRUE(state.notice_queue->lock()->empty());
  note_key_location(state, loaded->location);
  note_key_location(state, loaded->location);
  EXPECT_EQ(app::take_notices(state), std::vector<std::string>{std::string(kKeyFileNotice)});
}

TEST_F(DataFiles, AProtectionFailureWritesNoMasterFile) {
  // With cannot_ask the save fails outright instead of landing in the key file, and master.bin is
  // never created.
  keyring_.mode = FakeKeyStore::Mode::cannot_ask;
  const auto saved = save_master_key(stores(), filled(1));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with(kProtectFailed)) << saved.error();
  EXPECT_FALSE(fs::exists(env_.data_dir() / "master.bin"));
}

TEST_F(DataFiles, AStaleTemporaryKeystoreIsDeletedNeverUsed) {
  const auto master = filled(7);
  const crypto::Bytes vault(crypto::kVaultFileSize, 0x33);
  fs::create_directories(env_.data_dir());
  // A crash left a complete, valid file as the temporary one, beside a
  // keystore.bin that is garbage.
  ASSERT_TRUE(platform::write_private_file(env_.data_dir() / "keystore.bin.tmp",
                                           crypto::mask_keystore(vault, master)));
  ASSERT_TRUE(platform::write_private_file(env_.data_dir() / "keystore.bin",
                                           std::vector<std::uint8_t>(300, 0)));
  EXPECT_TRUE(keystore_exists());
  const auto loaded = load_keystore(master);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), kKeystoreDamaged);
  EXPECT_FALSE(fs::exists(env_.data_dir() / "keystore.bin.tmp"));
}

TEST_F(DataFiles, EverySaveMasksAfreshAndLoadsToTheSameVault) {
  const auto master = filled(8);
  crypto::Bytes vault(crypto::kVaultFileSize);
  // i * 31 wraps modulo 256, which varies the bytes so a wrong unmask would show; for example i =
  // 9 gives 279, stored as 23.
  for (std::size_t i = 0; i < vault.size(); ++i) vault[i] = static_cast<std::uint8_t>(i * 31);
  // The data folder does not exist yet: the save makes it.
  ASSERT_TRUE(save_keystore(vault, master).has_value());
  const auto first = file_bytes(env_.data_dir() / "keystore.bin");
  auto a = load_keystore(master);
  ASSERT_TRUE(save_keystore(vault, master).has_value());
  const auto second = file_bytes(env_.data_dir() / "keystore.bin");
  auto b = load_keystore(master);
  // Two saves of the same vault under the same key give different files, yet both load back to the
  // same vault.
  EXPECT_NE(first, second);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::ranges::equal(a->view(), vault));
  EXPECT_TRUE(std::ranges::equal(b->view(), vault));
  EXPECT_EQ(fs::status(env_.data_dir() / "keystore.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A wrong master key does not read as missing: the file is there, and what it unmasks to is
  // rejected as damaged.
  EXPECT_EQ(load_keystore(filled(9)).error(), kKeystoreDamaged);
  fs::remove(env_.data_dir() / "keystore.bin");
  EXPECT_FALSE(keystore_exists());
  EXPECT_EQ(load_keystore(master).error(), kKeystoreMissing);
}

TEST_F(DataFiles, AFailedKeystoreSaveLeavesTheOldFileAndNoTemporaryOne) {
  const auto master = filled(8);
  const crypto::Bytes old_vault(100, 1);
  ASSERT_TRUE(save_keystore(old_vault, master).has_value());
  const auto before = file_bytes(env_.data_dir() / "keystore.bin");
  // The temporary file cannot be made: a folder holds its name.
  fs::create_directories(env_.data_dir() / "keystore.bin.tmp" / "x");
  const auto saved = save_keystore(crypto::Bytes(100, 2), master);
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(file_bytes(env_.data_dir() / "keystore.bin"), before);
}

TEST_F(DataFiles, AMasterFileThatIsThereButCannotBeReadIsNoLostKey) {
  const auto master = filled(0x4D);
  ASSERT_TRUE(save_master_key(stores(), master).has_value());
  const Path file = env_.data_dir() / "master.bin";
  // A copy of the good blob outside the data folder, used as a symlink target and to restore
  // master.bin afterwards.
  const Path kept = env_.tmp() / "master.bin";
  fs::copy_file(file, kept);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string why;
  };
  // Each plant puts something other than a regular file at master.bin; all must read as
  // unreadable, never missing. A symlink is refused even when it points at the valid blob.
  const Case cases[] = {
      {"folder", [&] { fs::create_directory(file); }, file.string() + ": Is a directory"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       file.string() + " bir dosya değil"},
      {"link to the real blob", [&] { fs::create_symlink(kept, file); },
       file.string() + " bir sembolik bağlantı (izlenmez)"},
      {"dangling link", [&] { fs::create_symlink(env_.tmp() / "gone", file); },
       file.string() + " bir sembolik bağlantı (izlenmez)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.plant();
    const auto loaded = load_master_key(stores());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, MasterKeyFailure::unreadable);
    EXPECT_EQ(loaded.error().text, std::string(kMasterUnreadable) + ": " + c.why);
    EXPECT_FALSE(master_key_lost(loaded.error()));
  }
  // Only nothing at all is a missing file.
  fs::remove_all(file);
  // Removing the plant gives missing, and copying the blob back makes the load succeed, so each
  // case failed through its plant alone.
  EXPECT_EQ(load_master_key(stores()).error().kind, MasterKeyFailure::missing);
  fs::copy_file(kept, file);
  ASSERT_TRUE(load_master_key(stores()).has_value());

  // keystore.bin likewise: "keystore yok" only for nothing at all.
  const Path vault = env_.data_dir() / "keystore.bin";
  // A folder at keystore.bin gives the unreadable text, not kKeystoreMissing.
  fs::create_directory(vault);
  EXPECT_EQ(load_keystore(master).error(),
            std::string(kKeystoreUnreadable) + ": " + vault.string() + ": Is a directory");
}

TEST_F(DataFiles, ADataFolderOthersCanEnterIsNarrowedAndOneOfAnotherUserIsRefused) {
  const auto master = filled(0x21);
  ASSERT_TRUE(save_master_key(stores(), master).has_value());
  const Path dir = env_.data_dir();
  // Only the permission bits are kept, so the comparison ignores the file type.
  const auto mode = [&] { return fs::status(dir).permissions() & fs::perms::all; };
  const crypto::Bytes vault(100, 3);
  // Every way in narrows a folder of the user's that group or others may
  // enter: the reads, each writer of the folder, and the start's check.
  const std::pair<const char*, std::function<bool()>> uses[] = {
      {"load_master_key", [&] { return load_master_key(stores()).has_value(); }},
      {"save_keystore", [&] { return save_keystore(vault, master).has_value(); }},
      {"save_lock_setting", [&] { return save_lock_setting(stores(), 60).has_value(); }},
      {"write_attempts_file",
       [&] { return core::write_attempts_file(dir / "attempts.bin", master, {}).has_value(); }},
      {"set_bridges",
       [&] { return tor::set_bridges(dir / "bridges.txt", "snowflake 192.0.2.1:1").has_value(); }},
      {"check_data_dir_if_present",
       [&] { return platform::check_data_dir_if_present().has_value(); }},
  };
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name);
    ::chmod(dir.c_str(), 0777);
    EXPECT_TRUE(use());
    EXPECT_EQ(mode(), fs::perms::owner_all);
  }

  // Changing the owner to another user needs root, so without it the test skips here; the
  // narrowing checks above have already run.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  ::chmod(dir.c_str(), 0700);
  const auto keystore_before = file_bytes(dir / "keystore.bin");
  // Once the folder belongs to another uid and gid, every reader and writer must refuse it with
  // the same foreign text.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const std::string foreign = dir.string() + " başka bir kullanıcıya ait";
  const auto loaded = load_master_key(stores());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text, std::string(kMasterUnreadable) + ": " + foreign);
  EXPECT_FALSE(master_key_lost(loaded.error()));
  EXPECT_EQ(save_keystore(vault, master).error(), foreign);
  EXPECT_EQ(save_master_key(stores(), master).error(), foreign);
  EXPECT_EQ(save_lock_setting(stores(), 60).error(), foreign);
  EXPECT_EQ(core::write_attempts_file(dir / "attempts.bin", master, {}).error(), foreign);
  EXPECT_EQ(tor::set_bridges(dir / "bridges.txt", "snowflake 192.0.2.1:1").error(), foreign);
  EXPECT_EQ(platform::check_data_dir_if_present().error(), foreign);
  // Nothing was written into it, and nothing is read from it.
  EXPECT_EQ(file_bytes(dir / "keystore.bin"), keystore_before);
  // lock.bin holds 60 from the save_lock_setting use above, but the foreign folder is not read, so
  // the value falls back to 300; after the chown back it reads 60 again.
  EXPECT_EQ(read_lock_setting(stores()).secs, 300u);
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  EXPECT_EQ(read_lock_setting(stores()).secs, 60u);
}

TEST(LockSetting, OnlyEightBytesOfAnAllowedValueCount) {
  // Encodes v little-endian into n bytes; bytes past the eighth stay zero. So le(60, 9) is the
  // 8-byte value plus a zero, and le(60, 7) drops the top byte.
  auto le = [](std::uint64_t v, std::size_t n = 8) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n && i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  // Only exactly 8 bytes holding 0, 60, 300 or 900 decode as themselves; 61, 2^40, all ones,
  // empty, or any length other than 8 falls back to 300.
  const std::pair<std::vector<std::uint8_t>, std::uint64_t> cases[] = {
      {le(0), 0},    {le(60), 60},          {le(300), 300},   {le(900), 900},
      {le(61), 300}, {le(1ull << 40), 300}, {le(60, 7), 300}, {le(60, 9), 300},
      {{}, 300},     {le(~0ull), 300},
  };
  for (const auto& [plain, secs] : cases) EXPECT_EQ(decode_lock_setting(plain), secs);
}

TEST_F(DataFiles, LockSettingRoundTripsAndFallsBackTo300) {
  EXPECT_EQ(read_lock_setting(stores()).secs, 300u);  // no file
  // 45 is not an allowed value, so it is refused before anything is written.
  EXPECT_EQ(save_lock_setting(stores(), 45).error(), "geçersiz süre");
  EXPECT_FALSE(fs::exists(env_.data_dir() / "lock.bin"));
  // 0 is allowed and reads back as 0, distinct from the 300 fallback.
  for (std::uint64_t secs : {0u, 60u, 900u}) {
    ASSERT_TRUE(save_lock_setting(stores(), secs).has_value());
    const LockSetting read = read_lock_setting(stores());
    EXPECT_EQ(read.secs, secs);
    EXPECT_EQ(read.location, platform::KeyLocation::secret_service);
  }
  // Reading lock.bin needs the keyring's key, so once it is gone the read falls back to 300
  // instead of failing.
  keyring_.keys.clear();  // the key is gone: the blob no longer opens
  EXPECT_EQ(read_lock_setting(stores()).secs, 300u);
}

}  // namespace
}  // namespace qv::custody
