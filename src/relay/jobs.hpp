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
#include <string>

#include "main/blocking_pool.hpp"
#include "platform/files.hpp"
#include "tor/control.hpp"

namespace qv::relay {

using platform::Path;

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
// touched: start_tor stores what this answers.
TorBringUp bring_up_tor(const Path& data_dir, std::chrono::seconds bootstrap_limit);

// bring_up_tor on the blocking pool, with its own copy of the folder path.
app::JobHandle<TorBringUp> tor_bring_up_job(app::BlockingPool& pool, Path data_dir,
                                            std::chrono::seconds bootstrap_limit);

namespace detail {

// bring_up_tor with the control step's limit, waits and nonce source passed
// in (tests use short ones; the production values are those above).
TorBringUp bring_up_tor(const Path& data_dir, std::chrono::milliseconds control_limit,
                        std::chrono::milliseconds bootstrap_limit,
                        const tor::detail::ControlTiming& timing,
                        const tor::detail::NonceSource& nonce);

}  // namespace detail
}  // namespace qv::relay
