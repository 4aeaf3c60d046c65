#pragma once
// The account's regions in the vault file: the unlock region (the real
// account's snapshot), the decoy region (a separate decoy account's
// snapshot) and the wipe region (the 26 bytes "vellmoran/v1/WIPE-SENTINEL").
// Nothing in the file tells which password opened which kind of region;
// only the plaintext does.
//
// All three regions use the account's master key as the vault's device key.
// Creating and opening run Argon2id (the callers do that on a blocking
// worker); re-sealing runs none, because the session keeps the password key
// of the region it came from.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/account_state.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"
#include "crypto/vault.hpp"

namespace qv::core {

// What opening one region with a password found.
enum class VaultOpenStatus : std::uint8_t {
  Ok = 0,       // a snapshot that decodes; the state comes with it
  Wiped = 1,    // the wipe sentinel: the wipe password was typed
  Wrong = 2,    // no region opens with this password
  Kdf = 3,      // the password key could not be derived
  Corrupt = 4,  // a region opened, but holds neither the sentinel nor a valid snapshot
};

// "ok", "wiped", "wrong", "kdf", "corrupt": the words the unlock job hands on.
std::string_view vault_open_status_word(VaultOpenStatus status) noexcept;

// Failures of building an account vault: the vault's own (same codes and
// names as crypto::VaultError), or two of the three passwords equal. Equal
// passwords give their regions the same keys, and opening would always
// answer the first of them: a decoy password equal to the wipe password
// would wipe, or one equal to the unlock password would never show the
// decoy.
enum class AccountVaultError : std::uint8_t {
  PayloadTooLong = 0,
  TooManyEntries = 1,
  Argon2 = 2,
  BadContainer = 3,
  DuplicatePassword = 4,
};

// The error's name, as the callers put it into their texts.
std::string_view account_vault_error_name(AccountVaultError e) noexcept;

struct BuiltAccountVault {
  crypto::AccountVault vault;
  crypto::Secret<32> unlock_key;  // the unlock region's password key
};

// Encodes both states and creates the vault with its three regions, in the
// order unlock, decoy, wipe (the vault places them in random slots). Refuses
// DuplicatePassword, before any key derivation, when two of the passwords
// are equal byte for byte; otherwise passes the vault's error on
// (PayloadTooLong for a state too large for a region, Argon2). Both
// snapshots are wiped whatever the outcome.
std::expected<BuiltAccountVault, AccountVaultError> build_account_vault(
    const AccountState& real, const AccountState& decoy, crypto::ByteView unlock_password,
    crypto::ByteView decoy_password, crypto::ByteView wipe_password, crypto::Key32 device_key,
    crypto::VaultParams params);

// What classifying a region's plaintext found; a state only for Ok.
struct VaultClassification {
  VaultOpenStatus status = VaultOpenStatus::Wrong;
  std::optional<AccountState> state;
};

// Builds the vault, writes it out as its 131228 file bytes and opens the
// unlock region again with its key (no second password derivation), so the
// caller can check that the new account opens.
struct CreatedAccountVault {
  crypto::Bytes file;
  crypto::Secret<32> unlock_key;
  VaultClassification check;
};
std::expected<CreatedAccountVault, AccountVaultError> create_account_vault(
    const AccountState& real, const AccountState& decoy, crypto::ByteView unlock_password,
    crypto::ByteView decoy_password, crypto::ByteView wipe_password, crypto::Key32 device_key,
    crypto::VaultParams params);

struct OpenedAccountVault {
  VaultOpenStatus status = VaultOpenStatus::Wrong;
  std::optional<AccountState> state;  // for Ok only
  // The password key, kept by the session to re-seal its region; all zero
  // when it could not be derived (Kdf).
  crypto::Secret<32> password_key;
};

// Opens the region of `password`. BadContainer, before any key derivation,
// unless the file is exactly 131228 bytes. Every other outcome is a status.
std::expected<OpenedAccountVault, crypto::VaultError> open_account_vault(crypto::ByteView file,
                                                                         crypto::ByteView password,
                                                                         crypto::Key32 device_key);

// Classifies a region's plaintext: none is Wrong; exactly the 26-byte wipe
// sentinel is Wiped; a snapshot that decodes is Ok with its state; anything
// else Corrupt. The plaintext is wiped in every case.
VaultClassification classify_vault_plaintext(std::optional<crypto::SecretBytes> plaintext);

// Re-seals the region that `unlock_key` opens with the snapshot of `state`,
// leaving every other slot as it was: the new 131228 file bytes, or none
// when no region opens with the key (the save reports "region not found").
// BadContainer, before any key work, unless the file is exactly 131228
// bytes; PayloadTooLong when the snapshot exceeds 16356 bytes. The snapshot
// is wiped whatever the outcome.
std::expected<std::optional<crypto::Bytes>, crypto::VaultError> reseal_account_vault(
    crypto::ByteView file, crypto::Key32 unlock_key, crypto::Key32 device_key,
    const AccountState& state);

namespace detail {

// open_account_vault with the password derivation passed in, so tests can
// see whether (and how often) it runs.
std::expected<OpenedAccountVault, crypto::VaultError> open_account_vault_using(
    crypto::detail::PasswordKdf kdf, crypto::ByteView file, crypto::ByteView password,
    crypto::Key32 device_key);

}  // namespace detail
}  // namespace qv::core
