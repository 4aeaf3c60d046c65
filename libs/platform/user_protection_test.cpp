/*
 * Tests the sealing, opening and forgetting of per-user secrets through protect_for_user,
 * unprotect_for_user, forget_user_key and fresh_key_home. The first group passes two FakeStore
 * objects in the keyring and file slots. Each test can then set a store's mode, read its map of
 * keys and count its create and forget calls, then alter blob bytes and expect a given
 * ProtectionFailure kind. The KeyFileFallback fixture instead points the environment at a
 * temporary folder with no session bus and drives the real file store. It inspects the key files,
 * their modes, and the results when they are damaged, replaced, hidden or forgotten.
 */
#include "platform/user_protection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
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

// Copies a view into an owned vector so sealed plaintext and key bytes can be compared with
// EXPECT_EQ.
Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// A key store that answers what the test tells it to, and counts calls.
class FakeStore final : public WrappingKeyStore {
 public:
  // works answers everything, not_there reports no keyring, cannot_tell makes available() itself
  // fail, and cannot_ask says a keyring is there but fails every find, create and forget.
  enum class Mode { works, not_there, cannot_tell, cannot_ask };
  Mode mode = Mode::works;
  std::map<std::string, Bytes> keys;  // by KeyName::lookup()
  int creates = 0;

  // Only cannot_tell is an error; works and cannot_ask both report true, so the code under test
  // takes a locked keyring as present and must not fall back to the file.
  std::expected<bool, std::string> available() override {
    if (mode == Mode::cannot_tell) return std::unexpected(std::string("bus does not answer"));
    return mode != Mode::not_there;
  }
  // A missing name gives an empty optional rather than an error, which is how a lost key is told
  // apart from a keyring that cannot be asked.
  std::expected<std::optional<WipingKey>, std::string> find(const KeyName& name) override {
    if (mode == Mode::cannot_ask) return std::unexpected(std::string("keyring is locked"));
    auto it = keys.find(name.lookup());
    if (it == keys.end()) return std::optional<WipingKey>{};
    return std::optional<WipingKey>(WipingKey(std::span<const std::uint8_t, 32>(it->second)));
  }
  // The counter goes up before the mode check, so creates counts attempts, failed ones included; a
  // test that expects an unchanged count proves create was never called.
  std::expected<WipingKey, std::string> create(const KeyName& name, WipingKey key) override {
    ++creates;
    if (mode == Mode::cannot_ask) return std::unexpected(std::string("keyring is locked"));
    keys[name.lookup()] = bytes_of(key.view());
    return key;
  }
  // Counted before the mode check as well, so forgets records every ask even when the keyring
  // refuses it.
  std::expected<void, std::string> forget(const KeyName& name) override {
    ++forgets;
    if (mode == Mode::cannot_ask) return std::unexpected(std::string("keyring is locked"));
    keys.erase(name.lookup());
    return {};
  }
  // Declared after the methods but used like creates: tests read it to see how often each store
  // was asked to forget.
  int forgets = 0;
};

// Version-1 keys are looked up by this folder's path string, so the tests store them under
// kFolder.string().
const Path kFolder = "/home/someone/.local/share/vellmoran";

// Covers the empty secret, lengths around 32 and a long one. The blob is the plaintext plus a
// fixed 58 bytes, so 0 gives 58 and 1000 gives 1058. With the keyring working, the file store must
// end with no key.
TEST(UserProtection, RoundTripsEveryLengthAndSaysWhereTheKeyIs) {
  FakeStore keyring, file;
  for (std::size_t n : {0u, 1u, 8u, 31u, 32u, 33u, 1000u}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto sealed = protect_for_user({keyring, file}, kFolder, plain);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->location, KeyLocation::secret_service);
    EXPECT_EQ(sealed->blob.size(), n + 58);
    auto opened = unprotect_for_user({keyring, file}, kFolder, sealed->blob);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(bytes_of(opened->plaintext.view()), plain);
    EXPECT_EQ(opened->location, KeyLocation::secret_service);
  }
  EXPECT_TRUE(file.keys.empty());
}

// With no key to share, each seal gets its own key id (checked below), so equal plaintexts never
// give equal blobs.
TEST(UserProtection, TwoSealsOfOneSecretDiffer) {
  FakeStore keyring, file;
  const Bytes plain(32, 0x11);
  auto a = protect_for_user({keyring, file}, kFolder, plain);
  auto b = protect_for_user({keyring, file}, kFolder, plain);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->blob, b->blob);
}

// Each case starts from fresh stores and a fresh 32-byte seal, then changes either the keyring or
// the blob. The blob byte picked shows which field is hit: byte 0 is the version, byte 1 the
// location, byte 2 in the key id, byte 18 in the nonce, and the last byte in the tag.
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
       [](FakeStore& k, Bytes&) { k.keys.begin()->second = Bytes(32, 0x99); },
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
      {"ciphertext changed", [](FakeStore&, Bytes& b) { b[50] ^= 1; },
       ProtectionFailure::blob_rejected},
      {"tag changed", [](FakeStore&, Bytes& b) { b.back() ^= 0x80; },
       ProtectionFailure::blob_rejected},
      {"nonce changed", [](FakeStore&, Bytes& b) { b[18] ^= 1; }, ProtectionFailure::blob_rejected},
      {"key id changed: names a key that is not there", [](FakeStore&, Bytes& b) { b[2] ^= 1; },
       ProtectionFailure::key_absent},
      {"key id changed to one the keyring holds",
       [](FakeStore& k, Bytes& b) {
         // Flipping a key id bit and then storing the same key bytes under the new id makes the
         // lookup succeed. The blob is still rejected, so the key id is covered by authentication,
         // not just used as a name.
         b[2] ^= 1;
         k.keys[KeyName{blob_key(b)->id, kFolder}.lookup()] = k.keys.begin()->second;
       },
       ProtectionFailure::blob_rejected},
      {"read as version 1: the folder's key is not there", [](FakeStore&, Bytes& b) { b[0] = 1; },
       ProtectionFailure::key_absent},
      {"unknown version", [](FakeStore&, Bytes& b) { b[0] = 3; }, ProtectionFailure::blob_rejected},
      {"pointed at the key file", [](FakeStore&, Bytes& b) { b[1] = 2; },
       ProtectionFailure::key_absent},
      {"unknown key location", [](FakeStore&, Bytes& b) { b[1] = 3; },
       ProtectionFailure::blob_rejected},
      {"one byte short of the smallest blob", [](FakeStore&, Bytes& b) { b.resize(57); },
       ProtectionFailure::blob_rejected},
      {"empty", [](FakeStore&, Bytes& b) { b.clear(); }, ProtectionFailure::blob_rejected},
  };
  // The stores are rebuilt per case because several cases change the keyring's mode or clear its
  // keys.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore keyring, file;
    auto sealed = protect_for_user({keyring, file}, kFolder, Bytes(32, 0x42));
    ASSERT_TRUE(sealed.has_value());
    Bytes blob = sealed->blob;
    c.change(keyring, blob);
    // Taken after the change, so only calls made by unprotect_for_user itself are counted.
    const int creates_before = keyring.creates + file.creates;
    auto opened = unprotect_for_user({keyring, file}, kFolder, blob);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, c.expected);
    // Only store_failed must carry a detail; the other kinds are judged by kind alone.
    if (c.expected == ProtectionFailure::store_failed) {
      EXPECT_FALSE(opened.error().detail.empty());
    }
    // Reading never makes a key, whatever went wrong.
    EXPECT_EQ(keyring.creates + file.creates, creates_before);
  }
}

// Copying the keyring's keys into the file store makes the same key reachable by the file route.
// The failure must therefore come from the changed header byte, and it must be blob_rejected
// rather than key_absent.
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

// Only not_there may end in a file key. cannot_ask and cannot_tell both fail with store_failed and
// leave the file store untouched, since an unreachable keyring is not the same as no keyring.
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

// fresh_key_home must predict where protect_for_user will put a new key without creating or
// storing anything. When the bus cannot tell, it reports an error instead of a guess.
TEST(UserProtection, TheFreshKeysHomeIsWhereProtectPutsOneAndAskingMakesNothing) {
  struct Case {
    const char* name;
    FakeStore::Mode keyring_mode;
    std::optional<KeyLocation> home;  // none: it cannot be told
  };
  const Case cases[] = {
      {"keyring works", FakeStore::Mode::works, KeyLocation::secret_service},
      {"no keyring in this session", FakeStore::Mode::not_there, KeyLocation::file},
      // There, so that is where the key would go; storing it then fails.
      {"keyring there but locked or failing", FakeStore::Mode::cannot_ask,
       KeyLocation::secret_service},
      {"bus named but silent", FakeStore::Mode::cannot_tell, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore keyring, file;
    keyring.mode = c.keyring_mode;
    // Asked before any seal, so both stores are still empty and no create may follow from asking.
    const auto home = fresh_key_home({keyring, file});
    ASSERT_EQ(home.has_value(), c.home.has_value());
    EXPECT_EQ(keyring.creates + file.creates, 0);
    EXPECT_TRUE(keyring.keys.empty() && file.keys.empty());
    if (!home) {
      EXPECT_FALSE(home.error().empty());
      continue;
    }
    EXPECT_EQ(home->location, *c.home);
    // The key folder is named only for the file store; a keyring home has an empty key_folder.
    EXPECT_EQ(home->key_folder.empty(), *c.home == KeyLocation::secret_service);
    auto sealed = protect_for_user({keyring, file}, kFolder, Bytes(32, 4));
    // Under cannot_ask the seal fails, so the location is compared only when it succeeded.
    if (sealed) {
      EXPECT_EQ(sealed->location, home->location);
    }
  }
}

// The blob's location byte picks the store, so a blob sealed to the file opens from the file even
// after available() turns true, and no keyring key is made.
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

// Blobs of version 1, as the build before key ids wrote them for the data
// folder kFolder: 32 bytes 0xA0, 0xA1, ... sealed under the keyring key
// 0x40, 0x41, ... and under the key file's key 0x60, 0x61, ...
const char* const kVersionOneKeyringBlob =
    "01012005935626f52ed35bc9c08a4a0a04d0475fe767a226b41b42cb11e8561f9db4c0aed0fd59a032e12547"
    "77c1018b253f15aa2314a8a0b172cf67871a43544a76d17585f88b7ad0ae";
const char* const kVersionOneFileBlob =
    "0102699198c2fa16bd2dd503f1711ff80fc819e94de0f67e360354e946fc644e8b723f3a79c8aa87ccf1a05e"
    "d636e69b6bfc1300339c8626461b83035ce70f0faf6d482c84a9f711a49e";

// Reads two hex digits per byte, so "0a1f" gives {0x0A, 0x1F}. A trailing odd digit is dropped by
// the i + 1 bound, and std::stoi throws on a pair that is not hex.
Bytes protection_blob_from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
// Fills 32 bytes counting up from first, so 0x40 gives 0x40 through 0x5F; values wrap modulo 256.
Bytes protection_counting_bytes(std::uint8_t first) {
  Bytes out(32);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A version-1 blob has a location but no key id, so its key is looked up by the data folder's
// path. The three spellings tried, with a trailing slash and with "." and "x/.." parts, must all
// reduce to kFolder's lookup name.
TEST(UserProtection, AVersionOneBlobStillOpensUnderItsFoldersPathInEitherStore) {
  FakeStore keyring, file;
  keyring.keys[kFolder.string()] = protection_counting_bytes(0x40);
  file.keys[kFolder.string()] = protection_counting_bytes(0x60);
  const Bytes in_keyring = protection_blob_from_hex(kVersionOneKeyringBlob);
  const Bytes in_file = protection_blob_from_hex(kVersionOneFileBlob);
  ASSERT_EQ(blob_key(in_keyring)->location, KeyLocation::secret_service);
  EXPECT_FALSE(blob_key(in_keyring)->id.has_value());
  for (const char* same :
       {"/home/someone/.local/share/vellmoran", "/home/someone/.local/share/vellmoran/",
        "/home/someone/./.local/share/x/../vellmoran"}) {
    SCOPED_TRACE(same);
    for (const Bytes* blob : {&in_keyring, &in_file}) {
      auto opened = unprotect_for_user({keyring, file}, same, *blob);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(bytes_of(opened->plaintext.view()), protection_counting_bytes(0xA0));
    }
  }
  // Elsewhere, the path names no key.
  auto other = unprotect_for_user({keyring, file}, "/data/b", in_keyring);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, ProtectionFailure::key_absent);
  EXPECT_EQ(keyring.creates + file.creates, 0);
}

// Runs once with the keyring in use and once with the file store only, so both stores prove the
// key id in the blob finds the key wherever the data folder now is, even at a relative path.
TEST(UserProtection, ABlobOpensWhereverItsDataFolderWentAndEachSealHasItsOwnKey) {
  for (FakeStore::Mode keyring_mode : {FakeStore::Mode::works, FakeStore::Mode::not_there}) {
    SCOPED_TRACE(keyring_mode == FakeStore::Mode::works ? "keyring" : "key file");
    FakeStore keyring, file;
    keyring.mode = keyring_mode;
    auto sealed = protect_for_user({keyring, file}, "/home/a/.local/share/vellmoran", Bytes(32, 7));
    ASSERT_TRUE(sealed.has_value());
    // Renamed, moved, or reached through another path: the key id travels
    // with the blob.
    for (const char* moved : {"/home/a/.local/share/vellmoran", "/home/b/.local/share/vellmoran",
                              "/mnt/backup/vellmoran", "relative/vellmoran"}) {
      SCOPED_TRACE(moved);
      auto opened = unprotect_for_user({keyring, file}, moved, sealed->blob);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(bytes_of(opened->plaintext.view()), Bytes(32, 7));
    }
    // With nothing to share, a second seal is a new key under a new id.
    auto second = protect_for_user({keyring, file}, "/home/a/.local/share/vellmoran", Bytes(1, 1));
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(blob_key(second->blob)->id, blob_key(sealed->blob)->id);
    // Two seals with nothing shared leave exactly two keys, both in whichever store was in use.
    EXPECT_EQ(keyring.keys.size() + file.keys.size(), 2u);
  }
}

// Each case seals once, changes the stores, then seals again offering the first blob's key to
// share. The share is taken only when that key can be read. A missing key or absent keyring gives
// a fresh key, but a locked keyring fails without creating one.
TEST(UserProtection, ASealSharesTheFirstKeyOfAnotherBlobThatCanBeHad) {
  const Path folder = "/data/a";
  struct Case {
    const char* name;
    // What happens to the shared blob's key and the stores before the seal.
    std::function<void(FakeStore& keyring, FakeStore& file)> before;
    bool shares;  // the new blob has the shared blob's key
    bool sealed;  // else the seal failed (store_failed) and made no key
  };
  const Case cases[] = {
      {"the key is there", [](FakeStore&, FakeStore&) {}, true, true},
      {"the key is gone: a fresh one", [](FakeStore& k, FakeStore&) { k.keys.clear(); }, false,
       true},
      {"no keyring in this session: passed over, a fresh file key",
       [](FakeStore& k, FakeStore&) { k.mode = FakeStore::Mode::not_there; }, false, true},
      {"the keyring is locked: an error, never a second key",
       [](FakeStore& k, FakeStore&) { k.mode = FakeStore::Mode::cannot_ask; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore keyring, file;
    auto first = protect_for_user({keyring, file}, folder, Bytes(32, 1));
    ASSERT_TRUE(first.has_value());
    const BlobKey shared = *blob_key(first->blob);
    c.before(keyring, file);
    // Counted after the first seal, so the check below sees only the creates made by the second
    // seal.
    const int creates = keyring.creates + file.creates;
    auto next = protect_for_user({keyring, file}, folder, Bytes(8, 2), std::array{shared});
    ASSERT_EQ(next.has_value(), c.sealed);
    if (!next) {
      EXPECT_EQ(next.error().kind, ProtectionFailure::store_failed);
      EXPECT_EQ(keyring.creates + file.creates, creates);
      continue;
    }
    EXPECT_EQ(blob_key(next->blob)->id == shared.id, c.shares);
    // A shared key costs no create, and a fresh one costs exactly one.
    EXPECT_EQ(keyring.creates + file.creates, creates + (c.shares ? 0 : 1));
    auto opened = unprotect_for_user({keyring, file}, folder, next->blob);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(bytes_of(opened->plaintext.view()), Bytes(8, 2));
  }

  // A version-1 key is shared as such: the new blob is of version 1 too.
  FakeStore keyring, file;
  // The version-1 key lives under the folder path, as the fixed version-1 blob expects.
  keyring.keys[kFolder.string()] = protection_counting_bytes(0x40);
  const BlobKey old = *blob_key(protection_blob_from_hex(kVersionOneKeyringBlob));
  auto next = protect_for_user({keyring, file}, kFolder, Bytes(8, 3), std::array{old});
  ASSERT_TRUE(next.has_value());
  // Sharing a version-1 key keeps the old format, so the new blob's version byte is 1 and no
  // keyring key is created.
  EXPECT_EQ(next->blob[0], 1);
  EXPECT_EQ(keyring.creates, 0);
  EXPECT_TRUE(unprotect_for_user({keyring, file}, kFolder, next->blob).has_value());
}

// Forgetting by folder alone asks the keyring only when available() says true. A keyring that
// fails or cannot tell is listed as left, with a detail, while the file store is always asked
// once.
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
    // The "/elsewhere" key checks that forgetting touches only the folder's own name.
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
    // The folder's keyring key is gone only when the keyring was asked and nothing was left.
    EXPECT_EQ(keyring.keys.count(kFolder.string()), c.left.empty() && c.keyring_asked ? 0u : 1u);
    EXPECT_EQ(keyring.keys.count("/elsewhere"), 1u);
    // The file store is cleared whatever the keyring did.
    EXPECT_EQ(file.forgets, 1);
    EXPECT_TRUE(file.keys.empty());
  }
}

// The same key named twice is asked for once per store. Each store also forgets the folder's
// version-1 name, which gives two forgets per store.
TEST(UserProtection, ABlobWhoseKeyWasForgottenNeverOpensAgain) {
  FakeStore keyring, file;
  auto sealed = protect_for_user({keyring, file}, kFolder, Bytes(32, 4));
  ASSERT_TRUE(sealed.has_value());
  auto unrelated = protect_for_user({keyring, file}, "/elsewhere", Bytes(32, 4));
  ASSERT_TRUE(unrelated.has_value());
  // Named by the blob (twice: each key is asked for once), forgotten at
  // whatever path the folder has now, in both stores.
  const std::array keys{*blob_key(sealed->blob), *blob_key(sealed->blob)};
  // Forgetting at a moved path still reaches the key, because the named keys travel with the blob.
  EXPECT_TRUE(forget_user_key({keyring, file}, "/moved/vellmoran", keys).empty());
  EXPECT_EQ(keyring.forgets, 2);  // the folder's version-1 key and the named one
  EXPECT_EQ(file.forgets, 2);
  // Nothing there any more: a second forget is fine too.
  EXPECT_TRUE(forget_user_key({keyring, file}, kFolder, keys).empty());
  auto opened = unprotect_for_user({keyring, file}, kFolder, sealed->blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ProtectionFailure::key_absent);
  // Another folder's key is not touched.
  EXPECT_TRUE(unprotect_for_user({keyring, file}, "/elsewhere", unrelated->blob).has_value());
}

// The real stores without a session bus: the key goes to a 0600 file under
// the test's own config folder.
class KeyFileFallback : public ::testing::Test {
 protected:
  // Unsets the bus address and points XDG_RUNTIME_DIR at an empty folder, so no session bus is
  // found and the real stores fall back to the key file under the temporary config folder.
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
  // Restores each saved variable, unsetting those that were absent, so later tests see the
  // caller's environment.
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
  // lstat reports on a link itself rather than its target, and the mask keeps the permission and
  // special bits.
  static unsigned mode_of(const Path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  Path root_;
  Path data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The key is a 32-byte file with mode 0600, in a key folder and parent both 0700. It is named by
// its key id and never placed in, or creating, the data folder.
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

  // Named by the key id, not by the folder.
  std::array<char, 2 * kKeyIdSize + 1> hex{};
  const KeyId id = *blob_key(sealed->blob)->id;
  // Each snprintf writes two hex digits and a NUL, which the next byte's digits overwrite. For
  // example, an id byte 0x0a adds "0a", and the final NUL lands in the spare last slot of hex.
  for (std::size_t i = 0; i < id.size(); ++i) std::snprintf(&hex[2 * i], 3, "%02x", id[i]);
  EXPECT_EQ(files[0].filename().string(), std::string(hex.data()) + ".key");

  // Sharing the first blob's key means no second key file.
  auto again = protect_for_user(data_, secret, std::array{*blob_key(sealed->blob)});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(key_files().size(), 1u);  // the shared key serves the second write
  // The data folder moved (and the blobs with it): they still open.
  const Path moved = root_ / "elsewhere" / "vellmoran";
  for (const auto* blob : {&sealed->blob, &again->blob}) {
    auto opened = unprotect_for_user(moved, *blob);
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    EXPECT_EQ(bytes_of(opened->plaintext.view()), secret);
    EXPECT_EQ(opened->location, KeyLocation::file);
  }
}

// The damage accumulates over the cases, in order: each one starts from what the last left, which
// is why the later ones remove_all a possible folder first.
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
         // Five bytes instead of 32 means the key cannot be read, which is store_failed, not a
         // wrong key.
         std::ofstream(key) << "short";
         fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
       },
       ProtectionFailure::store_failed},
      {"replaced by another key",
       [&] {
         fs::remove_all(key);
         std::ofstream(key) << std::string(32, 'x');
         // A well-formed 32-byte key that is not the sealing key opens nothing, so the blob is
         // rejected. The owner-only mode leaves the content as the only difference from a real key
         // file.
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
    // After "deleted" nothing is there, so zero files; in the other cases the damaged entry still
    // counts as one.
    EXPECT_EQ(key_files().size(), 1u - (before == "none" ? 1u : 0u));
  }
}

// Opening a FIFO for reading blocks until a writer appears, so the read runs on another thread
// with a timeout. Both the FIFO and a link, even one pointing to a copy of the right key, must be
// refused with an exact detail naming the path.
TEST_F(KeyFileFallback, AFifoOrLinkInTheKeyFilesPlaceIsRefusedAtOnce) {
  using namespace std::chrono_literals;
  auto sealed = protect_for_user(data_, Bytes(32, 1));
  ASSERT_TRUE(sealed.has_value());
  const Path key = key_files().at(0);
  const Path outside = root_ / "outside.key";
  // Copied before the key is removed, so the link in the second case points at bytes that would
  // open the blob.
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
    // If the read hangs, opening the FIFO read-write without blocking gives it a writer and frees
    // the thread, so get() below can return.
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

// With no key folder the check succeeds and creates nothing. Once one exists with mode 0777, the
// check narrows it back to 0700.
TEST_F(KeyFileFallback, AKeyFolderOthersCanEnterIsNarrowedAtTheCheck) {
  EXPECT_TRUE(check_key_folder_if_present());  // nothing there yet: nothing made
  EXPECT_FALSE(fs::exists(key_dir()));
  ASSERT_TRUE(protect_for_user(data_, Bytes(32, 1)).has_value());
  ::chmod(key_dir().c_str(), 0777);
  ASSERT_TRUE(check_key_folder_if_present());
  EXPECT_EQ(mode_of(key_dir()), 0700u);
  if (::geteuid() != 0) return;  // giving the folder away needs root
  // Gives the folder to another uid so the check must report it by path instead of narrowing it.
  // The owner is then set back to uid 0, which is the effective uid here.
  ASSERT_EQ(::chown(key_dir().c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_key_folder_if_present().error(),
            key_dir().string() + " başka bir kullanıcıya ait");
  ASSERT_EQ(::chown(key_dir().c_str(), 0, 0), 0);
}

TEST_F(KeyFileFallback, ForgettingOverwritesAndDeletesTheKeyFileAndItsStrayCopies) {
  auto sealed = protect_for_user(data_, Bytes(32, 7));
  ASSERT_TRUE(sealed.has_value());
  const std::array keys{*blob_key(sealed->blob)};
  auto other = protect_for_user(root_ / "data" / "other", Bytes(32, 7));
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(key_files().size(), 2u);
  // The blob's key file is the one whose removal breaks it: found by hiding
  // each in turn.
  Path key;
  // Each file is moved aside in turn; the one whose absence stops the blob from opening is the
  // blob's key.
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
  // A leftover temporary copy beside the key file must be removed along with it.
  const Path stray = key.string() + ".tmp-0011223344556677";
  fs::copy_file(key, stray);

  EXPECT_TRUE(forget_user_key(data_, keys).empty());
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
  EXPECT_TRUE(forget_user_key(data_, keys).empty());

  // What cannot be deleted is reported, once per store: a non-empty folder
  // in the key file's place.
  fs::create_directories(key / "inside");
  const auto left = forget_user_key(data_, keys);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].location, KeyLocation::file);
  EXPECT_NE(left[0].detail.find(key.filename().string()), std::string::npos);
}

// With no key folder, forgetting reports nothing left and does not create the folder.
TEST_F(KeyFileFallback, ForgettingWithNoKeyFolderAtAllIsFine) {
  EXPECT_TRUE(forget_user_key(data_).empty());
  EXPECT_FALSE(fs::exists(key_dir()));
}

// A bus address whose socket does not exist must make both fresh_key_home and protect_for_user
// fail rather than fall back, and no key file may appear.
TEST_F(KeyFileFallback, ABusThatIsNamedButSilentIsAnErrorNotAFallback) {
  // A socket nobody listens on, as a stale DBUS_SESSION_BUS_ADDRESS gives.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "dead-bus").string()).c_str(), 1);
  const auto home = fresh_key_home();
  ASSERT_FALSE(home.has_value());
  EXPECT_FALSE(home.error().empty());
  auto sealed = protect_for_user(data_, Bytes(32, 2));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().kind, ProtectionFailure::store_failed);
  EXPECT_TRUE(key_files().empty());
}

// fresh_key_home names the key folder while neither the config folder nor the data folder exists.
// The later seal must put its one key file exactly there.
TEST_F(KeyFileFallback, TheFreshKeysHomeNamesTheKeyFilesFolderBeforeAnythingIsThere) {
  const auto home = fresh_key_home();
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_EQ(home->location, KeyLocation::file);
  EXPECT_EQ(home->key_folder, key_dir());
  EXPECT_FALSE(fs::exists(root_ / "config"));  // asked, nothing made
  EXPECT_FALSE(fs::exists(data_));

  auto sealed = protect_for_user(data_, Bytes(32, 6));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;
  EXPECT_EQ(sealed->location, home->location);
  const auto files = key_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path(), home->key_folder);
}

}  // namespace
}  // namespace qv::platform
