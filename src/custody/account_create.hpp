#pragma once
// Account creation and the account's status on this machine.
//
// create_account makes the master key, seals it for this user into
// master.bin, builds the vault with its three password regions (the real
// account, the decoy account, the wipe sentinel) under Argon2id on the
// blocking pool, saves it as keystore.bin, checks that the real account
// opens again, and leaves it unlocked. keystore_status tells the page which
// opening screen to show. reset_orphan_vault destroys a vault whose master
// key is lost for good, so the user is not stuck at a lock screen no
// password can pass.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account_state.hpp"
#include "core/vault_regions.hpp"
#include "crypto/secret.hpp"
#include "crypto/vault.hpp"
#include "custody/account_door.hpp"
#include "platform/user_protection.hpp"

namespace qv::app {
class AppState;
class BlockingPool;
}  // namespace qv::app

namespace qv::custody {

inline constexpr std::string_view kPasswordsRequired = "üç şifre de gerekli";
inline constexpr std::string_view kPasswordsMustDiffer = "üç şifre birbirinden farklı olmalı";
inline constexpr std::string_view kAccountExists =
    "Bu bilgisayarda zaten bir hesap var — yeni hesap oluşturulmadı. Yeni bir hesap için önce "
    "mevcut hesabı silmen gerekir.";
inline constexpr std::string_view kCreateUnverified = "hesap oluşturma doğrulanamadı";
inline constexpr std::string_view kNothingToReset = "silinecek bir kasa yok";
inline constexpr std::string_view kAccountBusy = "bir hesap işlemi sürüyor";
// Answered only when master.bin opens and keystore.bin is a whole vault
// under its key: that vault does open, with the right password.
inline constexpr std::string_view kResetRefused =
    "Kasa AÇILABİLİR durumda — sıfırlama reddedildi. Bu düğme yalnız platform anahtarı kayıp "
    "ya da kasa dosyası bozuk olduğunda çalışır; şifreni unuttuysan kurtarma YOKTUR (tasarım "
    "gereği).";

// Gives a new decoy account its contacts (chat::add_decoy_contacts; the
// pairing floor stands above this one, so the command table hands it in).
using DecoyFill = std::function<void(core::AccountState& decoy, std::uint64_t now)>;

// The blocking job of create_account. It owns copies of everything: the two
// fresh states, the three passwords, the master key. It builds the vault
// and opens the unlock region again with the key derived for it (no fourth
// Argon2id run), and answers the file bytes, that key and what the check
// found; or the vault's failure (DuplicatePassword for equal passwords,
// before any derivation). Every input is wiped when it ends.
struct CreateVaultInput {
  core::AccountState real;
  core::AccountState decoy;
  crypto::SecretBytes unlock_pw;
  crypto::SecretBytes decoy_pw;
  crypto::SecretBytes wipe_pw;
  crypto::Secret<32> master_key;
  crypto::VaultParams params = crypto::kVaultCreateParams;
};
std::expected<core::CreatedAccountVault, core::AccountVaultError> create_vault_job(
    CreateVaultInput input);

// create_account, in this order; the first failure answers its text:
//  1. any password empty: kPasswordsRequired; two equal: kPasswordsMustDiffer
//     (nothing is written for either);
//  2. (the door is taken) keystore_exists: kAccountExists, nothing touched;
//  3. a fresh master key; save_master_key (the data folder's text, the
//     protection text, or the system's text of the write);
//  4. the two fresh accounts (each its own random secret, no relay, no
//     groups; the real one with no contacts, the decoy given its contacts
//     by `fill_decoy`: three to five unnamed contacts that never write,
//     chat/decoy_contacts.hpp, which the command table passes in) and
//     create_vault_job on the blocking pool;
//     a job that did not complete answers the pool's text, a vault failure
//     "kasa oluşturulamadı: {name}";
//  5. save_keystore (its text);
//  6. the check did not open the real account: kCreateUnverified (both
//     files stay: a complete account is on disk, only no session);
//  7. any open session is locked; the keys go onto a key page
//     (set_memory_lock_note), the session is installed, relay_addr emptied,
//     activity marked (touched, last activity = now's tick); answers null.
// The notice queue is neither drained nor cleared, the receive loops are
// not started. Every copy of a password is wiped on every path.
std::expected<nlohmann::json, std::string> create_account(
    app::AppState& state, app::BlockingPool& blocking, std::string_view unlock_pw,
    std::string_view decoy_pw, std::string_view wipe_pw, const DecoyFill& fill_decoy);

// keystore_status: "new" without keystore.bin; "orphan" when the master
// key is lost for good (master_key_lost); "damaged" when the master key
// loads but keystore.bin is no vault under it (read_keystore's `damaged`);
// "exists" otherwise. A keyring or key file that could not be asked, a
// missing data folder, or a keystore.bin that is there but cannot be read
// is not a loss: the account is then reported "exists" and the unlock shows
// that error, so the page never offers the destructive reset on a guess.
nlohmann::json keystore_status();

// reset_orphan_vault: kAccountBusy at once while another door (a creation,
// an unlock, the wipe limit) is running; kNothingToReset without
// keystore.bin; kResetRefused when the master key loads and keystore.bin
// is a vault under it; the master key's or keystore.bin's own error text
// when it could not be asked or read (keyring locked or not answering, no
// data folder, an unreadable file): nothing is wiped unless the key is lost
// for good or the vault is damaged. Otherwise wipes the local data, locks
// the session and answers the wipe report's lines (empty: all gone).
std::expected<nlohmann::json, std::string> reset_orphan_vault(app::AppState& state);

// Where a new account's master key would be kept if the account were made
// now (save_master_key gives it a fresh key: platform::fresh_key_home), so
// the creation screen can say it before anything exists; the "keyStore"
// field of the page command security_state:
//   {"kind": "keyring"}: the desktop's Secret Service;
//   {"kind": "file", "folder": <the key file's folder>}: this session has
//     no keyring (the facts of kKeyFileNotice, which the first unlock
//     raises);
//   {"kind": "unknown", "detail": <why it cannot be told>}.
// The keyring is only asked whether it is there: no key, file or folder is
// made and no prompt is shown. The second form takes the stores (tests).
nlohmann::json new_account_key_home();
nlohmann::json new_account_key_home(platform::KeyStores stores);

namespace detail {

std::expected<nlohmann::json, std::string> create_account(
    app::AppState& state, app::BlockingPool& blocking, std::string_view unlock_pw,
    std::string_view decoy_pw, std::string_view wipe_pw, const DoorHooks& hooks);
nlohmann::json keystore_status(const DoorHooks& hooks);
std::expected<nlohmann::json, std::string> reset_orphan_vault(app::AppState& state,
                                                              const DoorHooks& hooks);

}  // namespace detail
}  // namespace qv::custody
