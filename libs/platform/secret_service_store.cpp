// The wrapping key in the desktop's Secret Service, through libsecret.
//
// Whether the Secret Service is there is decided from the session bus
// alone, before libsecret is asked anything: no bus named in the
// environment, or a bus on which nobody owns or can be started for
// "org.freedesktop.secrets", means there is none. Everything after that
// point that fails (a bus that does not answer, a locked keyring whose
// unlock is refused, a failing call) is an error, so a keyring that is
// present but troubled is never mistaken for a missing one.
//
// Nothing here waits on the user unless the store was made with
// KeyringPrompts::allowed: the service is then opened as a subclass whose
// prompt hooks refuse at once, so whatever libsecret would otherwise show
// (an unlock of a locked collection, a confirmation of a deletion) fails
// instead of blocking the caller for as long as the dialog stays open.

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/user_protection.hpp"

namespace qv::platform {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr gint kBusTimeoutMs = 10000;

const SecretSchema* key_schema() {
  static const SecretSchema schema = {"app.vellmoran.desktop.WrappingKey",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"data-folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"key-id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Owners of GLib objects, released on every path.
struct ErrorHolder {
  GError* e = nullptr;
  ~ErrorHolder() {
    if (e != nullptr) g_error_free(e);
  }
  std::string text(const char* what) const {
    return std::string(what) + ": " + (e != nullptr ? e->message : "bilinmeyen hata");
  }
};
template <typename T>
struct ObjectHolder {
  T* p = nullptr;
  ~ObjectHolder() {
    if (p != nullptr) g_object_unref(p);
  }
};
struct VariantHolder {
  GVariant* v = nullptr;
  ~VariantHolder() {
    if (v != nullptr) g_variant_unref(v);
  }
};
struct HashHolder {
  GHashTable* h = nullptr;
  ~HashHolder() {
    if (h != nullptr) g_hash_table_unref(h);
  }
};
struct ListHolder {
  GList* l = nullptr;
  ~ListHolder() {
    if (l != nullptr) g_list_free_full(l, g_object_unref);
  }
};
struct ValueHolder {
  SecretValue* v = nullptr;
  ~ValueHolder() {
    if (v != nullptr) secret_value_unref(v);
  }
};

// The session bus the environment names, the way GDBus itself finds it
// (without its X11 autolaunch, which would start a bus of our own).
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && a[0] != '\0') {
    return std::string(a);
  }
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && r[0] == '/') {
    const std::string socket = std::string(r) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

std::expected<bool, std::string> bus_call_bool_or_names(GDBusConnection* bus, const char* method,
                                                        GVariant* args, const char* reply_type,
                                                        bool* answer) {
  ErrorHolder err;
  VariantHolder reply{g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &err.e)};
  if (reply.v == nullptr) return std::unexpected(err.text("oturum veri yolu yanıt vermedi"));
  if (std::string_view(reply_type) == "(b)") {
    gboolean owned = FALSE;
    g_variant_get(reply.v, "(b)", &owned);
    *answer = owned != FALSE;
  } else {
    GVariantIter* names = nullptr;
    g_variant_get(reply.v, "(as)", &names);
    const gchar* name = nullptr;
    *answer = false;
    while (g_variant_iter_loop(names, "&s", &name)) {
      if (std::string_view(name) == kSecretsName) *answer = true;
    }
    g_variant_iter_free(names);
  }
  return true;
}

// A Secret Service proxy that never prompts: libsecret hands every prompt
// the service returns (unlock, confirm) to these class hooks, which refuse
// it, so the call that wanted it fails at once.
constexpr const char* kPromptRefused =
    "anahtarlık bir onay ya da kilit açma istedi; sorulmadı (anahtarlık kilitli olabilir)";

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                             GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kPromptRefused);
  return nullptr;
}
void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data,
                          reinterpret_cast<gpointer>(&refuse_prompt_async), G_IO_ERROR,
                          G_IO_ERROR_PERMISSION_DENIED, "%s", kPromptRefused);
}
GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}
void quiet_service_class_init(gpointer klass, gpointer) {
  auto* service = static_cast<SecretServiceClass*>(klass);
  service->prompt_sync = refuse_prompt_sync;
  service->prompt_async = refuse_prompt_async;
  service->prompt_finish = refuse_prompt_finish;
}
GType quiet_service_type() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(SECRET_TYPE_SERVICE, &parent);
    return g_type_register_static_simple(SECRET_TYPE_SERVICE, "QvQuietSecretService",
                                         parent.class_size, quiet_service_class_init,
                                         parent.instance_size, nullptr, static_cast<GTypeFlags>(0));
  }();
  return type;
}

// The Secret Service proxy: libsecret's shared one when prompts are
// allowed, else a quiet one of our own on the same bus connection. Its bus
// must not end the process when the desktop session goes away. The caller
// owns the reference.
std::expected<SecretService*, std::string> open_service(KeyringPrompts prompts) {
  ErrorHolder err;
  SecretService* service =
      prompts == KeyringPrompts::allowed
          ? secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e)
          : secret_service_open_sync(quiet_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                     nullptr, &err.e);
  if (service == nullptr) return std::unexpected(err.text("anahtarlığa bağlanılamadı"));
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
  return service;
}

// A key with an id is looked up by the id alone; a version-1 key by its
// data folder's path.
GHashTable* key_attributes(const KeyName& name) {
  if (name.id) {
    const std::string id = name.lookup();
    return secret_attributes_build(key_schema(), "application", "vellmoran", "key-id", id.c_str(),
                                   nullptr);
  }
  return secret_attributes_build(key_schema(), "application", "vellmoran", "data-folder",
                                 name.folder.c_str(), nullptr);
}

class SecretServiceStore final : public WrappingKeyStore {
 public:
  explicit SecretServiceStore(KeyringPrompts prompts) : prompts_(prompts) {}

  std::expected<bool, std::string> available() override {
    const auto address = session_bus_address();
    if (!address) return false;
    ErrorHolder err;
    ObjectHolder<GDBusConnection> bus{g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.e)};
    if (bus.p == nullptr) return std::unexpected(err.text("oturum veri yoluna bağlanılamadı"));
    g_dbus_connection_set_exit_on_close(bus.p, FALSE);

    bool owned = false;
    if (auto r = bus_call_bool_or_names(bus.p, "NameHasOwner", g_variant_new("(s)", kSecretsName),
                                        "(b)", &owned);
        !r) {
      return r;
    }
    bool startable = false;
    if (!owned) {
      if (auto r =
              bus_call_bool_or_names(bus.p, "ListActivatableNames", nullptr, "(as)", &startable);
          !r) {
        return r;
      }
    }
    g_dbus_connection_close_sync(bus.p, nullptr, nullptr);
    return owned || startable;
  }

  std::expected<std::optional<WipingKey>, std::string> find(const KeyName& name) override {
    auto service = open_service(KeyringPrompts::never);
    if (!service) return std::unexpected(service.error());
    ObjectHolder<SecretService> own{*service};
    return find_with(*service, name);
  }

  std::expected<WipingKey, std::string> create(const KeyName& name, WipingKey key) override {
    // The one call that may prompt, when the store was made to: storing a
    // new account's key may have to unlock (or set up) the keyring.
    auto service = open_service(prompts_);
    if (!service) return std::unexpected(service.error());
    ObjectHolder<SecretService> own{*service};

    // The Secret Service replaces an item with the same attributes, so a
    // key already there is kept rather than overwritten.
    auto existing = find_with(*service, name);
    if (!existing) return std::unexpected(existing.error());
    if (existing->has_value()) return std::move(**existing);

    HashHolder attrs{key_attributes(name)};
    // libsecret copies the bytes into its own wiped memory.
    ValueHolder value{secret_value_new(reinterpret_cast<const gchar*>(key.view().data()),
                                       static_cast<gssize>(key.view().size()),
                                       "application/octet-stream")};
    // The data folder only as a label a person can read.
    const std::string label = "Vellmoran anahtarı (" + name.folder.string() + ")";
    ErrorHolder err;
    if (!secret_service_store_sync(*service, key_schema(), attrs.h, SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.v, nullptr, &err.e)) {
      return std::unexpected(err.text("anahtar anahtarlığa yazılamadı"));
    }
    // Answer what the keyring holds now, so two first writes that raced
    // end up with the same key.
    auto kept = find_with(*service, name);
    if (!kept) return std::unexpected(kept.error());
    if (!kept->has_value()) {
      return std::unexpected(std::string("anahtarlık yazılan anahtarı geri vermedi"));
    }
    return std::move(**kept);
  }

  std::expected<void, std::string> forget(const KeyName& name) override {
    auto service = open_service(KeyringPrompts::never);
    if (!service) return std::unexpected(service.error());
    ObjectHolder<SecretService> own{*service};
    HashHolder attrs{key_attributes(name)};
    // Every matching item, locked ones too: libsecret's own clear call
    // passes over locked items and would answer "nothing there". No unlock
    // is asked for: a locked item stays, and the answer says so.
    {
      ErrorHolder err;
      ListHolder items{secret_service_search_sync(*service, key_schema(), attrs.h,
                                                  SECRET_SEARCH_ALL, nullptr, &err.e)};
      if (err.e != nullptr) return std::unexpected(err.text("anahtarlıkta arama yapılamadı"));
      for (GList* i = items.l; i != nullptr; i = i->next) {
        ErrorHolder gone;
        if (!secret_item_delete_sync(static_cast<SecretItem*>(i->data), nullptr, &gone.e)) {
          return std::unexpected(gone.text("anahtar anahtarlıktan silinemedi"));
        }
      }
    }
    // Asked again: only a search that finds nothing shows the key is gone.
    ErrorHolder err;
    ListHolder left{secret_service_search_sync(*service, key_schema(), attrs.h, SECRET_SEARCH_ALL,
                                               nullptr, &err.e)};
    if (err.e != nullptr) return std::unexpected(err.text("anahtarlıkta arama yapılamadı"));
    if (left.l != nullptr) return std::unexpected(std::string("anahtar anahtarlıktan silinemedi"));
    return {};
  }

 private:
  KeyringPrompts prompts_;

  static std::expected<std::optional<WipingKey>, std::string> find_with(SecretService* service,
                                                                        const KeyName& name) {
    HashHolder attrs{key_attributes(name)};
    ErrorHolder err;
    // Locked items are found too (their attributes stay visible), so a
    // locked keyring shows up as locked, never as "no key". No unlock is
    // asked for: that would wait on the user.
    ListHolder items{secret_service_search_sync(
        service, key_schema(), attrs.h,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &err.e)};
    if (err.e != nullptr) return std::unexpected(err.text("anahtarlıkta arama yapılamadı"));
    if (items.l == nullptr) return std::optional<WipingKey>{};

    auto* item = static_cast<SecretItem*>(items.l->data);
    if (secret_item_get_locked(item)) {
      return std::unexpected(std::string("anahtarlık kilitli ve açılmadı"));
    }
    ValueHolder value{secret_item_get_secret(item)};
    if (value.v == nullptr) {
      return std::unexpected(std::string("anahtarlık anahtarı vermedi"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.v, &length);
    if (bytes == nullptr || length != WipingKey::kSize) {
      return std::unexpected(std::string("anahtarlıktaki anahtar bozuk"));
    }
    WipingKey key(std::span<const std::uint8_t, WipingKey::kSize>(
        reinterpret_cast<const std::uint8_t*>(bytes), WipingKey::kSize));
    return std::optional<WipingKey>(std::move(key));
  }
};

}  // namespace

std::unique_ptr<WrappingKeyStore> make_secret_service_store(KeyringPrompts prompts) {
  return std::make_unique<SecretServiceStore>(prompts);
}

}  // namespace qv::platform
