#pragma once
// Publishing one channel record to every relay of the list.
//
// The record's write header (its signature and its proof of work) is
// computed once, then the same header and blob go to each relay in turn,
// one after another, each over its own isolated stream with the caller's
// label. The send pipeline keeps the header of a record and offers it again
// when every relay refused, so the memory-hard work is paid once per record
// however often it is offered. Blocking: these run only inside blocking
// jobs.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wire.hpp"
#include "relay/connection.hpp"

namespace qv::relay {

// What each relay of one send did, by index in the relay list, each list
// in list order.
struct RelayPutReport {
  std::vector<std::size_t> accepted;                        // stored the record
  std::vector<std::size_t> rejected;                        // answered with a refusal
  std::vector<std::pair<std::size_t, std::string>> failed;  // connection or request error
};

inline constexpr std::string_view kNoWriteAuthorisation =
    "bu kişiyle kanal eski biçimde kurulmuş — yeniden eşleşmek gerekiyor";

// The record's write header (pow_relay_write with the production search),
// or kNoWriteAuthorisation when the record carries no write authorisation.
std::expected<core::RelayWriteHeader, std::string> record_write_header(
    const core::RelayRecord& record);

// relay_put of `blob` under `header` to each host in order, one after the
// other; a failure at one host does not stop the others.
RelayPutReport put_header_to_relays(std::span<const std::string> hosts,
                                    const core::RelayWriteHeader& header, crypto::ByteView blob,
                                    std::string_view label);

// record_write_header, then put_header_to_relays. A record without write authorisation ends the
// call with kNoWriteAuthorisation before any network use.
std::expected<RelayPutReport, std::string> put_record_to_relays(std::span<const std::string> hosts,
                                                                const core::RelayRecord& record,
                                                                std::string_view label);

namespace detail {

std::expected<core::RelayWriteHeader, std::string> record_write_header(
    const core::PowSolver& solve, const core::RelayRecord& record);
RelayPutReport put_header_to_relays(const detail::RelayTiming& timing,
                                    std::span<const std::string> hosts,
                                    const core::RelayWriteHeader& header, crypto::ByteView blob,
                                    std::string_view label);

// put_record_to_relays with the connection waits and the proof-of-work
// search passed in (tests use cheap ones).
std::expected<RelayPutReport, std::string> put_record_to_relays(const detail::RelayTiming& timing,
                                                                const core::PowSolver& solve,
                                                                std::span<const std::string> hosts,
                                                                const core::RelayRecord& record,
                                                                std::string_view label);

}  // namespace detail
}  // namespace qv::relay
