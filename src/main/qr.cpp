#include "main/qr.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <qrencode.h>

namespace qv::app {

namespace {

constexpr int kQuiet = 4;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Reads one UTF-8 sequence at `i`; false for a malformed one (which is
// content, never white space).
bool next_code_point(std::string_view s, std::size_t& i, char32_t& out) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) return false;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  out = c;
  return true;
}

// True when trimming white space from both ends would leave nothing.
bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    if (!next_code_point(s, i, c) || !is_white_space(c)) return false;
  }
  return true;
}

std::string encoder_reason(int err) {
  switch (err) {
    case ERANGE:
      return "data too long";
    case EINVAL:
      return "invalid character";
    case ENOMEM:
      return "out of memory";
    default:
      return std::strerror(err);
  }
}

struct QrFree {
  void operator()(QRcode* q) const noexcept { QRcode_free(q); }
};

}  // namespace

std::expected<std::string, std::string> qr_svg(std::string_view data) {
  if (blank(data)) return std::unexpected(std::string("boş içerik"));
  // Refused before the encoder sees it: libqrencode splits and measures the
  // whole input before it finds out that no version holds it, which for
  // megabytes took seconds on the command thread and gigabytes of memory.
  if (data.size() > kQrMaxBytes) return std::unexpected(std::string("QR üretilemedi: data too long"));

  // QRcode_encodeString stops at a NUL and takes a C string; data holding a
  // NUL (the page may send one) goes whole through the byte-mode entry.
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code;
  if (data.find('\0') == std::string_view::npos) {
    const std::string text(data);
    code.reset(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(data.size()),
                                 reinterpret_cast<const unsigned char*>(data.data()), 0,
                                 QR_ECLEVEL_M));
  }
  if (!code) return std::unexpected("QR üretilemedi: " + encoder_reason(errno ? errno : EINVAL));

  const int w = code->width;
  const int n = w + 2 * kQuiet;
  std::vector<std::uint8_t> grid(static_cast<std::size_t>(n) * n, 0);
  for (int row = 0; row < w; ++row)
    for (int col = 0; col < w; ++col)
      if (code->data[row * w + col] & 1) grid[(row + kQuiet) * n + col + kQuiet] = 1;

  std::string out;
  out.reserve(12 * static_cast<std::size_t>(n) * n);
  const std::string side = std::to_string(n);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
  out += side + " " + side;
  out += "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR\">";
  out += "<rect width=\"" + side + "\" height=\"" + side + "\" fill=\"#ffffff\"/>";
  out += "<path d=\"";
  char piece[32];
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (grid[y * n + x]) {
        const int len = std::snprintf(piece, sizeof piece, "M%d %dh1v1h-1z", x, y);
        out.append(piece, static_cast<std::size_t>(len));
      }
  out += "\" fill=\"#000000\"/></svg>";
  return out;
}

}  // namespace qv::app
