// What unlocking costs: open_vault at the production parameters against a
// bare Argon2id run of the same parameters, in the same process, so the
// vault's own share (eight slots, two forms each, HKDF and AEAD) shows
// beside the key derivation that dominates it. Also creation (three runs),
// re-sealing (no run) and the keystore mask of a whole vault file.
#include <benchmark/benchmark.h>

#include <chrono>

#include "crypto/argon2.hpp"
#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "crypto/mask.hpp"
#include "crypto/vault.hpp"

namespace qv::crypto {
namespace {

const Array<32> kDevice = sha256(as_bytes("bench device key"));

struct Fixture {
  Bytes real = Bytes(12000, 0x11);
  Bytes decoy = Bytes(4000, 0x22);
  CreatedVault created;
  Fixture() {
    const VaultRegion regions[] = {
        {as_bytes("unlock password"), kDevice, real},
        {as_bytes("decoy password"), kDevice, decoy},
        {as_bytes("wipe password"), kDevice, as_bytes(label::kWipeSentinel)}};
    auto c = create_vault(regions, kVaultCreateParams);
    if (!c) std::abort();
    created = std::move(*c);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void bare_argon2id(benchmark::State& state, const AccountVault& v, std::string_view password) {
  Array<32> out;
  if (!argon2id(as_bytes(password), v.salt, v.params, out)) state.SkipWithError("argon2id failed");
  benchmark::DoNotOptimize(out);
}

void open(benchmark::State& state, const AccountVault& v, std::string_view password,
          bool expect_region) {
  const auto r = open_vault(v, as_bytes(password), kDevice);
  if (!r || r->plaintext.has_value() != expect_region) state.SkipWithError("open_vault");
  benchmark::DoNotOptimize(r);
}

// Alternates a bare Argon2id run and open_vault in every iteration, so drift
// of the machine hits both alike, and reports the vault's overhead in per
// cent. Argument 1: the right password (its region's slot opens); 0: a wrong
// one (every slot is tried in both forms, the worst case).
void BM_OpenVaultVsArgon2id(benchmark::State& state) {
  const AccountVault& v = fixture().created.vault;
  const bool right = state.range(0) == 1;
  const std::string_view password = right ? "unlock password" : "not a password";
  using Clock = std::chrono::steady_clock;
  double kdf_s = 0, open_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bare_argon2id(state, v, password);
    const auto t1 = Clock::now();
    open(state, v, password, right);
    const auto t2 = Clock::now();
    kdf_s += std::chrono::duration<double>(t1 - t0).count();
    open_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["argon2id_ms"] = 1000 * kdf_s / n;
  state.counters["open_vault_ms"] = 1000 * open_s / n;
  state.counters["overhead_pct"] = 100 * (open_s - kdf_s) / kdf_s;
}
BENCHMARK(BM_OpenVaultVsArgon2id)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

// The vault's own work without the derivation, measured precisely: what
// open_vault adds to the Argon2id run.
void BM_OpenVaultWithKey(benchmark::State& state) {
  const auto& f = fixture();
  const bool right = state.range(0) == 1;
  const Array<32> stranger = sha256(as_bytes("no region"));
  const Key32 key = right ? Key32(f.created.password_keys.at(0)) : Key32(stranger);
  for (auto _ : state) {
    const auto r = open_vault_with_key(f.created.vault, key, kDevice);
    if (r.has_value() != right) state.SkipWithError("open_vault_with_key");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OpenVaultWithKey)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_CreateVaultThreeRegions(benchmark::State& state) {
  const auto& f = fixture();
  const VaultRegion regions[] = {
      {as_bytes("unlock password"), kDevice, f.real},
      {as_bytes("decoy password"), kDevice, f.decoy},
      {as_bytes("wipe password"), kDevice, as_bytes(label::kWipeSentinel)}};
  for (auto _ : state) {
    auto c = create_vault(regions, kVaultCreateParams);
    if (!c) state.SkipWithError("create_vault");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CreateVaultThreeRegions)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ResealVault(benchmark::State& state) {
  const auto& f = fixture();
  AccountVault v = f.created.vault;
  for (auto _ : state) {
    const auto r = reseal_vault(v, f.created.password_keys.at(0), kDevice, f.real);
    if (!r || !*r) state.SkipWithError("reseal_vault");
  }
}
BENCHMARK(BM_ResealVault)->Unit(benchmark::kMicrosecond);

void BM_MaskVaultFile(benchmark::State& state) {
  const Bytes file = encode_vault_file(fixture().created.vault);
  for (auto _ : state) benchmark::DoNotOptimize(mask_keystore(file, kDevice));
}
BENCHMARK(BM_MaskVaultFile)->Unit(benchmark::kMicrosecond);

void BM_UnmaskVaultFile(benchmark::State& state) {
  const Bytes masked = mask_keystore(encode_vault_file(fixture().created.vault), kDevice);
  for (auto _ : state) {
    auto r = unmask_keystore(masked, kDevice);
    if (!r) state.SkipWithError("unmask_keystore");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UnmaskVaultFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::crypto
