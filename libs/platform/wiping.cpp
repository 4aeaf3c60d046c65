/*
 * Implements the wiping holders. WipingBytes owns a zero-filled heap array of fixed length, and
 * WipingKey holds a 32-byte array by value. Both erase through wipe_bytes, and a move leaves the
 * source empty or zeroed.
 */
#include "platform/wiping.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace qv::platform {

void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
  // Skipping an empty span keeps a null pointer away from sodium_memzero.
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// Size zero allocates nothing, and the trailing () zero-fills the array.
WipingBytes::WipingBytes(std::size_t size)
    : data_(size == 0 ? nullptr : new std::uint8_t[size]()), size_(size) {}

WipingBytes::WipingBytes(std::span<const std::uint8_t> src) : WipingBytes(src.size()) {
  std::copy(src.begin(), src.end(), data_.get());
}

WipingBytes::WipingBytes(WipingBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

WipingBytes& WipingBytes::operator=(WipingBytes&& other) noexcept {
  if (this != &other) {
    // The current secret is wiped before it is freed and replaced.
    release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

WipingBytes::~WipingBytes() { release(); }

void WipingBytes::release() noexcept {
  wipe_bytes(span());
  data_.reset();
  size_ = 0;
}

WipingKey::WipingKey(std::span<const std::uint8_t, kSize> src) noexcept {
  std::copy(src.begin(), src.end(), bytes_.begin());
}

WipingKey::WipingKey(WipingKey&& other) noexcept : bytes_(other.bytes_) {
  // Copying the array and then zeroing the source leaves only one live copy.
  wipe_bytes(other.bytes_);
}

WipingKey& WipingKey::operator=(WipingKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe_bytes(other.bytes_);
  }
  return *this;
}

}  // namespace qv::platform
