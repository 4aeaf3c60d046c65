/*
 * Publishes one record to each relay of the list in order, computing the write header once and
 * reusing it for every host. Each host's outcome is filed by its index as accepted, rejected or
 * failed, so the report keeps list order. The public entry point only binds production timing and
 * the real proof-of-work solver to the detail form.
 */
#include "chat/put_record.hpp"

namespace qv::chat {

std::expected<RelayPutReport, std::string> detail::put_record_to_relays(
    const relay::detail::RelayTiming& timing, const core::PowSolver& solve,
    std::span<const std::string> hosts, const core::RelayRecord& record, std::string_view label) {
  const auto header = core::pow_relay_write(record, solve);
  // No header means no relay is contacted at all.
  if (!header) return std::unexpected(std::string(kNoWriteAuthorisation));
  RelayPutReport report;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto r = relay::detail::relay_put_with(timing, hosts[i], record.blob, *header, label);
    // An error means the request itself failed; a value of false means the relay answered and
    // refused.
    if (!r) {
      report.failed.emplace_back(i, std::move(r.error()));
    } else if (*r) {
      report.accepted.push_back(i);
    } else {
      report.rejected.push_back(i);
    }
  }
  return report;
}

std::expected<RelayPutReport, std::string> put_record_to_relays(std::span<const std::string> hosts,
                                                                const core::RelayRecord& record,
                                                                std::string_view label) {
  return detail::put_record_to_relays(relay::detail::production_timing(), crypto::solve_pow, hosts,
                                      record, label);
}

}  // namespace qv::chat
