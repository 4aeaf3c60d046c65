#include "custody/account_create.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "app/key_page.hpp"
#include "custody/data_files.hpp"
#include "custody/session_lock.hpp"
#include "custody/wipe.hpp"
#include "platform/wipe_gate.hpp"

namespace qv::custody {
namespace {

using json = nlohmann::json;

crypto::SecretBytes secret_copy(std::string_view text) {
  return crypto::SecretBytes(crypto::as_bytes(text));
}

std::expected<LoadedMasterKey, MasterKeyError> load_master(const detail::DoorHooks& hooks) {
  return hooks.key_stores ? load_master_key(*hooks.key_stores) : load_master_key();
}

// A fresh account: its own random secret and nothing else.
core::AccountState fresh_account() {
  return core::new_account_state(crypto::Secret<32>::random().view());
}

// The decoy: a fresh account with a few unnamed contacts that never write,
// since an account with no contact at all would show what it is for.
core::AccountState fresh_decoy_account(const detail::DoorHooks& hooks) {
  core::AccountState decoy = fresh_account();
  if (hooks.fill_decoy) hooks.fill_decoy(decoy, hooks.time());
  return decoy;
}

}  // namespace

std::expected<core::CreatedAccountVault, core::AccountVaultError> create_vault_job(
    CreateVaultInput input) {
  auto created = core::create_account_vault(input.real, input.decoy, input.unlock_pw.view(),
                                            input.decoy_pw.view(), input.wipe_pw.view(),
                                            input.master_key.view(), input.params);
  // `input` goes out of scope here: the passwords, the master key and both
  // states wipe themselves.
  return created;
}

namespace detail {

std::expected<json, std::string> create_account(app::AppState& state, app::BlockingPool& blocking,
                                                std::string_view unlock_pw,
                                                std::string_view decoy_pw, std::string_view wipe_pw,
                                                const DoorHooks& hooks) {
  if (unlock_pw.empty() || decoy_pw.empty() || wipe_pw.empty()) {
    return std::unexpected(std::string(kPasswordsRequired));
  }
  if (unlock_pw == decoy_pw || unlock_pw == wipe_pw || decoy_pw == wipe_pw) {
    return std::unexpected(std::string(kPasswordsMustDiffer));
  }

  std::lock_guard door(account_door());
  // A new master.bin over an existing account would leave its keystore.bin
  // sealed under a key that no longer exists: that account could never be
  // opened again.
  if (keystore_exists()) return std::unexpected(std::string(kAccountExists));

  crypto::Secret<32> master = crypto::Secret<32>::random();
  auto saved = hooks.key_stores ? save_master_key(*hooks.key_stores, master.view())
                                : save_master_key(master.view());
  if (!saved) return std::unexpected(std::move(saved.error()));
  note_key_location(state, *saved);

  CreateVaultInput input{fresh_account(),       fresh_decoy_account(hooks), secret_copy(unlock_pw),
                         secret_copy(decoy_pw), secret_copy(wipe_pw),       master.clone(),
                         hooks.vault_params};
  auto job = blocking.spawn(
      [input = std::move(input)]() mutable { return create_vault_job(std::move(input)); });
  auto finished = job.wait();
  if (!finished) return std::unexpected(std::move(finished.error().description));
  if (!*finished) {
    return std::unexpected("kasa oluşturulamadı: " +
                           std::string(core::account_vault_error_name(finished->error())));
  }
  core::CreatedAccountVault& created = **finished;

  if (auto stored = save_keystore(created.file, master.view()); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (created.check.status != core::VaultOpenStatus::Ok || !created.check.state) {
    return std::unexpected(std::string(kCreateUnverified));
  }

  // Nothing of a session still open may reach the new one.
  bool open = false;
  {
    auto session = state.session->lock();
    open = session->has_value();
  }
  if (open) lock_session(state);

  app::LockedKeyPage page = app::lock_key_page(master.span(), created.unlock_key.span());
  app::set_memory_lock_note(state, page.status(), page.error_code());
  app::Session fresh{std::move(*created.check.state), std::move(page)};
  {
    auto session = state.session->lock();
    *session = std::move(fresh);
  }
  state.relay_addr->lock()->reset();
  state.activity->last_activity.store(state.activity->tick.load());
  state.activity->touched.store(true);
  return json(nullptr);
}

json keystore_status(const DoorHooks& hooks) {
  if (!keystore_exists()) return "new";
  auto master = load_master(hooks);
  if (!master) return master_key_lost(master.error()) ? "orphan" : "exists";
  // The unmask is cheap (no key derivation), so the page learns at start
  // that no password can open this vault, instead of after every try.
  auto vault = read_keystore(master->key.view());
  if (!vault && vault.error().kind == KeystoreFailure::damaged) return "damaged";
  return "exists";
}

std::expected<json, std::string> reset_orphan_vault(app::AppState& state, const DoorHooks& hooks) {
  // A synchronous command: it must not hold the window's thread for as long
  // as a creation or an unlock derives its keys. Whatever runs behind the
  // door changes what the reset would find anyway, so it refuses at once.
  std::unique_lock door(account_door(), std::try_to_lock);
  if (!door.owns_lock()) return std::unexpected(std::string(kAccountBusy));
  if (!keystore_exists()) return std::unexpected(std::string(kNothingToReset));
  auto master = load_master(hooks);
  if (master) {
    // A vault that no password can open is as lost as one without its key;
    // one that cannot be read right now (rights, a folder in its place) may
    // be put right, and the wipe cannot be undone.
    auto vault = read_keystore(master->key.view());
    if (vault) return std::unexpected(std::string(kResetRefused));
    switch (vault.error().kind) {
      case KeystoreFailure::damaged:
        break;
      case KeystoreFailure::missing:
        return std::unexpected(std::string(kNothingToReset));
      case KeystoreFailure::no_data_folder:
      case KeystoreFailure::unreadable:
        return std::unexpected(std::move(vault.error().text));
    }
  } else if (!master_key_lost(master.error())) {
    // Only a key that is gone for good: a keyring that is locked or does
    // not answer may still hold it, and the wipe cannot be undone.
    return std::unexpected(std::move(master.error().text));
  }
  WipeHooks wipe_hooks;
  wipe_hooks.key_stores = hooks.key_stores;
  // The wipe's mark stays up until the session is locked too: a setting
  // saved by the still open session in between would bring the account's
  // folder and a key back.
  platform::WipeMark no_writes;
  const WipeReport report = wipe_local_data(state, wipe_hooks);
  lock_session(state);
  return json(format_wipe_report(report));
}

}  // namespace detail

std::expected<json, std::string> create_account(app::AppState& state, app::BlockingPool& blocking,
                                                std::string_view unlock_pw,
                                                std::string_view decoy_pw, std::string_view wipe_pw,
                                                const DecoyFill& fill_decoy) {
  detail::DoorHooks hooks;
  hooks.fill_decoy = fill_decoy;
  return detail::create_account(state, blocking, unlock_pw, decoy_pw, wipe_pw, hooks);
}

json keystore_status() { return detail::keystore_status({}); }

std::expected<json, std::string> reset_orphan_vault(app::AppState& state) {
  return detail::reset_orphan_vault(state, {});
}

namespace {

json key_home_answer(const std::expected<platform::FreshKeyHome, std::string>& home) {
  if (!home) return {{"kind", "unknown"}, {"detail", home.error()}};
  if (home->location == platform::KeyLocation::secret_service) return {{"kind", "keyring"}};
  return {{"kind", "file"}, {"folder", home->key_folder.string()}};
}

}  // namespace

json new_account_key_home() { return key_home_answer(platform::fresh_key_home()); }
json new_account_key_home(platform::KeyStores stores) {
  return key_home_answer(platform::fresh_key_home(stores));
}

}  // namespace qv::custody
