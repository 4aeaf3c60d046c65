/*
 * Builds, opens and re-seals the three-region account vault on top of the crypto vault.
 * build_account_vault refuses equal passwords, then encodes the real and decoy states and hands
 * them to create_vault together with the wipe sentinel. create_account_vault encodes that vault as
 * a file and reopens the unlock region with the key it returned. Opening parses the file, derives
 * the password key through a passed-in derivation and sends the plaintext to
 * classify_vault_plaintext, which turns it into a status. Re-sealing parses the file and rewrites
 * the region that a stored key opens, taking that key instead of a password.
 */
#include "core/vault_regions.hpp"

#include <array>

#include "crypto/argon2.hpp"
#include "crypto/labels.hpp"

namespace qv::core {
namespace {

// The cast keeps the numeric code, so it relies on AccountVaultError's first four values matching
// crypto::VaultError one for one. Renumbering either enum would change which error is reported.
AccountVaultError from_vault_error(crypto::VaultError e) noexcept {
  return static_cast<AccountVaultError>(static_cast<std::uint8_t>(e));
}

}  // namespace

// The trailing return covers a value outside the enum, such as one cast from a stray byte, and
// reports it as corrupt.
std::string_view vault_open_status_word(VaultOpenStatus status) noexcept {
  switch (status) {
    case VaultOpenStatus::Ok:
      return "ok";
    case VaultOpenStatus::Wiped:
      return "wiped";
    case VaultOpenStatus::Wrong:
      return "wrong";
    case VaultOpenStatus::Kdf:
      return "kdf";
    case VaultOpenStatus::Corrupt:
      return "corrupt";
  }
  return "corrupt";
}

// DuplicatePassword has no crypto counterpart, so it is named here. Every other code is cast back
// to crypto::VaultError and named by the crypto layer.
std::string_view account_vault_error_name(AccountVaultError e) noexcept {
  if (e == AccountVaultError::DuplicatePassword) return "DuplicatePassword";
  return crypto::vault_error_name(static_cast<crypto::VaultError>(static_cast<std::uint8_t>(e)));
}

std::expected<BuiltAccountVault, AccountVaultError> build_account_vault(
    const AccountState& real, const AccountState& decoy, crypto::ByteView unlock_password,
    crypto::ByteView decoy_password, crypto::ByteView wipe_password, crypto::Key32 device_key,
    crypto::VaultParams params) {
  // Passwords of different lengths are unequal; the lengths are not secret.
  if (crypto::ct_equal(unlock_password, decoy_password) ||
      crypto::ct_equal(unlock_password, wipe_password) ||
      crypto::ct_equal(decoy_password, wipe_password)) {
    return std::unexpected(AccountVaultError::DuplicatePassword);
  }
  // The snapshots stay alive until the function returns, so they outlive create_vault, which reads
  // them only through the views placed in regions.
  const crypto::SecretBytes real_snapshot = encode_account_snapshot(real);
  const crypto::SecretBytes decoy_snapshot = encode_account_snapshot(decoy);
  // front() below is taken as the unlock key, which relies on password_keys following this order:
  // unlock, decoy, wipe.
  const std::array<crypto::VaultRegion, 3> regions{{
      {unlock_password, device_key, real_snapshot.view()},
      {decoy_password, device_key, decoy_snapshot.view()},
      {wipe_password, device_key, crypto::as_bytes(crypto::label::kWipeSentinel)},
  }};
  auto created = crypto::create_vault(regions, params);
  // A create_vault failure, such as PayloadTooLong or Argon2 for bad parameters, becomes the
  // AccountVaultError with the same code.
  if (!created) return std::unexpected(from_vault_error(created.error()));
  // Only the unlock key is kept; the decoy and wipe keys in created are dropped with it.
  return BuiltAccountVault{std::move(created->vault), std::move(created->password_keys.front())};
}

std::expected<CreatedAccountVault, AccountVaultError> create_account_vault(
    const AccountState& real, const AccountState& decoy, crypto::ByteView unlock_password,
    crypto::ByteView decoy_password, crypto::ByteView wipe_password, crypto::Key32 device_key,
    crypto::VaultParams params) {
  auto built = build_account_vault(real, decoy, unlock_password, decoy_password, wipe_password,
                                   device_key, params);
  if (!built) return std::unexpected(built.error());
  // check starts empty because the reopen below needs out.unlock_key, which only exists once
  // built->unlock_key has been moved into out.
  CreatedAccountVault out{
      crypto::encode_vault_file(built->vault), std::move(built->unlock_key), {}};
  // Reopening with the stored key needs no second Argon2id run. The result is a classification
  // rather than an error, so a failed check still returns the file, and the caller has to inspect
  // check.status.
  out.check = classify_vault_plaintext(
      crypto::open_vault_with_key(built->vault, out.unlock_key, device_key));
  return out;
}

VaultClassification classify_vault_plaintext(std::optional<crypto::SecretBytes> plaintext) {
  // `plaintext` is owned here and wiped when it goes out of scope.
  if (!plaintext) return {VaultOpenStatus::Wrong, std::nullopt};
  // The sentinel is tested before decoding, and its size first. A 27-byte plaintext that starts
  // with the sentinel therefore skips this branch and goes on to decoding.
  if (plaintext->view().size() == crypto::label::kWipeSentinel.size() &&
      crypto::ct_equal(plaintext->view(), crypto::as_bytes(crypto::label::kWipeSentinel))) {
    return {VaultOpenStatus::Wiped, std::nullopt};
  }
  auto state = decode_account_snapshot(plaintext->view());
  // Anything that is neither the sentinel nor a decodable snapshot ends here, an empty plaintext
  // included.
  if (!state) return {VaultOpenStatus::Corrupt, std::nullopt};
  return {VaultOpenStatus::Ok, std::move(state)};
}

namespace detail {

std::expected<OpenedAccountVault, crypto::VaultError> open_account_vault_using(
    crypto::detail::PasswordKdf kdf, crypto::ByteView file, crypto::ByteView password,
    crypto::Key32 device_key) {
  // A file of the wrong size fails here before kdf is called, so only a bad container is an error
  // result; everything after this is a status.
  const auto vault = crypto::parse_vault_file(file);
  if (!vault) return std::unexpected(vault.error());
  auto opened = crypto::detail::open_vault_using(kdf, *vault, password, device_key);
  if (!opened) {
    // The header's parameters break the rule or Argon2id failed: a status,
    // not an error, and no key.
    return OpenedAccountVault{VaultOpenStatus::Kdf, std::nullopt, {}};
  }
  // The password key is handed back whatever the status, so a Corrupt region still yields its key.
  VaultClassification c = classify_vault_plaintext(std::move(opened->plaintext));
  return OpenedAccountVault{c.status, std::move(c.state), std::move(opened->password_key)};
}

}  // namespace detail

std::expected<OpenedAccountVault, crypto::VaultError> open_account_vault(crypto::ByteView file,
                                                                         crypto::ByteView password,
                                                                         crypto::Key32 device_key) {
  // The production path: the same steps with the real Argon2id as the derivation.
  return detail::open_account_vault_using(crypto::argon2id, file, password, device_key);
}

std::expected<std::optional<crypto::Bytes>, crypto::VaultError> reseal_account_vault(
    crypto::ByteView file, crypto::Key32 unlock_key, crypto::Key32 device_key,
    const AccountState& state) {
  auto vault = crypto::parse_vault_file(file);
  if (!vault) return std::unexpected(vault.error());
  // The snapshot is only encoded once the container has parsed, so a bad file never produces one.
  const crypto::SecretBytes snapshot = encode_account_snapshot(state);
  const auto resealed = crypto::reseal_vault(*vault, unlock_key, device_key, snapshot.view());
  if (!resealed) return std::unexpected(resealed.error());
  // An inner false means no region opened with unlock_key under device_key. That is reported as an
  // empty optional, not as an error.
  if (!*resealed) return std::optional<crypto::Bytes>{};
  // The re-sealed vault is encoded again as a whole file.
  return std::optional<crypto::Bytes>(crypto::encode_vault_file(*vault));
}

}  // namespace qv::core
