// The drawn code scans back to the text: the SVG's squares are read back
// into a bitmap and given to zbarimg (zbar-tools), an independent decoder.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/qr.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qv::app {
namespace {

constexpr int kScale = 4;

// Writes the SVG's modules as a binary PGM, kScale pixels per module.
void write_pgm(const std::string& svg, const std::string& path) {
  int n = 0;
  ASSERT_EQ(
      std::sscanf(svg.c_str(), "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d", &n),
      1);
  ASSERT_GT(n, 0);
  std::vector<unsigned char> px(static_cast<std::size_t>(n * kScale) * n * kScale, 255);
  // Every "M{x} {y}" of the path is one dark module.
  for (std::size_t at = svg.find('M'); at != std::string::npos; at = svg.find('M', at + 1)) {
    int x = -1, y = -1;
    ASSERT_EQ(std::sscanf(svg.c_str() + at, "M%d %d", &x, &y), 2);
    ASSERT_TRUE(x >= 0 && x < n && y >= 0 && y < n);
    for (int dy = 0; dy < kScale; ++dy)
      for (int dx = 0; dx < kScale; ++dx)
        px[static_cast<std::size_t>((y * kScale + dy) * n * kScale + x * kScale + dx)] = 0;
  }
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << n * kScale << ' ' << n * kScale << "\n255\n";
  f.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
}

std::string decode(const std::string& path) {
  const std::string cmd = "zbarimg --quiet --raw -Sbinary '" + path + "'";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<zbarimg did not start>";
  std::string out;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  const int status = pclose(p);
  if (status != 0) return "<zbarimg status " + std::to_string(status) + ">";
  return out;
}

TEST(QrDecode, TheDrawnCodeScansBackToTheExactText) {
  qv::testing::TempDir tmp;
  const std::string texts[] = {
      "abc",
      " abc ",
      "vellmoran-invite:Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6",
      "Gölge ağacı — şifreli ışık",
      std::string(600, 'q'),
  };
  int i = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto svg = qr_svg(text);
    ASSERT_TRUE(svg) << svg.error();
    const std::string path = (tmp.path() / ("code" + std::to_string(i++) + ".pgm")).string();
    write_pgm(*svg, path);
    EXPECT_EQ(decode(path), text);
  }
}

}  // namespace
}  // namespace qv::app
