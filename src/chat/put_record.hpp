#pragma once
// Publishing one channel record to every relay of the list.
//
// The record's write header (its signature and its proof of work) is
// computed once, then the same header and blob go to each relay in turn,
// one after another, each over its own isolated stream with the caller's
// label. Blocking: it runs only inside the channel send job.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wire.hpp"
#include "relay/connection.hpp"

namespace qv::chat {

// What each relay of one send did, by index in the relay list, each list
// in list order.
struct RelayPutReport {
  std::vector<std::size_t> accepted;                        // stored the record
  std::vector<std::size_t> rejected;                        // answered with a refusal
  std::vector<std::pair<std::size_t, std::string>> failed;  // connection or request error
};

inline constexpr std::string_view kNoWriteAuthorisation =
    "bu kişiyle kanal eski biçimde kurulmuş — yeniden eşleşmek gerekiyor";

// Computes the record's header with pow_relay_write, then relay_put to each
// host in order. A record without write authorisation ends the call with
// kNoWriteAuthorisation before any network use.
std::expected<RelayPutReport, std::string> put_record_to_relays(std::span<const std::string> hosts,
                                                                const core::RelayRecord& record,
                                                                std::string_view label);

namespace detail {

// put_record_to_relays with the connection waits and the proof-of-work
// search passed in (tests use cheap ones).
std::expected<RelayPutReport, std::string> put_record_to_relays(
    const relay::detail::RelayTiming& timing, const core::PowSolver& solve,
    std::span<const std::string> hosts, const core::RelayRecord& record, std::string_view label);

}  // namespace detail
}  // namespace qv::chat
