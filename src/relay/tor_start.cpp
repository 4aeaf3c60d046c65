#include "relay/tor_start.hpp"

#include <vector>

#include "platform/folders.hpp"
#include "relay/connection.hpp"
#include "tor/bridges.hpp"
#include "tor/launch.hpp"
#include "tor/text.hpp"
#include "tor/transport.hpp"

namespace qv::relay {
namespace {

using tor::TorTransport;

constexpr std::string_view kAlreadyRunning = "tor zaten çalışıyor ✓";
constexpr std::string_view kNothingTried = "hiç denenmedi";
constexpr std::string_view kOwnBridgesWithoutPlugin =
    "köprü satırı kayıtlı ama lyrebird yok (Tor/PluggableTransports) — bu paket köprü "
    "taşımıyor; köprüleri sil ya da tam paketi kur";

std::string every_way_failed(std::string_view last) {
  return "Tor'a hiçbir yoldan bağlanılamadı (doğrudan, gömülü köprüler, Snowflake) — son: " +
         std::string(last) + ". Ağ her şeyi engelliyorsa Ayarlar'a kendi köprü satırını gir.";
}

// Only the user's own lines were tried, and they may be the very cause (a
// line tor refuses ends it at once): the advice is to look at them, not to
// add one.
std::string own_bridges_failed(std::string_view reason) {
  return "Kayıtlı köprü satırların denendi, Tor onlarla bağlanamadı — neden: " +
         std::string(reason) +
         ". Ayarlar'daki köprü satırlarını kontrol et ya da sil; silersen doğrudan bağlantı ve "
         "gömülü köprüler denenir.";
}

std::string with_name(std::string_view before, TorTransport t, std::string_view after) {
  return std::string(before) + std::string(tor::display_name(t)) + std::string(after);
}

// Whether the plugins here serve every line's transport.
bool plugins_serve(const tor::TransportPlugins& plugins, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (!plugins.serves(tor::bridge_transport_word(line))) return false;
  }
  return true;
}

// Takes this start's tor (`pid`) out of the cell and drops it (killing it
// and waiting for it) while the cell is locked, so nobody sees it half
// gone; then no port is known any more. A wipe may have ended it already.
void drop_failed_tor(app::AppState& state, std::uint32_t pid) {
  {
    auto cell = state.tor_cell.lock();
    if (cell->has_value() && (*cell)->id() == pid) cell->reset();
  }
  socks_port.store(0);
}

std::unexpected<std::string> start_stopped() {
  return std::unexpected(std::string(kTorStartStopped));
}

}  // namespace

std::expected<Path, std::string> resolve_tor_path(std::string_view given,
                                                  const std::optional<Path>& program_dir,
                                                  const Path& system_tor) {
  const std::string_view text = tor::trim_space(given);
  if (text.empty()) {
    if (!program_dir || program_dir->empty()) return std::unexpected("uygulama dizini bulunamadı");
    if (auto found = tor::find_tor_program(*program_dir, system_tor)) return *found;
    return std::unexpected(
        "tor bulunamadı — uygulamanın yanındaki Tor klasörünü kontrol et ya da yolu elle gir");
  }
  if ((text.size() >= 2 && (text.starts_with("//") || text.starts_with("\\\\"))) ||
      text.find("..") != std::string_view::npos) {
    return std::unexpected("tor yolu UNC/göreli olamaz");
  }
  const Path path{std::string(text)};
  if (!path.is_absolute()) return std::unexpected("tor yolu mutlak olmalı");
  if (tor::ascii_lower(path.filename().string()) != "tor") {
    return std::unexpected("yalnız tor başlatılabilir");
  }
  if (!platform::is_plain_file(path))
    return std::unexpected("tor bulunamadı: " + std::string(text));
  return path;
}

detail::TorStartSetup detail::default_setup() {
  return TorStartSetup{.program_dir = platform::program_dir()};
}

namespace {

// One start, in its turn (no other start runs meanwhile).
std::expected<nlohmann::json, std::string> start_in_turn(app::AppState& state,
                                                         app::EventSink& events,
                                                         app::BlockingPool& pool,
                                                         std::string_view tor_path,
                                                         const detail::TorStartSetup& setup) {
  // A wipe does not wait for the turn: it stops this start through the
  // token (app/tor_start_stop.hpp).
  const std::stop_token stop = state.tor_start_stop.begin_start();
  if (stop.stop_requested()) return start_stopped();

  // 1. A tor already held counts as running (is_tor_ready notices one that
  //    has ended).
  bool held = false;
  {
    auto cell = state.tor_cell.lock();
    held = cell->has_value();
  }
  if (held) {
    app::emit_log(events, kAlreadyRunning);
    return nullptr;
  }

  // 2-6. Where, what, with which lines and plugins.
  const Path data_dir = platform::tor_data_dir();
  auto tor_exe = resolve_tor_path(tor_path, setup.program_dir, setup.system_tor);
  if (!tor_exe) return std::unexpected(tor_exe.error());
  const std::vector<std::string> user_lines = tor::load_bridge_lines();
  const tor::TransportPlugins plugins = tor::find_transport_plugins(*tor_exe, setup.plugin_dir);
  std::optional<Path> kip_file;
  if (auto dir = platform::app_data_dir()) kip_file = *dir / "tor-kip";

  // 7. What to try.
  std::vector<TorTransport> order;
  if (!user_lines.empty()) {
    order = {TorTransport::OwnBridges};
  } else {
    order =
        tor::transport_attempt_order(kip_file ? tor::read_transport_mode(*kip_file) : std::nullopt);
  }

  // 8. One launch and bring-up per transport.
  std::string last_failure(kNothingTried);
  for (const TorTransport t : order) {
    std::vector<std::string> lines =
        t == TorTransport::OwnBridges ? user_lines : tor::builtin_bridge_lines(t);
    if (!lines.empty() && !plugins_serve(plugins, lines)) {
      if (t == TorTransport::OwnBridges) {
        // With some plugin here, the launch names the line it cannot serve.
        if (plugins.empty()) return std::unexpected(std::string(kOwnBridgesWithoutPlugin));
      } else {
        app::emit_log(events, with_name("", t, " atlandı: bu paket lyrebird taşımıyor"));
        continue;
      }
    }

    // From here until this tor answers, no port is known: whatever reads
    // socks_port meanwhile must not reach a tor that is being replaced.
    socks_port.store(0);
    app::emit_log(events, with_name("tor bağlanıyor: ", t, " ..."));
    const bool bridged = !lines.empty();
    std::uint32_t pid = 0;
    tor::TorExit watch;
    {
      // Launched and stored in one hold of the cell, after asking whether
      // a wipe has begun: a wipe that begins later finds this tor in the
      // cell and ends it, and none is launched once it has begun.
      auto cell = state.tor_cell.lock();
      if (!state.tor_start_stop.may_proceed(stop)) return start_stopped();
      cell->reset();  // an older tor is killed and waited for first
      auto launched = tor::launch_tor({.tor_exe = *tor_exe,
                                       .data_dir = data_dir,
                                       .bridge_lines = std::move(lines),
                                       .plugins = bridged ? plugins : tor::TransportPlugins{},
                                       .requested_socks_port = 0,
                                       .requested_control_port = 0,
                                       .verbose_log = false});
      if (!launched) return std::unexpected("tor başlatılamadı: " + launched.error());
      pid = launched->id();
      watch = launched->exit();
      cell->emplace(std::move(*launched));
    }

    auto result =
        setup.start_bring_up(pool, data_dir, tor::bootstrap_limit(t), stop, std::move(watch))
            .wait();
    if (!result) {
      // The job gave no answer, so this tor never came up: it must not stay
      // held, or the next start and is_tor_ready would take it for a
      // running one.
      drop_failed_tor(state, pid);
      return std::unexpected(result.error().description);
    }
    if (!*result) {
      drop_failed_tor(state, pid);
      // Stopped by a wipe: no next transport, no line about this one.
      if (stop.stop_requested()) return start_stopped();
      app::emit_log(events, with_name("", t, " olmadı: " + result->error()));
      last_failure = std::move(result->error());
      continue;
    }
    bool ours = false;
    {
      // The port and the remembered transport only for a tor still held
      // and no wipe begun: a wipe that begins later removes tor-kip.
      auto cell = state.tor_cell.lock();
      ours = cell->has_value() && (*cell)->id() == pid;
      if (!state.tor_start_stop.may_proceed(stop)) {
        if (ours) cell->reset();
        return start_stopped();
      }
      if (ours) {
        socks_port.store(**result);
        if (kip_file) tor::write_transport_mode(*kip_file, t);
      }
    }
    if (!ours) {
      // Ended meanwhile and dropped by is_tor_ready: this way failed too.
      socks_port.store(0);
      last_failure = "tor kapandı";
      app::emit_log(events, with_name("", t, " olmadı: " + last_failure));
      continue;
    }
    app::emit_log(events, with_name("tor hazır ✓ (", t, ")"));
    return nullptr;
  }

  // 9. Nothing worked (or everything was skipped).
  if (order == std::vector<TorTransport>{TorTransport::OwnBridges}) {
    return std::unexpected(own_bridges_failed(last_failure));
  }
  return std::unexpected(every_way_failed(last_failure));
}

}  // namespace

std::expected<nlohmann::json, std::string> detail::start_tor(app::AppState& state,
                                                             app::EventSink& events,
                                                             app::BlockingPool& pool,
                                                             std::string_view tor_path,
                                                             const TorStartSetup& setup) {
  // A start in progress is waited for, and its failure is this call's
  // answer; its success lets this call find the tor it left running.
  return state.tor_start_turns.run(
      [&] { return start_in_turn(state, events, pool, tor_path, setup); });
}

std::expected<nlohmann::json, std::string> start_tor(app::AppState& state, app::EventSink& events,
                                                     app::BlockingPool& pool,
                                                     std::string_view tor_path) {
  return detail::start_tor(state, events, pool, tor_path, detail::default_setup());
}

std::expected<nlohmann::json, std::string> is_tor_ready(app::AppState& state) {
  auto cell = state.tor_cell.lock();
  if (!cell->has_value()) return false;
  if (!(*cell)->has_exited()) return socks_port.load() != 0;
  cell->reset();  // collects the ended tor
  socks_port.store(0);
  return false;
}

}  // namespace qv::relay
