/*
 * Table-driven tests for the control-port text helpers: the reply grammar of ReplyAssembler, the
 * control_port file parser, the SOCKS listener parser, hex value lookup, reply formatting and
 * parse_u16. feed_all drives one ReplyAssembler line by line and folds its three outcomes (a
 * complete reply, an error, or input running out) into a Fed. That way each grammar case is just
 * its input lines plus the expected code, lines or error text. Every table loop names the failing
 * row through SCOPED_TRACE or the streamed input text.
 */
#include "tor/control.hpp"

#include <gtest/gtest.h>

namespace qv::tor {
namespace {

using detail::ReplyAssembler;

// Outcome of one feed_all run; the grammar test reads error only when a row expects one, and
// otherwise prints it as the reason a reply is missing.
struct Fed {
  std::optional<ControlReply> reply;  // set when complete
  std::string error;                  // set on an error or at the end of input
};

// Feeds lines until the reply completes, an error arises, or the lines run
// out (which is the end of the stream).
Fed feed_all(const std::vector<std::string>& lines) {
  ReplyAssembler a;
  for (const auto& l : lines) {
    // An error stops at once; a true value means the reply is complete and take() hands it over;
    // false means more lines are needed.
    auto r = a.feed(l);
    if (!r) return {std::nullopt, r.error()};
    if (*r) return {a.take(), ""};
  }
  // Running out of lines stands for the stream closing, and the text depends on the assembler's
  // state: the "closed before the end" and "closed inside a block" rows expect different messages.
  return {std::nullopt, a.end_of_stream_error()};
}

TEST(ControlReplyGrammar, Table) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    L input;
    std::uint16_t code;
    L lines;
    std::string error;
  };
  // Reading the rows: "abc OK" yields code 0 but text "OK", so a non-numeric status is no error;
  // in the data block "..dotted" keeps both dots and the lone "." ends the block without appearing
  // in lines; inside a block "250 OK" is plain data and only "552 no" ends the reply; lines
  // shorter than four bytes, or with a fourth byte other than blank, '-' or '+', are kept whole
  // and do not end the reply.
  const std::vector<Case> cases = {
      {"final line", {"250 OK\r\n"}, 250, {"OK"}, ""},
      {"not a number", {"abc OK\r\n"}, 0, {"OK"}, ""},
      {"sign is no digit", {"+25 OK\r\n"}, 0, {"OK"}, ""},
      {"middle lines", {"250-a=1\r\n", "250-b=2\n", "250 OK\r\n"}, 250, {"a=1", "b=2", "OK"}, ""},
      {"data block",
       {"250+info/names=\r\n", "x y\r\n", "..dotted\r\n", ".\r\n", "250 OK\r\n"},
       250,
       {"info/names=", "x y", "..dotted", "OK"},
       ""},
      {"final-looking line inside a block",
       {"250+k=\r\n", "250 OK\r\n", ".\r\n", "552 no\r\n"},
       552,
       {"k=", "250 OK", "no"},
       ""},
      {"short lines kept whole", {"\r\n", "25\r\n", "250 \r\n"}, 250, {"", "25", ""}, ""},
      {"other fourth byte", {"250xyz\r\n", "650 EVENT\r\n"}, 650, {"250xyz", "EVENT"}, ""},
      {"all trailing CR and LF go", {"250 OK\r\r\n\r"}, 250, {"OK"}, ""},
      {"last line without line end", {"250 OK"}, 250, {"OK"}, ""},
      {"closed before the end", {"250-a\r\n"}, 0, {}, "kontrol portu kapandı"},
      {"closed at once", {}, 0, {}, "kontrol portu kapandı"},
      {"closed inside a block", {"250+a=\r\n", "b\r\n"}, 0, {}, "veri bloğu yarıda"},
      {"not UTF-8", {"250-\xFF\r\n", "250 OK\r\n"}, 0, {}, "kontrol yanıtı UTF-8 değil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed f = feed_all(c.input);
    // Error rows check only that no reply came and the exact text; their code and lines fields are
    // ignored.
    if (!c.error.empty()) {
      EXPECT_FALSE(f.reply);
      EXPECT_EQ(f.error, c.error);
      continue;
    }
    // ASSERT leaves the whole test at the first row without a reply, so the dereferences below
    // never touch an empty optional.
    ASSERT_TRUE(f.reply) << f.error;
    EXPECT_EQ(f.reply->code, c.code);
    EXPECT_EQ(f.reply->lines, c.lines);
  }
}

TEST(ControlPortFile, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  // Blanks and CR LF around the line are tolerated, a '+' sign and leading zeros are accepted
  // (0065535 gives 65535), a bracketed IPv6 host still yields its port, while 65536, trailing
  // letters and an empty or sign-only port fail; the key is case sensitive and a bad first PORT=
  // line is not rescued by a good later one.
  const std::vector<Case> cases = {
      {"PORT=127.0.0.1:9051\n", 9051},
      {"PORT=9051", 9051},
      {"   PORT=127.0.0.1:9051   \r\n", 9051},
      {"UNIX_PORT=/x\nPORT=127.0.0.1:+80\r\n", 80},
      {"PORT=[::1]:9051\n", 9051},
      {"PORT=127.0.0.1:0065535", 65535},
      {"PORT=127.0.0.1:65536", std::nullopt},
      {"PORT=127.0.0.1:90x\n", std::nullopt},
      {"PORT=127.0.0.1:\n", std::nullopt},
      {"PORT=127.0.0.1:+\n", std::nullopt},
      {"PORT=bad\nPORT=127.0.0.1:5\n", std::nullopt},  // the first PORT= line decides
      {"port=127.0.0.1:9051", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parse_control_port_file(c.text), c.port) << c.text;
}

TEST(SocksListeners, Table) {
  struct Case {
    std::string joined;
    std::optional<std::uint16_t> port;
  };
  // The first quoted listener with a numeric port wins, a unix: listener is passed over for the
  // next one, port 0 counts, and a port above 65535 gives none rather than moving on.
  const std::vector<Case> cases = {
      {"net/listeners/socks=\"127.0.0.1:9150\" OK", 9150},
      {"net/listeners/socks=\"[::1]:9150\" OK", 9150},
      {"net/listeners/socks=\"127.0.0.1:9150\" \"127.0.0.1:9151\" OK", 9150},
      {"net/listeners/socks=\"unix:/x\" \"127.0.0.1:9151\" OK", 9151},
      {"net/listeners/socks= OK", std::nullopt},  // "OK" is no port
      {"net/listeners/socks=\"127.0.0.1:0\" OK", 0},
      {"net/listeners/socks=\"127.0.0.1:99999\" OK", std::nullopt},
      {"no equals sign 9150", std::nullopt},
      {"a=\"1.2.3.4:80\" b=\"1.2.3.4:81\"", 80},  // only up to the next "="
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::parse_socks_listeners(c.joined), c.port) << c.joined;
}

TEST(ReplyValues, HexAfterKey) {
  using B = std::vector<std::uint8_t>;
  // The run of hex digits after the key is read in either case: "0AbF" gives 0x0A 0xBF; an
  // odd-length run gives none, no digit gives an empty vector, and the run stops at the first
  // non-hex byte, so "ABCDxyz" yields AB CD.
  EXPECT_EQ(find_reply_value("AUTHCHALLENGE SERVERHASH=0AbF SERVERNONCE=12", "SERVERHASH="),
            (B{0x0A, 0xBF}));
  EXPECT_EQ(find_reply_value("SERVERHASH=0AbF SERVERNONCE=12", "SERVERNONCE="), (B{0x12}));
  EXPECT_EQ(find_reply_value("SERVERHASH=ABC", "SERVERHASH="), std::nullopt);  // odd run
  EXPECT_EQ(find_reply_value("SERVERHASH= x", "SERVERHASH="), B{});            // no digit
  EXPECT_EQ(find_reply_value("SERVERHASH=ABCDxyz", "SERVERHASH="), (B{0xAB, 0xCD}));
  EXPECT_EQ(find_reply_value("nothing here", "SERVERHASH="), std::nullopt);
  // The first occurrence counts.
  EXPECT_EQ(find_reply_value("K=01 K=02", "K="), B{0x01});
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0xAB, 0xFF}), "00abff");
}

TEST(ReplyValues, LinesAsAListForErrorTexts) {
  EXPECT_EQ(detail::format_reply_lines({}), "[]");
  EXPECT_EQ(detail::format_reply_lines({"Unrecognized key \"x\"", "a\\b\x01"}),
            "[\"Unrecognized key \\\"x\\\"\", \"a\\\\b\\u{1}\"]");
  EXPECT_EQ(detail::join_reply({250, {"a", "", "b"}}), "a  b");
}

TEST(ReplyValues, U16) {
  // A leading '+' is accepted; '-', a leading blank and empty text are refused, and anything above
  // 65535, even a number too long for 64 bits, gives none.
  EXPECT_EQ(detail::parse_u16("+0"), 0);
  EXPECT_EQ(detail::parse_u16("65535"), 65535);
  EXPECT_EQ(detail::parse_u16("65536"), std::nullopt);
  EXPECT_EQ(detail::parse_u16("99999999999999999999"), std::nullopt);
  EXPECT_EQ(detail::parse_u16("-1"), std::nullopt);
  EXPECT_EQ(detail::parse_u16(" 1"), std::nullopt);
  EXPECT_EQ(detail::parse_u16(""), std::nullopt);
}

}  // namespace
}  // namespace qv::tor
