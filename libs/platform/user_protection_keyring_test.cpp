// Against a real Secret Service: run inside tests/keyring/with_keyring.sh,
// which starts GNOME Keyring on a private session bus in a throw-away home.

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string_view>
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

// Deletes a blob's key behind the program's back, the way a user clearing
// the keyring would.
void forget_key(std::span<const std::uint8_t> blob) {
  const std::string id = KeyName{blob_key(blob)->id, {}}.lookup();
  const SecretSchema schema = {"app.vellmoran.desktop.WrappingKey",
                               SECRET_SCHEMA_NONE,
                               {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"key-id", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
                                         "key-id", id.c_str(), nullptr));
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

// Watches the private bus, as a monitor, for the two calls that put a
// keyring dialog in front of the user: the Secret Service's Unlock and a
// prompt's Prompt. GDBus runs the filter on its own thread.
class KeyringPromptWatch {
 public:
  KeyringPromptWatch() {
    GError* err = nullptr;
    monitor_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    EXPECT_NE(monitor_, nullptr) << (err ? err->message : "");
    if (monitor_ == nullptr) return;
    g_dbus_connection_set_exit_on_close(monitor_, FALSE);
    g_dbus_connection_add_filter(monitor_, &KeyringPromptWatch::seen, this, nullptr);
    GVariantBuilder rules;
    g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
    for (const char* rule :
         {"type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
          "type='method_call',interface='org.freedesktop.Secret.Prompt'",
          "type='method_call',member='NameHasOwner',arg0='qv.prompt.watch.mark'"}) {
      g_variant_builder_add(&rules, "s", rule);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(asu)", &rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    EXPECT_NE(reply, nullptr) << (err ? err->message : "");
    if (reply != nullptr) g_variant_unref(reply);
  }
  ~KeyringPromptWatch() {
    if (monitor_ != nullptr) {
      g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
      g_object_unref(monitor_);
    }
  }

  // The Unlock and Prompt calls seen so far, once every call made before
  // this one has reached the monitor (a marker call sent after them has).
  std::vector<std::string> calls() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    EXPECT_NE(bus, nullptr);
    const int mark = ++marks_sent_;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "qv.prompt.watch.mark"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (reply != nullptr) g_variant_unref(reply);
    g_object_unref(bus);
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(
        marked_.wait_for(lock, std::chrono::seconds(20), [&] { return marks_seen_ >= mark; }));
    return calls_;
  }

 private:
  static GDBusMessage* seen(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                            gpointer self_ptr) {
    auto* self = static_cast<KeyringPromptWatch*>(self_ptr);
    // The bus's own answers to this connection (BecomeMonitor's) go on.
    const char* to = g_dbus_message_get_destination(message);
    const char* me = g_dbus_connection_get_unique_name(self->monitor_);
    if (!incoming || (to != nullptr && me != nullptr && std::string_view(to) == me)) return message;
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const char* member = g_dbus_message_get_member(message);
      const char* iface = g_dbus_message_get_interface(message);
      std::lock_guard lock(self->mutex_);
      if (member != nullptr && std::string_view(member) == "NameHasOwner") {
        ++self->marks_seen_;
        self->marked_.notify_all();
      } else {
        self->calls_.push_back(std::string(iface ? iface : "") + "." + (member ? member : ""));
      }
    }
    // A monitor must never answer anything: every copy stops here.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* monitor_ = nullptr;
  std::mutex mutex_;
  std::condition_variable marked_;
  std::vector<std::string> calls_;
  int marks_seen_ = 0;
  int marks_sent_ = 0;
};

std::size_t key_file_count() {
  const Path dir = Path(std::getenv("XDG_CONFIG_HOME")) / "vellmoran" / "keys";
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(SecretServiceKey, KeepsTheKeyInTheKeyringAndOpensWhatItSealed) {
  const Path folder = data_folder("roundtrip");
  const Bytes secret(32, 0x3D);
  const std::size_t key_files = key_file_count();
  // Said before the key is made: the keyring, no key file's folder.
  const auto home = fresh_key_home();
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_EQ(home->location, KeyLocation::secret_service);
  EXPECT_TRUE(home->key_folder.empty());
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

TEST(SecretServiceKey, AMovedDataFolderKeepsItsKeyAndADeletedKeyIsLost) {
  const Path folder = data_folder("lost");
  auto sealed = protect_for_user(folder, Bytes(32, 9));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;

  // The folder renamed or reached by another path: the key id in the blob
  // finds the key.
  auto elsewhere = unprotect_for_user(data_folder("renamed"), sealed->blob);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().detail;
  EXPECT_EQ(bytes_of(elsewhere->plaintext.view()), Bytes(32, 9));

  forget_key(sealed->blob);
  auto gone = unprotect_for_user(folder, sealed->blob);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ProtectionFailure::key_absent);
  // And reading did not put a new key in its place; a fresh write makes
  // another, which does not bring the old blob back.
  auto fresh = protect_for_user(folder, Bytes(32, 9));
  ASSERT_TRUE(fresh.has_value());
  auto old = unprotect_for_user(folder, sealed->blob);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().kind, ProtectionFailure::key_absent);
}

TEST(SecretServiceKey, AKeyFileBlobStillOpensWhenAKeyringIsThere) {
  // Sealed while this session had no keyring (the file store alone), read
  // back with the keyring present: the blob says where its key is.
  class NoKeyring final : public WrappingKeyStore {
   public:
    std::expected<bool, std::string> available() override { return false; }
    std::expected<std::optional<WipingKey>, std::string> find(const KeyName&) override {
      return std::unexpected(std::string("not asked"));
    }
    std::expected<WipingKey, std::string> create(const KeyName&, WipingKey) override {
      return std::unexpected(std::string("not asked"));
    }
    std::expected<void, std::string> forget(const KeyName&) override {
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

  const std::array keys{*blob_key(sealed->blob)};
  EXPECT_TRUE(forget_user_key(folder, keys).empty());
  auto gone = unprotect_for_user(folder, sealed->blob);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ProtectionFailure::key_absent);
  // Another data folder's key is not touched, and forgetting twice is fine.
  EXPECT_TRUE(unprotect_for_user(other, kept->blob).has_value());
  EXPECT_TRUE(forget_user_key(folder, keys).empty());
}

TEST(SecretServiceKey, ALockedKeyringIsAPlainErrorNeverALostKey) {
  const Path folder = data_folder("locked");
  auto sealed = protect_for_user(folder, Bytes(32, 6));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;
  const std::size_t key_files = key_file_count();
  lock_keyring();
  KeyringPromptWatch watch;

  // The keyring is not asked to unlock: that would wait on the user.
  auto opened = unprotect_for_user(folder, sealed->blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ProtectionFailure::store_failed);
  EXPECT_FALSE(opened.error().detail.empty());

  // Nor can a locked keyring's key be quietly taken as forgotten, and the
  // wipe's forgetting does not ask either.
  const auto left = forget_user_key(folder, std::array{*blob_key(sealed->blob)});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].location, KeyLocation::secret_service);
  EXPECT_FALSE(left[0].detail.empty());
  EXPECT_EQ(watch.calls(), std::vector<std::string>{});

  // A seal that would share the key, or store a new one, fails at once
  // rather than putting up a dialog.
  for (bool share : {true, false}) {
    SCOPED_TRACE(share);
    const std::vector<BlobKey> reuse{*blob_key(sealed->blob)};
    auto write = protect_for_user(
        folder, Bytes(32, 6), share ? std::span<const BlobKey>(reuse) : std::span<const BlobKey>());
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().kind, ProtectionFailure::store_failed);
    EXPECT_EQ(key_file_count(), key_files);  // locked is not absent: no second key
  }
  for (const std::string& call : watch.calls()) {
    EXPECT_EQ(call.find("org.freedesktop.Secret.Prompt."), std::string::npos) << call;
  }
}

}  // namespace
}  // namespace qv::platform
