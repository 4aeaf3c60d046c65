#pragma once
// Relay connections: one isolated Tor stream per relay request.
//
// Every request goes through Tor's SOCKS port on 127.0.0.1 to the relay's
// onion host at port 80, on a stream of its own. The SOCKS user name (also
// the password) is
//
//   <process isolation id> "-" <tag> "-" <label>
//
// with the tag "qv-put" for writes and "qv-get" for reads, and a label the
// caller picks for what the request belongs to ("davet" for invites, "k"
// and the contact slot for a conversation, "g" and the group slot for a
// group, "genel" while no chat is active). Tor keeps streams with different
// credentials on different circuits, so the reads and writes of one
// conversation, different conversations, groups and invites never share a
// circuit, and no two runs of the program share one.
//
// Only the connection is retried (5 attempts for writes, 3 for reads, with
// a pause of 1700 to 2300 ms between them); a request once sent is never
// sent again. A connection that fails every attempt returns the last
// failure's text as it is; a request that fails afterwards returns its text
// behind the operation's prefix. A refused write is not an error.
//
// These calls block for seconds or minutes: they run only on the blocking
// workers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire.hpp"
#include "crypto/bytes.hpp"
#include "relay/requests.hpp"
#include "tor/stream.hpp"

namespace qv::relay {

// The SOCKS port learnt from Tor; 0 while none is known (before Tor is up,
// after a transport failed, after Tor was found gone). Read here, written by
// the Tor start and status commands.
extern std::atomic<std::uint16_t> socks_port;

inline constexpr std::uint16_t kRelayPort = 80;
inline constexpr std::string_view kPutTag = "qv-put";
inline constexpr std::string_view kGetTag = "qv-get";
inline constexpr unsigned kWriteAttempts = 5;
inline constexpr unsigned kReadAttempts = 3;
inline constexpr std::chrono::milliseconds kRelayReceiveTimeout{120000};

inline constexpr std::string_view kTorNotReady = "tor hazır değil (SOCKS portu henüz bilinmiyor)";
inline constexpr std::string_view kBlobSizeUnexpected = "blob boyutu beklenmedik";
inline constexpr std::string_view kGroupBlobSize = "grup blob boyutu";

// The prefixes of request errors, by operation.
inline constexpr std::string_view kPutV1Prefix = "PUT v1: ";
inline constexpr std::string_view kLegacyPutPrefix = "PUT: ";
inline constexpr std::string_view kGetPrefix = "GET v1: ";
inline constexpr std::string_view kAppendPrefix = "grup APPEND: ";
inline constexpr std::string_view kGroupPollPrefix = "grup POLL: ";
inline constexpr std::string_view kBatchGetPrefix = "toplu GET v1: ";

// 32 lower-case hex characters from 16 random bytes, made once per process
// on first use and the same for every caller until the process ends.
const std::string& process_isolation_id();

// The SOCKS user name (and password) of a request: id "-" tag "-" label.
std::string socks_user_name(std::string_view tag, std::string_view label);

// What relay_get_from_each read: one blob per relay that answered, in list
// order, and whether every relay (of a non-empty list) or any relay failed.
struct RelayFetchReport {
  std::vector<Blob> blobs;
  bool all_failed = false;
  bool any_failed = false;
};

// A stream to `host`:80 through the SOCKS port, in up to `attempts` tries.
// "tor hazır değil (SOCKS portu henüz bilinmiyor)" at once when no SOCKS
// port is known; otherwise the last attempt's error text, without prefix.
std::expected<tor::StreamPtr, std::string> connect_relay(std::string_view host, unsigned attempts,
                                                         std::string_view tag,
                                                         std::string_view label);

// Puts `blob` as the header says: a PutV1 for kind 1 (a blob that is not
// 4096 bytes is "blob boyutu beklenmedik", found after connecting), the
// legacy put for any other kind. True when the relay stored it, false when
// it refused; an error text otherwise.
std::expected<bool, std::string> relay_put(std::string_view host, crypto::ByteView blob,
                                           const core::RelayWriteHeader& header,
                                           std::string_view label);

// The blob of `slot`.
std::expected<Blob, std::string> relay_get(std::string_view host, crypto::View<32> slot,
                                           std::string_view label);

// Appends `blob` to a group inbox; "grup blob boyutu" before any connection
// when it is not 4096 bytes.
std::expected<AppendResult, std::string> relay_append(std::string_view host, crypto::View<32> inbox,
                                                      std::uint64_t pow_counter,
                                                      crypto::ByteView blob,
                                                      std::string_view label);

// relay_get on each host in turn (never in parallel); never fails as a
// whole.
RelayFetchReport relay_get_from_each(std::span<const std::string> hosts, crypto::View<32> slot,
                                     std::string_view label);

namespace detail {

// The waits of a connection, injectable so tests run in milliseconds.
// Production code uses production_timing() only.
struct RelayTiming {
  // Sleeps the pause between two attempts (the drawn length is passed in).
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds socks_receive_timeout;
  std::chrono::milliseconds relay_receive_timeout;
};
const RelayTiming& production_timing();

// The pause between two connection attempts: 1700 + ⌊r · 601 / 65536⌋ ms
// for a random u16 r (jittered_value(2000, 15)).
std::chrono::milliseconds draw_retry_pause();

std::expected<tor::StreamPtr, std::string> connect_relay_with(const RelayTiming& timing,
                                                              std::string_view host,
                                                              unsigned attempts,
                                                              std::string_view tag,
                                                              std::string_view label);
std::expected<bool, std::string> relay_put_with(const RelayTiming& timing, std::string_view host,
                                                crypto::ByteView blob,
                                                const core::RelayWriteHeader& header,
                                                std::string_view label);
std::expected<Blob, std::string> relay_get_with(const RelayTiming& timing, std::string_view host,
                                                crypto::View<32> slot, std::string_view label);
std::expected<AppendResult, std::string> relay_append_with(
    const RelayTiming& timing, std::string_view host, crypto::View<32> inbox,
    std::uint64_t pow_counter, crypto::ByteView blob, std::string_view label);
RelayFetchReport relay_get_from_each_with(const RelayTiming& timing,
                                          std::span<const std::string> hosts, crypto::View<32> slot,
                                          std::string_view label);

}  // namespace detail
}  // namespace qv::relay
