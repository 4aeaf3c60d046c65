#pragma once
// The unlock: the only way into an existing account, with the back-off
// wait, the count of wrong passwords kept in attempts.bin, and the wipe
// limit.
//
// The password opens the vault (Argon2id, 256 MiB, on the blocking pool)
// and what it opened decides: the real or the decoy account becomes the
// session, the wipe password destroys the data, and a wrong password is
// counted on disk. Nothing here tells the real account from the decoy:
// both go through the same steps and answer in the same form.
//
// Every wrong password is counted, also one typed while the back-off wait
// runs (that one is answered with the wait text): the derivation runs for
// every attempt, so a wait that counted nothing would hand out free guesses
// around the wipe limit. The right, decoy and wipe passwords work during a
// wait.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/attempts.hpp"
#include "core/vault_regions.hpp"
#include "crypto/secret.hpp"
#include "crypto/vault.hpp"
#include "custody/account_door.hpp"

namespace qv::app {
class AppState;
class BlockingPool;
}  // namespace qv::app

namespace qv::custody {

inline constexpr std::string_view kWrongPassword = "yanlış şifre";
inline constexpr std::string_view kUnlockFirst = "önce hesabını aç";
inline constexpr std::string_view kKdfFailed =
    "Kasa anahtarı türetilemedi: Argon2id için 256 MiB bellek ayrılamadı. Bu YANLIŞ ŞİFRE DEĞİL "
    "ve deneme SAYILMADI — başka uygulamaları kapatıp tekrar dene.";
inline constexpr std::string_view kRegionCorrupt =
    "Şifren DOĞRU — kasa açıldı ama içeriği okunamadı (biçim/sürüm uyumsuzluğu ya da bozulma). "
    "Şifreyi tekrar deneme ve İMHA şifresini KESİNLİKLE deneme; kalan veriyi de yok eder.";
inline constexpr std::string_view kLimitWiped =
    "Yanlış deneme sınırına ulaşıldı — kasa senin açtığın ayar gereği İMHA EDİLDİ.";
inline constexpr std::string_view kLimitWipeIncomplete =
    "Yanlış deneme sınırına ulaşıldı — imha BAŞLATILDI ama TAMAMLANAMADI. Aşağıdakini OKU: "
    "verin tümüyle gitmiş DEĞİL.";

// "Çok fazla yanlış deneme. {wait} saniye bekle. (Art arda {failures} yanlış girildi.)"
std::string wait_text(std::uint64_t wait, std::uint32_t failures);
// The refusal when the count cannot be written while the limit is on.
std::string counter_refused_text(std::string_view os_error);
// Queued when the count cannot be written and no limit is set.
std::string counter_unwritten_notice(std::string_view os_error);
// Queued when a right password could not reset the count.
std::string counter_not_reset_notice(std::string_view os_error);
// Queued (about the machine, once) when attempts.bin is there but could not
// be read: it counts as no failures and no limit until it is written again.
std::string attempts_unreadable_notice(std::string_view why);
// Queued when groups could not be rebuilt (old-format administrator channel).
std::string groups_not_loaded_notice(std::size_t n);
// Queued when an old snapshot could not be rewritten in the current form.
std::string migration_failed_notice(std::string_view error);

// Seconds still to wait at `now`: 0 below 3 failures; otherwise the base
// wait (5, 15, 30, 60, 180, then 300 from 8 failures on) less the seconds
// since the last failure, never below 0; the whole base when the clock
// went back (now before the last failure).
std::uint64_t unlock_wait_secs(const core::AttemptsRecord& record, std::uint64_t now) noexcept;

// The blocking job of the unlock: opens the vault file with the password
// under the master key and passes the vault's own failure on
// (BadContainer for a file of the wrong size). Its copies of the password
// and the master key and the file bytes are wiped when it ends.
struct OpenVaultInput {
  crypto::SecretBytes file;
  crypto::SecretBytes password;
  crypto::Secret<32> master_key;
};
std::expected<core::OpenedAccountVault, crypto::VaultError> open_vault_job(OpenVaultInput input);

// unlock_account: {"status": "ok" | "wiped", "relay", "notices"} or a text.
//  - the master key, the data folder, keystore.bin: their texts, not counted;
//  - attempts.bin there but unreadable: read as no failures and no limit,
//    with attempts_unreadable_notice queued about the machine;
//  - a job that did not complete: the pool's text; a vault failure
//    "kasa hatası: {name}"; "kdf" and "corrupt": their texts, not counted;
//  - wrong: counted (the record read again after the derivation, + 1,
//    4294967295 staying), last failure = now; a failed write with the limit
//    on is refused (counter_refused_text), without a limit the warning is
//    queued; the count reaching the limit wipes (status "wiped", the limit
//    message first, then the report's lines); else "yanlış şifre", or the
//    wait text with the new wait and count when a wait was running;
//  - the wipe password: wipe, lock; "wiped" with the report's lines;
//  - ok: any open session locked first, the count reset (a failed write is
//    a notice), keys onto the key page, an old snapshot rewritten, relay_addr
//    set, session installed and its groups rebuilt in one hold of session
//    (a change held for the account adopted), receive_loops_started set, the
//    queued notices taken, activity marked.
// One unlock runs at a time (account_door); no cell lock is held while the
// derivation runs.
std::expected<nlohmann::json, std::string> unlock_account(app::AppState& state,
                                                          app::BlockingPool& blocking,
                                                          std::string_view password);

// unlock_gate: {"waitSecs", "failures", "wipeAfter", "remaining"}; all 0
// when the master key or the data folder is missing.
nlohmann::json unlock_gate();

// set_wipe_limit: only inside an unlocked session (kUnlockFirst otherwise):
// writing 0 from the lock screen would switch the protection off. Keeps
// failures and last failure, sets the limit (0: off). Null, or the master
// key's text, the data folder's text, or the system's text of the write.
std::expected<nlohmann::json, std::string> set_wipe_limit(app::AppState& state,
                                                          std::uint32_t limit);

// Rebuilds the group sessions of the open account from its anchors (session
// then group_sessions, the one order of the two): the administered group
// with the public key of its own write key, a joined group with the write
// key of the administrator's channel. Answers how many stored groups could
// not be rebuilt (administrator unknown or inactive, its channel does not
// restore or has no write authorisation); 0 without a session. A change of
// the administered group held for this account (published while no
// session of it was open) is adopted into the rebuilt group and the
// account, and the session saved (custody/held_publish.hpp). The unlock
// does the same in the hold of session that installs the new session.
std::size_t load_all_groups(app::AppState& state);

namespace detail {

std::expected<nlohmann::json, std::string> unlock_account(app::AppState& state,
                                                          app::BlockingPool& blocking,
                                                          std::string_view password,
                                                          const DoorHooks& hooks);
nlohmann::json unlock_gate(const DoorHooks& hooks);
std::expected<nlohmann::json, std::string> set_wipe_limit(app::AppState& state, std::uint32_t limit,
                                                          const DoorHooks& hooks);

}  // namespace detail
}  // namespace qv::custody
