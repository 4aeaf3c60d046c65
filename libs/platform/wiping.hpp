#pragma once
// Small wiping holders for the secrets that pass through this layer (the
// wrapping key, unprotected plaintexts). They zero their bytes with
// sodium_memzero when destroyed and when moved from, and never copy.
// The crypto layer has richer types of its own; these exist because the
// platform layer sits below it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qv::platform {

// Zeroes `bytes` with writes the compiler may not remove.
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept;

// A heap buffer of secret bytes with a length fixed at construction (so no
// reallocation ever leaves an unwiped copy behind). Zero-length is allowed.
class WipingBytes {
 public:
  WipingBytes() noexcept = default;
  explicit WipingBytes(std::size_t size);  // zero-filled
  explicit WipingBytes(std::span<const std::uint8_t> src);
  WipingBytes(const WipingBytes&) = delete;
  WipingBytes& operator=(const WipingBytes&) = delete;
  WipingBytes(WipingBytes&& other) noexcept;
  WipingBytes& operator=(WipingBytes&& other) noexcept;
  ~WipingBytes();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  std::span<const std::uint8_t> view() const noexcept { return {data_.get(), size_}; }

 private:
  void release() noexcept;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// A 32-byte key held by value and wiped when destroyed or moved from.
class WipingKey {
 public:
  static constexpr std::size_t kSize = 32;
  WipingKey() noexcept { bytes_.fill(0); }
  explicit WipingKey(std::span<const std::uint8_t, kSize> src) noexcept;
  WipingKey(const WipingKey&) = delete;
  WipingKey& operator=(const WipingKey&) = delete;
  WipingKey(WipingKey&& other) noexcept;
  WipingKey& operator=(WipingKey&& other) noexcept;
  ~WipingKey() { wipe_bytes(bytes_); }

  std::span<std::uint8_t, kSize> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, kSize> view() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

}  // namespace qv::platform
