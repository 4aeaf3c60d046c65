/*
 * Implements wiping and constant-time comparison over libsodium, and the SecretBytes buffer, which
 * calls wipe on its bytes before it drops or shortens them.
 */
#include "crypto/secret.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/sodium.hpp"
#include "platform/fatal.hpp"

namespace qv::crypto {

void wipe(std::span<std::uint8_t> bytes) noexcept {
  // A null, empty span, as a default or moved-from SecretBytes has, never reaches sodium_memzero.
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  // Returns before ensure_sodium, so comparing empties needs no libsodium.
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> src) : SecretBytes(src.size()) {
  std::copy(src.begin(), src.end(), data_.get());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
  // Size 0 with a null pointer, so the source's destructor wipes nothing.
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old buffer is wiped and freed before the other's is taken.
    release();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release() noexcept {
  wipe(span());
  data_.reset();
  size_ = 0;
}

void SecretBytes::shrink_to(std::size_t n) noexcept {
  if (n > size_) fatal("SecretBytes büyütülemez");
  // Zeroed in place; the allocation keeps its full size until release.
  wipe({data_.get() + n, size_ - n});
  size_ = n;
}

}  // namespace qv::crypto
