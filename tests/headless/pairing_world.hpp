#pragma once
// A small world of whole instances that can reach one relay: a test relay,
// a SOCKS5 proxy standing in for Tor's SOCKS port that carries the built-in
// default relay's onion host to it, and instances (separate qv_headless
// processes with folders of their own) whose start_tor goes through the real
// bring-up: the fake tor writes the control port file and the cookie, a
// scripted control server answers SAFECOOKIE and bootstrap like a tor, and
// names the proxy as the SOCKS port.
//
// A world is cheap unless made otherwise: its instances run with
// --cheap-work (cheap_work.hpp: a cheap proof of work for each relay write,
// cheap Argon2id for each new vault) and its relay demands that cheap rule.
// A production world (WorldWork::production) runs its instances with the
// production work and its relay demands the production proof of work; few
// tests need one, as each write then costs seconds and each account three
// Argon2id runs of 256 MiB.
//
// An instance can be ended and started again on the same folders, as a
// user closing and reopening the program would; each start of tor gets a
// control server and a cookie of its own. The fake tor ends by itself after
// a minute; only is_tor_ready looks whether the tor held still runs, so a
// test asks it right after start_tor and not later.
//
// Several instances' accounts open side by side (open_accounts), since
// in a production world each costs vault-sized Argon2id runs.
//
// Every wait has a time limit (HeadlessTimeout or a failed expectation,
// never a hang); the relay and the proxy stop by themselves after theirs.
//
// The steps several tests share sit at the end: bringing instances up,
// an invite accepted, a whole pairing, an event awaited with its time.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chat/invite.hpp"
#include "chat/pairing_complete.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "core/wire.hpp"
#include "crypto/bytes.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/sealing.hpp"
#include "platform/random.hpp"
#include "tests/fixtures/control_server.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/headless/headless_client.hpp"
#include "tests/headless/world_network.hpp"

namespace qv::testing {

// One installation: its folders stay, its process can be ended and started
// again.
class WorldInstance {
 public:
  using Json = nlohmann::json;
  using Answer = HeadlessInstance::Answer;
  using Ms = HeadlessInstance::Ms;

  // Three vault-sized Argon2id runs on a loaded machine under the
  // sanitizers (a production world): generous, but still a limit.
  static constexpr Ms kArgon2Limit{180000};
  // The real bring-up against the scripted control server is quick; the
  // limit leaves room for a loaded machine.
  static constexpr Ms kTorLimit{60000};

  // `args`: the start arguments of each of its processes.
  WorldInstance(std::string name, std::filesystem::path root, std::filesystem::path tor,
                std::uint16_t socks_port, std::vector<std::string> args)
      : name_(std::move(name)),
        root_(std::move(root)),
        tor_(std::move(tor)),
        socks_port_(socks_port),
        args_(std::move(args)) {
    launch();
  }

  HeadlessInstance& host() { return *host_; }
  HeadlessInstance* operator->() { return host_.get(); }
  const std::string& name() const { return name_; }

  // Starts tor through the instance's own start_tor; fails the test unless
  // it answers null with the proxy as its SOCKS port behind it.
  void start_tor() {
    control_ = std::make_unique<ScriptedControlServer>(
        tor_like(world_tor_script(crypto::ByteView(cookie_), socks_port_)));
    // The fake tor reads its plan when it is launched, so the plan can name
    // the control server that exists only now.
    std::ofstream(plan_path()) << "port=" << control_->port() << "\n";

    const auto answer = host_->call("start_tor", {{"torPath", tor_.string()}}, kTorLimit);
    ASSERT_TRUE(answer.has_value()) << name_ << ": " << answer.error() << host_->stderr_text();
    ASSERT_EQ(*answer, Json(nullptr));
    ASSERT_EQ(host_->call("is_tor_ready"), Answer(true));
  }

  // The commands the control server of the last start_tor read, once the
  // bring-up has closed its connection.
  std::vector<std::string> control_commands() {
    return control_ ? control_->commands() : std::vector<std::string>{};
  }

  // create_account and unlock_account, sent without waiting, so that two
  // instances run their Argon2id side by side; the answer is checked by
  // expect_opened.
  std::uint64_t send_create_account(const std::string& password) {
    return host_->send(
        "create_account",
        {{"unlockPw", password}, {"decoyPw", password + "-sahte"}, {"wipePw", password + "-imha"}});
  }
  std::uint64_t send_unlock(const std::string& password) {
    return host_->send("unlock_account", {{"password", password}});
  }
  // The account is open: a creation answers null, an unlock status "ok".
  // The answer goes to `answer_out` when given (an unlock's notices).
  void expect_opened(std::uint64_t id, Json* answer_out = nullptr) {
    const auto answer = host_->wait_answer(id, kArgon2Limit);
    ASSERT_TRUE(answer.has_value()) << name_ << ": " << answer.error() << host_->stderr_text();
    if (!answer->is_null()) {
      ASSERT_EQ((*answer)["status"], "ok") << answer->dump();
    }
    if (answer_out) *answer_out = *answer;
  }

  // The session locks as it does when the window is closed.
  void lock() {
    host_->window("close");
    EXPECT_EQ(host_->wait_event("qv-locked"), Json("oturum kilitlendi — uygulama kapandı"));
  }

  // Ends the process with the user's exit; it must end cleanly (a
  // sanitizer's report ends it otherwise).
  void exit() {
    host_->window("exit");
    EXPECT_EQ(host_->wait_exit(), 0) << name_ << ": " << host_->stderr_text();
  }

  // Ends the process as the user's exit does and starts it again on the
  // same folders; tor is not running in the new one.
  void restart() {
    exit();
    host_.reset();
    control_.reset();
    launch();
  }

 private:
  std::filesystem::path plan_path() const { return root_ / "tor-plan"; }

  void launch() {
    // A cookie of this process's own; its tor writes it, its control server
    // knows it.
    platform::random_bytes(cookie_);
    // A fresh plan log each start: launch k of a plan follows line k, and
    // every start here writes a one-line plan.
    std::filesystem::remove(plan_path().string() + ".log");
    host_ = std::make_unique<HeadlessInstance>(HeadlessInstance::Options{
        .program = QV_HEADLESS,
        .root = root_,
        .env = {{"QV_FAKE_TOR_PLAN", plan_path().string()},
                {"QV_FAKE_TOR_COOKIE_HEX", crypto::to_hex(cookie_)}},
        .args = args_,
    });
  }

  std::string name_;
  std::filesystem::path root_;
  std::filesystem::path tor_;
  std::uint16_t socks_port_;
  std::vector<std::string> args_;
  crypto::Array<32> cookie_{};
  std::unique_ptr<ScriptedControlServer> control_;
  std::unique_ptr<HeadlessInstance> host_;
};

// Creates (or, with `unlock`, opens) each instance's account, all at once,
// the password being "parola-" and the instance's name.
inline void open_accounts(std::initializer_list<WorldInstance*> instances, bool unlock = false) {
  std::vector<std::pair<WorldInstance*, std::uint64_t>> sent;
  for (WorldInstance* x : instances) {
    const std::string password = "parola-" + x->name();
    sent.emplace_back(x, unlock ? x->send_unlock(password) : x->send_create_account(password));
  }
  for (auto [x, id] : sent) ASSERT_NO_FATAL_FAILURE(x->expect_opened(id));
}

class PairingWorld {
 public:
  // The whole world stops by itself after this long.
  static constexpr std::chrono::milliseconds kLifetime{900000};

  explicit PairingWorld(WorldWork work = WorldWork::cheap)
      : net_(kLifetime, tmp_.path(), QV_FAKE_TOR, work) {}

  // An instance that does the world's work.
  std::unique_ptr<WorldInstance> instance(const std::string& name) {
    return instance(name, net_.work());
  }
  // An instance that does `work`, whatever the relay demands (to show what
  // a mismatch does).
  std::unique_ptr<WorldInstance> instance(const std::string& name, WorldWork work) {
    return std::make_unique<WorldInstance>(name, tmp_ / name, net_.tor_path(), net_.proxy().port(),
                                           work_args(work));
  }

  // What went over the relay, read back from the relay's store with the
  // link's secret, as the other side of the invite reads it: the inviter's
  // identity key in its bundle, the invitee's in its answer at `index`.
  std::optional<crypto::Array<32>> bundle_identity(const std::string& link) const {
    const auto s = crypto::parse_invite_link(link);
    if (!s) return std::nullopt;
    const auto leaf = crypto::invite_bundle_leaf(s->view());
    const auto blob = net_.relay().stored(
        core::invite_write_address(s->view(), crypto::kInviteBundleBlindIndex, leaf.slot));
    if (!blob) return std::nullopt;
    const auto plain = crypto::open_replica(leaf.seal_key.view(), leaf.slot, 0, *blob);
    if (!plain) return std::nullopt;
    const auto bundle = crypto::decode_prekey_bundle(plain->view());
    if (!bundle) return std::nullopt;
    return bundle->ik_ed;
  }
  std::optional<crypto::Array<32>> answer_identity(const std::string& link,
                                                   std::uint64_t index) const {
    const auto s = crypto::parse_invite_link(link);
    if (!s) return std::nullopt;
    const auto leaf = crypto::invite_response_leaf(s->view(), index);
    const auto blob = net_.relay().stored(core::invite_write_address(s->view(), index, leaf.slot));
    if (!blob) return std::nullopt;
    const auto plain = crypto::open_replica(leaf.seal_key.view(), leaf.slot, 0, *blob);
    if (!plain) return std::nullopt;
    const auto response = crypto::decode_invite_response(plain->view());
    if (!response) return std::nullopt;
    return response->ik_ed;
  }

  // The fingerprint an instance shows for a contact with this identity
  // ("qv-resumed").
  static std::string fingerprint(const crypto::Array<32>& ik_ed) {
    return crypto::to_hex(crypto::ByteView(ik_ed).first(core::kFingerprintBytes));
  }

  // How many writes (stored records and group appends) the relay was asked
  // for so far, refused ones included: reads never count.
  std::size_t writes_received() const { return net_.writes_received(); }

  TestRelay& relay() { return net_.relay(); }
  SocksProxy& proxy() { return net_.proxy(); }
  const std::string& relay_host() const { return net_.relay_host(); }

 private:
  TempDir tmp_;
  WorldNetwork net_;
};

// ---------------------------------------------------------------- shared steps

// A proof of work of the production size in a production world (a few
// seconds, more on a loaded machine under the sanitizers), or a relay round
// of the inviter's task (3.4 to 4.6 s apart) with its requests. A receive
// round comes about every two seconds, so a message's way is well inside
// the latter too.
inline constexpr HeadlessInstance::Ms kPowLimit{180000};
inline constexpr HeadlessInstance::Ms kRoundsLimit{90000};

using WorldClock = std::chrono::steady_clock;

inline double seconds_since(WorldClock::time_point start) {
  return std::chrono::duration<double>(WorldClock::now() - start).count();
}

// The "qv-log" lines an instance raised so far, in order.
inline std::vector<std::string> logs(WorldInstance& x) {
  std::vector<std::string> out;
  for (const nlohmann::json& line : x->events_named("qv-log")) {
    out.push_back(line.get<std::string>());
  }
  return out;
}

// Every instance ends cleanly on the user's exit: none has stopped on its
// own meanwhile (a sanitizer's report, a crash in a background task).
inline void end_cleanly(std::initializer_list<WorldInstance*> instances) {
  for (WorldInstance* x : instances) x->exit();
}

// Tor up in each instance, then their accounts created (or, with
// `unlock`, opened) side by side.
inline void bring_up(std::initializer_list<WorldInstance*> instances, bool unlock) {
  for (WorldInstance* x : instances) ASSERT_NO_FATAL_FAILURE(x->start_tor());
  ASSERT_NO_FATAL_FAILURE(open_accounts(instances, unlock));
}

// The next event called `name` of `x` within `limit`, and the seconds from
// `since` (by default, the call) until it came.
struct TimedEvent {
  nlohmann::json payload;
  double secs = 0;
};
inline TimedEvent await_event(WorldInstance& x, const std::string& name, HeadlessInstance::Ms limit,
                              WorldClock::time_point since = WorldClock::now()) {
  TimedEvent out;
  out.payload = x->wait_event(name, limit);
  out.secs = seconds_since(since);
  return out;
}

// An invite of `inviter` accepted by `invitee`: the link and the inviter's
// pairing request. The link is empty when the invite failed (a failed
// expectation says why).
struct Invited {
  std::string link;
  nlohmann::json request;
  double create_secs = 0;  // create_invite: mostly its proof of work
  double answer_secs = 0;  // accept_invite to the request: the invitee's work and the polling
};
inline Invited invite_and_accept(WorldInstance& inviter, WorldInstance& invitee) {
  using Answer = HeadlessInstance::Answer;
  Invited out;
  auto start = WorldClock::now();
  const auto link = inviter->call("create_invite", {{"ttlSecs", 600}}, kPowLimit);
  out.create_secs = seconds_since(start);
  EXPECT_TRUE(link.has_value() && link->is_string())
      << (link ? link->dump() : link.error()) << inviter->stderr_text();
  if (!link || !link->is_string()) return out;
  out.link = link->get<std::string>();
  EXPECT_TRUE(out.link.starts_with("vellmoran://i/")) << out.link;
  const auto lines = logs(inviter);
  EXPECT_TRUE(!lines.empty() && lines.back() == chat::kInvitePublished);
  start = WorldClock::now();
  EXPECT_EQ(invitee->call("accept_invite", {{"link", out.link}}), Answer(nlohmann::json(nullptr)))
      << invitee->stderr_text();
  // The invitee's task finds the bundle and answers with its proof of
  // work; the inviter's next round reads the answer.
  out.request = inviter->wait_event("qv-pair-request", kPowLimit + kRoundsLimit);
  out.answer_secs = seconds_since(start);
  EXPECT_EQ(inviter->call("pair_request_pending"), Answer(out.request["index"]));
  return out;
}

// A whole pairing: invite_and_accept, the inviter approves, both raise
// "qv-paired" (each then holds the other's chat open, its receive loop
// running). Fails the test unless both sides paired as contact 0 with the
// same safety number.
struct Paired {
  Invited invited;
  nlohmann::json inviter;  // the "qv-paired" payloads
  nlohmann::json invitee;
  double secs = 0;  // create_invite to both paired
};
inline Paired pair(WorldInstance& inviter, WorldInstance& invitee) {
  using Answer = HeadlessInstance::Answer;
  Paired out;
  const auto start = WorldClock::now();
  out.invited = invite_and_accept(inviter, invitee);
  if (out.invited.link.empty()) {
    ADD_FAILURE() << "no invite";
    return out;
  }
  EXPECT_EQ(inviter->call("pair_approve"), Answer(nlohmann::json(nullptr)));
  out.inviter = inviter->wait_event("qv-paired", kRoundsLimit);
  out.invitee = invitee->wait_event("qv-paired", kRoundsLimit);
  out.secs = seconds_since(start);
  EXPECT_EQ(out.inviter["role"], chat::kRoleInviter);
  EXPECT_EQ(out.invitee["role"], chat::kRoleInvitee);
  EXPECT_EQ(out.inviter["contact"], 0);
  EXPECT_EQ(out.invitee["contact"], 0);
  EXPECT_EQ(out.inviter["sas"], out.invited.request["sas"]);
  EXPECT_EQ(out.invitee["sas"], out.inviter["sas"]);
  return out;
}

// A test with two instances brought up and paired: B invites and A
// accepts, so A (the invitee) holds the first sending chain and can write
// first.
class TwoPairedInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(bring_up({a_.get(), b_.get()}, /*unlock=*/false));
    paired_ = pair(*b_, *a_);
    ASSERT_FALSE(paired_.invited.link.empty());
    ASSERT_FALSE(HasFailure());
  }

  PairingWorld world_;
  const std::unique_ptr<WorldInstance> a_ = world_.instance("a");
  const std::unique_ptr<WorldInstance> b_ = world_.instance("b");
  Paired paired_;
};

}  // namespace qv::testing
