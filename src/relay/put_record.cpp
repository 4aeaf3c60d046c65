/*
 * Builds a record's write header once, then sends that same header and blob to each relay of a
 * list in order, sorting each relay's outcome by its index in the list. The detail forms take the
 * proof-of-work search and the connection timing as parameters, and the public forms pass
 * crypto::solve_pow and production_timing() through to them. put_record_to_relays ends with
 * kNoWriteAuthorisation, before any network use, when pow_relay_write gives no header.
 */
#include "relay/put_record.hpp"

namespace qv::relay {

std::expected<core::RelayWriteHeader, std::string> detail::record_write_header(
    const core::PowSolver& solve, const core::RelayRecord& record) {
  auto header = core::pow_relay_write(record, solve);
  // pow_relay_write gives nothing when the record carries no write authorisation, so the caller
  // gets the fixed kNoWriteAuthorisation text rather than a reason from core.
  if (!header) return std::unexpected(std::string(kNoWriteAuthorisation));
  return *header;
}

RelayPutReport detail::put_header_to_relays(const relay::detail::RelayTiming& timing,
                                            std::span<const std::string> hosts,
                                            const core::RelayWriteHeader& header,
                                            crypto::ByteView blob, std::string_view label) {
  RelayPutReport report;
  // Hosts are tried strictly one after another, and each index lands in exactly one of the three
  // lists. For example, with three hosts where the second refuses and the third is unreachable,
  // the report is accepted {0}, rejected {1}, failed {(2, text)}.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto r = relay::detail::relay_put_with(timing, hosts[i], blob, header, label);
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

std::expected<RelayPutReport, std::string> detail::put_record_to_relays(
    const relay::detail::RelayTiming& timing, const core::PowSolver& solve,
    std::span<const std::string> hosts, const core::RelayRecord& record, std::string_view label) {
  const auto header = record_write_header(solve, record);
  if (!header) return std::unexpected(header.error());
  // The blob sent is the record's own blob, the one the header was computed for.
  return put_header_to_relays(timing, hosts, *header, record.blob, label);
}

std::expected<core::RelayWriteHeader, std::string> record_write_header(
    const core::RelayRecord& record) {
  return detail::record_write_header(crypto::solve_pow, record);
}

RelayPutReport put_header_to_relays(std::span<const std::string> hosts,
                                    const core::RelayWriteHeader& header, crypto::ByteView blob,
                                    std::string_view label) {
  return detail::put_header_to_relays(relay::detail::production_timing(), hosts, header, blob,
                                      label);
}

std::expected<RelayPutReport, std::string> put_record_to_relays(std::span<const std::string> hosts,
                                                                const core::RelayRecord& record,
                                                                std::string_view label) {
  return detail::put_record_to_relays(relay::detail::production_timing(), crypto::solve_pow, hosts,
                                      record, label);
}

}  // namespace qv::relay
