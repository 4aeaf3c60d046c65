#include "crypto/pow.hpp"

#include <openssl/sha.h>

#include <bit>
#include <cstring>

#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "crypto/work_params.hpp"
#include "platform/fatal.hpp"

namespace qv::crypto {
namespace {

// The filter hashes one block per counter through OpenSSL's block function
// (SHA-NI where the processor has it). Its only interface is the low-level
// one OpenSSL 3 marks deprecated; the EVP interface costs a context copy,
// with an allocation, per counter, and halves the rate. This file is the
// only user.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

SHA256_CTX initial_state() {
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1) fatal("SHA-256 başarısız");
  return ctx;
}

// The leading zero bits of the SHA-256 digest of `block`, a final padded
// block of a one-block message.
unsigned block_digest_zero_bits(const SHA256_CTX& initial, const std::uint8_t* block) {
  SHA256_CTX ctx;
  std::memcpy(ctx.h, initial.h, sizeof ctx.h);
  SHA256_Transform(&ctx, block);
  // The digest is h[0] ‖ ... ‖ h[7], each word big-endian: the top bit of
  // h[0] is the top bit of byte 0.
  unsigned n = 0;
  for (SHA_LONG word : ctx.h) {
    if (word != 0)
      return n + static_cast<unsigned>(std::countl_zero(static_cast<std::uint32_t>(word)));
    n += 32;
  }
  return n;
}

#pragma GCC diagnostic pop

const SHA256_CTX& sha256_initial_state() {
  static const SHA256_CTX ctx = initial_state();
  return ctx;
}

void put_counter(std::array<std::uint8_t, 64>& block, std::uint64_t counter) {
  for (std::size_t i = 0; i < 8; ++i) block[32 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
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
  return detail::solve_pow_with(domain, slot, payload, work_params().pow);
}

std::optional<std::uint64_t> solve_pow_until_stopped(ByteView domain, View<32> slot,
                                                     ByteView payload, std::stop_token stop) {
  return detail::pow_workers().solve(domain, slot, payload, work_params().pow, std::move(stop));
}

namespace detail {

PowPrefilter::PowPrefilter(View<32> pre_image, unsigned bits) : block_{}, bits_(bits) {
  // pre-image (32) ‖ counter (8) ‖ 0x80 ‖ zeros ‖ the length, 320 bits, as
  // a 64-bit big-endian number.
  std::memcpy(block_.data(), pre_image.data(), pre_image.size());
  block_[40] = 0x80;
  block_[62] = 0x01;
  block_[63] = 0x40;
}

bool PowPrefilter::ok(std::uint64_t counter) const {
  std::array<std::uint8_t, 64> block = block_;
  put_counter(block, counter);
  return block_digest_zero_bits(sha256_initial_state(), block.data()) >= bits_;
}

void PowPrefilter::scan(std::uint64_t first, std::uint64_t count,
                        std::vector<std::uint64_t>& passing) const {
  const SHA256_CTX& initial = sha256_initial_state();
  std::array<std::uint8_t, 64> block = block_;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t counter = first + i;
    put_counter(block, counter);
    if (block_digest_zero_bits(initial, block.data()) >= bits_) passing.push_back(counter);
  }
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
  const auto found = pow_workers().solve(domain, slot, payload, params);
  // Without a stop request only the end of the process ends a search.
  if (!found) fatal("iş kanıtı aranamadı");
  return *found;
}

}  // namespace detail
}  // namespace qv::crypto
