/*
 * Reads many relay slots in one pass. The public form wraps relay::batch_get_job on the given pool
 * into a starter and passes it to the detail form. The detail form does all the work, so tests can
 * script the jobs instead. It starts jobs in steps of kBatchGroupsInFlight groups, awaits them in
 * start order, and appends every answered blob to its address's entry in a single RoundMap, which
 * SlotAddressHash keys.
 */
#include "chat/batch_fetch.hpp"

#include <algorithm>
#include <utility>

namespace qv::chat {

std::size_t SlotAddressHash::operator()(const relay::Address& a) const noexcept {
  std::size_t h = 0;
  // Packs the first sizeof(std::size_t) address bytes big-endian, so byte 0 ends in the top bits;
  // on a 64-bit target that is 8 bytes.
  for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | a[i];
  return h;
}

std::optional<RoundMap> batch_fetch(app::BlockingPool& pool, std::span<const std::string> relays,
                                    std::span<const FetchGroup> groups) {
  // The pool is captured by reference and used only while the starter runs, which is inside this
  // call.
  return detail::batch_fetch(
      [&pool](std::string host, std::vector<relay::Address> addresses, std::string label) {
        return relay::batch_get_job(pool, std::move(host), std::move(addresses), std::move(label));
      },
      relays, groups);
}

namespace detail {

std::optional<RoundMap> batch_fetch(const BatchGetStarter& start,
                                    std::span<const std::string> relays,
                                    std::span<const FetchGroup> groups) {
  if (relays.empty() || groups.empty()) return std::nullopt;

  struct Started {
    const FetchGroup* group;
    relay::Job<relay::Result<std::vector<relay::Blob>>> job;
  };

  RoundMap map;
  // With 20 groups and 2 relays, the steps cover groups 0–7, 8–15 and 16–19, starting 16, 16 and
  // then 8 jobs.
  for (std::size_t first = 0; first < groups.size(); first += kBatchGroupsInFlight) {
    const std::size_t end = std::min(groups.size(), first + kBatchGroupsInFlight);
    std::vector<Started> step;
    step.reserve((end - first) * relays.size());
    for (std::size_t g = first; g < end; ++g) {
      for (const std::string& host : relays) {
        // The starter takes the host, addresses and label by value, so the job gets copies;
        // Started keeps only a pointer into the caller's span.
        step.push_back({&groups[g], start(host, groups[g].addresses, groups[g].label)});
      }
    }
    // Returning early drops the handles of the jobs not awaited: they run
    // to their end on the pool and nobody takes their answers.
    for (Started& s : step) {
      auto done = s.job.wait();
      // No value means the job did not run to its end; a false inner result means the relay
      // answered an error.
      if (!done || !*done) return std::nullopt;
      std::vector<relay::Blob>& blobs = **done;
      // A count mismatch would pair blobs with the wrong addresses, so it fails the whole answer.
      if (blobs.size() != s.group->addresses.size()) return std::nullopt;
      for (std::size_t i = 0; i < blobs.size(); ++i) {
        // operator[] creates the entry on first use, so an address asked again collects one blob
        // per request.
        map[s.group->addresses[i]].records.push_back(blobs[i]);
      }
    }
  }
  return map;
}

}  // namespace detail
}  // namespace qv::chat
