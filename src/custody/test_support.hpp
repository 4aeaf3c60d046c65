#pragma once
// Shared by the custody tests: a data folder of their own, key stores that
// answer as told, and a small account vault made with cheap Argon2id
// parameters (the logic around the vault is under test, not Argon2id).

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/cell_records.hpp"
#include "app/key_page.hpp"
#include "app/key_page_test_support.hpp"
#include "core/account_state.hpp"
#include "core/channel.hpp"
#include "core/vault_regions.hpp"
#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"
#include "platform/files.hpp"
#include "platform/user_protection.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qv::custody::testing {

using platform::Path;

// A key store that holds keys in memory and can be told to be absent or
// unable to answer.
class FakeKeyStore final : public platform::WrappingKeyStore {
 public:
  enum class Mode { works, not_there, cannot_ask };
  Mode mode = Mode::works;
  // By KeyName::lookup(): the key id in hex, or the data folder of a
  // version-1 key.
  std::map<std::string, std::vector<std::uint8_t>> keys;

  std::expected<bool, std::string> available() override { return mode != Mode::not_there; }
  std::expected<std::optional<platform::WipingKey>, std::string> find(
      const platform::KeyName& name) override {
    if (mode == Mode::cannot_ask) return std::unexpected(std::string("the keyring is locked"));
    auto it = keys.find(name.lookup());
    if (it == keys.end()) return std::optional<platform::WipingKey>{};
    return std::optional<platform::WipingKey>(
        platform::WipingKey(std::span<const std::uint8_t, 32>(it->second)));
  }
  std::expected<platform::WipingKey, std::string> create(const platform::KeyName& name,
                                                         platform::WipingKey key) override {
    if (mode == Mode::cannot_ask) return std::unexpected(std::string("the keyring is locked"));
    auto& held = keys[name.lookup()];
    if (held.empty()) held.assign(key.view().begin(), key.view().end());
    return platform::WipingKey(std::span<const std::uint8_t, 32>(held));
  }
  std::expected<void, std::string> forget(const platform::KeyName& name) override {
    if (!name.id) forgotten.push_back(name.folder);
    if (mode == Mode::cannot_ask) return std::unexpected(std::string("the keyring is locked"));
    keys.erase(name.lookup());
    return {};
  }
  std::vector<Path> forgotten;  // every folder whose version-1 key forget was asked for
};

// APPDATA and LOCALAPPDATA inside a temporary folder for one test.
class DataFolderEnv {
 public:
  DataFolderEnv()
      : appdata_("APPDATA", (tmp_ / "roaming").c_str()),
        local_("LOCALAPPDATA", (tmp_ / "local").c_str()) {}
  const qv::testing::TempDir& tmp() const { return tmp_; }
  Path data_dir() const { return tmp_ / "roaming" / "vellmoran"; }
  Path local_dir() const { return tmp_ / "local"; }

 private:
  qv::testing::TempDir tmp_;
  qv::testing::ScopedEnv appdata_, local_;
};

// Cheap parameters that satisfy the vault's rule.
inline constexpr crypto::VaultParams kCheapVault{8, 1, 1};

using app::testing::filled;

// An open chat for tests that only need one to be there: a channel built
// from fixed keys, filed under `index`.
inline app::LiveChat a_live_chat(std::uint8_t index = 0) {
  const crypto::Array<32> peer_ratchet = crypto::x25519_public(filled(0x21));
  return {index, 0,
          core::open_channel_as_initiator(
              crypto::X3dhSecret(filled(0x20)), crypto::PeerRatchetKey(peer_ratchet), filled(0x22),
              crypto::OwnIdentityKey(filled(0x23)), crypto::PeerIdentityKey(filled(0x24)))};
}

inline core::AccountState account_named(std::string_view relay, std::uint8_t secret) {
  core::AccountState s = core::new_account_state(filled(secret));
  core::set_relay_address(s, relay);
  return s;
}

// A vault file with the real account, a decoy and the wipe region, under
// `master` as device key; `unlock_key` is the real account's region key.
struct TestVault {
  crypto::Bytes file;
  crypto::Secret<32> unlock_key;
};
inline TestVault make_vault(const core::AccountState& real, crypto::Key32 master) {
  auto created = core::create_account_vault(
      real, account_named("", 0xDE), crypto::as_bytes("unlock pw"), crypto::as_bytes("decoy pw"),
      crypto::as_bytes("wipe pw"), master, kCheapVault);
  if (!created) std::abort();
  return {std::move(created->file), std::move(created->unlock_key)};
}

// A session on that vault: the account with both keys on a key page made
// from copies (the page zeroes what it is given).
inline app::Session make_session(core::AccountState account, crypto::Key32 master,
                                 crypto::Key32 vault_key,
                                 std::optional<platform::LockedPage> block = std::nullopt) {
  crypto::Array<32> m, v;
  std::ranges::copy(master, m.begin());
  std::ranges::copy(vault_key, v.begin());
  return {std::move(account),
          block ? app::lock_key_page_on(std::move(*block), m, v) : app::lock_key_page(m, v)};
}

inline std::vector<std::uint8_t> file_bytes(const Path& p) {
  auto b = platform::read_file(p, std::size_t{1} << 24);
  return b ? *b : std::vector<std::uint8_t>{};
}

}  // namespace qv::custody::testing
