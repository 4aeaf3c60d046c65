// The proof of work is paid on every message a user sends, so its search is
// the user's wait: the SHA-256 filter's rate (against plain OpenSSL SHA-256
// of 40-byte inputs, measured in the same run), one Argon2id hash of 64 MiB,
// and whole searches at production parameters on fixed inputs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "crypto/pow.hpp"

namespace qv::crypto {
namespace {

const ByteView kDomain = as_bytes(label::kPowKv);
const Array<32> kSlot = sha256(as_bytes("pow production slot"));
const Array<32> kPre = pow_preimage(kDomain, kSlot, Bytes(4096, 0x01));

void BM_PowPrefilter(benchmark::State& state) {
  detail::PowPrefilter filter(kPre, kPowPrefilterBits);
  std::uint64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(filter.ok(counter++));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PowPrefilter);

// Baselines: the 40 bytes pre-image ‖ counter hashed from scratch.
void BM_OpenSslSha256OneShot40(benchmark::State& state) {
  Array<40> in{};
  std::copy(kPre.begin(), kPre.end(), in.begin());
  std::uint64_t counter = 0;
  Array<32> out;
  for (auto _ : state) {
    ByteWriter(std::span(in).subspan(32)).u64(counter++);
    SHA256(in.data(), in.size(), out.data());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_OpenSslSha256OneShot40);

void BM_OpenSslSha256Evp40(benchmark::State& state) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Array<40> in{};
  std::copy(kPre.begin(), kPre.end(), in.begin());
  std::uint64_t counter = 0;
  Array<32> out;
  unsigned int len = 0;
  for (auto _ : state) {
    ByteWriter(std::span(in).subspan(32)).u64(counter++);
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
BENCHMARK(BM_OpenSslSha256Evp40);

void BM_PowArgon2Hash(benchmark::State& state) {
  const Bytes payload(4096, 0x01);
  std::uint64_t counter = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(pow_argon2_hash(kDomain, kSlot, payload, counter++));
}
BENCHMARK(BM_PowArgon2Hash)->Unit(benchmark::kMillisecond)->Iterations(5);

// Whole searches over fixed payloads (one byte value repeated): the found
// counter and the number of Argon2id runs show where the time went.
void BM_SolvePow(benchmark::State& state) {
  const Bytes payload(4096, static_cast<std::uint8_t>(state.range(0)));
  std::uint64_t found = 0;
  for (auto _ : state) found = solve_pow(kDomain, kSlot, payload);
  const Array<32> pre = pow_preimage(kDomain, kSlot, payload);
  std::uint64_t argon2_runs = 0;
  detail::PowPrefilter filter(pre, kPowPrefilterBits);
  for (std::uint64_t c = 0; c <= found; ++c) argon2_runs += filter.ok(c);
  state.counters["counter"] = static_cast<double>(found);
  state.counters["argon2_runs"] = static_cast<double>(argon2_runs);
}
BENCHMARK(BM_SolvePow)->DenseRange(0, 7)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qv::crypto
