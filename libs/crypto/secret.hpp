#pragma once
// Wiping holders for keys, seeds and plaintexts.
//
// Both types zero their bytes (sodium_memzero, which the compiler may not
// remove) when destroyed and when moved from. Copies are explicit (clone),
// so a secret is never duplicated by accident.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qv::crypto {

// Zeroes `bytes` with writes the compiler may not remove.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Constant-time equality of two byte strings; strings of different lengths
// are unequal (the length itself is not secret).
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

template <std::size_t N>
class Secret {
 public:
  Secret() noexcept { data_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> src) noexcept {
    for (std::size_t i = 0; i < N; ++i) data_[i] = src[i];
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : data_(other.data_) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      data_ = other.data_;
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  // A fresh secret drawn from the operating system's generator.
  static Secret random();

  Secret clone() const noexcept { return Secret(view()); }
  void wipe() noexcept { qv::crypto::wipe(data_); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  std::span<std::uint8_t, N> span() noexcept { return data_; }
  std::span<const std::uint8_t, N> view() const noexcept { return data_; }
  operator std::span<const std::uint8_t, N>() const noexcept { return data_; }
  operator std::span<const std::uint8_t>() const noexcept { return data_; }

  // Constant-time comparison.
  bool operator==(const Secret& other) const noexcept { return ct_equal(data_, other.data_); }

 private:
  std::array<std::uint8_t, N> data_;
};

// A heap buffer of secret bytes with a length fixed at construction. It can
// only shrink (the dropped tail is wiped), never grow, so no unwiped copy of
// its contents is ever left behind by a reallocation.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> src);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  SecretBytes clone() const { return SecretBytes(view()); }
  // Wipes bytes [n, size) and makes the buffer n bytes long; n must not
  // exceed size().
  void shrink_to(std::size_t n) noexcept;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  std::span<const std::uint8_t> view() const noexcept { return {data_.get(), size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return view(); }

  bool operator==(const SecretBytes& other) const noexcept { return ct_equal(view(), other.view()); }

 private:
  void release() noexcept;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace qv::crypto

#include "platform/random.hpp"

namespace qv::crypto {
template <std::size_t N>
Secret<N> Secret<N>::random() {
  Secret s;
  platform::random_bytes(s.span());
  return s;
}
}  // namespace qv::crypto
