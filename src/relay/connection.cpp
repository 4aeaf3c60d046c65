/*
 * Opens one Tor SOCKS stream per relay request and runs the put, get and append requests over it.
 * Every request goes through connect_relay_with, which reads the shared socks_port once, builds
 * the isolation user name from the process id, tag and label, and retries only the connection.
 * open then raises the stream's receive time-out before a request function takes the stream.
 * Request errors get an operation prefix through prefixed; connection errors keep their own text.
 * Each public function forwards to its detail twin with production_timing, so tests can pass their
 * own sleep and time-outs.
 */
#include "relay/connection.hpp"

#include <array>
#include <mutex>
#include <thread>

#include "core/cover.hpp"
#include "crypto/bytes.hpp"
#include "platform/random.hpp"
#include "tor/socks5.hpp"

namespace qv::relay {

// Zero means no port is known. Every connect_relay_with call then fails at once with kTorNotReady,
// without an attempt or a pause.
std::atomic<std::uint16_t> socks_port{0};

const std::string& process_isolation_id() {
  // A function-local static is initialised exactly once, even when several
  // threads make their first request at the same time.
  static const std::string id = [] {
    // The drawn id stays fixed for the whole process, so every user name of this run shares it,
    // while a new run draws a different one.
    std::array<std::uint8_t, 16> bytes{};
    platform::random_bytes(bytes);
    return crypto::to_hex(bytes);
  }();
  return id;
}

// For example, tag "qv-get" and label "davet" give "<id>-qv-get-davet". The same name goes into
// every attempt of one connect_relay_with call.
std::string socks_user_name(std::string_view tag, std::string_view label) {
  std::string name = process_isolation_id();
  name += '-';
  name += tag;
  name += '-';
  name += label;
  return name;
}

namespace detail {

// Built once on first call. It holds a real sleep, the SOCKS receive time-out from the tor module
// and the relay's 120000 ms receive time-out.
const RelayTiming& production_timing() {
  static const RelayTiming timing{
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      tor::kSocksReceiveTimeout,
      kRelayReceiveTimeout,
  };
  return timing;
}

std::chrono::milliseconds draw_retry_pause() {
  // 1700 + ⌊r · 601 / 65536⌋ for two random bytes r: the timers' 15 % spread.
  return std::chrono::milliseconds(core::jittered_value(2000, 15));
}

// Each attempt is a fresh SOCKS connect with the same port and user name. With attempts = 3 and
// every try failing, this makes three connects and two pauses, then returns the third error. With
// attempts = 0 the loop never runs and the result is an empty error text.
std::expected<tor::StreamPtr, std::string> connect_relay_with(const RelayTiming& timing,
                                                              std::string_view host,
                                                              unsigned attempts,
                                                              std::string_view tag,
                                                              std::string_view label) {
  // One reading serves every attempt of this call.
  const std::uint16_t port = socks_port.load();
  if (port == 0) return std::unexpected(std::string(kTorNotReady));
  const std::string user = socks_user_name(tag, label);
  std::string last_error;
  for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
    auto stream = tor::detail::socks5_connect_with(port, host, kRelayPort, user,
                                                   timing.socks_receive_timeout);
    if (stream) return stream;
    last_error = std::move(stream.error());
    // No pause follows the last attempt, so a call that fails every try returns right after its
    // final connect.
    if (attempt < attempts) timing.sleep(draw_retry_pause());
  }
  return std::unexpected(std::move(last_error));
}

namespace {

// A connected stream with the relay's receive time-out; failing to set it
// leaves the SOCKS exchange's shorter one in place, which only makes a slow
// relay fail sooner.
std::expected<tor::StreamPtr, std::string> open(const RelayTiming& timing, std::string_view host,
                                                unsigned attempts, std::string_view tag,
                                                std::string_view label) {
  auto stream = connect_relay_with(timing, host, attempts, tag, label);
  if (stream) (void)(*stream)->set_receive_timeout(timing.relay_receive_timeout);
  return stream;
}

// Only an error is rewritten, as prefix plus text, for example "GET v1: " followed by the
// request's error. A value passes through unchanged.
template <typename T>
std::expected<T, std::string> prefixed(std::expected<T, std::string> r, std::string_view prefix) {
  if (!r) return std::unexpected(std::string(prefix) + r.error());
  return r;
}

}  // namespace

// Connection failures return open's text without a prefix. Only errors raised by the request
// itself carry kPutV1Prefix or kLegacyPutPrefix.
std::expected<bool, std::string> relay_put_with(const RelayTiming& timing, std::string_view host,
                                                crypto::ByteView blob,
                                                const core::RelayWriteHeader& header,
                                                std::string_view label) {
  auto stream = open(timing, host, kWriteAttempts, kPutTag, label);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (header.kind == core::kAuthorizedWrite) {
    // This check runs after connecting, so a wrong-sized authorized blob still costs a connection.
    // The stream is closed before the error returns. The legacy path has no size check here.
    if (blob.size() != kBlobSize) {
      (*stream)->close();
      return std::unexpected(std::string(kBlobSizeUnexpected));
    }
    // first<kBlobSize>() takes a fixed-size view, which the size check just above makes valid. The
    // stream is moved into the request.
    return prefixed(request_put_v1(std::move(*stream), header.slot, header.work, header.write_key,
                                   header.signature, blob.first<kBlobSize>()),
                    kPutV1Prefix);
  }
  return prefixed(write_legacy_put(std::move(*stream), header.slot, blob), kLegacyPutPrefix);
}

// A read uses kReadAttempts and the get tag, so its user name differs from a write's for the same
// label.
std::expected<Blob, std::string> relay_get_with(const RelayTiming& timing, std::string_view host,
                                                crypto::View<32> slot, std::string_view label) {
  auto stream = open(timing, host, kReadAttempts, kGetTag, label);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return prefixed(request_get(std::move(*stream), slot), kGetPrefix);
}

std::expected<AppendResult, std::string> relay_append_with(
    const RelayTiming& timing, std::string_view host, crypto::View<32> inbox,
    std::uint64_t pow_counter, crypto::ByteView blob, std::string_view label) {
  // Unlike the put path, the size is checked before open, so a bad blob never opens a connection.
  // The append uses kPutTag, which groups it with writes.
  if (blob.size() != kBlobSize) return std::unexpected(std::string(kGroupBlobSize));
  auto stream = open(timing, host, kWriteAttempts, kPutTag, label);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return prefixed(request_append(std::move(*stream), inbox, pow_counter, blob.first<kBlobSize>()),
                  kAppendPrefix);
}

// The hosts are tried one after another. Each gets its own connection with full retries, and
// failure texts are dropped after counting. With three hosts and one failure, blobs holds two,
// any_failed is true and all_failed is false.
RelayFetchReport relay_get_from_each_with(const RelayTiming& timing,
                                          std::span<const std::string> hosts, crypto::View<32> slot,
                                          std::string_view label) {
  RelayFetchReport report;
  std::size_t failures = 0;
  for (const std::string& host : hosts) {
    auto blob = relay_get_with(timing, host, slot, label);
    if (blob) {
      report.blobs.push_back(*blob);
    } else {
      ++failures;
    }
  }
  report.any_failed = failures > 0;
  // An empty list would otherwise count as all failed, since 0 == 0. Here it yields no blobs and
  // both flags false.
  report.all_failed = !hosts.empty() && failures == hosts.size();
  return report;
}

}  // namespace detail

// Each public function forwards to its detail version with production_timing. Only the detail
// versions take a timing, for tests.
std::expected<tor::StreamPtr, std::string> connect_relay(std::string_view host, unsigned attempts,
                                                         std::string_view tag,
                                                         std::string_view label) {
  return detail::connect_relay_with(detail::production_timing(), host, attempts, tag, label);
}

std::expected<bool, std::string> relay_put(std::string_view host, crypto::ByteView blob,
                                           const core::RelayWriteHeader& header,
                                           std::string_view label) {
  return detail::relay_put_with(detail::production_timing(), host, blob, header, label);
}

std::expected<Blob, std::string> relay_get(std::string_view host, crypto::View<32> slot,
                                           std::string_view label) {
  return detail::relay_get_with(detail::production_timing(), host, slot, label);
}

std::expected<AppendResult, std::string> relay_append(std::string_view host, crypto::View<32> inbox,
                                                      std::uint64_t pow_counter,
                                                      crypto::ByteView blob,
                                                      std::string_view label) {
  return detail::relay_append_with(detail::production_timing(), host, inbox, pow_counter, blob,
                                   label);
}

RelayFetchReport relay_get_from_each(std::span<const std::string> hosts, crypto::View<32> slot,
                                     std::string_view label) {
  return detail::relay_get_from_each_with(detail::production_timing(), hosts, slot, label);
}

}  // namespace qv::relay
