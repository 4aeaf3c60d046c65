/*
 * Implements hex conversion and the two little-endian codecs declared in the header. Every
 * ByteWriter write goes through reserve, which either grows the writer's own vector or advances a
 * cursor in a caller's fixed span, and stops the process on overflow. Every ByteReader read goes
 * through take, which checks the request against the bytes left. On failure take clears ok_ and
 * jumps to the end, so all later reads also fail and yield zeros or empty views.
 */
#include "crypto/bytes.hpp"

#include <algorithm>

#include "platform/fatal.hpp"

namespace qv::crypto {

// Each byte becomes two digits, high nibble first: 0x7F gives "7f", 0x80 gives "80".
std::string to_hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 0x0F]);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// An odd length is refused before anything is parsed, and empty input yields an empty vector. A
// bad character anywhere discards the partial output.
std::optional<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Returns a pointer to n writable bytes. In the growing form the pointer comes from a resized
// vector, so it is only valid until the next write. The fixed check compares n with the space left
// rather than computing pos_ + n, so a huge n cannot wrap.
std::uint8_t* ByteWriter::reserve(std::size_t n) {
  if (!is_fixed_) {
    grown_.resize(grown_.size() + n);
    return grown_.data() + grown_.size() - n;
  }
  if (n > fixed_.size() - pos_) fatal("ByteWriter: sabit arabellek taştı");
  std::uint8_t* p = fixed_.data() + pos_;
  pos_ += n;
  return p;
}

// Low byte first: v = 0x0302 with width 2 writes 02 03. Bits of v above width * 8 are dropped.
ByteWriter& ByteWriter::put_le(std::uint64_t v, std::size_t width) {
  std::uint8_t* p = reserve(width);
  for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return *this;
}

ByteWriter& ByteWriter::bytes(ByteView b) {
  // An empty view writes nothing and does not call reserve.
  if (b.empty()) return *this;
  std::uint8_t* p = reserve(b.size());
  std::copy(b.begin(), b.end(), p);
  return *this;
}

ByteWriter& ByteWriter::fill(std::size_t n, std::uint8_t value) {
  if (n == 0) return *this;
  std::fill_n(reserve(n), n, value);
  return *this;
}

ByteView ByteWriter::view() const noexcept {
  return is_fixed_ ? ByteView(fixed_.data(), pos_) : ByteView(grown_);
}

Bytes ByteWriter::take() {
  if (is_fixed_) fatal("ByteWriter: sabit arabellek taşınamaz");
  return std::move(grown_);
}

bool ByteReader::take(std::size_t n) noexcept {
  // pos_ never exceeds in_.size(), so the subtraction cannot wrap. A failure moves pos_ to the
  // end, which makes remaining() zero.
  if (!ok_ || n > in_.size() - pos_) {
    ok_ = false;
    pos_ = in_.size();
    return false;
  }
  pos_ += n;
  return true;
}

std::uint64_t ByteReader::get_le(std::size_t width) noexcept {
  const std::size_t start = pos_;
  // start is saved before take advances pos_. A failed take returns 0 without reading.
  if (!take(width)) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{in_[start + i]} << (8 * i);
  return v;
}

ByteView ByteReader::bytes(std::size_t n) noexcept {
  const std::size_t start = pos_;
  if (!take(n)) return {};
  return in_.subspan(start, n);
}

void ByteReader::read_into(std::span<std::uint8_t> out) noexcept {
  const ByteView src = bytes(out.size());
  // A short read returns an empty view, so out is zeroed instead of keeping its old bytes.
  if (src.size() == out.size()) {
    std::copy(src.begin(), src.end(), out.begin());
  } else {
    std::fill(out.begin(), out.end(), 0);
  }
}

}  // namespace qv::crypto
