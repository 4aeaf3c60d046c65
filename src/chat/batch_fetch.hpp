#pragma once
// Reading many relay slots at once: every relay of a list is asked for a
// group of slot addresses in one batch GET per relay and group, and the
// 4096-byte blobs that come back are gathered into one map keyed by slot
// address.
//
// The answer is all or nothing: either an entry for every address of every
// group, or none. A caller that gets none reads the slots one at a time
// (fetch_from_relays_job), which also tells it which relay failed; a
// partial map would make it take "the relay had nothing" for "the relay was
// not asked".
//
// The blobs are neither opened nor examined here: an empty slot comes back
// as a blob of noise like any other, and telling a message from noise is
// the frame dispatch's work. Blobs are ciphertexts, so nothing here needs
// wiping.
//
// Runs in the calling task's thread and takes no lock; the requests run on
// the blocking pool, up to 8 groups times the number of relays at once,
// each on its own Tor stream under its group's label.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/blocking_pool.hpp"
#include "relay/jobs.hpp"
#include "relay/requests.hpp"

namespace qv::chat {

// What the relays answered for one slot address.
struct FetchedSlot {
  // One blob per relay and request, in the order the answers were taken
  // (the relay list's order within one request).
  std::vector<relay::Blob> records;
  // Some relay failed to answer for this address. Never set by
  // batch_fetch; the one-at-a-time fallback of the receive loop sets it.
  bool relay_failed = false;
};

// Slot addresses are hash outputs, so their first bytes spread well.
struct SlotAddressHash {
  std::size_t operator()(const relay::Address& a) const noexcept;
};

// A round's fetched slots, by address.
using RoundMap = std::unordered_map<relay::Address, FetchedSlot, SlotAddressHash>;

// One group of a batch fetch: the stream-isolation label its requests go
// under ("k" and the contact index, "genel", "g" and a group slot) and 1 to
// 32 addresses (the most one batch GET carries).
struct FetchGroup {
  std::string label;
  std::vector<relay::Address> addresses;
};

// At most this many groups have their requests in flight at once.
inline constexpr std::size_t kBatchGroupsInFlight = 8;

// batch_fetch: asks every relay of `relays` (onion host names, in the order
// given; callers pass relay_candidates' order, the built-in default relay
// first) for every group of `groups`.
//
// Groups are taken 8 at a time; for each group of such a step, in list
// order, and each relay, in list order, one batch_get_job starts on `pool`,
// all of them at once. They are awaited in the order they were started;
// the i-th blob a job answered is appended to the records of its group's
// i-th address (an address asked twice, or by two groups, collects the
// blobs of every request). The next step starts once every job of this one
// has been awaited.
//
// None, and every blob gathered so far dropped, when:
//   - `relays` or `groups` is empty;
//   - a job failed (did not run to its end), answered an error, or answered
//     a number of blobs other than its group's number of addresses (a group
//     of no address or of more than 32 gets an error from its job).
// Jobs of the failing step that were not awaited yet are left to run out on
// the pool; their answers are dropped. No error text leaves batch_fetch.
std::optional<RoundMap> batch_fetch(app::BlockingPool& pool, std::span<const std::string> relays,
                                    std::span<const FetchGroup> groups);

namespace detail {

// Starts one batch GET: relay host, addresses, label. The production form
// is relay::batch_get_job on the blocking pool; tests answer from a script.
using BatchGetStarter = std::function<relay::Job<relay::Result<std::vector<relay::Blob>>>(
    std::string host, std::vector<relay::Address> addresses, std::string label)>;

std::optional<RoundMap> batch_fetch(const BatchGetStarter& start,
                                    std::span<const std::string> relays,
                                    std::span<const FetchGroup> groups);

}  // namespace detail
}  // namespace qv::chat
