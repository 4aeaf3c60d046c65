#include "crypto/pow.hpp"

#include <openssl/evp.h>

#include <bit>

#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "platform/fatal.hpp"

namespace qv::crypto {
namespace {

const EVP_MD* sha256_md() {
  // Fetched once; a fetched EVP_MD may be shared between threads.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fatal("SHA-256 bulunamadı");
  return md;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

MdCtx new_ctx() {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) fatal("SHA-256 bağlamı");
  return ctx;
}

}  // namespace

Array<32> pow_preimage(ByteView domain, View<32> slot, ByteView payload) {
  return sha256({as_bytes(label::kPowPre), domain, slot, payload});
}

bool pow_prefilter_ok(View<32> pre_image, std::uint64_t counter) {
  return detail::PowPrefilter(pre_image, kPowPrefilterBits).ok(counter);
}

Array<32> pow_argon2_hash(ByteView domain, View<32> slot, ByteView payload, std::uint64_t counter) {
  return detail::pow_argon2_hash_with(domain, slot, payload, counter, kPowArgon2Params);
}

unsigned leading_zero_bits(View<32> bytes) {
  unsigned n = 0;
  for (std::uint8_t b : bytes) {
    if (b != 0) return n + static_cast<unsigned>(std::countl_zero(b));
    n += 8;
  }
  return n;
}

std::uint64_t solve_pow(ByteView domain, View<32> slot, ByteView payload) {
  return detail::solve_pow_with(domain, slot, payload, detail::kProductionPowParams);
}

namespace detail {

struct PowPrefilter::State {
  MdCtx absorbed = new_ctx();  // has taken in the pre-image, never finalised
  MdCtx work = new_ctx();      // a fresh copy of `absorbed` for each counter
};

PowPrefilter::PowPrefilter(View<32> pre_image, unsigned bits)
    : state_(std::make_unique<State>()), bits_(bits) {
  if (EVP_DigestInit_ex(state_->absorbed.get(), sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(state_->absorbed.get(), pre_image.data(), pre_image.size()) != 1) {
    fatal("SHA-256 başarısız");
  }
}

PowPrefilter::~PowPrefilter() = default;

bool PowPrefilter::ok(std::uint64_t counter) {
  Array<8> le;
  ByteWriter(le).u64(counter);
  Array<32> digest;
  unsigned int len = 0;
  if (EVP_MD_CTX_copy_ex(state_->work.get(), state_->absorbed.get()) != 1 ||
      EVP_DigestUpdate(state_->work.get(), le.data(), le.size()) != 1 ||
      EVP_DigestFinal_ex(state_->work.get(), digest.data(), &len) != 1 || len != digest.size()) {
    fatal("SHA-256 başarısız");
  }
  return leading_zero_bits(digest) >= bits_;
}

Array<32> pow_argon2_hash_with(ByteView domain, View<32> slot, ByteView payload,
                               std::uint64_t counter, Argon2Params params) {
  Array<8> le;
  ByteWriter(le).u64(counter);
  const Array<32> password = sha256({domain, payload, le});
  Array<32> out;
  if (!argon2id(password, slot, params, out)) fatal("argon2 hash");
  return out;
}

std::uint64_t solve_pow_with(ByteView domain, View<32> slot, ByteView payload,
                             const PowParams& params) {
  PowPrefilter filter(pow_preimage(domain, slot, payload), params.prefilter_bits);
  for (std::uint64_t counter = 0;; ++counter) {
    if (!filter.ok(counter)) continue;
    const Array<32> h = pow_argon2_hash_with(domain, slot, payload, counter, params.argon2);
    if (leading_zero_bits(h) >= params.argon2_bits) return counter;
  }
}

}  // namespace detail
}  // namespace qv::crypto
