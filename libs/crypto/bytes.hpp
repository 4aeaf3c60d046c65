#pragma once
// Byte strings, little-endian layouts and hex.
//
// Every fixed binary layout of the protocol is written with ByteWriter and
// read with ByteReader; no struct is ever copied to or from bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
template <std::size_t N>
using Array = std::array<std::uint8_t, N>;
template <std::size_t N>
using View = std::span<const std::uint8_t, N>;
using Key32 = View<32>;

// The bytes of an ASCII or UTF-8 text, without a terminator.
inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lower-case hex of `b`.
std::string to_hex(ByteView b);
// Decodes hex (either case); none for an odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view hex);

// Writes little-endian fields one after another, either into a caller's
// buffer of fixed size or into a growing buffer of its own. Writing past the
// end of a fixed buffer is a broken invariant and stops the process: fixed
// layouts are sized before they are written. The growing form is for public
// bytes (labels with their fields, wire records); secrets go into a fixed
// buffer the caller owns and wipes.
class ByteWriter {
 public:
  ByteWriter() = default;                                           // growing
  explicit ByteWriter(std::span<std::uint8_t> out) noexcept : fixed_(out), is_fixed_(true) {}

  ByteWriter& u8(std::uint8_t v) { return put_le(v, 1); }
  ByteWriter& u16(std::uint16_t v) { return put_le(v, 2); }
  ByteWriter& u32(std::uint32_t v) { return put_le(v, 4); }
  ByteWriter& u64(std::uint64_t v) { return put_le(v, 8); }
  ByteWriter& bytes(ByteView b);
  ByteWriter& str(std::string_view s) { return bytes(as_bytes(s)); }
  // `n` copies of `value`.
  ByteWriter& fill(std::size_t n, std::uint8_t value);

  std::size_t written() const noexcept { return is_fixed_ ? pos_ : grown_.size(); }
  // The bytes written so far (either form).
  ByteView view() const noexcept;
  // The growing buffer, moved out. Stops the process on a fixed writer.
  Bytes take();

 private:
  ByteWriter& put_le(std::uint64_t v, std::size_t width);
  std::uint8_t* reserve(std::size_t n);

  Bytes grown_;
  std::span<std::uint8_t> fixed_;
  std::size_t pos_ = 0;
  bool is_fixed_ = false;
};

// Reads little-endian fields from a byte string. A read past the end does
// not throw: it returns zeros (or an empty view), marks the reader failed and
// moves to the end, and every later read fails too. Parsers read all their
// fields, then check ok() (and at_end() where trailing bytes are an error)
// before using any value.
class ByteReader {
 public:
  explicit ByteReader(ByteView in) noexcept : in_(in) {}

  std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(get_le(1)); }
  std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(get_le(2)); }
  std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(get_le(4)); }
  std::uint64_t u64() noexcept { return get_le(8); }
  // The next n bytes, a view into the input; empty when fewer remain.
  ByteView bytes(std::size_t n) noexcept;
  template <std::size_t N>
  Array<N> array() noexcept {
    Array<N> a{};
    read_into(a);
    return a;
  }
  // Copies the next out.size() bytes into `out` (zeros when fewer remain);
  // for secrets that go straight into a wiping holder.
  void read_into(std::span<std::uint8_t> out) noexcept;
  void skip(std::size_t n) noexcept { (void)bytes(n); }
  // Everything not yet read.
  ByteView rest() noexcept { return bytes(remaining()); }

  bool ok() const noexcept { return ok_; }
  bool at_end() const noexcept { return ok_ && pos_ == in_.size(); }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }

 private:
  std::uint64_t get_le(std::size_t width) noexcept;
  bool take(std::size_t n) noexcept;

  ByteView in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace qv::crypto
