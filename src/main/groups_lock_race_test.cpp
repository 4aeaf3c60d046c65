// While a group publishes (twelve proofs of work, twelve writes), the
// commands that wait on the session lock and the watchdog's probe still
// answer at once: no cell lock is held across a proof or a relay request.
// It stands with the watchdog, above the groups.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chat/contacts.hpp"
#include "groups/found.hpp"
#include "groups/group_test_support.hpp"
#include "main/watchdog.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

class GroupLocks : public GroupsFixture {};

TEST_F(GroupLocks, ContactsAndTheWatchdogAnswerWhileAFoundingPublishes) {
  open_session(2);
  GroupRelay r = relay();
  // Slow proofs and writes stand in for the real ones (about a second
  // each), so the founding is long enough to be probed many times.
  auto solve = r.solve;
  r.solve = [solve](crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return solve(d, s, p);
  };
  auto put = r.put;
  r.put = [put](const std::string& h, const core::RelayWriteHeader& hd, const crypto::Bytes& b,
                const std::string& l) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return put(h, hd, b, l);
  };

  std::atomic<bool> done{false};
  std::expected<nlohmann::json, std::string> result;
  std::jthread founder([&] {
    result = group_create(state_, sink_, r);
    done = true;
  });

  app::ApplicationWatchdogHost host(app_.app());
  Clock::duration longest{};
  std::size_t probes = 0;
  while (!done) {
    const auto t0 = Clock::now();
    const nlohmann::json contacts = chat::list_contacts(state_);
    const std::uint32_t answer = host.probe();
    const auto took = Clock::now() - t0;
    longest = std::max(longest, took);
    EXPECT_EQ(contacts.size(), 2u);
    EXPECT_EQ(answer & 1u, 1u);  // a session is open
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  founder.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_GT(probes, 20u);
  // 150 ms in the product's build (a loaded two-core machine can keep a
  // probe waiting for tens of milliseconds); ThreadSanitizer slows the
  // vault save the probes may wait behind several times over. The fault
  // this catches, a lock held across the twelve proofs, lasts longer than
  // either limit.
#if defined(__SANITIZE_THREAD__)
  constexpr std::chrono::milliseconds kAnswerLimit(500);
#else
  constexpr std::chrono::milliseconds kAnswerLimit(150);
#endif
  EXPECT_LT(longest, kAnswerLimit)
      << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " µs";
}

}  // namespace
}  // namespace qv::groups
