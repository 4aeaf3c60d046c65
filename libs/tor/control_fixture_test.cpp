// The control-port client against a scripted control server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>

#include "crypto/bytes.hpp"
#include "tests/fixtures/control_server.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tor/control.hpp"

namespace qv::tor {
namespace {

using namespace std::chrono_literals;
using qv::testing::ControlSession;
using qv::testing::ScriptedControlServer;
using qv::testing::TempDir;
using qv::testing::TorScript;
using Clock = std::chrono::steady_clock;

// The cookie written into each test's data directory, 32 bytes of one repeated value; tor_like
// servers built with the same bytes check our proof against it.
const crypto::Bytes kCookie(32, 0xC0);
const crypto::Bytes kServerNonce(32, 0x5A);
// Client nonce bytes 0, 1, …, 31, so the AUTHCHALLENGE command and both hashes are the same on
// every run and can be computed in advance by the fixture helpers.
const crypto::Array<32> kClientNonce = [] {
  crypto::Array<32> n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i);
  return n;
}();

// Short waits for tests; the production values are the defaults.
const detail::ControlTiming kFast{.retry = 50ms, .receive_timeout = 2000ms, .bootstrap_poll = 20ms};

// Stands in for the system generator: it always succeeds and always writes kClientNonce, which is
// what makes the expected commands in these tests exact.
detail::NonceSource fixed_nonce() {
  return [](std::span<std::uint8_t, 32> out) -> std::expected<void, std::string> {
    std::copy(kClientNonce.begin(), kClientNonce.end(), out.begin());
    return {};
  };
}

// The detail entry point with the short test waits and the fixed nonce; no stop token or end check
// is passed, so only `limit` (3 s by default) bounds the waits.
std::expected<TorControl, std::string> open_fast(const Path& dir,
                                                 std::chrono::milliseconds limit = 3s) {
  return detail::open_tor_control(dir, limit, kFast, fixed_nonce());
}

std::string challenge_line(crypto::ByteView hash, crypto::ByteView nonce) {
  return "250 AUTHCHALLENGE SERVERHASH=" + qv::testing::hex_upper(hash) +
         " SERVERNONCE=" + qv::testing::hex_upper(nonce) + "\r\n";
}

// Uses the public entry point, so production waits and the real generator run; the tor_like script
// answers bootstrap and SOCKS queries as well as the handshake.
TEST(OpenTorControl, SafecookieAgainstATorLikeServer) {
  TempDir t;
  ScriptedControlServer server(qv::testing::tor_like({.cookie = kCookie}));
  qv::testing::write_control_files(t.path(), server.port(), kCookie);

  // The real entry point: production waits, the system's generator.
  auto control = open_tor_control(t.path(), 5s);
  // error() is only evaluated when the assertion fails, so reading it here is valid.
  ASSERT_TRUE(control) << control.error();
  ASSERT_TRUE(wait_bootstrap(*control, 5s));
  const auto port = query_socks_port(*control);
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(*port, 9150);
  control = std::unexpected("");  // closes the connection; the script ends
  const auto cmds = server.commands();
  // Exactly four commands means a single bootstrap query was enough: the script's first bootstrap
  // answer already counts as done.
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_TRUE(cmds[0].starts_with("AUTHCHALLENGE SAFECOOKIE "));
  // 25 is the length of "AUTHCHALLENGE SAFECOOKIE " and 64 is the 32-byte random nonce as hex.
  EXPECT_EQ(cmds[0].size(), 25u + 64u);
  EXPECT_TRUE(cmds[1].starts_with("AUTHENTICATE "));
  EXPECT_EQ(cmds[2], "GETINFO status/bootstrap-phase");
  EXPECT_EQ(cmds[3], "GETINFO net/listeners/socks");
}

TEST(OpenTorControl, OurProofIsTheControllerHash) {
  TempDir t;
  ScriptedControlServer server(qv::testing::tor_like({.cookie = kCookie}));
  qv::testing::write_control_files(t.path(), server.port(), kCookie);
  ASSERT_TRUE(open_fast(t.path()));
  const auto cmds = server.commands();
  ASSERT_EQ(cmds.size(), 2u);
  // The nonce goes out as 64 lower-case hex digits, "000102…1f" for kClientNonce.
  EXPECT_EQ(cmds[0], "AUTHCHALLENGE SAFECOOKIE " + crypto::to_hex(kClientNonce));
  EXPECT_EQ(cmds[1], "AUTHENTICATE " + crypto::to_hex(qv::testing::client_hash(
                                           kCookie, kClientNonce, kServerNonce)));
}

// Challenge replies that must never lead to AUTHENTICATE: whoever sent them
// does not (or may not) know the cookie, and our proof would tell them it.
TEST(OpenTorControl, BadChallengeRepliesNeverLeadToAuthenticate) {
  const auto good = qv::testing::server_hash(kCookie, kClientNonce, kServerNonce);
  const auto other = qv::testing::server_hash(crypto::Bytes(32, 0x11), kClientNonce, kServerNonce);
  // The first 31 bytes of the correct hash: a right prefix of the wrong length must still count as
  // a server that does not know the cookie.
  const crypto::ByteView short_hash(good.data(), 31);
  const std::string bluff = "kontrol portundaki taraf cookie'yi BİLMİYOR — sahte tor?";
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // "ABC" is an odd-length hex run, so find_reply_value answers none and the error is "SERVERHASH
  // yok"; "SERVERHASH=" followed by a blank gives an empty value, which is found but does not
  // match, so that case is the bluff error instead.
  const std::vector<Case> cases = {
      {"hash from another cookie", challenge_line(other, kServerNonce), bluff},
      {"31-byte hash", challenge_line(short_hash, kServerNonce), bluff},
      {"hash for another server nonce", challenge_line(good, crypto::Bytes(32, 0x5B)), bluff},
      {"empty hash",
       "250 AUTHCHALLENGE SERVERHASH= SERVERNONCE=" + qv::testing::hex_upper(kServerNonce) + "\r\n",
       bluff},
      {"odd-length hash", "250 AUTHCHALLENGE SERVERHASH=ABC SERVERNONCE=00\r\n", "SERVERHASH yok"},
      {"no hash", "250 AUTHCHALLENGE SERVERNONCE=" + qv::testing::hex_upper(kServerNonce) + "\r\n",
       "SERVERHASH yok"},
      {"no nonce", "250 AUTHCHALLENGE SERVERHASH=" + qv::testing::hex_upper(good) + "\r\n",
       "SERVERNONCE yok"},
      {"refused", "552 Unrecognized authentication type \"SAFECOOKIE\"\r\n",
       "AUTHCHALLENGE reddedildi: 552 [\"Unrecognized authentication type \\\"SAFECOOKIE\\\"\"]"},
      {"refused over two lines", "550-first\r\n550 second\r\n",
       "AUTHCHALLENGE reddedildi: 550 [\"first\", \"second\"]"},
      {"closed", "", "kontrol portu kapandı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string reply = c.reply;
    // The script reads the challenge, answers with the case's reply, then reads once more so that
    // any AUTHENTICATE the client sent would be recorded and break the single-command check below.
    ScriptedControlServer server([reply](ControlSession& s) {
      if (!s.read_command()) return;
      if (reply.empty()) return;  // hang up
      s.send(reply);
      s.read_command();  // record whatever comes next
    });
    qv::testing::write_control_files(t.path(), server.port(), kCookie);
    const auto r = open_fast(t.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    const auto cmds = server.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(cmds[0].starts_with("AUTHCHALLENGE SAFECOOKIE "));
  }
}

TEST(OpenTorControl, UpperAndLowerCaseServerHashAreBothAccepted) {
  const auto good = qv::testing::server_hash(kCookie, kClientNonce, kServerNonce);
  for (bool upper : {true, false}) {
    TempDir t;
    const std::string hash = upper ? qv::testing::hex_upper(good) : crypto::to_hex(good);
    // The script answers the challenge, accepts AUTHENTICATE with 250 OK, then reads again so the
    // session stays open until the client drops the connection.
    ScriptedControlServer server([&](ControlSession& s) {
      s.read_command();
      s.send("250 AUTHCHALLENGE SERVERHASH=" + hash +
             " SERVERNONCE=" + crypto::to_hex(kServerNonce) + "\r\n");
      s.read_command();
      s.send("250 OK\r\n");
      s.read_command();
    });
    qv::testing::write_control_files(t.path(), server.port(), kCookie);
    EXPECT_TRUE(open_fast(t.path())) << upper;
  }
}

TEST(OpenTorControl, AuthenticateRefused) {
  TempDir t;
  // The server knows the file's cookie for the challenge but checks our
  // proof against another one.
  const auto good = qv::testing::server_hash(kCookie, kClientNonce, kServerNonce);
  // The challenge reply is computed from the file's cookie, so the client's check of the server
  // passes; tor_like then checks the proof against its own, different cookie and answers 515.
  ScriptedControlServer server(qv::testing::tor_like(
      {.cookie = crypto::Bytes(32, 0x22), .challenge_reply = challenge_line(good, kServerNonce)}));
  qv::testing::write_control_files(t.path(), server.port(), kCookie);
  const auto r = open_fast(t.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "AUTHENTICATE reddedildi: 515 [\"Authentication failed: Safe cookie response did not "
            "match expected value.\"]");
}

// The generator is called after the connection is made, yet its failure must stop the handshake
// before any command is sent; its text comes back behind "RNG: ".
TEST(OpenTorControl, GeneratorFailureIsAnErrorBeforeAnyCommand) {
  TempDir t;
  ScriptedControlServer server(qv::testing::tor_like({.cookie = kCookie}));
  qv::testing::write_control_files(t.path(), server.port(), kCookie);
  const auto r = detail::open_tor_control(
      t.path(), 2s, kFast, [](std::span<std::uint8_t, 32>) -> std::expected<void, std::string> {
        return std::unexpected("Function not implemented");
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "RNG: Function not implemented");
  EXPECT_TRUE(server.commands().empty());
}

TEST(OpenTorControl, ControlPortFileIsWaitedForUntilTheLimit) {
  // Three files that never yield a port: no file at all, a port with a non-digit that parse_u16
  // rejects, and a text without a "PORT=" line.
  for (const char* content : {"", "PORT=127.0.0.1:90x\n", "garbage"}) {
    SCOPED_TRACE(content);
    TempDir t;
    if (*content) std::ofstream(t / "control_port") << content;
    const auto t0 = Clock::now();
    const auto r = open_fast(t.path(), 400ms);
    const auto waited = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "control_port dosyası okunamadı");
    // The whole 400 ms limit is waited out; the 3 s bound checks that the retries stop soon after
    // it.
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 3s);
  }
}

TEST(OpenTorControl, FilesThatAppearLateAreFound) {
  TempDir t;
  ScriptedControlServer server(qv::testing::tor_like({.cookie = kCookie}));
  // An empty cookie is waited for like a missing one.
  std::ofstream(t / "control_auth_cookie") << "";
  // The port file appears at about 250 ms and the full files at about 500 ms, while the client
  // retries every 50 ms within its 5 s limit.
  std::thread writer([&] {
    std::this_thread::sleep_for(250ms);
    std::ofstream(t / "control_port") << "PORT=127.0.0.1:" << server.port() << "\n";
    std::this_thread::sleep_for(250ms);
    qv::testing::write_control_files(t.path(), server.port(), kCookie);
  });
  const auto r = open_fast(t.path(), 5s);
  // Joined before the check so the writer is finished with the directory before TempDir is
  // destroyed.
  writer.join();
  EXPECT_TRUE(r) << r.error();
}

TEST(OpenTorControl, EmptyCookieUntilTheLimit) {
  TempDir t;
  ScriptedControlServer server(qv::testing::tor_like({.cookie = kCookie}));
  // An empty cookie is retried until the 300 ms limit; the connection is already open, yet no
  // command may be sent without a cookie.
  qv::testing::write_control_files(t.path(), server.port(), {});
  const auto r = open_fast(t.path(), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "control_auth_cookie okunamadı");
  EXPECT_TRUE(server.commands().empty());
}

TEST(OpenTorControl, NobodyListeningGivesTheConnectionError) {
  TempDir t;
  std::uint16_t port;
  {
    // The server exists only inside this block, so its port is free and refuses connections once
    // the block ends.
    ScriptedControlServer gone([](ControlSession&) {});
    port = gone.port();
  }
  qv::testing::write_control_files(t.path(), port, kCookie);
  const auto r = open_fast(t.path(), 300ms);
  ASSERT_FALSE(r);
  // The system's connection error text is returned as it is after retrying until the limit.
  EXPECT_EQ(r.error(), "Connection refused");
}

TEST(OpenTorControl, SilentServerHitsTheReceiveTimeout) {
  TempDir t;
  ScriptedControlServer server([](ControlSession& s) {
    s.read_command();
    std::this_thread::sleep_for(1500ms);
  });
  qv::testing::write_control_files(t.path(), server.port(), kCookie);
  // The script reads the challenge and then stays silent for 1500 ms; the 300 ms receive time-out
  // fires long before that and before the 2 s limit, and its system text becomes the error.
  const auto r = detail::open_tor_control(t.path(), 2s, {.retry = 50ms, .receive_timeout = 300ms},
                                          fixed_nonce());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection timed out");
}

// A control connection to a scripted server, without authentication.
TorControl connect_to(const ScriptedControlServer& server) {
  // A plain connection without authentication; the 2 s receive time-out makes a stalled script
  // fail the test instead of hanging it.
  auto s = platform::TcpStream::connect_loopback(server.port());
  EXPECT_TRUE(s);
  EXPECT_TRUE(s->set_receive_timeout(2s));
  return TorControl(std::move(*s));
}

TEST(WaitBootstrap, PollsUntilDone) {
  const std::string p85 =
      "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=85 TAG=ap_conn_done "
      "SUMMARY=\"x\"\r\n250 OK\r\n";
  const std::string done =
      "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=100 TAG=done\r\n250 OK\r\n";
  // Three replies at 85 percent and then a done reply, so four queries are expected.
  ScriptedControlServer server(qv::testing::tor_like({.bootstrap_replies = {p85, p85, p85, done}}));
  TorControl c = connect_to(server);
  ASSERT_TRUE(detail::wait_bootstrap(c, 5s, 20ms));
  // Replacing the control object closes the connection, so the script ends and its command list is
  // final before it is counted.
  c = TorControl(platform::TcpStream());
  EXPECT_EQ(server.commands().size(), 4u);
}

TEST(WaitBootstrap, TagDoneAloneIsEnough) {
  ScriptedControlServer server(qv::testing::tor_like(
      {.bootstrap_replies = {
           "250-status/bootstrap-phase=NOTICE BOOTSTRAP TAG=done\r\n250 OK\r\n"}}));
  TorControl c = connect_to(server);
  EXPECT_TRUE(detail::wait_bootstrap(c, 0ms, 20ms));  // one query even with no time
}

TEST(WaitBootstrap, TimesOutQuotingTheLastReply) {
  ScriptedControlServer server(qv::testing::tor_like(
      {.bootstrap_replies = {"250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=0 TAG=starting "
                             "SUMMARY=\"Starting\"\r\n250 OK\r\n"}}));
  TorControl c = connect_to(server);
  const auto t0 = Clock::now();
  // A 300 ms limit with a 50 ms poll: queries continue until one reply arrives after the limit,
  // and that reply is quoted.
  const auto r = detail::wait_bootstrap(c, 300ms, 50ms);
  const auto waited = Clock::now() - t0;
  ASSERT_FALSE(r);
  // The last reply's two lines, the phase text and "OK", are joined by a blank.
  EXPECT_EQ(r.error(),
            "bootstrap zaman aşımı; son: status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=0 "
            "TAG=starting SUMMARY=\"Starting\" OK");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  c = TorControl(platform::TcpStream());
  const auto n = server.commands().size();
  EXPECT_GE(n, 2u);  // asked again and again, every 50 ms, and once past the limit
  EXPECT_LE(n, 8u);
}

TEST(WaitBootstrap, ConnectionLossComesBackAsItIs) {
  // The script reads the first query and ends the session without answering, so the read sees the
  // end of the stream.
  ScriptedControlServer server([](ControlSession& s) { s.read_command(); });
  TorControl c = connect_to(server);
  EXPECT_EQ(detail::wait_bootstrap(c, 5s, 20ms).error(), "kontrol portu kapandı");
}

TEST(QuerySocksPort, ListenerReplies) {
  struct Case {
    std::string reply;
    std::expected<std::uint16_t, std::string> want;
  };
  // The port is the number after the address's last colon for both IPv4 and bracketed IPv6; with
  // two listeners on one final line the first wins; port 0 and an empty value fail with the joined
  // reply; a 552 gives only the code.
  const std::vector<Case> cases = {
      {"250-net/listeners/socks=\"127.0.0.1:9150\"\r\n250 OK\r\n", 9150},
      {"250-net/listeners/socks=\"[::1]:9150\"\r\n250 OK\r\n", 9150},
      {"250 net/listeners/socks=\"127.0.0.1:41651\" \"127.0.0.1:41652\"\r\n", 41651},
      {"250-net/listeners/socks=\"127.0.0.1:0\"\r\n250 OK\r\n",
       std::unexpected("SOCKS portu okunamadı: net/listeners/socks=\"127.0.0.1:0\" OK")},
      {"250-net/listeners/socks=\r\n250 OK\r\n",
       std::unexpected("SOCKS portu okunamadı: net/listeners/socks= OK")},
      {"552 Unrecognized key \"net/listeners/socks\"\r\n",
       std::unexpected("GETINFO reddedildi: 552")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedControlServer server(qv::testing::tor_like({.socks_reply = c.reply}));
    TorControl control = connect_to(server);
    EXPECT_EQ(query_socks_port(control), c.want);
  }
}

TEST(ControlCommand, DataBlocksWholeAndCutShort) {
  {
    ScriptedControlServer server([](ControlSession& s) {
      s.read_command();
      // The dot line ends the data block and is not kept, while "..x" is kept unchanged, so its
      // leading dot is not removed.
      s.send("250+config-text=\r\nSocksPort auto\r\n..x\r\n.\r\n250 OK\r\n");
    });
    TorControl c = connect_to(server);
    const auto r = control_command(c, "GETINFO config-text");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->code, 250);
    EXPECT_EQ(r->lines, (std::vector<std::string>{"config-text=", "SocksPort auto", "..x", "OK"}));
  }
  {
    ScriptedControlServer server([](ControlSession& s) {
      s.read_command();
      // The connection closes after the block's first line, before the terminating dot line.
      s.send("250+config-text=\r\nSocksPort auto\r\n");
    });
    TorControl c = connect_to(server);
    EXPECT_EQ(control_command(c, "GETINFO config-text").error(), "veri bloğu yarıda");
  }
}

TEST(ControlCommand, ReplyLargerThanTheReadBuffer) {
  // A 20000-byte line is more than twice the 8192-byte read buffer, so it is gathered over several
  // reads, yet stays under the 64 KiB line cap.
  const std::string big(20000, 'x');
  ScriptedControlServer server([&](ControlSession& s) {
    s.read_command();
    s.send("250-a=" + big + "\r\n250 OK\r\n");
  });
  TorControl c = connect_to(server);
  const auto r = control_command(c, "GETINFO a");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->lines, (std::vector<std::string>{"a=" + big, "OK"}));
}

TEST(ControlCommand, LinesAndRepliesAreCappedAtTheirSizes) {
  const std::string kLineError = "kontrol yanıtında çok uzun satır (64 KiB üstü)";
  const std::string kReplyError = "kontrol yanıtı çok uzun (1 MiB üstü)";
  // "250-a=" + n bytes + "\r\n": a line of exactly `total` bytes.
  const auto line_of = [](std::size_t total) {
    // "250-a=" is 6 bytes and "\r\n" is 2, hence total − 8 filler bytes; line_of(65536) is exactly
    // at the cap.
    return "250-a=" + std::string(total - 8, 'x') + "\r\n";
  };
  // 1023 lines of 1024 bytes and a final line: `last` bytes more.
  const auto reply_of = [](std::size_t last) {
    std::string r;
    // Each line is 4 + 1018 + 2 = 1024 bytes, so 1023 of them make 1047552 bytes and a final line
    // of 1024 brings the reply to exactly 1 MiB.
    for (int i = 0; i < 1023; ++i) r += "250-" + std::string(1018, 'y') + "\r\n";
    return r + "250 " + std::string(last - 6, 'z') + "\r\n";
  };
  struct Case {
    const char* name;
    std::string sent;
    std::string want_error;  // empty: the reply is read
  };
  // The endless line never ends, so the line cap is reached first; the endless reply is 1310720
  // one-byte lines, each shorter than 4 bytes and so kept without ever completing the reply, until
  // the 1 MiB total is passed.
  const std::vector<Case> cases = {
      {"line at the cap", line_of(kMaxControlLineBytes) + "250 OK\r\n", ""},
      {"line one byte over", line_of(kMaxControlLineBytes + 1) + "250 OK\r\n", kLineError},
      {"endless line", "250 " + std::string(4 * kMaxControlLineBytes, 'x'), kLineError},
      {"reply at the cap", reply_of(1024), ""},
      {"reply one byte over", reply_of(1025), kReplyError},
      {"endless reply", std::string(20 * kMaxControlLineBytes, '\n'), kReplyError},
  };
  ASSERT_EQ(reply_of(1024).size(), kMaxControlReplyBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedControlServer server([&](ControlSession& s) {
      s.read_command();
      // After sending, the script waits on one more read, so the connection stays open until the
      // client drops it.
      s.send(c.sent);
      s.read_command();
    });
    TorControl control = connect_to(server);
    const auto r = control_command(control, "GETINFO a");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->code, 250);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want_error);
      // The rest of the oversized reply is never taken for the next answer:
      // the connection is gone.
      EXPECT_FALSE(control_command(control, "GETINFO b"));
    }
  }
}

TEST(OpenTorControl, OversizedReplyFailsTheBringUp) {
  // A 100000-byte line is over the 64 KiB line cap but under the reply cap; 3 MiB without a line
  // end also reaches the line cap long before the reply cap, so both give the line error.
  for (const std::string& reply :
       {"250 AUTHCHALLENGE SERVERHASH=" + std::string(100000, 'A') + "\r\n",
        std::string(3 * kMaxControlReplyBytes, 'A')}) {
    TempDir t;
    ScriptedControlServer server(
        qv::testing::tor_like({.cookie = kCookie, .challenge_reply = reply}));
    qv::testing::write_control_files(t.path(), server.port(), kCookie);
    const auto r = open_fast(t.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "kontrol yanıtında çok uzun satır (64 KiB üstü)");
    // Nothing after the challenge: the proof is never sent.
    EXPECT_EQ(server.commands().size(), 1u);
  }
}

// A stop token ends both waits of a bring-up at once, with a poll interval
// far longer than the test waits: the one under way is cut short, not
// slept out.
TEST(BringUpStop, EndsTheWaitForTheControlPortAndForBootstrap) {
  TempDir t;  // no control_port file: the wait for it never ends by itself
  ScriptedControlServer server(qv::testing::tor_like(
      {.bootstrap_replies = {"250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=10 "
                             "TAG=conn_done\r\n250 OK\r\n"}}));
  // With 30 s retries and polls, only the stop can end either wait within the 5 s bound checked
  // below.
  const detail::ControlTiming slow{.retry = 30s, .receive_timeout = 2s, .bootstrap_poll = 30s};
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>(std::stop_token)> wait;
  };
  const Case cases[] = {
      {"control port",
       [&](std::stop_token stop) -> std::expected<void, std::string> {
         auto c = detail::open_tor_control(t.path(), 60s, slow, fixed_nonce(), stop);
         if (!c) return std::unexpected(c.error());
         return {};
       }},
      {"bootstrap",
       [&](std::stop_token stop) {
         // The only bootstrap reply is at 10 percent, so without the stop this would poll until
         // its 60 s limit.
         TorControl c = connect_to(server);
         return detail::wait_bootstrap(c, 60s, slow.bootstrap_poll, stop);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source source;
    // The stop is requested 300 ms in, while the first wait is still under way.
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      source.request_stop();
    });
    const auto t0 = Clock::now();
    const auto r = c.wait(source.get_token());
    const auto waited = Clock::now() - t0;
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), detail::kStopped);
    EXPECT_LT(waited, 5s);
    // Already stopped: nothing is waited for.
    EXPECT_EQ(c.wait(source.get_token()).error(), detail::kStopped);
  }
}

}  // namespace
}  // namespace qv::tor
