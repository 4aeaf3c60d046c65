#pragma once
// What both receive loops (the open chat's and the background sweep) share
// on their way to the relays: the relay list of a round and the slow road
// of a fetch, address by address, when a batch GET did not answer.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "chat/batch_fetch.hpp"
#include "relay/jobs.hpp"

namespace qv::chat {

// The relays a round reads from: relay_candidates of the saved relay
// (read under relay_addr) with `default_relay` as the built-in default
// relay (none: no default relay), the default first. Empty when neither
// is usable.
std::vector<std::string> receive_relays(app::AppState& state,
                                        const std::optional<std::string>& default_relay);

namespace detail {

// One fallback fetch: every relay of the list asked for one address under
// the label. Production form: relay::fetch_from_relays_job.
using FetchOneStarter = std::function<relay::Job<relay::RelayFetchReport>(
    std::vector<std::string> hosts, relay::Address address, std::string label)>;

// One wave of the fallback: one job per address, all started before the
// first is awaited, each under `label_of` its address; awaited in order. A
// job that failed, or in which every relay failed, leaves its address out
// of `into`; otherwise the address gets the blobs found and whether some
// relay failed.
void fetch_one_by_one(const FetchOneStarter& start, std::span<const std::string> relays,
                      std::span<const relay::Address> addresses,
                      const std::function<std::string(const relay::Address&)>& label_of,
                      RoundMap& into);

}  // namespace detail
}  // namespace qv::chat
