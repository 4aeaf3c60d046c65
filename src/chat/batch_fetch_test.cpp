// batch_fetch over scripted batch GETs: what it gathers, when it answers
// none, and how many groups it has in flight.
#include "chat/batch_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using relay::Address;
using relay::Blob;
using Answer = relay::Result<std::vector<Blob>>;

// Byte 0 carries the group and byte 1 the position, so each (group, i) pair gives a distinct
// address, and a script can read the group back from addrs[0][0].
Address address(std::uint8_t group, std::uint8_t i) {
  Address a{};
  a[0] = group;
  a[1] = i;
  a[31] = 0xA5;
  return a;
}

// The blob a relay answers for an address: the relay's tag, then the
// address, so a test can tell whose and which it is.
Blob blob_of(std::uint8_t relay_tag, const Address& a) {
  // Needs a Blob with room for the one tag byte plus the whole address after it.
  Blob b{};
  b[0] = relay_tag;
  std::copy(a.begin(), a.end(), b.begin() + 1);
  return b;
}

// The position is cut to one byte, so n above 256 would repeat addresses; the tests ask for at
// most 32.
std::vector<Address> addresses(std::uint8_t group, std::size_t n) {
  std::vector<Address> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(address(group, static_cast<std::uint8_t>(i)));
  return out;
}

const std::vector<std::string> kRelays = {"varsayilan.onion", "kayitli.onion"};

std::uint8_t relay_tag_of(const std::string& host) { return host == kRelays[0] ? 1 : 2; }

// Batch GETs answered on a real pool from a script: how a host answers.
class ScriptedRelays {
 public:
  using Script = std::function<Answer(const std::string& host, const std::vector<Address>&)>;

  explicit ScriptedRelays(Script script) : script_(std::move(script)) {}

  // The returned starter holds this object, which must outlive it and every job it spawns. Each
  // call is logged before its job is spawned, so calls() lists requests in the order they started,
  // whatever order they finish in.
  detail::BatchGetStarter starter() {
    return [this](std::string host, std::vector<Address> addrs, std::string label) {
      {
        std::lock_guard l(mutex_);
        calls_.push_back({host, label, addrs.size()});
      }
      // host and addrs are copied into the job, which runs the script on the pool.
      return pool_.spawn([this, host, addrs] { return script_(host, addrs); });
    };
  }

  struct Call {
    std::string host;
    std::string label;
    // The number of addresses the request asked for.
    std::size_t count;
  };
  std::vector<Call> calls() {
    std::lock_guard l(mutex_);
    return calls_;
  }

 private:
  Script script_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  // Declared last, so it is destroyed before the script and the call log.
  app::BlockingPool pool_;
};

// One blob per address, in request order, tagged with the host's relay. The 31- and 33-blob cases
// show that batch_fetch needs a count equal to the request's.
Answer every_blob(const std::string& host, const std::vector<Address>& addrs) {
  std::vector<Blob> out;
  for (const Address& a : addrs) out.push_back(blob_of(relay_tag_of(host), a));
  return out;
}

TEST(BatchFetch, TwoRelaysAndOneGroupGiveEveryAddressBothBlobsDefaultFirst) {
  ScriptedRelays relays(every_blob);
  const std::vector<FetchGroup> groups = {{"k3", addresses(7, 32)}};
  const auto map = detail::batch_fetch(relays.starter(), kRelays, groups);
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->size(), 32u);
  for (const Address& a : groups[0].addresses) {
    const FetchedSlot& slot = map->at(a);
    // One record per relay, with the first relay's first, whatever order the two jobs finish in.
    ASSERT_EQ(slot.records.size(), 2u);
    EXPECT_EQ(slot.records[0], blob_of(1, a));
    EXPECT_EQ(slot.records[1], blob_of(2, a));
    EXPECT_FALSE(slot.relay_failed);
  }
  const auto calls = relays.calls();
  // One request per relay, each carrying all 32 addresses of the group.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].host, kRelays[0]);
  EXPECT_EQ(calls[1].host, kRelays[1]);
  EXPECT_EQ(calls[0].label, "k3");
  EXPECT_EQ(calls[0].count, 32u);
}

TEST(BatchFetch, AnAddressAskedTwiceCollectsTheBlobsOfBothRequests) {
  ScriptedRelays relays(every_blob);
  const std::vector<FetchGroup> groups = {{"genel", {address(1, 0), address(1, 1)}},
                                          {"g2", {address(1, 1)}}};
  // One relay, and address (1, 1) is asked by both groups: it gets a record from each request,
  // while (1, 0) gets one.
  const auto map = detail::batch_fetch(relays.starter(), std::span(kRelays).first(1), groups);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at(address(1, 0)).records.size(), 1u);
  EXPECT_EQ(map->at(address(1, 1)).records.size(), 2u);
}

TEST(BatchFetch, AnyFailingRequestMakesTheWholeAnswerNone) {
  struct Case {
    const char* what;
    ScriptedRelays::Script script;
    std::vector<FetchGroup> groups;
  };
  // The first relay answers fully, so each such case fails only through the second.
  const auto second_relay = [](Answer bad) {
    return [bad](const std::string& host, const std::vector<Address>& addrs) -> Answer {
      if (host == kRelays[1]) return bad;
      return every_blob(host, addrs);
    };
  };
  const std::vector<Case> cases = {
      {"the second relay refuses the batch",
       second_relay(std::unexpected(std::string("toplu GET v1: beklenmeyen yanıt"))),
       {{"k0", addresses(1, 32)}}},
      {"the second relay answers 31 blobs for 32",
       second_relay(std::vector<Blob>(31)),
       {{"k0", addresses(1, 32)}}},
      {"the second relay answers 33 blobs for 32",
       second_relay(std::vector<Blob>(33)),
       {{"k0", addresses(1, 32)}}},
      {"the job itself stops",
       [](const std::string& host, const std::vector<Address>& addrs) -> Answer {
         if (host == kRelays[1]) throw std::runtime_error("kesildi");
         return every_blob(host, addrs);
       },
       {{"k0", addresses(1, 4)}}},
      {"only the ninth group fails",
       [](const std::string& host, const std::vector<Address>& addrs) -> Answer {
         // Only group 9's requests fail, and those start after the first eight groups, so a
         // failure in a later step still voids the whole answer.
         if (addrs[0][0] == 9) return std::unexpected(std::string("relay yok"));
         return every_blob(host, addrs);
       },
       [] {
         std::vector<FetchGroup> g;
         for (std::uint8_t i = 1; i <= 9; ++i) g.push_back({"g", addresses(i, 2)});
         return g;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRelays relays(c.script);
    EXPECT_FALSE(detail::batch_fetch(relays.starter(), kRelays, c.groups).has_value());
  }
}

TEST(BatchFetch, NoRelayOrNoGroupAsksNothing) {
  ScriptedRelays relays(every_blob);
  const std::vector<FetchGroup> one = {{"k0", addresses(1, 1)}};
  // Empty relays or empty groups give none rather than an empty map, and no request is started.
  EXPECT_FALSE(detail::batch_fetch(relays.starter(), {}, one).has_value());
  EXPECT_FALSE(detail::batch_fetch(relays.starter(), kRelays, {}).has_value());
  EXPECT_TRUE(relays.calls().empty());
}

TEST(BatchFetch, NineGroupsGoAsEightInFlightThenOne) {
  // Every job of the first step holds until all of that step's requests
  // have started (or a limit passes, so a fault cannot hang the test); each
  // start notes how many jobs had ended by then.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t started = 0;
  std::size_t ended = 0;
  std::vector<std::size_t> ended_at_start;
  constexpr std::size_t kStep = 8 * 2;  // eight groups, two relays

  ScriptedRelays relays([&](const std::string& host, const std::vector<Address>& addrs) {
    {
      std::unique_lock l(mutex);
      // A job may end only once all sixteen requests of the first eight groups have started. The
      // second step's jobs find that count already met and end at once.
      changed.wait_for(l, 2s, [&] { return started >= kStep; });
      ++ended;
    }
    changed.notify_all();
    return every_blob(host, addrs);
  });
  auto inner = relays.starter();
  const detail::BatchGetStarter counting = [&](std::string host, std::vector<Address> addrs,
                                               std::string label) {
    {
      std::lock_guard l(mutex);
      ended_at_start.push_back(ended);
      ++started;
    }
    changed.notify_all();
    return inner(std::move(host), std::move(addrs), std::move(label));
  };

  std::vector<FetchGroup> groups;
  for (std::uint8_t i = 1; i <= 9; ++i)
    groups.push_back({"g" + std::to_string(i), addresses(i, 3)});
  const auto map = detail::batch_fetch(counting, kRelays, groups);
  ASSERT_TRUE(map.has_value());
  // Nine groups of three distinct addresses give 27 slots.
  EXPECT_EQ(map->size(), 27u);

  ASSERT_EQ(ended_at_start.size(), 18u);
  // All 16 first-step requests started before any job ended. With fewer than eight groups in
  // flight, the jobs would have waited out their limit, and later starts would note ended counts
  // above 0.
  for (std::size_t i = 0; i < kStep; ++i) EXPECT_EQ(ended_at_start[i], 0u) << "start " << i;
  // The ninth group's first request starts only once all 16 first-step jobs have ended; had it
  // gone in flight early, this start would note fewer.
  EXPECT_EQ(ended_at_start[16], 16u);
  // That group's first request may already have ended by now, so this reads 16 or 17.
  EXPECT_GE(ended_at_start[17], 16u);
  // Each step starts its groups in list order, each group's relays in
  // relay order.
  const auto calls = relays.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Call i is group i / 2 + 1 on relay i % 2; for example, call 5 is g3 on the second relay.
    EXPECT_EQ(calls[i].label, "g" + std::to_string(i / 2 + 1));
    EXPECT_EQ(calls[i].host, kRelays[i % 2]);
  }
}

}  // namespace
}  // namespace qv::chat
