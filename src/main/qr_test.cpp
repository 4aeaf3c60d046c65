#include "main/qr.hpp"

#include <sys/resource.h>

#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_test_support.hpp"
#include "main/dispatcher.hpp"

namespace qv::app {
namespace {

struct Piece {
  int x, y;
};

// A decimal number without leading zeros at `at`; -1 when there is none.
int number(std::string_view d, std::size_t& at) {
  int v = -1;
  const auto [end, ec] = std::from_chars(d.data() + at, d.data() + d.size(), v);
  const std::size_t len = static_cast<std::size_t>(end - (d.data() + at));
  if (ec != std::errc() || (len > 1 && d[at] == '0')) return -1;
  at += len;
  return v;
}

// The side N of the viewBox "0 0 N N"; -1 when it is not of that form.
int view_side(std::string_view svg) {
  const std::string_view key = "viewBox=\"0 0 ";
  std::size_t at = svg.find(key);
  if (at == std::string_view::npos) return -1;
  at += key.size();
  const int n = number(svg, at);
  if (n < 0 || svg.substr(at, 1) != " ") return -1;
  ++at;
  if (number(svg, at) != n || svg.substr(at, 1) != "\"") return -1;
  return n;
}

// The path's pieces in order; every piece must be a closed unit square.
std::vector<Piece> pieces(std::string_view svg) {
  const auto start = svg.find("<path d=\"");
  EXPECT_NE(start, std::string_view::npos);
  const auto end = svg.find('"', start + 9);
  const std::string_view d = svg.substr(start + 9, end - start - 9);
  std::vector<Piece> out;
  std::size_t at = 0;
  while (at < d.size()) {
    Piece p{-1, -1};
    if (d[at++] == 'M') p.x = number(d, at);
    if (p.x >= 0 && d.substr(at, 1) == " ") p.y = number(d, ++at);
    if (p.y < 0 || d.substr(at, 8) != "h1v1h-1z") {
      ADD_FAILURE() << "path data that is not a piece at " << at;
      break;
    }
    at += 8;
    out.push_back(p);
  }
  return out;
}

TEST(QrSvg, AbcIsAVersionOneSymbolDrawnExactlyAsAgreed) {
  auto svg = qr_svg("abc");
  ASSERT_TRUE(svg) << svg.error();
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" "
      "shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR\">"
      "<rect width=\"29\" height=\"29\" fill=\"#ffffff\"/><path d=\"M4 4h1v1h-1z";
  EXPECT_EQ(svg->substr(0, head.size()), head);
  const std::string tail = "\" fill=\"#000000\"/></svg>";
  ASSERT_GT(svg->size(), tail.size());
  EXPECT_EQ(svg->substr(svg->size() - tail.size()), tail);
  EXPECT_EQ(svg->find('\n'), std::string::npos);
}

// Every piece lies inside the symbol (the quiet zone stays light), the
// pieces run row by row without repeats, and the three finder patterns'
// outer corners are dark.
TEST(QrSvg, PiecesStayInsideTheQuietZoneInReadingOrder) {
  for (const char* data :
       {"abc", "vellmoran://invite/ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", "0123456789"}) {
    SCOPED_TRACE(data);
    auto svg = qr_svg(data);
    ASSERT_TRUE(svg);
    const int n = view_side(*svg);
    ASSERT_GT(n, 0);
    ASSERT_EQ((n - 8 - 17) % 4, 0);
    auto ps = pieces(*svg);
    ASSERT_FALSE(ps.empty());
    EXPECT_EQ(ps.front().x, 4);
    EXPECT_EQ(ps.front().y, 4);
    std::set<std::pair<int, int>> dark;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      EXPECT_GE(ps[i].x, 4);
      EXPECT_GE(ps[i].y, 4);
      EXPECT_LE(ps[i].x, n - 5);
      EXPECT_LE(ps[i].y, n - 5);
      if (i > 0) {
        EXPECT_TRUE(ps[i - 1].y < ps[i].y || (ps[i - 1].y == ps[i].y && ps[i - 1].x < ps[i].x));
      }
      dark.insert({ps[i].x, ps[i].y});
    }
    EXPECT_TRUE(dark.contains({n - 5, 4}));
    EXPECT_TRUE(dark.contains({4, n - 5}));
  }
}

TEST(QrSvg, BlankAndOversizedDataAreRefusedWithTheirTexts) {
  struct Case {
    std::string data;
    const char* error;  // null: encodes
  };
  const Case cases[] = {
      {"", "boş içerik"},
      {" \t\n\r ", "boş içerik"},
      {"\u00a0\u2003\u3000\u2028", "boş içerik"},  // white space beyond ASCII
      {"\u200b", nullptr},                         // zero width space is not White_Space
      {"\xff", nullptr},                           // a stray byte is content
      {std::string("\0", 1), nullptr},             // so is a NUL
      {std::string(2331, 'a'), nullptr},
      {std::string(2332, 'a'), "QR üretilemedi: data too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    auto svg = qr_svg(c.data);
    if (c.error) {
      ASSERT_FALSE(svg);
      EXPECT_EQ(svg.error(), c.error);
    } else {
      EXPECT_TRUE(svg) << svg.error();
    }
  }
  // 2331 bytes fill version 40: 177 modules and the quiet zone.
  auto big = qr_svg(std::string(2331, 'a'));
  ASSERT_TRUE(big);
  EXPECT_NE(big->find("viewBox=\"0 0 185 185\""), std::string::npos);
}

// The process's peak resident size so far, in KiB.
long qr_test_peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(QrSvg, InputNoSymbolCanHoldIsRefusedBeforeItIsEncoded) {
  // Digits pack densest: 5596 of them still fill version 40 at level M.
  auto digits = qr_svg(std::string(kQrMaxBytes, '7'));
  ASSERT_TRUE(digits) << digits.error();
  EXPECT_NE(digits->find("viewBox=\"0 0 185 185\""), std::string::npos);
  const auto over = qr_svg(std::string(kQrMaxBytes + 1, '7'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "QR üretilemedi: data too long");

  // Eight mebibytes once cost the encoder hundreds of megabytes (and
  // seconds on the command thread) before it gave up. Refused unread, the
  // peak stays where the input itself put it.
  const std::string huge(8u << 20, 'a');
  const long before = qr_test_peak_kib();
  const auto r = qr_svg(huge);
  const long grown_kib = qr_test_peak_kib() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "QR üretilemedi: data too long");
  EXPECT_LT(grown_kib, 64 * 1024) << "the encoder ran on the whole input";
}

TEST(QrSvg, WhiteSpaceAtTheEndsIsEncodedNotTrimmed) {
  auto plain = qr_svg("abc");
  auto padded = qr_svg(" abc ");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(padded);
  EXPECT_NE(*plain, *padded);
}

TEST(QrSvg, TheCommandAnswersTheMarkupOrTheSentence) {
  testing::TestApp t;
  std::vector<CommandResult> answers;
  for (const char* data : {"abc", "  "}) {
    ASSERT_TRUE(
        invoke_handler(t.app(), {"qr_svg", nlohmann::json{{"data", data}},
                                 [&](CommandResult r) { answers.push_back(std::move(r)); }}));
  }
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(*answers[0], nlohmann::json(*qr_svg("abc")));
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error(), "boş içerik");
}

}  // namespace
}  // namespace qv::app
