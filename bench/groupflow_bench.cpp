// What the group flows cost at the largest group (63 members), apart from
// the proofs of work (a solver that answers 0 stands in for them; one proof
// costs what bench_pow measures): processing one full poll of 8 group
// messages, applying a fetched control box as the last member, and building
// a version-3 publish plan (four boxes, twelve signed parts).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/group_control.hpp"
#include "core/group_inbox.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/hash.hpp"

namespace qv::core {
namespace {

// Member indexes run from 0 to 62, so kMembers - 1 is the last member in the roster.
constexpr std::size_t kMembers = 63;
// Serves both as the roster version and as the epoch of every wrap rotation, so sessions and
// rotations agree on it.
constexpr std::uint64_t kEpoch = 900;
constexpr std::uint64_t kNow = 1'750'000'000;

// Answers nonce 0 whatever the input, so plans and messages are built with no search time in the
// figures.
std::uint64_t no_work(crypto::ByteView, crypto::View<32>, crypto::ByteView) { return 0; }

crypto::Array<32> bytes_of(const std::string& tag) { return crypto::sha256(crypto::as_bytes(tag)); }

struct Fixture {
  crypto::Array<32> admin_account = bytes_of("admin");
  // Built once per fixture; the group key, and through it the group id below, both derive from
  // these keys.
  ControlKeys keys = admin_control_keys(admin_account, 0, 1);
  crypto::Array<32> group_key = crypto::wauth_public_key(keys.write_key);
  GroupPlanInput input{};
  std::vector<crypto::Array<32>> accounts;
  std::vector<InboxItem> poll;
  GroupPublishPlan plan;

  Fixture() {
    const crypto::Array<32> gid = crypto::group_id(group_key);
    input.roster.version = kEpoch;
    input.roster.group_name = "Aile";
    for (std::size_t i = 0; i < kMembers; ++i) {
      accounts.push_back(bytes_of("account " + std::to_string(i)));
      // Each roster key derives from an account and the group id, so member i's session must use
      // accounts[i] to match its own roster entry.
      input.roster.keys.push_back(crypto::group_identity_public(accounts.back(), gid));
      // The rotation for member i is seeded with "root i", the same root member() gives that
      // member's session.
      input.rotations.push_back(
          crypto::new_group_wrap_rotation(bytes_of("root " + std::to_string(i)), kEpoch));
    }
    input.new_secret = crypto::Secret<32>(bytes_of("group secret"));
    // The plan is built once here and reused by BM_ApplyControlBoxLastMember; the dereference
    // assumes the build succeeds.
    plan = *build_group_publish(keys, 0, input, kNow, no_work);
    // The eight messages come from members 10 to 17 and sit at inbox positions 1 to 8.
    for (std::size_t i = 0; i < 8; ++i) {
      GroupSession sender = member(10 + i);
      poll.push_back(InboxItem{
          i + 1, seal_group_message(sender, 0, text_frame("merhaba").view(), no_work)->envelope});
    }
  }

  // Member i with the current roster and secret, as after a box.
  GroupSession member(std::size_t i) const {
    GroupSession s = new_group_session(0, 0, group_key, bytes_of("root " + std::to_string(i)),
                                       kEpoch, accounts[i]);
    s.roster = input.roster;
    // The secret is cloned because the fixture is const and every session needs its own copy.
    s.group_secret = input.new_secret.clone();
    return s;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_ProcessFullPoll(benchmark::State& state) {
  const Fixture& f = fixture();
  GroupSession reader = f.member(kMembers - 1);
  for (auto _ : state) {
    // The seen set and the cursors are reset on each iteration, or every pass after the first
    // would treat all eight messages as already seen and deliver none.
    clear_seen_set(reader.seen_messages);
    reader.inbox_cursors = {0, 0};
    const InboxBatch batch = process_group_inbox(reader, 0, f.poll);
    if (batch.messages.size() != f.poll.size()) state.SkipWithError("not delivered");
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_ProcessFullPoll)->Unit(benchmark::kMicrosecond);

void BM_ApplyControlBoxLastMember(benchmark::State& state) {
  const Fixture& f = fixture();
  // Made without member(), so this session starts with no roster or secret, and the box has to
  // supply them.
  GroupSession last =
      new_group_session(0, 0, f.group_key, bytes_of("root 62"), kEpoch, f.accounts[kMembers - 1]);
  apply_control_epoch(last, ControlHeader{3, f.keys.control_secret.clone()});
  const PendingBoxParts box = pending_publish_parts(f.plan);
  const std::vector<crypto::ByteView> parts(box.parts.begin(), box.parts.end());
  for (auto _ : state) {
    const BoxResult r = apply_group_control_box(last, box.period, box.epoch, parts);
    // Only the first application unlocks; later passes over the same box may report Unchanged,
    // which counts as success too.
    if (r.outcome != BoxOutcome::Unlocked && r.outcome != BoxOutcome::Unchanged) {
      state.SkipWithError("box not applied");
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ApplyControlBoxLastMember)->Unit(benchmark::kMicrosecond);

void BM_BuildPublishPlanWithoutWork(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    const auto plan = build_group_publish(f.keys, 0, f.input, kNow, no_work);
    // Twelve writes are expected, three signed parts for each of the four boxes.
    if (!plan || plan->writes.size() != 12) state.SkipWithError("no plan");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_BuildPublishPlanWithoutWork)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::core
