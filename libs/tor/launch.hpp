#pragma once
// Starting the tor program: its fixed argument vector, its data folder, the
// pluggable-transport plugins, and the TorProcess that owns the child.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace qv::tor {

using platform::Path;

// The pluggable-transport programs a launch may use. lyrebird serves obfs4,
// webtunnel and snowflake; without it, the packaged obfs4proxy serves obfs4
// and snowflake-client serves snowflake, and webtunnel has no plugin.
struct TransportPlugins {
  std::optional<Path> lyrebird = std::nullopt;
  std::optional<Path> obfs4proxy = std::nullopt;
  std::optional<Path> snowflake_client = std::nullopt;

  bool empty() const noexcept { return !lyrebird && !obfs4proxy && !snowflake_client; }
  // Whether a plugin here serves the (lower-case) transport name.
  bool serves(std::string_view transport) const noexcept;
};

// The tor program beside the running program: `program_dir`/Tor/tor, then
// `program_dir`/tor, then `program_dir`/Tor/Tor/tor (the first path where
// anything exists), then the system's packaged `system_tor` when it is a
// file. None when there is none of these.
std::optional<Path> find_tor_program(const Path& program_dir,
                                     const Path& system_tor = "/usr/bin/tor");

// The plugins for `tor_program`: lyrebird when "PluggableTransports/lyrebird"
// beside it is a file; otherwise obfs4proxy and snowflake-client from
// `system_dir`, each when it is a file there.
TransportPlugins find_transport_plugins(const Path& tor_program,
                                        const Path& system_dir = "/usr/bin");

// The launch record of one start. launch_tor takes it over.
struct TorLaunch {
  Path tor_exe = {};                           // the tor program, absolute
  Path data_dir = {};                          // Tor's data folder (tor_data_dir)
  std::vector<std::string> bridge_lines = {};  // empty for a direct connection
  TransportPlugins plugins = {};               // looked at only with bridge lines
  std::uint16_t requested_socks_port = 0;      // 0: "auto"
  std::uint16_t requested_control_port = 0;
  bool verbose_log = false;  // "notice" level and tor's output kept, else "err" and discarded
};

// The file in Tor's data folder that takes tor's standard output and
// standard error (emptied at every launch). Even at the "err" log level tor
// writes its warnings there while it reads its options, so the reason a
// tor refuses to start (a bridge line it cannot parse, a folder it cannot
// lock) is there when it has ended. Tor is never given a password or key,
// so nothing secret can reach it.
inline constexpr std::string_view kTorOutputFile = "tor-output";

// Why a tor ended, from its output: the last line at the "warn" or "err"
// level (or a line without a level, such as the system loader's), with
// tor's time stamp and level taken off, skipping lines that only send the
// reader to other lines ("see warnings above", "See logs for details").
// Control characters become blanks, a line that is not UTF-8 keeps only
// its ASCII, and more than kMaxExitReasonBytes is cut. Empty when tor said
// nothing of the kind.
inline constexpr std::size_t kMaxExitReasonBytes = 300;
std::string tor_exit_reason(std::string_view output);

// Tells, from any thread and without a lock, whether one launched tor has
// ended and why. A default one watches nothing and never reports an end.
class TorExit {
 public:
  TorExit() = default;
  TorExit(platform::ExitWatch watch, Path output_file)
      : watch_(std::move(watch)), output_file_(std::move(output_file)) {}

  // None while the tor runs (after waiting up to `within` for it to end);
  // once it has ended, tor_exit_reason of the end of its output file.
  std::optional<std::string> ended(
      std::chrono::milliseconds within = std::chrono::milliseconds(0)) const;

 private:
  std::optional<platform::ExitWatch> watch_;
  Path output_file_;
};

// The running tor. Dropping it kills tor and waits for it to end, without a
// time limit; a tor that has already ended is collected at once.
class TorProcess {
 public:
  TorProcess(platform::ChildProcess child, TorLaunch launch) noexcept
      : child_(std::move(child)), launch_(std::move(launch)) {}

  const TorLaunch& launch() const noexcept { return launch_; }
  bool has_exited() const noexcept { return child_.has_exited(); }
  std::uint32_t id() const noexcept { return child_.id(); }
  // A watch on this tor's end, usable after the process was dropped.
  TorExit exit() const {
    return TorExit(child_.exit_watch(), launch_.data_dir / std::string(kTorOutputFile));
  }

 private:
  platform::ChildProcess child_;
  TorLaunch launch_;
};

// The bridge part of the argument vector. No lines: nothing (the plugins are
// not looked at). Otherwise the lines are checked (validate_bridge_lines'
// message on failure); with no plugin at all the answer is "köprü satırı var
// ama lyrebird yok (Tor/PluggableTransports)"; a line whose transport no
// plugin here serves answers "{}. köprü satırındaki `{}` taşıyıcısı için bu
// kurulumda eklenti yok"; a plugin path holding white space (Tor would cut
// it there and run the prefix) answers "köprü eklentisinin yolu boşluk
// içeriyor: {}". Then: "--UseBridges" "1", one "--ClientTransportPlugin"
// per plugin ("obfs4,webtunnel,snowflake exec <lyrebird>", or
// "obfs4 exec <obfs4proxy>" and "snowflake exec <snowflake-client>"), and
// "--Bridge" with each line trimmed and its transport word lower-cased.
std::expected<std::vector<std::string>, std::string> bridge_args(
    const std::vector<std::string>& lines, const TransportPlugins& plugins);

// The whole argument vector (without the program name): the ten fixed
// options with their values, "--__OwningControllerProcess" with
// `owner_pid` (so tor ends itself when this program is gone and cannot keep
// the data folder locked), then bridge_args.
std::expected<std::vector<std::string>, std::string> tor_arguments(const TorLaunch& launch,
                                                                   std::uint32_t owner_pid);

// A path for `plugin` without white space: the path itself, else its
// canonical form, else a link named `role` in `data_dir`/pt-links (the data
// folder is this user's alone). Fails with "köprü eklentisinin yolu boşluk
// içeriyor: {}" when none of these is free of white space.
std::expected<Path, std::string> plugin_path_without_space(const Path& plugin, const Path& data_dir,
                                                           std::string_view role);

// Starts tor:
//  1. creates the data folder with its parents (0700) and checks that only
//     this user controls it (check_private_dir); an empty path is refused
//     with "Tor veri klasörü belirlenemedi";
//  2. deletes control_auth_cookie, control_port and kTorOutputFile there
//     (failures ignored), so a stale port or an earlier tor's last words
//     can never be read;
//  3. writes an empty torrc.none there (no torrc anywhere is read);
//  4. builds the arguments (plugin paths made free of white space first);
//  5. starts tor with standard input on the null device, its output in
//     kTorOutputFile in the data folder (the program's own output when
//     verbose_log is set), and no other descriptor.
// Errors: the system's text, or the text of a check above; no process is
// left running after an error.
std::expected<TorProcess, std::string> launch_tor(TorLaunch launch);

}  // namespace qv::tor
