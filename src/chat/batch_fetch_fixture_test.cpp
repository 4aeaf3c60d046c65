// batch_fetch through the SOCKS fixture to two test relays: one batch GET
// per relay, the default relay's blobs first, and none when a relay fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/blocking_pool.hpp"
#include "chat/batch_fetch.hpp"
#include "crypto/hash.hpp"
#include "relay/connection.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using qv::testing::RelayStep;
using qv::testing::SocksProxy;
using qv::testing::TestRelay;
using qv::testing::TestRelayOptions;
using relay::Address;
using relay::Blob;

// These two host names are routed by the proxy to the two test relays. kDefault is listed first in
// relays_, so its blob lands in records[0].
const std::string kDefault = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.onion";
const std::string kSaved = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.onion";

// Hashing the index gives 32 distinct, repeatable slot addresses.
Address address(std::size_t i) {
  return crypto::sha256(crypto::as_bytes("slot " + std::to_string(i)));
}

// Fills the blob 32 bytes at a time with sha256 of the tag and offset, so different tags give
// different blobs (a 4096-byte blob takes 128 hashes).
Blob blob_of(const std::string& tag) {
  Blob b{};
  for (std::size_t i = 0; i < b.size(); i += 32) {
    const auto h = crypto::sha256(crypto::as_bytes(tag + std::to_string(i)));
    std::copy(h.begin(), h.end(), b.begin() + i);
  }
  return b;
}

class BatchFetchRelays : public ::testing::Test {
 protected:
  // Sends each onion name to its relay's local port and points relay SOCKS traffic at the proxy.
  // window_ holds 32 addresses, the most one batch GET carries.
  void SetUp() override {
    proxy_.forward(kDefault, default_.port());
    proxy_.forward(kSaved, saved_.port());
    relay::socks_port.store(proxy_.port());
    for (std::size_t i = 0; i < 32; ++i) window_.push_back(address(i));
  }
  // Resets the process-wide port so that no later test reaches this fixture's proxy.
  void TearDown() override { relay::socks_port.store(0); }

  // A blob stored without write authorisation (the relay keeps it as is).
  void store(const std::string& host, const Address& slot, const Blob& blob) {
    core::RelayWriteHeader legacy;
    legacy.kind = 0;
    legacy.slot = slot;
    // The blob is stored directly with production timing under label "test", outside batch_fetch.
    auto stored = relay::detail::relay_put_with(relay::detail::production_timing(), host, blob,
                                                legacy, "test");
    // A value of true means the blob was stored, false means the relay refused it, and no value
    // carries an error text.
    ASSERT_TRUE(stored.has_value() && *stored) << (stored ? "refused" : stored.error());
  }

  TestRelayOptions options() {
    TestRelayOptions o;
    o.time_limit = 60000ms;
    return o;
  }

  TestRelay default_{options()};
  TestRelay saved_{options()};
  SocksProxy proxy_;
  app::BlockingPool pool_;
  std::vector<Address> window_;
  const std::vector<std::string> relays_ = {kDefault, kSaved};
};

TEST_F(BatchFetchRelays, ThirtyTwoAddressesFromTwoRelaysGiveThirtyTwoEntriesDefaultFirst) {
  store(kDefault, window_[3], blob_of("varsayılan 3"));
  store(kSaved, window_[3], blob_of("kayıtlı 3"));
  store(kSaved, window_[31], blob_of("kayıtlı 31"));
  // Counting here leaves out the three PUTs that store made, so only the batch GETs are measured.
  const std::size_t before = default_.requests().size() + saved_.requests().size();

  const std::vector<FetchGroup> groups = {{"k5", window_}};
  const auto map = batch_fetch(pool_, relays_, groups);
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->size(), 32u);
  for (const Address& a : window_) {
    // Unstored addresses still get one record per relay, because an empty slot comes back as
    // noise.
    ASSERT_EQ(map->at(a).records.size(), 2u);
    EXPECT_FALSE(map->at(a).relay_failed);
  }
  // records[0] is the default relay's blob because relays_ lists kDefault first.
  EXPECT_EQ(map->at(window_[3]).records[0], blob_of("varsayılan 3"));
  EXPECT_EQ(map->at(window_[3]).records[1], blob_of("kayıtlı 3"));
  EXPECT_EQ(map->at(window_[31]).records[1], blob_of("kayıtlı 31"));
  // One request per relay, and the streams went under the group's label.
  EXPECT_EQ(default_.requests().size() + saved_.requests().size(), before + 2);
  std::vector<std::string> hosts;
  for (const auto& c : proxy_.records()) {
    // Only streams whose SOCKS user ends in the group label are counted; sorting puts them in
    // relays_'s order, kDefault ('a…') before kSaved ('b…').
    if (c.user.ends_with("-qv-get-k5")) hosts.push_back(c.host);
  }
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, relays_);
}

TEST_F(BatchFetchRelays, ASecondRelayThatFailsMakesTheAnswerNone) {
  struct Case {
    const char* what;
    RelayStep step;
  };
  RelayStep refuses;
  refuses.status = 0x00;
  RelayStep short_reply;
  // One status byte plus 31 blobs of 4096 bytes (126977 bytes), then the connection closes,
  // leaving 31 blobs for 32 addresses.
  short_reply.close_after = 1 + 31 * 4096;
  const std::vector<Case> cases = {
      {"refuses the batch request", refuses},
      {"closes after 31 blobs", short_reply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case queues one step on the saved relay only, so the default relay answers normally and
    // the failure comes from the second relay.
    saved_.push_step(c.step);
    const std::vector<FetchGroup> groups = {{"k5", window_}};
    EXPECT_FALSE(batch_fetch(pool_, relays_, groups).has_value());
  }
}

}  // namespace
}  // namespace qv::chat
