// Two whole instances talk over a private Tor network (tests/privnet/privnet.sh):
// each is its own qv_headless process with folders of its own, starts its
// own real tor through start_tor (the network's wrapper as its tor), and
// has the test relay behind the network's onion service as its default
// relay. They pair, both mark the safety number compared, and texts and
// photos travel both ways through the relay, over real onion circuits,
// with the production proof of work; each must reach the other's page.
// Then one leaves the chat while the other writes: its unread sweep finds
// the line, and opening the chat shows it.
//
// The run's timings (tor bootstrap, accounts, pairing, every delivery) are
// printed as they happen and once more together at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chat/pairing_complete.hpp"
#include "chat/received_events.hpp"
#include "chat/unread_sweep.hpp"
#include "core/frame.hpp"
#include "crypto/bytes.hpp"
#include "tests/headless/headless_client.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using Answer = HeadlessInstance::Answer;
using Ms = HeadlessInstance::Ms;
using Clock = std::chrono::steady_clock;

// A client in this network bootstraps in about 7 s; two at once on a
// loaded machine take longer.
constexpr Ms kTorLimit{90000};
// Vault-sized Argon2id runs, two instances side by side.
constexpr Ms kArgon2Limit{180000};
// A proof of work of the production size, on a loaded machine.
constexpr Ms kPowLimit{120000};
// The inviter's relay rounds (3.4 to 4.6 s apart), over Tor.
constexpr Ms kRoundsLimit{90000};
// After the record's proof of work: its way to the relay and the
// receiver's next round (1.7 to 2.3 s apart) that fetches it.
constexpr Ms kDeliveryLimit{60000};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The run's timings, printed as they are taken and together at the end.
class Timings {
 public:
  void add(std::string what, double secs) {
    std::printf("[ privnet  ] %-64s %6.1f s\n", what.c_str(), secs);
    std::fflush(stdout);
    rows_.emplace_back(std::move(what), secs);
  }
  ~Timings() {
    std::printf("[ privnet  ] timings of this run:\n");
    for (const auto& [what, secs] : rows_) std::printf("    %-64s %6.1f s\n", what.c_str(), secs);
    std::fflush(stdout);
  }

 private:
  std::vector<std::pair<std::string, double>> rows_;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One installation inside the network: its folders under the harness's
// working folder, the network's onion service as its default relay.
std::unique_ptr<HeadlessInstance> launch(const std::string& name) {
  return std::make_unique<HeadlessInstance>(HeadlessInstance::Options{
      .program = QV_HEADLESS,
      .root = std::filesystem::path(env("QV_PRIVNET_DIR")) / ("instance-" + name),
      .env = {},
      .args = {"--default-relay", env("QV_PRIVNET_ONION")},
  });
}

std::string describe(const Answer& a) { return a ? a->dump() : "error: " + a.error(); }

// A JPEG as the page would hand it over: the start of a JFIF file, `size`
// bytes of picture data that differ per `seed`, the end marker. Larger than
// one media piece when `size` says so.
std::vector<std::uint8_t> jpeg_of(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                   0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  std::uint32_t x = seed;
  while (out.size() + 2 < size) {
    x = x * 1664525u + 1013904223u;
    out.push_back(static_cast<std::uint8_t>(x >> 24));
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// The "qv-media" payload a photo from contact `index` raises.
Json photo_event(std::uint8_t index, const std::vector<std::uint8_t>& jpeg) {
  return Json{{"index", index},
              {"kind", chat::kMediaKindImage},
              {"src", "data:image/jpeg;base64," + chat::base64_encode(jpeg)},
              {"note", "fotoğraf · " + std::to_string(jpeg.size() / 1024) + " KB"}};
}

class TwoInstancesOverTor : public ::testing::Test {
 protected:
  // Ends both with the user's exit, which ends their tors; each must end
  // cleanly (a sanitizer's report, a crash in a background task would not).
  void TearDown() override {
    for (auto* x : {&a_, &b_}) {
      if (!*x) continue;
      (*x)->window("exit");
      EXPECT_EQ((*x)->wait_exit(Ms{30000}), 0) << (*x)->stderr_text();
    }
  }

  // Both start their own tor at once; each answers null once bootstrapped.
  void start_tors() {
    const auto started = Clock::now();
    const auto ida = a_->send("start_tor", {{"torPath", env("QV_PRIVNET_TOR")}});
    const auto idb = b_->send("start_tor", {{"torPath", env("QV_PRIVNET_TOR")}});
    for (auto [x, id, name] : {std::tuple{a_.get(), ida, "A"}, std::tuple{b_.get(), idb, "B"}}) {
      const auto answer = x->wait_answer(id, kTorLimit);
      timings_.add(std::string("tor bootstrap of ") + name + " (start_tor answered)",
                   seconds_since(started));
      ASSERT_EQ(answer, Answer(Json(nullptr))) << describe(answer) << x->stderr_text();
      ASSERT_EQ(x->call("is_tor_ready"), Answer(true));
      const auto logs = x->events_named("qv-log");
      ASSERT_FALSE(logs.empty());
      EXPECT_EQ(logs.back(), Json("tor hazır ✓ (doğrudan Tor)"));
    }
  }

  // Both accounts at once (each costs vault-sized Argon2id runs).
  void create_accounts() {
    const auto started = Clock::now();
    std::vector<std::pair<HeadlessInstance*, std::uint64_t>> sent;
    for (auto [x, pw] : {std::pair{a_.get(), "parola-a"}, std::pair{b_.get(), "parola-b"}}) {
      sent.emplace_back(x, x->send("create_account", {{"unlockPw", pw},
                                                      {"decoyPw", std::string(pw) + "-sahte"},
                                                      {"wipePw", std::string(pw) + "-imha"}}));
    }
    for (auto [x, id] : sent) {
      const auto answer = x->wait_answer(id, kArgon2Limit);
      ASSERT_EQ(answer, Answer(Json(nullptr))) << describe(answer) << x->stderr_text();
    }
    timings_.add("both accounts created", seconds_since(started));
  }

  // A invites, B accepts, A approves: both hold the other as contact 0
  // with the chat open, and show the same safety number.
  void pair() {
    const auto started = Clock::now();
    const auto link = a_->call("create_invite", {{"ttlSecs", 600}}, kPowLimit);
    ASSERT_TRUE(link && link->is_string()) << describe(link) << a_->stderr_text();
    timings_.add("create_invite (A's bundle with its proof of work)", seconds_since(started));

    auto step = Clock::now();
    ASSERT_EQ(b_->call("accept_invite", {{"link", *link}}), Answer(Json(nullptr)))
        << b_->stderr_text();
    const Json request = a_->wait_event("qv-pair-request", kPowLimit + kRoundsLimit);
    timings_.add("accept_invite to A's pairing request", seconds_since(step));
    EXPECT_EQ(request["index"], 0);

    step = Clock::now();
    ASSERT_EQ(a_->call("pair_approve"), Answer(Json(nullptr)));
    const Json paired_a = a_->wait_event("qv-paired", kRoundsLimit);
    const Json paired_b = b_->wait_event("qv-paired", kRoundsLimit);
    timings_.add("pair_approve to both paired", seconds_since(step));
    timings_.add("pairing in all (create_invite to both paired)", seconds_since(started));

    EXPECT_EQ(paired_a["role"], chat::kRoleInviter);
    EXPECT_EQ(paired_b["role"], chat::kRoleInvitee);
    EXPECT_EQ(paired_a["contact"], 0);
    EXPECT_EQ(paired_b["contact"], 0);
    EXPECT_EQ(paired_a["sas"], request["sas"]);
    EXPECT_EQ(paired_b["sas"], paired_a["sas"]);
  }

  // `from` sends (send_message or send_media) on its open chat; `to`'s
  // page then gets `event` with exactly `payload`. Both are timed from the
  // command: the sender's answer (the seal, the proof of work, the write
  // through Tor) and the receiver's event (its next round fetched the
  // record), each taken as it comes; the event may come first.
  void deliver(const std::string& what, HeadlessInstance& from, HeadlessInstance& to,
               const std::string& cmd, Json args, const Answer& expected_answer,
               const std::string& event, const Json& payload) {
    const auto started = Clock::now();
    const auto id = from.send(cmd, std::move(args));
    auto answered = std::async(std::launch::async, [&] {
      auto answer = from.wait_answer(id, kPowLimit);
      return std::pair{std::move(answer), seconds_since(started)};
    });
    std::optional<Json> got;
    double arrived_secs = 0;
    try {
      got = to.wait_event(event, kPowLimit + kDeliveryLimit);
      arrived_secs = seconds_since(started);
    } catch (const HeadlessTimeout&) {
    }
    const auto [answer, answered_secs] = answered.get();
    timings_.add(what + ": the sender's answer", answered_secs);
    ASSERT_EQ(answer, expected_answer) << what << ": " << describe(answer) << from.stderr_text();
    ASSERT_TRUE(got) << what << ": nothing reached the receiver's page" << to.stderr_text();
    timings_.add(what + ": on the receiver's page", arrived_secs);
    EXPECT_EQ(*got, payload) << what;
  }

  Timings timings_;
  std::unique_ptr<HeadlessInstance> a_ = launch("a");
  std::unique_ptr<HeadlessInstance> b_ = launch("b");
};

TEST_F(TwoInstancesOverTor, PairExchangeTextsAndPhotosAndFindALineInAClosedChat) {
  ASSERT_EQ(a_->call("has_default_relay"), Answer(true));
  ASSERT_NO_FATAL_FAILURE(start_tors());
  ASSERT_NO_FATAL_FAILURE(create_accounts());
  ASSERT_NO_FATAL_FAILURE(pair());
  for (auto* x : {a_.get(), b_.get()}) {
    ASSERT_EQ(x->call("mark_sas_verified", {{"index", 0}}), Answer(Json(nullptr)));
  }

  // The invitee writes first: the inviter's sending chain starts with the
  // first message it receives.
  const std::string b_text = "merhaba A — Tor üzerinden ilk satır ✓";
  const std::string a_text = "merhaba B, geldi; şimdi benden";
  ASSERT_NO_FATAL_FAILURE(deliver("text B→A", *b_, *a_, "send_message", {{"text", b_text}},
                                  Answer(Json(nullptr)), "qv-message",
                                  chat::mesaj_yuku(0, b_text)));
  ASSERT_NO_FATAL_FAILURE(deliver("text A→B", *a_, *b_, "send_message", {{"text", a_text}},
                                  Answer(Json(nullptr)), "qv-message",
                                  chat::mesaj_yuku(0, a_text)));

  // Photos in two media pieces each, so the receiver reassembles them.
  const auto b_photo = jpeg_of(core::kDirectMediaPieceSize + 1200, 1);
  const auto a_photo = jpeg_of(core::kDirectMediaPieceSize + 900, 2);
  ASSERT_NO_FATAL_FAILURE(deliver("photo B→A (2 pieces)", *b_, *a_, "send_media",
                                  {{"mime", core::kMediaPhoto}, {"bytes", b_photo}}, Answer(2),
                                  "qv-media", photo_event(0, b_photo)));
  ASSERT_NO_FATAL_FAILURE(deliver("photo A→B (2 pieces)", *a_, *b_, "send_media",
                                  {{"mime", core::kMediaPhoto}, {"bytes", a_photo}}, Answer(2),
                                  "qv-media", photo_event(0, a_photo)));

  // A leaves its chat while B writes: A's unread sweep finds the line and
  // tells the page how many wait, without showing it; opening the chat
  // shows it.
  ASSERT_EQ(a_->call("close_contact"), Answer(Json(nullptr)));
  const std::string unread_text = "kapalı sohbete yazıyorum";
  ASSERT_NO_FATAL_FAILURE(deliver("text B→A, A's chat closed (unread sweep)", *b_, *a_,
                                  "send_message", {{"text", unread_text}}, Answer(Json(nullptr)),
                                  "qv-unread", Json{{"index", 0}, {"count", 1}}));
  // The sweep's notice, and still no line shown.
  EXPECT_EQ(a_->wait_event("qv-error"), Json(chat::unread_notice(1)));
  EXPECT_EQ(a_->events_named("qv-message"), std::vector<Json>{});
  const auto opened = Clock::now();
  ASSERT_EQ(a_->call("open_contact", {{"index", 0}}), Answer(Json(nullptr)));
  EXPECT_EQ(a_->wait_event("qv-resumed")["index"], 0);
  EXPECT_EQ(a_->wait_event("qv-message"), chat::mesaj_yuku(0, unread_text));
  timings_.add("open_contact to the waiting line on A's page", seconds_since(opened));

  // Nothing else reached either page: no second copy, no error. Two more
  // rounds of both loops first, so that a line the reopened chat's loop
  // read again would be here.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (auto [x, name] : {std::pair{a_.get(), "A"}, std::pair{b_.get(), "B"}}) {
    EXPECT_EQ(x->events_named("qv-message"), std::vector<Json>{}) << name;
    EXPECT_EQ(x->events_named("qv-media"), std::vector<Json>{}) << name;
    EXPECT_EQ(x->events_named("qv-error"), std::vector<Json>{}) << name;
  }
}

}  // namespace
}  // namespace qv::testing
