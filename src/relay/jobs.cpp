#include "relay/jobs.hpp"

#include "platform/random.hpp"

namespace qv::relay {

TorBringUp detail::bring_up_tor(const Path& data_dir, std::chrono::milliseconds control_limit,
                                std::chrono::milliseconds bootstrap_limit,
                                const tor::detail::ControlTiming& timing,
                                const tor::detail::NonceSource& nonce) {
  // The connection lives in this scope only: every return closes it.
  auto control = tor::detail::open_tor_control(data_dir, control_limit, timing, nonce);
  if (!control) return std::unexpected("tor kontrolüne bağlanılamadı: " + control.error());
  if (auto boot = tor::detail::wait_bootstrap(*control, bootstrap_limit, timing.bootstrap_poll);
      !boot) {
    return std::unexpected("tor bootstrap tamamlanamadı: " + boot.error());
  }
  auto port = tor::query_socks_port(*control);
  if (!port) return std::unexpected("tor SOCKS portu öğrenilemedi: " + port.error());
  return *port;
}

TorBringUp bring_up_tor(const Path& data_dir, std::chrono::seconds bootstrap_limit) {
  return detail::bring_up_tor(
      data_dir, kControlLimit, bootstrap_limit, tor::detail::ControlTiming{},
      [](std::span<std::uint8_t, 32> out) { return platform::try_random_bytes(out); });
}

app::JobHandle<TorBringUp> tor_bring_up_job(app::BlockingPool& pool, Path data_dir,
                                            std::chrono::seconds bootstrap_limit) {
  return pool.spawn([data_dir = std::move(data_dir), bootstrap_limit] {
    return bring_up_tor(data_dir, bootstrap_limit);
  });
}

}  // namespace qv::relay
