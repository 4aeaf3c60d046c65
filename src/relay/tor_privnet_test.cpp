// End to end over a private Tor network (tests/privnet/privnet.sh): the
// real tor, started by start_tor through the network's wrapper, reaches
// bootstrap 100; every relay operation reaches the test relay behind the
// onion service, with the production proof of work that the relay checks;
// and streams with different labels travel on different circuits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "app/event_sink.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "crypto/pow.hpp"
#include "crypto/wauth.hpp"
#include "platform/folders.hpp"
#include "relay/connection.hpp"
#include "relay/jobs.hpp"
#include "relay/tor_start.hpp"
#include "tor/bridges.hpp"
#include "tor/control.hpp"
#include "tor/text.hpp"

namespace qv::relay {
namespace {

using namespace std::chrono_literals;
using crypto::as_bytes;
using crypto::sha256;

// Keeps only log events whose payload is a string, in arrival order. Both methods take the mutex
// because start_tor and its pool jobs may emit from other threads. logs() returns a copy, so a
// test compares a fixed snapshot.
class RecordingSink final : public app::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) noexcept override {
    std::lock_guard l(mutex_);
    if (name == app::kLogEvent && payload.is_string()) logs_.push_back(payload.get<std::string>());
  }
  std::vector<std::string> logs() {
    std::lock_guard l(mutex_);
    return logs_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> logs_;
};

Blob blob_of(const std::string& tag) {
  Blob b{};
  for (std::size_t i = 0; i < b.size(); i += 32) {
    const auto h = sha256(as_bytes(tag + std::to_string(i)));
    std::copy(h.begin(), h.end(), b.begin() + i);
  }
  return b;
}

// Every key, blinding value and slot is derived from the tag, so the record is reproducible. The
// write proof signs the digest of slot and blob. The address is derived from the slot and the
// proof's first 32 bytes, and that address is where reads later find the blob.
core::RelayRecord record_of(const std::string& tag) {
  core::RelayRecord r;
  r.blob = blob_of(tag);
  r.slot = sha256(as_bytes("slot " + tag));
  const auto key = crypto::wauth_key_from_seed(sha256(as_bytes("seed " + tag)));
  r.write_proof = crypto::wauth_sign_blinded(key, sha256(as_bytes("blind " + tag)),
                                             crypto::wauth_message_digest(r.slot, r.blob));
  r.address = crypto::effective_slot(r.slot, crypto::View<32>(r.write_proof->data(), 32));
  return r;
}

// The circuits of each SOCKS user name in "GETINFO circuit-status".
std::map<std::string, std::set<std::string>> circuits_by_user(const Path& data_dir) {
  std::map<std::string, std::set<std::string>> out;
  auto control = tor::open_tor_control(data_dir, 10s);
  // This function returns a value, so it uses EXPECT instead of ASSERT and returns an empty map on
  // failure. The caller's contains checks then fail with a clear message.
  EXPECT_TRUE(control) << control.error();
  if (!control) return out;
  const auto reply = tor::control_command(*control, "GETINFO circuit-status");
  EXPECT_TRUE(reply && reply->code == 250);
  if (!reply) return out;
  constexpr std::string_view kKey = "SOCKS_USERNAME=\"";
  // Takes the circuit id as the text before the first space, and the user name as the text between
  // SOCKS_USERNAME=" and the next quote. For example, a line like 7 BUILT … SOCKS_USERNAME="u"
  // adds "7" to out["u"]. Lines without the key or without a closing quote are skipped.
  for (const auto& line : reply->lines) {
    const auto at = line.find(kKey);
    if (at == std::string::npos) continue;
    const auto from = at + kKey.size();
    const auto to = line.find('"', from);
    if (to == std::string::npos) continue;
    out[line.substr(from, to - from)].insert(line.substr(0, line.find(' ')));
  }
  return out;
}

// Starts a single tor for the whole suite. The state, pool, sink and start result live behind
// static pointers so they outlive each test case, and they are freed in TearDownTestSuite.
class PrivateTorNetwork : public ::testing::Test {
 protected:
  // One tor for all cases, started the way the page starts it.
  static void SetUpTestSuite() {
    // Points the app's folder variables under the harness directory before any AppState exists.
    // The tor data folder, saved bridges and tor-kip then land inside the private network's
    // directory.
    const std::string base = std::getenv("QV_PRIVNET_DIR");
    ::setenv("LOCALAPPDATA", (base + "/app-local").c_str(), 1);
    ::setenv("APPDATA", (base + "/app-roaming").c_str(), 1);
    state_ = new app::AppState();
    pool_ = new app::BlockingPool();
    sink_ = new RecordingSink();
    const auto t0 = std::chrono::steady_clock::now();
    // The result is kept instead of asserted here. A failed start is reported by each test's own
    // has_value check, not by the suite setup.
    started_ = new std::expected<nlohmann::json, std::string>(
        start_tor(*state_, *sink_, *pool_, std::getenv("QV_PRIVNET_TOR")));
    std::cout << "tor bootstrapped in the private network in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
              << " s\n";
  }
  static void TearDownTestSuite() {
    // The tor is ended first, while the state holding it still exists. socks_port is a global, so
    // it is cleared as well.
    state_->tor_cell.lock()->reset();  // as the exit handler ends it
    socks_port.store(0);
    delete started_;
    delete pool_;
    delete sink_;
    delete state_;
  }

  static std::string onion() { return std::getenv("QV_PRIVNET_ONION"); }

  static inline app::AppState* state_ = nullptr;
  static inline app::BlockingPool* pool_ = nullptr;
  static inline RecordingSink* sink_ = nullptr;
  static inline std::expected<nlohmann::json, std::string>* started_ = nullptr;
};

TEST_F(PrivateTorNetwork, StartTorReachesBootstrap100ThroughTheWrapper) {
  ASSERT_TRUE(started_->has_value()) << started_->error();
  // A successful start answers JSON null. The two log lines show that direct Tor was the first and
  // only transport tried.
  EXPECT_EQ(**started_, nullptr);
  EXPECT_EQ(sink_->logs(), (std::vector<std::string>{"tor bağlanıyor: doğrudan Tor ...",
                                                     "tor hazır ✓ (doğrudan Tor)"}));
  EXPECT_NE(socks_port.load(), 0);
  // This is true only while the held tor runs and socks_port is non-zero.
  EXPECT_EQ(is_tor_ready(*state_).value(), true);
  auto control = tor::open_tor_control(platform::tor_data_dir(), 10s);
  ASSERT_TRUE(control) << control.error();
  // Asks tor itself, over its control port, rather than trusting start_tor's own report.
  const auto phase = tor::control_command(*control, "GETINFO status/bootstrap-phase");
  ASSERT_TRUE(phase);
  EXPECT_NE(tor::detail::join_reply(*phase).find("PROGRESS=100"), std::string::npos)
      << tor::detail::join_reply(*phase);
}

TEST_F(PrivateTorNetwork, EveryRelayOperationReachesTheRelayBehindTheOnionService) {
  ASSERT_TRUE(started_->has_value());
  const std::vector<std::string> hosts{onion()};

  // A put with write authorisation and the production proof of work.
  const auto record = record_of("privnet message");
  // wait() yields the job's outcome, and value() unwraps it. accepted == {0} means the single
  // host, at index 0, stored the record.
  const auto sent = channel_send_job(*pool_, hosts, record, "k0").wait().value();
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(sent->accepted, (std::vector<std::size_t>{0}))
      << (sent->failed.empty() ? "" : sent->failed[0].second);

  // Reads.
  EXPECT_EQ(get_blob_job(*pool_, onion(), record.address, "k0").wait(), record.blob);
  const auto each = fetch_from_relays_job(*pool_, hosts, record.address, "k1").wait().value();
  ASSERT_EQ(each.blobs.size(), 1u);
  EXPECT_EQ(each.blobs[0], record.blob);
  EXPECT_FALSE(each.any_failed);

  // A group inbox: an append paid for with the production group work, then
  // the fetch from the cursor.
  const Address inbox = sha256(as_bytes("privnet inbox"));
  const Blob post = blob_of("privnet post");
  // The work is solved over the group label, the inbox and the post, the same inputs the relay
  // checks the append against.
  const auto work = crypto::solve_pow(as_bytes(crypto::label::kPowGrp), inbox, post);
  const auto appended = append_group_blob_job(*pool_, onion(), inbox, work,
                                              crypto::Bytes(post.begin(), post.end()), "g1")
                            .wait()
                            .value();
  ASSERT_TRUE(appended.has_value()) << appended.error();
  EXPECT_TRUE(appended->accepted);
  // Polling from cursor 0 must return just this post, with the sequence number the append
  // reported.
  const auto polled = group_poll_job(*pool_, onion(), inbox, 0, "g1").wait().value();
  ASSERT_TRUE(polled.has_value()) << polled.error();
  ASSERT_EQ(polled->size(), 1u);
  EXPECT_EQ((*polled)[0].seq, appended->value);
  EXPECT_EQ((*polled)[0].blob, post);

  // A batch read: the stored blob among an empty address, in order.
  const Address empty = sha256(as_bytes("nothing here"));
  // The empty address comes first, so checking only index 1 confirms that the answers keep request
  // order.
  const auto batch =
      batch_get_job(*pool_, onion(), {empty, record.address}, "genel").wait().value();
  ASSERT_TRUE(batch.has_value()) << batch.error();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1], record.blob);
}

TEST_F(PrivateTorNetwork, DifferentLabelsUseDifferentCircuits) {
  ASSERT_TRUE(started_->has_value());
  // Reads under four labels, and a write under one of them (an append
  // without its work: the relay refuses it, but it travels as a write).
  const Address slot = sha256(as_bytes("isolation"));
  // A read of an empty slot still answers successfully. The point is to open a stream under each
  // label, not to find data.
  for (const char* label : {"k0", "k1", "g1", "genel"}) {
    EXPECT_TRUE(get_blob_job(*pool_, onion(), slot, label).wait().value().has_value()) << label;
  }
  const Blob post = blob_of("unpaid");
  const auto unpaid =
      append_group_blob_job(*pool_, onion(), slot, 0, crypto::Bytes(post.begin(), post.end()), "g1")
          .wait()
          .value();
  ASSERT_TRUE(unpaid.has_value()) << unpaid.error();
  // The relay refuses the append because its work is 0. It still opens a put-tagged stream under
  // label g1.
  EXPECT_FALSE(unpaid->accepted);
  const auto by_user = circuits_by_user(platform::tor_data_dir());
  // g1 appears twice, once with the get tag and once with the put tag. This checks that the tag,
  // not just the label, separates users. With five users there are ten pairs, and no circuit id
  // may appear under two of them.
  const std::vector<std::string> users = {
      socks_user_name(kGetTag, "k0"), socks_user_name(kGetTag, "k1"),
      socks_user_name(kGetTag, "g1"), socks_user_name(kGetTag, "genel"),
      socks_user_name(kPutTag, "g1")};
  for (const auto& u : users) {
    ASSERT_TRUE(by_user.contains(u)) << u << " has no circuit";
  }
  for (std::size_t i = 0; i < users.size(); ++i) {
    for (std::size_t j = i + 1; j < users.size(); ++j) {
      for (const auto& circuit : by_user.at(users[i])) {
        EXPECT_FALSE(by_user.at(users[j]).contains(circuit))
            << users[i] << " and " << users[j] << " share circuit " << circuit;
      }
    }
  }
}

// A second installation that saved the network's obfs4 bridge as its own
// bridge line: start_tor tries that alone, through Debian's obfs4proxy, and
// every circuit it builds begins at the bridge.
TEST_F(PrivateTorNetwork, OwnObfs4BridgeLeadsToTheRelay) {
  const char* line = std::getenv("QV_PRIVNET_BRIDGE");
  ASSERT_NE(line, nullptr) << "the harness runs without --obfs4-bridge";
  const std::string base = std::getenv("QV_PRIVNET_DIR");
  // The current folder variables are saved so they can be restored at the end. That keeps the
  // suite's own tor's folders in force for later tests.
  const std::string local = std::getenv("LOCALAPPDATA"), roaming = std::getenv("APPDATA");
  ::setenv("LOCALAPPDATA", (base + "/bridged-local").c_str(), 1);
  ::setenv("APPDATA", (base + "/bridged-roaming").c_str(), 1);
  // start_tor sets the global socks_port to 0 and then to the new tor's port. The suite tor's port
  // is kept here and put back at the end.
  const std::uint16_t first_port = socks_port.load();

  ASSERT_EQ(tor::set_bridges(platform::bridges_path(), line), 1);
  // A fresh AppState has an empty tor cell, so this start launches its own tor instead of
  // reporting the suite's tor as already running.
  app::AppState bridged;
  RecordingSink sink;
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = start_tor(bridged, sink, *pool_, std::getenv("QV_PRIVNET_TOR"));
  std::cout << "tor bootstrapped over the obfs4 bridge in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
            << " s\n";
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(sink.logs(), (std::vector<std::string>{"tor bağlanıyor: kendi köprülerin ...",
                                                   "tor hazır ✓ (kendi köprülerin)"}));
  EXPECT_NE(socks_port.load(), first_port);

  const Address slot = sha256(as_bytes("over the bridge"));
  EXPECT_TRUE(get_blob_job(*pool_, onion(), slot, "davet").wait().value().has_value());

  // Every circuit starts at the bridge.
  const std::string bridge_fp = "$" + std::string(tor::split_space(line)[2]);
  auto control = tor::open_tor_control(platform::tor_data_dir(), 10s);
  ASSERT_TRUE(control) << control.error();
  const auto reply = tor::control_command(*control, "GETINFO circuit-status");
  ASSERT_TRUE(reply);
  int built = 0;
  for (const auto& l : reply->lines) {
    const auto words = tor::split_space(l);
    // Only BUILT circuits count. Their third word is the path, whose first hop must be the bridge,
    // and at least one such circuit must exist.
    if (words.size() < 3 || words[1] != "BUILT") continue;
    ++built;
    EXPECT_TRUE(words[2].starts_with(bridge_fp)) << l;
  }
  EXPECT_GT(built, 0);

  // Ends the bridged tor, then restores the port and folders that belong to the suite's tor.
  bridged.tor_cell.lock()->reset();
  socks_port.store(first_port);
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  ::setenv("APPDATA", roaming.c_str(), 1);
}

}  // namespace
}  // namespace qv::relay
