#include "platform/user_protection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// A key store that answers what the test tells it to, and counts calls.
class FakeStore final : public WrappingKeyStore {
 public:
  enum class Mode { works, not_there, cannot_tell, cannot_ask };
  Mode mode = Mode::works;
  std::map<std::string, Bytes> keys;  // by data folder
  int creates = 0;

  std::expected<bool, std::string> available() override {
    if (mode == Mode::cannot_tell) return std::unexpected(std::string("bus does not answer"));
    return mode != Mode::not_there;
  }
  std::expected<std::optional<WipingKey>, std::string> find(const Path& dir) override {
    if (mode == Mode::cannot_ask) return std::unexpected(std::string("keyring is locked"));
    auto it = keys.find(dir.string());
    if (it == keys.end()) return std::optional<WipingKey>{};
    return std::optional<WipingKey>(WipingKey(std::span<const std::uint8_t, 32>(it->second)));
  }
  std::expected<WipingKey, std::string> create(const Path& dir, WipingKey key) override {
    ++creates;
    if (mode == Mode::cannot_ask) return std::unexpected(std::string("keyring is locked"));
    keys[dir.string()] = bytes_of(key.view());
    return key;
  }
  std::expected<void, std::string> forget(const Path& dir) override {
    ++forgets;
    if (mode == Mode::cannot_ask) return std::unexpected(std::string("keyring is locked"));
    keys.erase(dir.string());
    return {};
  }
  int forgets = 0;
};

const Path kFolder = "/home/someone/.local/share/vellmoran";

TEST(UserProtection, RoundTripsEveryLengthAndSaysWhereTheKeyIs) {
  FakeStore keyring, file;
  for (std::size_t n : {0u, 1u, 8u, 31u, 32u, 33u, 1000u}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto sealed = protect_for_user({keyring, file}, kFolder, plain);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->location, KeyLocation::secret_service);
    EXPECT_EQ(sealed->blob.size(), n + 42);
    auto opened = unprotect_for_user({keyring, file}, kFolder, sealed->blob);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(bytes_of(opened->plaintext.view()), plain);
    EXPECT_EQ(opened->location, KeyLocation::secret_service);
  }
  // One key for the folder, made by the first write and reused after.
  EXPECT_EQ(keyring.creates, 1);
  EXPECT_TRUE(file.keys.empty());
}

TEST(UserProtection, TwoSealsOfOneSecretDiffer) {
  FakeStore keyring, file;
  const Bytes plain(32, 0x11);
  auto a = protect_for_user({keyring, file}, kFolder, plain);
  auto b = protect_for_user({keyring, file}, kFolder, plain);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->blob, b->blob);
}

TEST(UserProtection, UnprotectTellsALostKeyFromAKeyringThatCannotBeAsked) {
  struct Case {
    const char* name;
    std::function<void(FakeStore& keyring, Bytes& blob)> change;
    ProtectionFailure expected;
  };
  const Case cases[] = {
      {"key missing from the keyring", [](FakeStore& k, Bytes&) { k.keys.clear(); },
       ProtectionFailure::key_absent},
      {"written for another user: another key under the same name",
       [](FakeStore& k, Bytes&) { k.keys[kFolder.string()] = Bytes(32, 0x99); },
       ProtectionFailure::blob_rejected},
      {"keyring locked or not answering is not a lost key",
       [](FakeStore& k, Bytes&) { k.mode = FakeStore::Mode::cannot_ask; },
       ProtectionFailure::store_failed},
      {"the bus cannot tell whether a keyring is there",
       [](FakeStore& k, Bytes&) { k.mode = FakeStore::Mode::cannot_tell; },
       ProtectionFailure::store_failed},
      {"a keyring blob in a session without a keyring",
       [](FakeStore& k, Bytes&) { k.mode = FakeStore::Mode::not_there; },
       ProtectionFailure::store_failed},
      {"ciphertext changed", [](FakeStore&, Bytes& b) { b[26] ^= 1; },
       ProtectionFailure::blob_rejected},
      {"tag changed", [](FakeStore&, Bytes& b) { b.back() ^= 0x80; },
       ProtectionFailure::blob_rejected},
      {"nonce changed", [](FakeStore&, Bytes& b) { b[2] ^= 1; }, ProtectionFailure::blob_rejected},
      {"unknown version", [](FakeStore&, Bytes& b) { b[0] = 2; }, ProtectionFailure::blob_rejected},
      {"pointed at the key file", [](FakeStore&, Bytes& b) { b[1] = 2; },
       ProtectionFailure::key_absent},
      {"unknown key location", [](FakeStore&, Bytes& b) { b[1] = 3; },
       ProtectionFailure::blob_rejected},
      {"one byte short of the smallest blob", [](FakeStore&, Bytes& b) { b.resize(41); },
       ProtectionFailure::blob_rejected},
      {"empty", [](FakeStore&, Bytes& b) { b.clear(); }, ProtectionFailure::blob_rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore keyring, file;
    auto sealed = protect_for_user({keyring, file}, kFolder, Bytes(32, 0x42));
    ASSERT_TRUE(sealed.has_value());
    Bytes blob = sealed->blob;
    c.change(keyring, blob);
    const int creates_before = keyring.creates + file.creates;
    auto opened = unprotect_for_user({keyring, file}, kFolder, blob);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, c.expected);
    if (c.expected == ProtectionFailure::store_failed) {
      EXPECT_FALSE(opened.error().detail.empty());
    }
    // Reading never makes a key, whatever went wrong.
    EXPECT_EQ(keyring.creates + file.creates, creates_before);
  }
}

TEST(UserProtection, ABlobPointedAtTheOtherStoreDoesNotOpenEvenWithTheSameKey) {
  // The header is authenticated: moving a blob to the file store, where the
  // very same key is kept, still fails.
  FakeStore keyring, file;
  auto sealed = protect_for_user({keyring, file}, kFolder, Bytes(32, 1));
  ASSERT_TRUE(sealed.has_value());
  file.keys = keyring.keys;
  Bytes blob = sealed->blob;
  blob[1] = static_cast<std::uint8_t>(KeyLocation::file);
  auto opened = unprotect_for_user({keyring, file}, kFolder, blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ProtectionFailure::blob_rejected);
}

TEST(UserProtection, ProtectFallsBackToTheFileOnlyWhenThereIsNoKeyring) {
  struct Case {
    const char* name;
    FakeStore::Mode keyring_mode;
    bool ok;
    bool file_key_made;
  };
  const Case cases[] = {
      {"keyring works", FakeStore::Mode::works, true, false},
      {"no keyring in this session", FakeStore::Mode::not_there, true, true},
      {"keyring there but locked or failing", FakeStore::Mode::cannot_ask, false, false},
      {"bus named but silent", FakeStore::Mode::cannot_tell, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore keyring, file;
    keyring.mode = c.keyring_mode;
    auto sealed = protect_for_user({keyring, file}, kFolder, Bytes(8, 3));
    EXPECT_EQ(sealed.has_value(), c.ok);
    EXPECT_EQ(file.creates, c.file_key_made ? 1 : 0);
    if (sealed) {
      EXPECT_EQ(sealed->location,
                c.file_key_made ? KeyLocation::file : KeyLocation::secret_service);
      auto opened = unprotect_for_user({keyring, file}, kFolder, sealed->blob);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->location, sealed->location);
    } else {
      EXPECT_EQ(sealed.error().kind, ProtectionFailure::store_failed);
      EXPECT_FALSE(sealed.error().detail.empty());
    }
  }
}

TEST(UserProtection, AFileBlobStillOpensOnceAKeyringAppears) {
  FakeStore keyring, file;
  keyring.mode = FakeStore::Mode::not_there;
  auto sealed = protect_for_user({keyring, file}, kFolder, Bytes(32, 5));
  ASSERT_TRUE(sealed.has_value());
  keyring.mode = FakeStore::Mode::works;  // the user installed a keyring since
  auto opened = unprotect_for_user({keyring, file}, kFolder, sealed->blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->location, KeyLocation::file);
  EXPECT_EQ(keyring.creates, 0);
}

TEST(UserProtection, EachDataFolderHasItsOwnKeyUnderOneSpelling) {
  FakeStore keyring, file;
  auto sealed = protect_for_user({keyring, file}, "/data/a", Bytes(32, 7));
  ASSERT_TRUE(sealed.has_value());
  for (const char* same : {"/data/a/", "/data/./a", "/data/b/../a"}) {
    SCOPED_TRACE(same);
    EXPECT_TRUE(unprotect_for_user({keyring, file}, same, sealed->blob).has_value());
  }
  auto other = unprotect_for_user({keyring, file}, "/data/b", sealed->blob);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, ProtectionFailure::key_absent);
}

TEST(UserProtection, ForgettingAKeyAsksBothStoresAndListsTheOnesThatFailed) {
  struct Case {
    const char* name;
    FakeStore::Mode keyring_mode;
    bool keyring_asked;
    std::vector<KeyLocation> left;
  };
  const Case cases[] = {
      {"keyring works", FakeStore::Mode::works, true, {}},
      {"no keyring in this session", FakeStore::Mode::not_there, false, {}},
      {"keyring locked or failing",
       FakeStore::Mode::cannot_ask,
       true,
       {KeyLocation::secret_service}},
      {"bus named but silent", FakeStore::Mode::cannot_tell, false, {KeyLocation::secret_service}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore keyring, file;
    keyring.keys[kFolder.string()] = Bytes(32, 1);
    keyring.keys["/elsewhere"] = Bytes(32, 2);
    file.keys[kFolder.string()] = Bytes(32, 3);
    keyring.mode = c.keyring_mode;

    // Spelled differently: the stores see the folder's one spelling.
    const auto left = forget_user_key({keyring, file}, kFolder.string() + "/./");
    std::vector<KeyLocation> where;
    for (const auto& l : left) {
      where.push_back(l.location);
      EXPECT_FALSE(l.detail.empty());
    }
    EXPECT_EQ(where, c.left);
    EXPECT_EQ(keyring.forgets, c.keyring_asked ? 1 : 0);
    EXPECT_EQ(keyring.keys.count(kFolder.string()), c.left.empty() && c.keyring_asked ? 0u : 1u);
    EXPECT_EQ(keyring.keys.count("/elsewhere"), 1u);
    // The file store is cleared whatever the keyring did.
    EXPECT_EQ(file.forgets, 1);
    EXPECT_TRUE(file.keys.empty());
  }
}

TEST(UserProtection, ABlobWhoseKeyWasForgottenNeverOpensAgain) {
  FakeStore keyring, file;
  auto sealed = protect_for_user({keyring, file}, kFolder, Bytes(32, 4));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(forget_user_key({keyring, file}, kFolder).empty());
  // Nothing there any more: a second forget is fine too.
  EXPECT_TRUE(forget_user_key({keyring, file}, kFolder).empty());
  auto opened = unprotect_for_user({keyring, file}, kFolder, sealed->blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ProtectionFailure::key_absent);
  // A new key for the folder is a different one.
  ASSERT_TRUE(protect_for_user({keyring, file}, kFolder, Bytes(32, 4)).has_value());
  opened = unprotect_for_user({keyring, file}, kFolder, sealed->blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ProtectionFailure::blob_rejected);
}

// The real stores without a session bus: the key goes to a 0600 file under
// the test's own config folder.
class KeyFileFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-keyfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    save("DBUS_SESSION_BUS_ADDRESS");
    save("XDG_RUNTIME_DIR");
    save("XDG_CONFIG_HOME");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::create_directory(root_ / "run");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    data_ = root_ / "data" / "vellmoran";
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root_);
  }
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  Path key_dir() const { return root_ / "config" / "vellmoran" / "keys"; }
  std::vector<Path> key_files() const {
    std::vector<Path> out;
    if (!fs::exists(key_dir())) return out;
    for (const auto& e : fs::directory_iterator(key_dir())) out.push_back(e.path());
    return out;
  }
  // What is at `p`: "none", "folder", or the file's bytes.
  static std::string snapshot(const Path& p) {
    if (!fs::exists(p)) return "none";
    if (fs::is_directory(p)) return "folder";
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode_of(const Path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  Path root_;
  Path data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(KeyFileFallback, KeepsTheKeyInAnOwnerOnlyFileAndSaysSo) {
  const Bytes secret(32, 0x5C);
  auto sealed = protect_for_user(data_, secret);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;
  EXPECT_EQ(sealed->location, KeyLocation::file);

  const auto files = key_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".key");
  EXPECT_EQ(fs::file_size(files[0]), 32u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(mode_of(key_dir()), 0700u);
  EXPECT_EQ(mode_of(key_dir().parent_path()), 0700u);
  // Outside the data folder, which is not even created for it.
  EXPECT_FALSE(fs::exists(data_));

  auto again = protect_for_user(data_, secret);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(key_files().size(), 1u);  // the same key serves the second write
  for (const auto* blob : {&sealed->blob, &again->blob}) {
    auto opened = unprotect_for_user(data_, *blob);
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    EXPECT_EQ(bytes_of(opened->plaintext.view()), secret);
    EXPECT_EQ(opened->location, KeyLocation::file);
  }
}

TEST_F(KeyFileFallback, AKeyFileThatIsGoneIsALostKeyButOneThatCannotBeReadIsNot) {
  auto sealed = protect_for_user(data_, Bytes(32, 1));
  ASSERT_TRUE(sealed.has_value());
  const Path key = key_files().at(0);

  struct Case {
    const char* name;
    std::function<void()> damage;
    ProtectionFailure expected;
  };
  const Case cases[] = {
      {"deleted", [&] { fs::remove(key); }, ProtectionFailure::key_absent},
      {"a folder in its place",
       [&] {
         fs::remove(key);
         fs::create_directory(key);
       },
       ProtectionFailure::store_failed},
      {"cut short",
       [&] {
         fs::remove_all(key);
         std::ofstream(key) << "short";
         fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
       },
       ProtectionFailure::store_failed},
      {"replaced by another key",
       [&] {
         fs::remove_all(key);
         std::ofstream(key) << std::string(32, 'x');
         fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
       },
       ProtectionFailure::blob_rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const auto before = snapshot(key);
    auto opened = unprotect_for_user(data_, sealed->blob);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, c.expected);
    // Reading never makes or replaces a key, whatever it found.
    EXPECT_EQ(snapshot(key), before);
    EXPECT_EQ(key_files().size(), 1u - (before == "none" ? 1u : 0u));
  }
}

TEST_F(KeyFileFallback, AFifoOrLinkInTheKeyFilesPlaceIsRefusedAtOnce) {
  using namespace std::chrono_literals;
  auto sealed = protect_for_user(data_, Bytes(32, 1));
  ASSERT_TRUE(sealed.has_value());
  const Path key = key_files().at(0);
  const Path outside = root_ / "outside.key";
  fs::copy_file(key, outside);

  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string detail;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); },
       key.string() + " bir dosya değil"},
      {"a link to the same key elsewhere", [&] { fs::create_symlink(outside, key); },
       key.string() + " bir sembolik bağlantı (izlenmez)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(key);
    c.plant();
    auto pending =
        std::async(std::launch::async, [&] { return unprotect_for_user(data_, sealed->blob); });
    if (pending.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the key file's read waits";
      const int fd = ::open(key.c_str(), O_RDWR | O_NONBLOCK);
      (void)pending.wait_for(2s);
      if (fd >= 0) ::close(fd);
    }
    const auto opened = pending.get();
    ASSERT_FALSE(opened.has_value());
    // There, but not to be read: never a lost key.
    EXPECT_EQ(opened.error().kind, ProtectionFailure::store_failed);
    EXPECT_EQ(opened.error().detail, c.detail);
  }
}

TEST_F(KeyFileFallback, AKeyFolderOthersCanEnterIsNarrowedAtTheCheck) {
  EXPECT_TRUE(check_key_folder_if_present());  // nothing there yet: nothing made
  EXPECT_FALSE(fs::exists(key_dir()));
  ASSERT_TRUE(protect_for_user(data_, Bytes(32, 1)).has_value());
  ::chmod(key_dir().c_str(), 0777);
  ASSERT_TRUE(check_key_folder_if_present());
  EXPECT_EQ(mode_of(key_dir()), 0700u);
  if (::geteuid() != 0) return;  // giving the folder away needs root
  ASSERT_EQ(::chown(key_dir().c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_key_folder_if_present().error(),
            key_dir().string() + " başka bir kullanıcıya ait");
  ASSERT_EQ(::chown(key_dir().c_str(), 0, 0), 0);
}

TEST_F(KeyFileFallback, ForgettingOverwritesAndDeletesTheKeyFileAndItsStrayCopies) {
  auto sealed = protect_for_user(data_, Bytes(32, 7));
  ASSERT_TRUE(sealed.has_value());
  auto other = protect_for_user(root_ / "data" / "other", Bytes(32, 7));
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(key_files().size(), 2u);
  // The folder's key file is the one whose removal breaks its blob: found
  // by hiding each in turn.
  Path key;
  for (const Path& f : key_files()) {
    fs::rename(f, root_ / "aside");
    const bool opens = unprotect_for_user(data_, sealed->blob).has_value();
    fs::rename(root_ / "aside", f);
    if (!opens) key = f;
  }
  ASSERT_FALSE(key.empty());
  const std::string original = snapshot(key);
  // A second name for the key's bytes outside the key folder, and a copy a
  // create cut short by a crash left behind.
  fs::create_hard_link(key, root_ / "key-link");
  const Path stray = key.string() + ".tmp-0011223344556677";
  fs::copy_file(key, stray);

  EXPECT_TRUE(forget_user_key(data_).empty());
  EXPECT_FALSE(fs::exists(key));
  EXPECT_FALSE(fs::exists(stray));
  const std::string seen = snapshot(root_ / "key-link");
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_NE(seen, original);
  auto opened = unprotect_for_user(data_, sealed->blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ProtectionFailure::key_absent);
  // The other data folder keeps its key; forgetting again finds nothing.
  EXPECT_TRUE(unprotect_for_user(root_ / "data" / "other", other->blob).has_value());
  EXPECT_TRUE(forget_user_key(data_).empty());

  // What cannot be deleted is reported: a non-empty folder in the key
  // file's place.
  fs::create_directories(key / "inside");
  const auto left = forget_user_key(data_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].location, KeyLocation::file);
  EXPECT_NE(left[0].detail.find(key.filename().string()), std::string::npos);
}

TEST_F(KeyFileFallback, ForgettingWithNoKeyFolderAtAllIsFine) {
  EXPECT_TRUE(forget_user_key(data_).empty());
  EXPECT_FALSE(fs::exists(key_dir()));
}

TEST_F(KeyFileFallback, ABusThatIsNamedButSilentIsAnErrorNotAFallback) {
  // A socket nobody listens on, as a stale DBUS_SESSION_BUS_ADDRESS gives.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "dead-bus").string()).c_str(), 1);
  auto sealed = protect_for_user(data_, Bytes(32, 2));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().kind, ProtectionFailure::store_failed);
  EXPECT_TRUE(key_files().empty());
}

}  // namespace
}  // namespace qv::platform
