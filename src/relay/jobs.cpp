/*
 * Wraps each relay and Tor operation as a job on the blocking pool, so the caller gets a handle
 * instead of blocking. Each detail function moves its arguments, including a RelayTiming copy,
 * into the lambda it spawns. The job therefore owns everything it uses after the caller returns,
 * and the lambda runs the connection.cpp call or a request function on a worker. The public
 * functions of the same names bind production_timing and crypto::solve_pow and forward.
 * bring_up_tor opens Tor's control connection, waits for bootstrap and learns the SOCKS port, and
 * when Tor is gone it reports Tor's own end instead of the failing step.
 */
#include "relay/jobs.hpp"

#include "platform/random.hpp"

namespace qv::relay {
namespace {

// Every invite job uses this one label, whatever the host. Invite reads and writes still differ in
// their user names through the tag.
constexpr std::string_view kInviteLabel = "davet";

// A connection for a read request, with the relay's receive time-out set
// (a failure to set it leaves the SOCKS time-out, which also ends a wait).
Result<tor::StreamPtr> connect_for_read(const detail::RelayTiming& timing, std::string_view host,
                                        std::string_view label) {
  // Matches connection.cpp's open with read attempts and the get tag. Batch get and group poll use
  // it because they call their request functions directly.
  auto stream = detail::connect_relay_with(timing, host, kReadAttempts, kGetTag, label);
  if (stream) (void)(*stream)->set_receive_timeout(timing.relay_receive_timeout);
  return stream;
}

// Same behaviour as prefixed in connection.cpp, with the prefix first: only an error gains the
// prefix.
template <typename T>
Result<T> with_prefix(std::string_view prefix, Result<T> r) {
  if (!r) return std::unexpected(std::string(prefix) + r.error());
  return r;
}

}  // namespace

// Collapses the result to one bool. Only a stored write gives true; a refusal and any error both
// give false, and the error text is dropped.
Job<bool> detail::put_invite_reply_job(app::BlockingPool& pool, RelayTiming timing,
                                       std::string host, core::RelayWriteHeader header,
                                       Blob answer) {
  // Captures by value, so the job keeps working from its own timing, host, header and answer after
  // the caller's copies are gone.
  return pool.spawn([timing = std::move(timing), host = std::move(host), header, answer] {
    const auto r = relay_put_with(timing, host, answer, header, kInviteLabel);
    return r.has_value() && *r;
  });
}

// Returns relay_get_with's result as it is, error text included: connection errors unprefixed,
// request errors behind "GET v1: ".
Job<Result<Blob>> detail::get_invite_blob_job(app::BlockingPool& pool, RelayTiming timing,
                                              std::string host, Address slot) {
  return pool.spawn([timing = std::move(timing), host = std::move(host), slot] {
    return relay_get_with(timing, host, slot, kInviteLabel);
  });
}

// Keeps Result<bool>, unlike the reply job, so the caller can tell a refusal (false) from a failed
// request (error text).
Job<Result<bool>> detail::put_invite_bundle_job(app::BlockingPool& pool, RelayTiming timing,
                                                std::string host, core::RelayWriteHeader header,
                                                Blob bundle) {
  return pool.spawn([timing = std::move(timing), host = std::move(host), header, bundle] {
    return relay_put_with(timing, host, bundle, header, kInviteLabel);
  });
}

// The solver and record are moved into the job, and put_record_to_relays runs on the worker with
// the job's own copies of timing, hosts and label.
Job<Result<RelayPutReport>> detail::channel_send_job(app::BlockingPool& pool, RelayTiming timing,
                                                     core::PowSolver solve,
                                                     std::vector<std::string> hosts,
                                                     core::RelayRecord record, std::string label) {
  return pool.spawn([timing = std::move(timing), solve = std::move(solve), hosts = std::move(hosts),
                     record = std::move(record), label = std::move(label)] {
    return detail::put_record_to_relays(timing, solve, hosts, record, label);
  });
}

// Takes no timing and no host. The job only runs record_write_header with the given solver on a
// worker and hands back its result.
Job<Result<core::RelayWriteHeader>> detail::record_header_job(app::BlockingPool& pool,
                                                              core::PowSolver solve,
                                                              core::RelayRecord record) {
  return pool.spawn([solve = std::move(solve), record = std::move(record)] {
    return detail::record_write_header(solve, record);
  });
}

// The result is a RelayPutReport, not a Result, so this job has no error channel of its own.
// Whatever put_header_to_relays reports is passed on.
Job<RelayPutReport> detail::put_header_job(app::BlockingPool& pool, RelayTiming timing,
                                           std::vector<std::string> hosts,
                                           core::RelayWriteHeader header, Blob blob,
                                           std::string label) {
  return pool.spawn([timing = std::move(timing), hosts = std::move(hosts), header, blob,
                     label = std::move(label)] {
    return detail::put_header_to_relays(timing, hosts, header, blob, label);
  });
}

// The hosts vector lives in the lambda, so the span handed to relay_get_from_each_with stays valid
// for the whole fetch.
Job<RelayFetchReport> detail::fetch_from_relays_job(app::BlockingPool& pool, RelayTiming timing,
                                                    std::vector<std::string> hosts, Address slot,
                                                    std::string label) {
  return pool.spawn(
      [timing = std::move(timing), hosts = std::move(hosts), slot, label = std::move(label)] {
        return relay_get_from_each_with(timing, hosts, slot, label);
      });
}

Job<Result<std::vector<Blob>>> detail::batch_get_job(app::BlockingPool& pool, RelayTiming timing,
                                                     std::string host,
                                                     std::vector<Address> addresses,
                                                     std::string label) {
  // The explicit return type is needed because the two returns have different types,
  // std::unexpected and the prefixed Result. Without it the lambda's return type could not be
  // deduced.
  return pool.spawn([timing = std::move(timing), host = std::move(host),
                     addresses = std::move(addresses),
                     label = std::move(label)]() -> Result<std::vector<Blob>> {
    // A single connection serves every address in one request. A connection failure returns
    // unprefixed; a request failure returns behind "toplu GET v1: ".
    auto stream = connect_for_read(timing, host, label);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return with_prefix(kBatchGetPrefix, request_batch_get(std::move(*stream), addresses));
  });
}

// The same as get_invite_blob_job except for the caller-chosen label, which decides the circuit
// this read shares.
Job<Result<Blob>> detail::get_blob_job(app::BlockingPool& pool, RelayTiming timing,
                                       std::string host, Address slot, std::string label) {
  return pool.spawn(
      [timing = std::move(timing), host = std::move(host), slot, label = std::move(label)] {
        return relay_get_with(timing, host, slot, label);
      });
}

// The blob is moved into the job, and relay_put_with picks the PutV1 or legacy put from the header
// on the worker.
Job<Result<bool>> detail::put_blob_job(app::BlockingPool& pool, RelayTiming timing,
                                       std::string host, core::RelayWriteHeader header,
                                       crypto::Bytes blob, std::string label) {
  return pool.spawn(
      [timing = std::move(timing), host = std::move(host), header, blob = std::move(blob),
       label = std::move(label)] { return relay_put_with(timing, host, blob, header, label); });
}

// relay_append_with's 4096-byte check runs inside the job, so a wrong size still arrives through
// the handle as an error, not at spawn time.
Job<Result<AppendResult>> detail::append_group_blob_job(app::BlockingPool& pool, RelayTiming timing,
                                                        std::string host, Address inbox,
                                                        std::uint64_t pow_counter,
                                                        crypto::Bytes blob, std::string label) {
  return pool.spawn([timing = std::move(timing), host = std::move(host), inbox, pow_counter,
                     blob = std::move(blob), label = std::move(label)] {
    return relay_append_with(timing, host, inbox, pow_counter, blob, label);
  });
}

// The cursor is passed through unchanged to request_group_fetch. Errors follow batch get's
// pattern, with "grup POLL: " on request failures only.
Job<Result<std::vector<core::InboxItem>>> detail::group_poll_job(app::BlockingPool& pool,
                                                                 RelayTiming timing,
                                                                 std::string host, Address inbox,
                                                                 std::uint64_t cursor,
                                                                 std::string label) {
  return pool.spawn([timing = std::move(timing), host = std::move(host), inbox, cursor,
                     label = std::move(label)]() -> Result<std::vector<core::InboxItem>> {
    auto stream = connect_for_read(timing, host, label);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return with_prefix(kGroupPollPrefix, request_group_fetch(std::move(*stream), inbox, cursor));
  });
}

// Binds production_timing. The header and answer are copied into the detail call, and the host is
// moved.
Job<bool> put_invite_reply_job(app::BlockingPool& pool, std::string host,
                               core::RelayWriteHeader header, Blob answer) {
  return detail::put_invite_reply_job(pool, detail::production_timing(), std::move(host), header,
                                      answer);
}

Job<Result<Blob>> get_invite_blob_job(app::BlockingPool& pool, std::string host, Address slot) {
  return detail::get_invite_blob_job(pool, detail::production_timing(), std::move(host), slot);
}

Job<Result<bool>> put_invite_bundle_job(app::BlockingPool& pool, std::string host,
                                        core::RelayWriteHeader header, Blob bundle) {
  return detail::put_invite_bundle_job(pool, detail::production_timing(), std::move(host), header,
                                       bundle);
}

// Binds crypto::solve_pow as the solver that the record write uses.
Job<Result<RelayPutReport>> channel_send_job(app::BlockingPool& pool,
                                             std::vector<std::string> hosts,
                                             core::RelayRecord record, std::string label) {
  return detail::channel_send_job(pool, detail::production_timing(), crypto::solve_pow,
                                  std::move(hosts), std::move(record), std::move(label));
}

Job<Result<core::RelayWriteHeader>> record_header_job(app::BlockingPool& pool,
                                                      core::RelayRecord record) {
  return detail::record_header_job(pool, crypto::solve_pow, std::move(record));
}

Job<RelayPutReport> put_header_job(app::BlockingPool& pool, std::vector<std::string> hosts,
                                   core::RelayWriteHeader header, Blob blob, std::string label) {
  return detail::put_header_job(pool, detail::production_timing(), std::move(hosts), header, blob,
                                std::move(label));
}

Job<RelayFetchReport> fetch_from_relays_job(app::BlockingPool& pool, std::vector<std::string> hosts,
                                            Address slot, std::string label) {
  return detail::fetch_from_relays_job(pool, detail::production_timing(), std::move(hosts), slot,
                                       std::move(label));
}

Job<Result<std::vector<Blob>>> batch_get_job(app::BlockingPool& pool, std::string host,
                                             std::vector<Address> addresses, std::string label) {
  return detail::batch_get_job(pool, detail::production_timing(), std::move(host),
                               std::move(addresses), std::move(label));
}

Job<Result<Blob>> get_blob_job(app::BlockingPool& pool, std::string host, Address slot,
                               std::string label) {
  return detail::get_blob_job(pool, detail::production_timing(), std::move(host), slot,
                              std::move(label));
}

Job<Result<bool>> put_blob_job(app::BlockingPool& pool, std::string host,
                               core::RelayWriteHeader header, crypto::Bytes blob,
                               std::string label) {
  return detail::put_blob_job(pool, detail::production_timing(), std::move(host), header,
                              std::move(blob), std::move(label));
}

Job<Result<AppendResult>> append_group_blob_job(app::BlockingPool& pool, std::string host,
                                                Address inbox, std::uint64_t pow_counter,
                                                crypto::Bytes blob, std::string label) {
  return detail::append_group_blob_job(pool, detail::production_timing(), std::move(host), inbox,
                                       pow_counter, std::move(blob), std::move(label));
}

Job<Result<std::vector<core::InboxItem>>> group_poll_job(app::BlockingPool& pool, std::string host,
                                                         Address inbox, std::uint64_t cursor,
                                                         std::string label) {
  return detail::group_poll_job(pool, detail::production_timing(), std::move(host), inbox, cursor,
                                std::move(label));
}

// Runs three steps in order: open the control connection, wait for bootstrap, then query the SOCKS
// port. The first failure ends the call through failed, and success returns the port.
TorBringUp detail::bring_up_tor(const Path& data_dir, std::chrono::milliseconds control_limit,
                                std::chrono::milliseconds bootstrap_limit,
                                const tor::detail::ControlTiming& timing,
                                const tor::detail::NonceSource& nonce, std::stop_token stop,
                                const tor::TorExit& tor) {
  // Given to the open and bootstrap steps so their waits can end once the Tor process has ended.
  // It holds tor by reference, which is valid because it is used only within this call.
  const tor::detail::TorEndedCheck tor_ended = [&tor] { return tor.ended().has_value(); };
  // A step that failed because tor is gone says so, with tor's own reason:
  // the step's own text ("control_port dosyası okunamadı", "kontrol portu
  // kapandı") would blame what only followed from it.
  const auto failed = [&](std::string_view prefix, const std::string& text) -> TorBringUp {
    // A stop request keeps its own text. Any other failure asks whether Tor ended: with no wait
    // when the step already reported kTorEnded, else within kTorEndGrace.
    if (text != tor::detail::kStopped) {
      const auto within =
          text == tor::detail::kTorEnded ? std::chrono::milliseconds(0) : kTorEndGrace;
      if (auto reason = tor.ended(within)) {
        // An ended Tor with an empty reason gets the message without a reason part.
        if (reason->empty()) return std::unexpected("tor açılırken kapandı");
        return std::unexpected("tor açılırken kapandı: " + *reason);
      }
    }
    // Tor is still running, or the step was stopped, so the step's own prefix and text stand.
    return std::unexpected(std::string(prefix) + text);
  };
  // The connection lives in this scope only: every return closes it.
  auto control =
      tor::detail::open_tor_control(data_dir, control_limit, timing, nonce, stop, tor_ended);
  if (!control) return failed("tor kontrolüne bağlanılamadı: ", control.error());
  if (auto boot = tor::detail::wait_bootstrap(*control, bootstrap_limit, timing.bootstrap_poll,
                                              stop, tor_ended);
      !boot) {
    return failed("tor bootstrap tamamlanamadı: ", boot.error());
  }
  auto port = tor::query_socks_port(*control);
  if (!port) return failed("tor SOCKS portu öğrenilemedi: ", port.error());
  return *port;
}

// Uses kControlLimit, the default ControlTiming, and 32-byte nonces from try_random_bytes. The
// seconds limit converts to milliseconds without loss.
TorBringUp bring_up_tor(const Path& data_dir, std::chrono::seconds bootstrap_limit,
                        std::stop_token stop, tor::TorExit tor) {
  return detail::bring_up_tor(
      data_dir, kControlLimit, bootstrap_limit, tor::detail::ControlTiming{},
      [](std::span<std::uint8_t, 32> out) { return platform::try_random_bytes(out); },
      std::move(stop), tor);
}

// The stop token is moved into the job, so the caller can still end a bring-up in progress through
// its own stop source.
app::JobHandle<TorBringUp> tor_bring_up_job(app::BlockingPool& pool, Path data_dir,
                                            std::chrono::seconds bootstrap_limit,
                                            std::stop_token stop, tor::TorExit tor) {
  return pool.spawn(
      [data_dir = std::move(data_dir), bootstrap_limit, stop = std::move(stop),
       tor = std::move(tor)] { return bring_up_tor(data_dir, bootstrap_limit, stop, tor); });
}

}  // namespace qv::relay
