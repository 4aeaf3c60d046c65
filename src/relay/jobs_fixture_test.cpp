// The blocking jobs: relay jobs through the scripted SOCKS proxy to the
// test relay (which checks write authorisation and proof of work itself),
// and the Tor bring-up against a scripted control port.
#include <gtest/gtest.h>

#include <thread>

#include "app/blocking_pool.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "crypto/pow.hpp"
#include "crypto/wauth.hpp"
#include "platform/random.hpp"
#include "relay/jobs.hpp"
#include "tests/fixtures/control_server.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/test_relay.hpp"

namespace qv::relay {
namespace {

using namespace std::chrono_literals;
using qv::testing::ScriptedControlServer;
using qv::testing::TempDir;
using qv::testing::TorScript;
using Clock = std::chrono::steady_clock;

// The same cookie goes to the scripted control server and to the control files the bring-up reads,
// so cookie authentication succeeds.
const crypto::Bytes kCookie(32, 0xC0);
// Short control timings for the detail form of bring_up_tor, so each failing case ends within a
// few hundred milliseconds.
const tor::detail::ControlTiming kFast{
    .retry = 50ms, .receive_timeout = 2000ms, .bootstrap_poll = 20ms};

// Nonces come from the platform random source, and try_random_bytes' result is handed back as the
// source's own result.
tor::detail::NonceSource system_nonce() {
  return [](std::span<std::uint8_t, 32> out) { return platform::try_random_bytes(out); };
}

// ---- relay jobs ----------------------------------------------------------

using crypto::as_bytes;
using crypto::sha256;
using qv::testing::RelayStep;
using qv::testing::SocksProxy;
using qv::testing::TestRelay;
using qv::testing::TestRelayOptions;

// Three well-formed onion names. The fixture forwards only the first two to test relays.
const std::string kRelayA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.onion";
const std::string kRelayB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.onion";
const std::string kNowhere = "cccccccccccccccccccccccccccccccccccccccccccccccccccccccc.onion";

// A low-cost proof of work, so a send finishes fast. cheap_solve searches with it in place of the
// production search.
constexpr crypto::detail::PowParams kCheapParams{8, 1, {64, 1, 1}};

std::uint64_t cheap_solve(crypto::ByteView domain, crypto::View<32> slot,
                          crypto::ByteView payload) {
  return crypto::detail::solve_pow_with(domain, slot, payload, kCheapParams);
}

// Options for a test relay whose own proof-of-work check accepts the cheap work, with a generous
// time limit.
TestRelayOptions cheap_relay() {
  TestRelayOptions o;
  o.pow = {8, 64, 1};
  o.time_limit = 60000ms;
  return o;
}

// Deterministic contents that are distinct per tag: each 32-byte chunk is the SHA-256 of the tag
// followed by the chunk's offset. For tag "x", bytes 0 to 31 are sha256("x0") and bytes 32 to 63
// are sha256("x32").
Blob blob_of(const std::string& tag) {
  Blob b{};
  for (std::size_t i = 0; i < b.size(); i += 32) {
    const auto h = sha256(as_bytes(tag + std::to_string(i)));
    std::copy(h.begin(), h.end(), b.begin() + i);
  }
  return b;
}

// A channel record as the channel seals it: a blob for a slot, with or
// without the write authorisation that lets a relay accept it.
core::RelayRecord record_of(const std::string& tag, bool authorised = true) {
  core::RelayRecord r;
  r.blob = blob_of(tag);
  r.slot = sha256(as_bytes("slot " + tag));
  // Without authorisation the address stays the bare slot, which the relay never gets to see,
  // because such a record is stopped before any network use.
  r.address = r.slot;
  if (authorised) {
    const auto key = crypto::wauth_key_from_seed(sha256(as_bytes("seed " + tag)));
    r.write_proof = crypto::wauth_sign_blinded(key, sha256(as_bytes("blind " + tag)),
                                               crypto::wauth_message_digest(r.slot, r.blob));
    // An authorised record is stored under the slot combined with the first 32 bytes of its write
    // proof, so tests look it up by r.address and not r.slot.
    r.address = crypto::effective_slot(r.slot, crypto::View<32>(r.write_proof->data(), 32));
  }
  return r;
}

// An invite-style write header for `blob`.
core::RelayWriteHeader header_for(const std::string& tag, const Blob& blob, Address& address) {
  // Fills `address` with where the relay will store `blob` and returns the matching header, its
  // work found by cheap_solve. Both calls take the same secret, 3 and slot, so the header and the
  // address agree.
  const auto secret = sha256(as_bytes("link " + tag));
  const auto slot = sha256(as_bytes("slot " + tag));
  address = core::invite_write_address(secret, 3, slot);
  return core::authorize_relay_write(secret, 3, slot, blob, cheap_solve);
}

// Gives "ok" for a value and the error text otherwise, so a failed comparison prints the text
// itself.
template <typename T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? "ok" : r.error();
}

// Two relays behind the proxy (kNowhere is not forwarded: every attempt is
// refused with rep=4, as Tor answers for an unreachable service), pauses
// between attempts recorded instead of slept.
class RelayJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy.forward(kRelayA, relay_a.port());
    proxy.forward(kRelayB, relay_b.port());
    // Jobs reach relays through the process-wide SOCKS port, so pointing it at the proxy routes
    // every stream through it. TearDown sets it back to 0 so later tests start with no port known.
    socks_port.store(proxy.port());
  }
  void TearDown() override { socks_port.store(0); }

  // Pauses between attempts only bump `pauses`, so the five attempts at kNowhere end at once.
  detail::RelayTiming timing{[this](std::chrono::milliseconds) { ++pauses; }, 500ms, 2000ms};
  std::atomic<int> pauses{0};
  TestRelay relay_a{cheap_relay()}, relay_b{cheap_relay()};
  SocksProxy proxy;
  app::BlockingPool pool;
};

TEST_F(RelayJobs, AnInviteAnswerIsTrueOnlyWhenStored) {
  Address at{};
  const Blob answer = blob_of("answer");
  const auto header = header_for("answer", answer, at);
  const auto put = [&](const std::string& host) {
    return detail::put_invite_reply_job(pool, timing, host, header, answer).wait().value();
  };
  EXPECT_TRUE(put(kRelayA));
  EXPECT_EQ(relay_a.stored(at), answer);
  EXPECT_FALSE(put(kRelayA));  // refused: the slot is taken
  RelayStep refusal;
  refusal.result = 0x01;  // the relay answers 90 01
  relay_b.push_step(refusal);
  EXPECT_FALSE(put(kRelayB));
  EXPECT_FALSE(put(kNowhere));  // unreachable after 5 attempts
  socks_port.store(0);
  EXPECT_FALSE(put(kRelayB));  // Tor not running
  // Relay A logged exactly one refusal, for the occupied slot. The later puts never reached it.
  EXPECT_EQ(relay_a.refusals(), (std::vector<std::string>{"occupied"}));

  // The bundle job keeps the two apart: a refusal is a value, an outage
  // the connection's text.
  socks_port.store(proxy.port());
  Address bundle_at{};
  const Blob bundle = blob_of("bundle");
  const auto bundle_header = header_for("bundle", bundle, bundle_at);
  // The first put of the bundle stores it (true). Repeating the same header and blob finds the
  // slot taken (false), a value and not an error.
  EXPECT_EQ(detail::put_invite_bundle_job(pool, timing, kRelayA, bundle_header, bundle).wait(),
            true);
  EXPECT_EQ(detail::put_invite_bundle_job(pool, timing, kRelayA, bundle_header, bundle).wait(),
            false);
  // A connection failure comes back without the operation's prefix.
  EXPECT_EQ(err(detail::put_invite_bundle_job(pool, timing, kNowhere, bundle_header, bundle)
                    .wait()
                    .value()),
            "SOCKS CONNECT reddi rep=4");
  // The invite read returns the bundle stored at the address header_for gave.
  EXPECT_EQ(detail::get_invite_blob_job(pool, timing, kRelayA, bundle_at).wait(), bundle);
  // Every stream these invite jobs opened carried the label "davet" in its SOCKS user name.
  for (const auto& r : proxy.records()) EXPECT_TRUE(r.user.ends_with("-davet")) << r.user;
}

TEST_F(RelayJobs, AChannelSendReportsEveryRelayByIndex) {
  const auto record = record_of("message");
  RelayStep refusal;
  // Relay B is scripted to refuse this put, so index 1 lands in `rejected` while kNowhere, index
  // 2, lands in `failed`.
  refusal.result = 0x05;
  relay_b.push_step(refusal);
  const auto r = detail::channel_send_job(pool, timing, cheap_solve, {kRelayA, kRelayB, kNowhere},
                                          record, "k3")
                     .wait()
                     .value();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->accepted, (std::vector<std::size_t>{0}));
  EXPECT_EQ(r->rejected, (std::vector<std::size_t>{1}));
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0], (std::pair<std::size_t, std::string>{2, "SOCKS CONNECT reddi rep=4"}));
  EXPECT_EQ(relay_a.stored(record.address), record.blob);
  // One header, paid for once, went to both relays.
  ASSERT_EQ(relay_a.requests().size(), 1u);
  ASSERT_EQ(relay_b.requests().size(), 1u);
  EXPECT_EQ(relay_a.requests()[0], relay_b.requests()[0]);
  const auto records = proxy.records();
  ASSERT_EQ(records.size(), 2u + 5u);  // one stream per relay, 5 attempts for the third
  for (const auto& rec : records) {
    // Every one of the seven streams, the retries included, used the put prefix with the caller's
    // label.
    EXPECT_EQ(rec.user, socks_user_name("qv-put", "k3"));
  }

  // A record without write authorisation never reaches the network.
  const auto old =
      detail::channel_send_job(pool, timing, cheap_solve, {kRelayA}, record_of("old", false), "k3")
          .wait()
          .value();
  EXPECT_EQ(err(old), "bu kişiyle kanal eski biçimde kurulmuş — yeniden eşleşmek gerekiyor");
  // An unchanged stream count proves no connection was opened for the unauthorised record.
  EXPECT_EQ(proxy.records().size(), records.size());
}

TEST_F(RelayJobs, AWaiterThatGivesUpDoesNotStopTheWrite) {
  const auto record = record_of("left behind");
  std::atomic<bool> solving{false};
  const core::PowSolver slow = [&](crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
    solving = true;
    std::this_thread::sleep_for(300ms);  // the proof of work takes its time
    return cheap_solve(d, s, p);
  };
  {
    auto handle = detail::channel_send_job(pool, timing, slow, {kRelayA}, record, "k1");
    // The wait gives up long before the 300 ms search ends, and leaving the block drops the
    // handle.
    EXPECT_FALSE(handle.wait_for(50ms));
  }  // the session was locked: the waiting task ended and dropped the handle
  // The search had already begun, so the job was running when its waiter left.
  EXPECT_TRUE(solving.load());
  bool stored = false;
  // Polls up to 500 times at 10 ms, 5 s in all, for the job, now without a waiter, to finish its
  // put.
  for (int i = 0; i < 500 && !stored; ++i) {
    stored = relay_a.stored(record.address) == record.blob;
    if (!stored) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stored);
}

TEST_F(RelayJobs, ReadsFetchesAndGroupInboxes) {
  const auto a = record_of("one"), b = record_of("two");
  ASSERT_EQ(detail::channel_send_job(pool, timing, cheap_solve, {kRelayA}, a, "k0")
                .wait()
                .value()
                ->accepted.size(),
            1u);
  ASSERT_EQ(detail::channel_send_job(pool, timing, cheap_solve, {kRelayA}, b, "k0")
                .wait()
                .value()
                ->accepted.size(),
            1u);

  EXPECT_EQ(detail::get_blob_job(pool, timing, kRelayA, a.address, "g1").wait(), a.blob);
  const auto each =
      detail::fetch_from_relays_job(pool, timing, {kNowhere, kRelayA}, a.address, "k0").wait();
  ASSERT_TRUE(each.has_value());
  ASSERT_EQ(each->blobs.size(), 1u);
  EXPECT_EQ(each->blobs[0], a.blob);
  EXPECT_TRUE(each->any_failed);
  EXPECT_FALSE(each->all_failed);

  const auto batch =
      detail::batch_get_job(pool, timing, kRelayA, {b.address, a.address}, "genel").wait().value();
  ASSERT_TRUE(batch.has_value()) << batch.error();
  // The blobs come back in the order the addresses were asked for, b before a.
  EXPECT_EQ(*batch, (std::vector<Blob>{b.blob, a.blob}));
  // 33 addresses: a connection is opened, then the count is refused.
  const auto streams = proxy.records().size();
  const auto too_many =
      detail::batch_get_job(pool, timing, kRelayA, std::vector<Address>(33), "genel").wait();
  EXPECT_EQ(err(too_many.value()), "toplu GET v1: toplu GET boyu");
  EXPECT_EQ(proxy.records().size(), streams + 1);

  // A group inbox: two appends paid for with the group work, then a poll.
  const Address inbox = sha256(as_bytes("inbox"));
  for (const Blob& blob : {a.blob, b.blob}) {
    // Group appends pay with work under the kPowGrp label over the inbox and the blob, found here
    // by the cheap search.
    const auto work = cheap_solve(as_bytes(crypto::label::kPowGrp), inbox, blob);
    const auto appended =
        detail::append_group_blob_job(pool, timing, kRelayA, inbox, work,
                                      crypto::Bytes(blob.begin(), blob.end()), "g2")
            .wait()
            .value();
    ASSERT_TRUE(appended.has_value()) << appended.error();
    EXPECT_TRUE(appended->accepted);
  }
  // From cursor 0 both entries come back in append order, numbered 1 and 2.
  const auto polled = detail::group_poll_job(pool, timing, kRelayA, inbox, 0, "g2").wait().value();
  ASSERT_TRUE(polled.has_value()) << polled.error();
  ASSERT_EQ(polled->size(), 2u);
  EXPECT_EQ((*polled)[0].seq, 1u);
  EXPECT_EQ((*polled)[0].blob, a.blob);
  EXPECT_EQ((*polled)[1].seq, 2u);
  EXPECT_EQ((*polled)[1].blob, b.blob);
  // From cursor 2, the last sequence number seen, nothing is new.
  const auto later = detail::group_poll_job(pool, timing, kRelayA, inbox, 2, "g2").wait().value();
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->empty());
  const auto recs = proxy.records();
  // Polls connect as readers: the stream's user name pairs "qv-get" with the caller's label.
  EXPECT_EQ(recs[recs.size() - 2].user, socks_user_name("qv-get", "g2"));

  RelayStep bad_header;
  // A reply header claiming 9 entries exceeds the 8 a poll may return, so the poll fails behind
  // "grup POLL: ".
  bad_header.count = 9;
  relay_a.push_step(bad_header);
  EXPECT_EQ(err(detail::group_poll_job(pool, timing, kRelayA, inbox, 0, "g2").wait().value()),
            "grup POLL: yanıt başlığı/count geçersiz");
  // No SOCKS port known: the connection's text, without the request prefix.
  socks_port.store(0);
  EXPECT_EQ(err(detail::group_poll_job(pool, timing, kRelayA, inbox, 0, "g2").wait().value()),
            "tor hazır değil (SOCKS portu henüz bilinmiyor)");
  // The batch job also gives the bare connection text when no SOCKS port is known.
  EXPECT_EQ(err(detail::batch_get_job(pool, timing, kRelayA, {a.address}, "g2").wait().value()),
            "tor hazır değil (SOCKS portu henüz bilinmiyor)");
}

// ---- Tor bring-up ----------------------------------------------------------

TEST(TorBringUpJob, LearnsTheSocksPortAndClosesTheControlConnection) {
  TempDir t;
  ScriptedControlServer server(qv::testing::tor_like({.cookie = kCookie}));
  qv::testing::write_control_files(t.path(), server.port(), kCookie);
  app::BlockingPool pool;

  // A long bootstrap limit is harmless here, because the scripted control port reports bootstrap
  // done straight away.
  auto r = tor_bring_up_job(pool, t.path(), 75s).wait();  // the production job
  ASSERT_TRUE(r.has_value()) << r.error().description;
  ASSERT_TRUE(r->has_value()) << r->error();
  // The port comes from the scripted reply to the SOCKS listener query.
  EXPECT_EQ(**r, 9150);
  // The script ends when the job closes the connection, not by its own
  // 5-second read limit.
  const auto t0 = Clock::now();
  const auto cmds = server.commands();
  EXPECT_LT(Clock::now() - t0, 2s);
  // The last two commands are the bootstrap poll and the SOCKS listener query, in that order.
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[2], "GETINFO status/bootstrap-phase");
  EXPECT_EQ(cmds[3], "GETINFO net/listeners/socks");
}

TEST(TorBringUpJob, EachFailingStepHasItsOwnPrefix) {
  const std::string stuck =
      "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=10 TAG=conn_done "
      "SUMMARY=\"Connected to a relay\"\r\n250 OK\r\n";
  struct Case {
    const char* name;
    bool server;  // whether a control port is there at all
    TorScript script;
    std::string want_prefix;
    std::size_t want_commands;
  } cases[] = {
      {"no control_port file",
       false,
       {},
       "tor kontrolüne bağlanılamadı: control_port dosyası okunamadı",
       0},
      {"bootstrap never done",
       true,
       {.cookie = kCookie, .bootstrap_replies = {stuck}},
       "tor bootstrap tamamlanamadı: bootstrap zaman aşımı; son: status/bootstrap-phase=NOTICE "
       "BOOTSTRAP PROGRESS=10 TAG=conn_done",
       0},
      {"no SOCKS listener",
       true,
       {.cookie = kCookie, .socks_reply = "552 Unrecognized key \"net/listeners/socks\"\r\n"},
       "tor SOCKS portu öğrenilemedi: GETINFO reddedildi: 552",
       4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::optional<ScriptedControlServer> server;
    if (c.server) {
      server.emplace(qv::testing::tor_like(c.script));
      qv::testing::write_control_files(t.path(), server->port(), kCookie);
    }
    // A 400 ms control limit and a 300 ms bootstrap limit make the stuck-bootstrap case time out
    // quickly.
    const auto r = detail::bring_up_tor(t.path(), 400ms, 300ms, kFast, system_nonce());
    ASSERT_FALSE(r.has_value());
    // Only the prefix is fixed; the rest of the text depends on the step's detail.
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
    if (server) {
      const auto t0 = Clock::now();
      const auto cmds = server->commands();
      EXPECT_LT(Clock::now() - t0, 2s) << "the control connection was left open";
      // A zero count means the number of commands is not checked, since a stuck bootstrap sends as
      // many polls as fit in its limit.
      if (c.want_commands) {
        EXPECT_EQ(cmds.size(), c.want_commands);
      }
    }
  }
}

}  // namespace
}  // namespace qv::relay
