// Costs of the primitives every message pays for, and of the Argon2id runs
// behind unlocking a vault (256 MiB, 3 passes) and one proof-of-work attempt
// (64 MiB, 3 passes), through both Argon2id back ends.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "crypto/argon2.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/sealing.hpp"

namespace qv::crypto {
namespace {

// Fixed keys hashed from constant labels, so every run seals and opens with the same inputs and
// the figures stay comparable between runs.
const Array<32> kKey = sha256(as_bytes("bench key"));
const Array<32> kSlot = sha256(as_bytes("bench slot"));

// Measures the empty payload against one of 4052 bytes, so the fixed cost and the per-byte cost
// can be told apart.
void BM_SealReplica(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(seal_replica(kKey, kSlot, 1, data));
}
BENCHMARK(BM_SealReplica)->Arg(0)->Arg(4052);

void BM_OpenReplica(benchmark::State& state) {
  // Sealed once outside the loop, so only the open is timed; the key, slot and counter 1 must
  // match the seal's or every open fails.
  const auto blob = *seal_replica(kKey, kSlot, 1, Bytes(4052, 0x42));
  for (auto _ : state) benchmark::DoNotOptimize(open_replica(kKey, kSlot, 1, blob));
}
BENCHMARK(BM_OpenReplica);

void BM_HkdfExpand(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(hkdf_expand(kKey, as_bytes("vellmoran/v1/addr-leaf"), 96));
  }
}
BENCHMARK(BM_HkdfExpand);

// The same expand through OpenSSL 3's HKDF object, a context per call: the
// cost our HMAC composition replaced (and the salt copy it freed unwiped).
void BM_HkdfExpandOpenSslKdf(benchmark::State& state) {
  // The KDF is fetched once outside the loop, but a fresh context is made inside it, so context
  // creation is part of each iteration's time.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) {
    state.SkipWithError("no HKDF in OpenSSL");
    return;
  }
  const ByteView info = as_bytes("vellmoran/v1/addr-leaf");
  // A mutable array because the OpenSSL parameter constructor takes a non-const pointer; the size
  // 0 passed with it makes OpenSSL take the length with strlen.
  char digest[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  for (auto _ : state) {
    SecretBytes out(96);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf),
                                                                  EVP_KDF_CTX_free);
    // The parameters only point into kKey and info, which outlive the derive; the const_casts
    // satisfy the API's signature, and the derive only reads these inputs.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<std::uint8_t*>(kKey.data()), kKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    // On failure the loop is left with break rather than return, so EVP_KDF_free below still
    // releases the fetched KDF.
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
      state.SkipWithError("HKDF failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_KDF_free(kdf);
}
BENCHMARK(BM_HkdfExpandOpenSslKdf);

void BM_HkdfExtractExpand(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(hkdf_sha256_key<32>(kSlot, kKey, as_bytes("qv/friend/key/v1")));
  }
}
BENCHMARK(BM_HkdfExtractExpand);

// The template flag picks the back end at compile time, so both registrations share one body and
// differ only in the name given to each.
template <bool kReference>
void BM_Argon2id(benchmark::State& state) {
  // The memory field comes from the benchmark argument (65536 or 262144); the other two fields
  // stay at 3 and 1 for every run.
  const Argon2Params p{static_cast<std::uint32_t>(state.range(0)), 3, 1};
  const Bytes salt(16, 7);
  Array<32> out;
  for (auto _ : state) {
    const auto r = kReference ? detail::argon2id_reference(as_bytes("pw"), salt, p, out)
                              : argon2id(as_bytes("pw"), salt, p, out);
    // A failed run marks the benchmark as skipped, but the loop goes on and out then holds the
    // previous run's result.
    if (!r) state.SkipWithError("argon2id failed");
    benchmark::DoNotOptimize(out);
  }
}
// The iterations are capped at three, because each run takes long enough to report in
// milliseconds.
BENCHMARK(BM_Argon2id<false>)->Name("BM_Argon2id/sodium")->Arg(65536)->Arg(262144)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Argon2id<true>)->Name("BM_Argon2id/reference")->Arg(65536)->Arg(262144)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qv::crypto
