/*
 * Builds a round's relay list from the built-in default and the saved relay, and runs the
 * per-address fallback fetch that fills a RoundMap. receive_relays keeps relay_addr locked until
 * it returns, because saved_view points into the locked string.
 */
#include "chat/receive_fetch.hpp"

#include <string_view>
#include <utility>

#include "core/onion.hpp"

namespace qv::chat {

std::vector<std::string> receive_relays(app::AppState& state,
                                        const std::optional<std::string>& default_relay) {
  auto saved = state.relay_addr->lock();
  std::optional<std::string_view> saved_view;
  if (saved->has_value()) saved_view = **saved;
  std::optional<std::string_view> default_view;
  if (default_relay) default_view = *default_relay;
  return core::detail::relay_candidates_with(default_view, saved_view);
}

namespace detail {

void fetch_one_by_one(const FetchOneStarter& start, std::span<const std::string> relays,
                      std::span<const relay::Address> addresses,
                      const std::function<std::string(const relay::Address&)>& label_of,
                      RoundMap& into) {
  // The starter takes a host vector per job, so the span is copied once here.
  const std::vector<std::string> hosts(relays.begin(), relays.end());
  std::vector<relay::Job<relay::RelayFetchReport>> jobs;
  jobs.reserve(addresses.size());
  // Every job is started before the first is awaited, so the fetches run side by side.
  for (const relay::Address& a : addresses) jobs.push_back(start(hosts, a, label_of(a)));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto report = jobs[i].wait();
    // A failed job, or one where every relay failed, leaves the address out of into instead of
    // recording an empty slot.
    if (!report || report->all_failed) continue;
    FetchedSlot slot;
    slot.records = std::move(report->blobs);
    slot.relay_failed = report->any_failed;
    into[addresses[i]] = std::move(slot);
  }
}

}  // namespace detail
}  // namespace qv::chat
