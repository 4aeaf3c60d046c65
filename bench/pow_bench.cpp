// The proof of work is paid on every message a user sends, so its search is
// the user's wait. Measured here: the filter's rate against the bare SHA-256
// block function it is built on (one core and all cores), one Argon2id run
// of 64 MiB with fresh and with kept memory, and whole searches at
// production parameters on fixed payloads, where the search on every core
// is set against the one-core loop it replaced and against the ideal (the
// counters up to the answer at the bare rate of all cores, plus the one
// Argon2id run that cannot be split).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/argon2.hpp"
#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "crypto/pow.hpp"

namespace qv::crypto {
namespace {

using Clock = std::chrono::steady_clock;

const ByteView kDomain = as_bytes(label::kPowKv);
const Array<32> kSlot = sha256(as_bytes("pow production slot"));
const Array<32> kPre = pow_preimage(kDomain, kSlot, Bytes(4096, 0x01));

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The baseline: one SHA-256 compression of a prepared block per counter,
// with nothing around it (the filter adds the counter and the zero test).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::uint32_t bare_blocks(std::uint64_t first, std::uint64_t count) {
  std::uint8_t block[64] = {};
  std::memcpy(block, kPre.data(), 32);
  block[40] = 0x80;
  block[62] = 0x01;
  block[63] = 0x40;
  SHA256_CTX initial;
  SHA256_Init(&initial);
  std::uint32_t fold = 0;
  for (std::uint64_t c = first; c < first + count; ++c) {
    std::memcpy(block + 32, &c, 8);
    SHA256_CTX ctx;
    std::memcpy(ctx.h, initial.h, sizeof ctx.h);
    SHA256_Transform(&ctx, block);
    fold ^= ctx.h[0];
  }
  return fold;
}
#pragma GCC diagnostic pop

// Counters per second of bare_blocks on `threads` cores at once.
double bare_rate(unsigned threads, double seconds) {
  std::atomic<bool> go{false}, done{false};
  std::vector<std::uint64_t> counts(threads);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      std::uint64_t n = 0;
      std::uint32_t fold = 0;
      while (!done) {
        fold ^= bare_blocks(n, 1 << 14);
        n += 1 << 14;
      }
      benchmark::DoNotOptimize(fold);
      counts[i] = n;
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  done = true;
  for (auto& w : workers) w.join();
  const double elapsed = seconds_since(start);
  std::uint64_t total = 0;
  for (auto n : counts) total += n;
  return static_cast<double>(total) / elapsed;
}

void BM_Sha256Block(benchmark::State& state) {
  std::uint64_t counter = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare_blocks(counter, 1024));
    counter += 1024;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Sha256Block);

void BM_PowPrefilter(benchmark::State& state) {
  const detail::PowPrefilter filter(kPre, kPowPrefilterBits);
  std::vector<std::uint64_t> passing;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    filter.scan(counter, 1024, passing);
    counter += 1024;
  }
  benchmark::DoNotOptimize(passing);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_PowPrefilter);

void BM_PowArgon2FreshMemory(benchmark::State& state) {
  const Bytes payload(4096, 0x01);
  std::uint64_t counter = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(pow_argon2_hash(kDomain, kSlot, payload, counter++));
}
BENCHMARK(BM_PowArgon2FreshMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

Array<32> argon2_kept(detail::Argon2Memory& memory, std::uint64_t counter) {
  Array<8> le;
  ByteWriter(le).u64(counter);
  const Array<32> password = sha256({kDomain, as_bytes("kept"), le});
  Array<32> out;
  if (!detail::argon2id_in(memory, password, kSlot, kPowArgon2Params, out)) std::abort();
  return out;
}

void BM_PowArgon2KeptMemory(benchmark::State& state) {
  detail::Argon2Memory memory(detail::argon2_memory_bytes(kPowArgon2Params));
  std::uint64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(argon2_kept(memory, counter++));
}
BENCHMARK(BM_PowArgon2KeptMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

// The solver this one replaced: every counter on the calling thread through
// a copied EVP context, and each Argon2id run in fresh memory.
std::uint64_t one_core_solve(ByteView domain, View<32> slot, ByteView payload) {
  const Array<32> pre = pow_preimage(domain, slot, payload);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* absorbed = EVP_MD_CTX_new();
  EVP_MD_CTX* work = EVP_MD_CTX_new();
  EVP_DigestInit_ex(absorbed, md, nullptr);
  EVP_DigestUpdate(absorbed, pre.data(), pre.size());
  std::uint64_t counter = 0;
  for (;; ++counter) {
    Array<8> le;
    ByteWriter(le).u64(counter);
    Array<32> digest;
    unsigned int len = 0;
    EVP_MD_CTX_copy_ex(work, absorbed);
    EVP_DigestUpdate(work, le.data(), le.size());
    EVP_DigestFinal_ex(work, digest.data(), &len);
    if (leading_zero_bits(digest) < kPowPrefilterBits) continue;
    if (leading_zero_bits(pow_argon2_hash(domain, slot, payload, counter)) >= kPowArgon2Bits) break;
  }
  EVP_MD_CTX_free(work);
  EVP_MD_CTX_free(absorbed);
  EVP_MD_free(md);
  return counter;
}

// Every payload through both solvers, in one run. Counters: the totals in
// seconds, the speed-up over the one-core loop, and the ratio to the ideal.
void BM_PowSearchTotals(benchmark::State& state) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  constexpr unsigned kPayloads = 16;
  for (auto _ : state) {
    // The first search of the process also makes the workers' memory.
    auto t = Clock::now();
    (void)solve_pow(kDomain, kSlot, Bytes(4096, 0xFF));
    const double first_search = seconds_since(t);

    const double rate = bare_rate(cores, 1.0);
    detail::Argon2Memory memory(detail::argon2_memory_bytes(kPowArgon2Params));
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
      t = Clock::now();
      benchmark::DoNotOptimize(argon2_kept(memory, i));
      runs.push_back(seconds_since(t));
    }
    std::ranges::sort(runs);
    const double argon2 = runs[runs.size() / 2];  // the median

    double one_core = 0, all_cores = 0, ideal = 0;
    std::fprintf(stderr, "payload  counter  passes  one-core s  all-cores s  ideal s\n");
    for (unsigned fill = 0; fill < kPayloads; ++fill) {
      const Bytes payload(4096, static_cast<std::uint8_t>(fill));
      t = Clock::now();
      const std::uint64_t old_answer = one_core_solve(kDomain, kSlot, payload);
      const double a = seconds_since(t);
      t = Clock::now();
      const std::uint64_t answer = solve_pow(kDomain, kSlot, payload);
      const double b = seconds_since(t);
      if (answer != old_answer) state.SkipWithError("the two solvers disagree");
      const double c = static_cast<double>(answer + 1) / rate + argon2;
      std::vector<std::uint64_t> passes;
      detail::PowPrefilter(pow_preimage(kDomain, kSlot, payload), kPowPrefilterBits)
          .scan(0, answer + 1, passes);
      std::fprintf(stderr, "%7u %8llu %7zu %11.3f %12.3f %8.3f\n", fill,
                   static_cast<unsigned long long>(answer), passes.size(), a, b, c);
      one_core += a;
      all_cores += b;
      ideal += c;
    }
    state.counters["cores"] = cores;
    state.counters["first_search_s"] = first_search;
    state.counters["bare_rate_all_cores"] = rate;
    state.counters["argon2_kept_s"] = argon2;
    state.counters["one_core_s"] = one_core;
    state.counters["all_cores_s"] = all_cores;
    state.counters["ideal_s"] = ideal;
    state.counters["speedup"] = one_core / all_cores;
    state.counters["over_ideal"] = all_cores / ideal;
  }
}
BENCHMARK(BM_PowSearchTotals)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace qv::crypto
