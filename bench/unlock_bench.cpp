// What the whole unlock costs beside the key derivation it cannot avoid:
// unlock_account end to end (master key, attempts record, keystore.bin read
// and unmasked, Argon2id 256 MiB on the blocking pool, the region's
// classification, the counter reset, the key page, the session and the
// group rebuild) against one bare Argon2id run of the vault's own
// parameters, alternated in the same run so drift of the machine hits both
// alike.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "chat/decoy_contacts.hpp"
#include "core/anchors.hpp"
#include "core/channel.hpp"
#include "core/slots.hpp"
#include "crypto/argon2.hpp"
#include "crypto/hash.hpp"
#include "crypto/vault.hpp"
#include "crypto/wauth.hpp"
#include "crypto/x25519.hpp"
#include "custody/account_create.hpp"
#include "custody/data_files.hpp"
#include "custody/persist.hpp"
#include "custody/session_lock.hpp"
#include "custody/unlock.hpp"

namespace qv::custody {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPassword = "gerçek şifre";

crypto::Secret<32> key_of(std::string_view text) {
  return crypto::Secret<32>(crypto::sha256(crypto::as_bytes(text)));
}

// A data folder of its own, the key file in place of a keyring (no session
// bus), and an account made with the production parameters that holds an
// administered group and a group joined through a contact.
struct Account {
  fs::path root;
  app::AppState state;
  app::BlockingPool pool;

  Account() {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    ::setenv("APPDATA", (root / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!create_account(state, pool, kPassword, "sahte şifre", "imha şifresi",
                        chat::add_decoy_contacts))
      std::abort();
    {
      auto s = state.session->lock();
      core::AccountState& account = (*s)->account;
      core::GroupAnchor own(crypto::OnionRotation(key_of("own wrap"), 3));
      own.slot_number = 0;
      own.admin_contact = core::kContactRefSelf;
      core::upsert_group_anchor(account, std::move(own));

      const auto r = [] { return crypto::Secret<32>::random(); };
      core::Channel channel = core::open_channel_as_initiator(
          crypto::X3dhSecret(r()), crypto::PeerRatchetKey(crypto::x25519_public(r())), r(),
          crypto::OwnIdentityKey(r()), crypto::PeerIdentityKey(r()));
      const auto admin_key = crypto::wauth_public_key(crypto::wauth_key_from_seed(r()));
      auto with = core::attach_peer_write_key(std::move(channel), core::OwnWriteSeed(r()),
                                              core::PeerWriteKey(admin_key));
      if (!with) std::abort();
      core::Contact c;
      c.petname = "yönetici";
      c.checkpoint = core::encode_channel_checkpoint(*with);
      const auto index = core::insert_contact(account.contacts, std::move(c));
      if (!index) std::abort();
      core::GroupAnchor joined(crypto::OnionRotation(key_of("joined wrap"), 5));
      joined.slot_number = 1;
      joined.admin_contact = static_cast<std::uint8_t>(*index);
      core::upsert_group_anchor(account, std::move(joined));
      if (!persist_session(**s)) std::abort();
    }
    lock_session(state);
  }
  ~Account() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  crypto::AccountVault vault() {
    auto master = load_master_key();
    if (!master) std::abort();
    auto plain = load_keystore(master->key.view());
    if (!plain) std::abort();
    auto v = crypto::parse_vault_file(plain->view());
    if (!v) std::abort();
    return std::move(*v);
  }
};

void BM_UnlockVsArgon2id(benchmark::State& bench) {
  static Account account;
  const crypto::AccountVault vault = account.vault();
  using Clock = std::chrono::steady_clock;
  double kdf_s = 0, unlock_s = 0;
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    // On the same pool as the unlock's own run, so both pay the same hand-
    // over and run on the same kind of thread.
    const bool derived = account.pool
                             .spawn([&vault] {
                               crypto::Array<32> out;
                               const bool ok = crypto::argon2id(crypto::as_bytes(kPassword),
                                                                vault.salt, vault.params, out)
                                                   .has_value();
                               benchmark::DoNotOptimize(out);
                               return ok;
                             })
                             .wait()
                             .value_or(false);
    if (!derived) bench.SkipWithError("argon2id failed");
    const auto t1 = Clock::now();
    const auto r = unlock_account(account.state, account.pool, kPassword);
    const auto t2 = Clock::now();
    if (!r || r->at("status") != "ok" || account.state.group_sessions->lock()->size() != 2) {
      bench.SkipWithError("unlock did not open the account with its two groups");
    }
    kdf_s += std::chrono::duration<double>(t1 - t0).count();
    unlock_s += std::chrono::duration<double>(t2 - t1).count();
    lock_session(account.state);
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["argon2id_ms"] = 1000 * kdf_s / n;
  bench.counters["unlock_ms"] = 1000 * unlock_s / n;
  bench.counters["ratio"] = unlock_s / kdf_s;
}
BENCHMARK(BM_UnlockVsArgon2id)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace qv::custody
