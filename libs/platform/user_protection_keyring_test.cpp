// Against a real Secret Service: run inside tests/keyring/with_keyring.sh,
// which starts GNOME Keyring on a private session bus in a throw-away home.

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <vector>

#include "platform/user_protection.hpp"

namespace qv::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// A fresh data folder name per test, so tests never share a key.
Path data_folder(const char* name) {
  return Path(std::getenv("HOME")) / "data" / (std::string("vellmoran-") + name);
}

// Deletes the folder's key behind the program's back, the way a user
// clearing the keyring would.
void forget_key(const Path& folder) {
  const SecretSchema schema = {"app.vellmoran.desktop.WrappingKey",
                               SECRET_SCHEMA_NONE,
                               {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"data-folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
  GError* err = nullptr;
  ASSERT_TRUE(secret_password_clear_sync(&schema, nullptr, &err, "application", "vellmoran",
                                         "data-folder", folder.c_str(), nullptr));
  ASSERT_EQ(err, nullptr);
}

// Locks every collection of the keyring, as a screen lock or the user would.
void lock_keyring() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(service, nullptr) << err->message;
  GList* collections = secret_service_get_collections(service);
  ASSERT_NE(collections, nullptr);
  GList* locked = nullptr;
  const gint n = secret_service_lock_sync(service, collections, nullptr, &locked, &err);
  EXPECT_GT(n, 0) << (err ? err->message : "");
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
}

std::size_t key_file_count() {
  const Path dir = Path(std::getenv("XDG_CONFIG_HOME")) / "vellmoran" / "keys";
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(SecretServiceKey, KeepsTheKeyInTheKeyringAndOpensWhatItSealed) {
  const Path folder = data_folder("roundtrip");
  const Bytes secret(32, 0x3D);
  const std::size_t key_files = key_file_count();
  auto first = protect_for_user(folder, secret);
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  EXPECT_EQ(first->location, KeyLocation::secret_service);
  auto second = protect_for_user(folder, Bytes{1, 2, 3});
  ASSERT_TRUE(second.has_value()) << second.error().detail;

  auto a = unprotect_for_user(folder, first->blob);
  ASSERT_TRUE(a.has_value()) << a.error().detail;
  EXPECT_EQ(bytes_of(a->plaintext.view()), secret);
  EXPECT_EQ(a->location, KeyLocation::secret_service);
  auto b = unprotect_for_user(folder, second->blob);
  ASSERT_TRUE(b.has_value()) << b.error().detail;
  EXPECT_EQ(bytes_of(b->plaintext.view()), (Bytes{1, 2, 3}));
  EXPECT_EQ(key_file_count(), key_files);  // no file fallback with a keyring at hand
}

TEST(SecretServiceKey, AnotherDataFolderHasNoKeyAndADeletedKeyIsLost) {
  const Path folder = data_folder("lost");
  auto sealed = protect_for_user(folder, Bytes(32, 9));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;

  auto elsewhere = unprotect_for_user(data_folder("never-used"), sealed->blob);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().kind, ProtectionFailure::key_absent);

  forget_key(folder);
  auto gone = unprotect_for_user(folder, sealed->blob);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ProtectionFailure::key_absent);
  // And reading did not put a new key in its place: a fresh write makes
  // one, under which the old blob does not open.
  auto fresh = protect_for_user(folder, Bytes(32, 9));
  ASSERT_TRUE(fresh.has_value());
  auto old = unprotect_for_user(folder, sealed->blob);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().kind, ProtectionFailure::blob_rejected);
}

TEST(SecretServiceKey, AKeyFileBlobStillOpensWhenAKeyringIsThere) {
  // Sealed while this session had no keyring (the file store alone), read
  // back with the keyring present: the blob says where its key is.
  class NoKeyring final : public WrappingKeyStore {
   public:
    std::expected<bool, std::string> available() override { return false; }
    std::expected<std::optional<WipingKey>, std::string> find(const Path&) override {
      return std::unexpected(std::string("not asked"));
    }
    std::expected<WipingKey, std::string> create(const Path&, WipingKey) override {
      return std::unexpected(std::string("not asked"));
    }
    std::expected<void, std::string> forget(const Path&) override {
      return std::unexpected(std::string("not asked"));
    }
  } no_keyring;
  auto file = make_key_file_store();
  const Path folder = data_folder("from-file");
  auto sealed = protect_for_user(KeyStores{no_keyring, *file}, folder, Bytes(32, 4));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;
  ASSERT_EQ(sealed->location, KeyLocation::file);

  auto opened = unprotect_for_user(folder, sealed->blob);
  ASSERT_TRUE(opened.has_value()) << opened.error().detail;
  EXPECT_EQ(opened->location, KeyLocation::file);
  EXPECT_EQ(bytes_of(opened->plaintext.view()), Bytes(32, 4));
}

TEST(SecretServiceKey, AForgottenKeyIsGoneForEveryBlobSealedUnderIt) {
  const Path folder = data_folder("forgotten");
  const Path other = data_folder("kept");
  auto sealed = protect_for_user(folder, Bytes(32, 8));
  auto kept = protect_for_user(other, Bytes(32, 8));
  ASSERT_TRUE(sealed && kept);

  EXPECT_TRUE(forget_user_key(folder).empty());
  auto gone = unprotect_for_user(folder, sealed->blob);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ProtectionFailure::key_absent);
  // Another data folder's key is not touched, and forgetting twice is fine.
  EXPECT_TRUE(unprotect_for_user(other, kept->blob).has_value());
  EXPECT_TRUE(forget_user_key(folder).empty());
}

TEST(SecretServiceKey, ALockedKeyringIsAPlainErrorNeverALostKey) {
  const Path folder = data_folder("locked");
  auto sealed = protect_for_user(folder, Bytes(32, 6));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;
  const std::size_t key_files = key_file_count();
  lock_keyring();

  // No one is there to answer the unlock prompt in this session.
  auto opened = unprotect_for_user(folder, sealed->blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ProtectionFailure::store_failed);
  EXPECT_FALSE(opened.error().detail.empty());

  auto write = protect_for_user(folder, Bytes(32, 6));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, ProtectionFailure::store_failed);
  EXPECT_EQ(key_file_count(), key_files);  // locked is not absent: no second key

  // Nor can a locked keyring's key be quietly taken as forgotten.
  const auto left = forget_user_key(folder);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].location, KeyLocation::secret_service);
  EXPECT_FALSE(left[0].detail.empty());
}

}  // namespace
}  // namespace qv::platform
