#pragma once
// The blocking jobs: relay requests and the Tor bring-up, packed as
// closures that own copies of their inputs and run on the blocking pool
// while their asynchronous caller waits on the handle.
//
// A job holds no reference into the session, the application state or any
// lock, and takes no lock while it runs. Network and protocol failures are
// values (error texts), never stops of the process. A started job runs to
// its end even when its caller stops waiting; its value is then dropped.
// Every stream and control connection a job opens is closed before it
// returns.

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "app/blocking_pool.hpp"
#include "core/inbox_item.hpp"
#include "core/wire.hpp"
#include "platform/files.hpp"
#include "relay/connection.hpp"
#include "relay/put_record.hpp"
#include "relay/requests.hpp"
#include "tor/control.hpp"
#include "tor/launch.hpp"

namespace qv::relay {

using platform::Path;

template <typename T>
using Job = app::JobHandle<T>;
template <typename T>
using Result = std::expected<T, std::string>;

// Relay jobs. Each copies its inputs into the closure; the label goes into
// the SOCKS user name of every stream the job opens. Connection failures
// come back without a prefix; request failures behind the operation's
// prefix (connection.hpp).

// relay_put of an invite answer with the label "davet" (5 attempts). True
// only when the relay stored it: a refusal and every error give false (the
// inviter cannot tell them apart either).
Job<bool> put_invite_reply_job(app::BlockingPool& pool, std::string host,
                               core::RelayWriteHeader header, Blob answer);

// relay_get with the label "davet" (3 attempts).
Job<Result<Blob>> get_invite_blob_job(app::BlockingPool& pool, std::string host, Address slot);

// relay_put of an invite bundle with the label "davet": accepted or not,
// or the error text.
Job<Result<bool>> put_invite_bundle_job(app::BlockingPool& pool, std::string host,
                                        core::RelayWriteHeader header, Blob bundle);

// put_record_to_relays: the proof of work, then one relay_put per relay
// (5 attempts each).
Job<Result<RelayPutReport>> channel_send_job(app::BlockingPool& pool,
                                             std::vector<std::string> hosts,
                                             core::RelayRecord record, std::string label);

// The two halves of channel_send_job, for a sender that offers one record
// more than once: the record's write header (the proof of work), computed
// once; then one relay_put per relay under that header (5 attempts each).
Job<Result<core::RelayWriteHeader>> record_header_job(app::BlockingPool& pool,
                                                      core::RelayRecord record);
Job<RelayPutReport> put_header_job(app::BlockingPool& pool, std::vector<std::string> hosts,
                                   core::RelayWriteHeader header, Blob blob, std::string label);

// relay_get_from_each (3 attempts per relay).
Job<RelayFetchReport> fetch_from_relays_job(app::BlockingPool& pool, std::vector<std::string> hosts,
                                            Address slot, std::string label);

// connect_relay (3 attempts, "qv-get"), a 120 s receive time-out, then
// request_batch_get; a request failure becomes "toplu GET v1: " and its
// text. The count (1 to 32) is checked after the connection is open, so a
// wrong count costs a connection and answers "toplu GET v1: toplu GET boyu".
// The blobs in address order.
Job<Result<std::vector<Blob>>> batch_get_job(app::BlockingPool& pool, std::string host,
                                             std::vector<Address> addresses, std::string label);

// relay_get (3 attempts).
Job<Result<Blob>> get_blob_job(app::BlockingPool& pool, std::string host, Address slot,
                               std::string label);

// relay_put (5 attempts): accepted or not, or the error text.
Job<Result<bool>> put_blob_job(app::BlockingPool& pool, std::string host,
                               core::RelayWriteHeader header, crypto::Bytes blob,
                               std::string label);

// relay_append (5 attempts): the relay's answer and value, or the error.
Job<Result<AppendResult>> append_group_blob_job(app::BlockingPool& pool, std::string host,
                                                Address inbox, std::uint64_t pow_counter,
                                                crypto::Bytes blob, std::string label);

// connect_relay (3 attempts, "qv-get"), a 120 s receive time-out, then
// request_group_fetch from `cursor`; a request failure becomes "grup POLL: "
// and its text. At most 8 entries (sequence number and blob), in reply
// order.
Job<Result<std::vector<core::InboxItem>>> group_poll_job(app::BlockingPool& pool, std::string host,
                                                         Address inbox, std::uint64_t cursor,
                                                         std::string label);

// The Tor bring-up.

// How long the bring-up waits for Tor's control port, its connection and
// its cookie.
inline constexpr std::chrono::seconds kControlLimit{60};

using TorBringUp = std::expected<std::uint16_t, std::string>;

// The Tor bring-up in the calling thread:
//  1. open_tor_control (data_dir, 60 s); a failure becomes "tor kontrolüne
//     bağlanılamadı: " and its text;
//  2. wait_bootstrap within `bootstrap_limit`; a failure becomes "tor
//     bootstrap tamamlanamadı: " and its text;
//  3. query_socks_port; a failure becomes "tor SOCKS portu öğrenilemedi: "
//     and its text;
//  4. the control connection is closed whatever 2 and 3 gave.
// The SOCKS port, never 0, or the text. The process-wide SOCKS port is not
// touched: start_tor stores what this answers. Once `stop` is triggered
// the waits of steps 1 and 2 end at once, with tor::detail::kStopped after
// the step's prefix. `tor` watches the tor being brought up: once it has
// ended, the waits end at once, and a failure of any step while it has
// ended (or ends within kTorEndGrace) is told as tor's own end instead:
// "tor açılırken kapandı: " and tor's reason (tor::tor_exit_reason), or
// "tor açılırken kapandı" when it gave none.
TorBringUp bring_up_tor(const Path& data_dir, std::chrono::seconds bootstrap_limit,
                        std::stop_token stop = {}, tor::TorExit tor = {});

// How long a failed step waits for the tor to show as ended: a tor that
// exits closes its control connection an instant before its end can be
// seen.
inline constexpr std::chrono::milliseconds kTorEndGrace{500};

// bring_up_tor on the blocking pool, with its own copy of the folder path.
app::JobHandle<TorBringUp> tor_bring_up_job(app::BlockingPool& pool, Path data_dir,
                                            std::chrono::seconds bootstrap_limit,
                                            std::stop_token stop = {}, tor::TorExit tor = {});

namespace detail {

// The relay jobs with the connection waits (and for channel_send_job the
// proof-of-work search) passed in; the public forms use the production
// ones.
Job<bool> put_invite_reply_job(app::BlockingPool& pool, RelayTiming timing, std::string host,
                               core::RelayWriteHeader header, Blob answer);
Job<Result<Blob>> get_invite_blob_job(app::BlockingPool& pool, RelayTiming timing, std::string host,
                                      Address slot);
Job<Result<bool>> put_invite_bundle_job(app::BlockingPool& pool, RelayTiming timing,
                                        std::string host, core::RelayWriteHeader header,
                                        Blob bundle);
Job<Result<RelayPutReport>> channel_send_job(app::BlockingPool& pool, RelayTiming timing,
                                             core::PowSolver solve, std::vector<std::string> hosts,
                                             core::RelayRecord record, std::string label);
Job<Result<core::RelayWriteHeader>> record_header_job(app::BlockingPool& pool,
                                                      core::PowSolver solve,
                                                      core::RelayRecord record);
Job<RelayPutReport> put_header_job(app::BlockingPool& pool, RelayTiming timing,
                                   std::vector<std::string> hosts, core::RelayWriteHeader header,
                                   Blob blob, std::string label);
Job<RelayFetchReport> fetch_from_relays_job(app::BlockingPool& pool, RelayTiming timing,
                                            std::vector<std::string> hosts, Address slot,
                                            std::string label);
Job<Result<std::vector<Blob>>> batch_get_job(app::BlockingPool& pool, RelayTiming timing,
                                             std::string host, std::vector<Address> addresses,
                                             std::string label);
Job<Result<Blob>> get_blob_job(app::BlockingPool& pool, RelayTiming timing, std::string host,
                               Address slot, std::string label);
Job<Result<bool>> put_blob_job(app::BlockingPool& pool, RelayTiming timing, std::string host,
                               core::RelayWriteHeader header, crypto::Bytes blob,
                               std::string label);
Job<Result<AppendResult>> append_group_blob_job(app::BlockingPool& pool, RelayTiming timing,
                                                std::string host, Address inbox,
                                                std::uint64_t pow_counter, crypto::Bytes blob,
                                                std::string label);
Job<Result<std::vector<core::InboxItem>>> group_poll_job(app::BlockingPool& pool,
                                                         RelayTiming timing, std::string host,
                                                         Address inbox, std::uint64_t cursor,
                                                         std::string label);

// bring_up_tor with the control step's limit, waits and nonce source passed
// in (tests use short ones; the production values are those above).
TorBringUp bring_up_tor(const Path& data_dir, std::chrono::milliseconds control_limit,
                        std::chrono::milliseconds bootstrap_limit,
                        const tor::detail::ControlTiming& timing,
                        const tor::detail::NonceSource& nonce, std::stop_token stop = {},
                        const tor::TorExit& tor = {});

}  // namespace detail
}  // namespace qv::relay
