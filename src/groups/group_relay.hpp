#pragma once
// How the group bodies reach the relay, the clock and the proof of work.
//
// Every relay request of the group layer goes through one GroupRelay: a
// set of calls that each run one relay job and wait for it. The production
// set runs the jobs of relay/jobs.hpp on the application's blocking pool;
// tests put an in-memory relay behind the same calls, so the group bodies
// run unchanged against it (the sealing and the plan building stay real).
//
// A call is made with no cell lock held: the group bodies copy what they
// need, release their locks, then call. The proof-of-work search is one of
// these calls too, so a plan's proofs never run under a cell lock either.
//
// Group traffic goes to one relay: the built-in default relay when it
// normalises as an onion address, else the saved relay as it is stored.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "core/inbox_item.hpp"
#include "core/wire.hpp"
#include "relay/requests.hpp"

namespace qv::app {
class Application;
}

namespace qv::groups {

// A job's value, or why the job gave none (it stopped or was dropped).
template <typename T>
using Waited = std::expected<T, app::JobFailure>;
template <typename T>
using RelayResult = std::expected<T, std::string>;

struct GroupRelay {
  // relay_put of an authorised write: accepted or not, or the error text.
  std::function<Waited<RelayResult<bool>>(const std::string& host,
                                          const core::RelayWriteHeader& header,
                                          const crypto::Bytes& blob, const std::string& label)>
      put;
  // relay_append of a group envelope to an inbox.
  std::function<Waited<RelayResult<relay::AppendResult>>(
      const std::string& host, const relay::Address& inbox, std::uint64_t pow_counter,
      const crypto::Bytes& blob, const std::string& label)>
      append;
  // A group fetch of at most 8 entries from `cursor`.
  std::function<Waited<RelayResult<std::vector<core::InboxItem>>>(
      const std::string& host, const relay::Address& inbox, std::uint64_t cursor,
      const std::string& label)>
      poll;
  // One batch GET of 1 to 32 addresses; the blobs in address order.
  std::function<Waited<RelayResult<std::vector<relay::Blob>>>(
      const std::string& host, const std::vector<relay::Address>& addresses,
      const std::string& label)>
      batch_get;
  // Single reads of up to 8 addresses, all in flight at once; one answer
  // per address, in the given order.
  std::function<std::vector<Waited<RelayResult<relay::Blob>>>(
      const std::string& host, const std::vector<relay::Address>& addresses,
      const std::string& label)>
      get_each;
  // The proof-of-work search; production runs each search on the blocking
  // pool and waits for it.
  core::PowSolver solve;
  // Unix seconds.
  std::function<std::uint64_t()> now;
  // The built-in default relay (tests may leave it out).
  std::optional<std::string> default_relay;
};

// The production set: the relay jobs and the proof of work on the
// application's blocking pool, the system clock, the built-in default relay.
GroupRelay production_group_relay(app::Application& app);

// The relay of group traffic: the normalised default relay when it is
// valid, else the saved relay as stored, else none.
std::optional<std::string> group_relay_host(app::AppState& state,
                                            const std::optional<std::string>& default_relay);

// "g" and the group slot number: the stream-isolation label of a group's
// box and inbox jobs.
std::string format_group_tag(std::uint8_t slot_number);

}  // namespace qv::groups
