// What saving the account costs apart from Argon2id, which the save does not
// run: encoding and decoding the largest snapshot, re-sealing its region,
// and writing the masked vault file through the atomic writer (two flushes
// to the disk and a rename).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/account_state.hpp"
#include "core/vault_regions.hpp"
#include "crypto/hash.hpp"
#include "crypto/mask.hpp"
#include "platform/durable_file.hpp"
#include "platform/random.hpp"

namespace qv::core {
namespace {

const crypto::Array<32> kDevice = crypto::sha256(crypto::as_bytes("bench master key"));

crypto::Array<32> filled(std::uint8_t v) {
  crypto::Array<32> a;
  a.fill(v);
  return a;
}

// 24 contacts with 414-byte checkpoints and 20-byte names, four anchors, an
// administrator record of 63 members.
AccountState largest_state() {
  AccountState s = new_account_state(filled(1));
  set_relay_address(s, std::string(56, 'a') + ".onion");
  for (std::size_t i = 0; i < kContactSlots; ++i) {
    Contact c;
    platform::random_bytes(c.identity_key);
    c.petname = std::string(20, 'k');
    c.checkpoint = crypto::SecretBytes(414);
    platform::random_bytes(c.checkpoint.span());
    c.deputy_role = DeputyRole::UserIsDeputy;
    (void)insert_contact(s.contacts, std::move(c));
  }
  for (std::uint8_t slot = 0; slot < 4; ++slot) {
    GroupAnchor a(crypto::OnionRotation(filled(slot), 9));
    a.slot_number = slot;
    a.control_header.version = 3;
    (void)upsert_group_anchor(s, std::move(a));
  }
  AdminGroupRecord admin;
  for (std::size_t m = 0; m < kMaxGroupMembers; ++m) {
    admin.member_wrap_seeds.emplace_back(filled(static_cast<std::uint8_t>(m)), 9);
    admin.member_contacts.push_back(static_cast<std::uint8_t>(m % 24));
  }
  admin.ctrl_secret = crypto::Secret<32>::random();
  (void)upsert_admin_group(s, std::move(admin));
  return s;
}

const AccountState& state() {
  static const AccountState s = largest_state();
  return s;
}

void BM_EncodeSnapshot(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(encode_account_snapshot(state()));
  st.counters["bytes"] = static_cast<double>(encode_account_snapshot(state()).size());
}
BENCHMARK(BM_EncodeSnapshot);

void BM_DecodeSnapshot(benchmark::State& st) {
  const crypto::SecretBytes bytes = encode_account_snapshot(state());
  for (auto _ : st) benchmark::DoNotOptimize(decode_account_snapshot(bytes.view()));
}
BENCHMARK(BM_DecodeSnapshot);

struct Vault {
  crypto::Bytes file;
  crypto::Secret<32> key;
};

const Vault& vault() {
  static const Vault v = [] {
    // Cheap parameters: re-sealing runs no password derivation, so the
    // parameters do not enter what is measured.
    auto c = create_account_vault(state(), new_account_state(filled(2)), crypto::as_bytes("a"),
                                  crypto::as_bytes("b"), crypto::as_bytes("c"), kDevice,
                                  crypto::VaultParams{8, 1, 1});
    if (!c) std::abort();
    return Vault{std::move(c->file), std::move(c->unlock_key)};
  }();
  return v;
}

void BM_ResealAccountVault(benchmark::State& st) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(reseal_account_vault(vault().file, vault().key, kDevice, state()));
  }
}
BENCHMARK(BM_ResealAccountVault);

// The whole save: re-seal, mask and write the keystore file atomically.
void BM_SaveKeystoreFile(benchmark::State& st) {
  std::string dir = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  const std::filesystem::path target = std::filesystem::path(dir) / "keystore.bin";
  for (auto _ : st) {
    auto file = reseal_account_vault(vault().file, vault().key, kDevice, state());
    if (!file || !*file) std::abort();
    if (!platform::write_file_atomic(target, crypto::mask_keystore(**file, kDevice))) std::abort();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveKeystoreFile)->Unit(benchmark::kMillisecond);

void BM_WriteFileAtomicSmall(benchmark::State& st) {
  std::string dir = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  const std::filesystem::path target = std::filesystem::path(dir) / "attempts.bin";
  const crypto::Bytes data(68, 1);  // a masked attempts record without padding
  for (auto _ : st) {
    if (!platform::write_file_atomic(target, data)) std::abort();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteFileAtomicSmall)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::core
