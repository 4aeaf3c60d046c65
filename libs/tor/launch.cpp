/*
 * Finds tor and its pluggable-transport plugins, turns a TorLaunch into tor's command line and
 * starts it, and later reads back why tor ended. launch_tor prepares the private data folder,
 * clears files an earlier tor left, and replaces plugin paths that hold white space through
 * plugin_path_without_space. It then gets the vector from tor_arguments, which appends
 * bridge_args, and spawns the child with its output sent to kTorOutputFile. TorExit::ended later
 * reads the tail of that file through read_tail and tor_exit_reason, keeping only the last warn-
 * or err-level line. The record handed to TorProcess keeps the plugin paths as the caller gave
 * them.
 */
#include "tor/launch.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "tor/bridges.hpp"
#include "tor/text.hpp"

namespace qv::tor {
namespace {

// Tor cuts a ClientTransportPlugin value at blanks; any white space or
// control character in a plugin path is refused.
bool has_space(const Path& p) {
  // The raw native bytes are checked, so a blank, tab, newline, any byte below 0x20 or DEL counts;
  // bytes from 0x80 up are allowed.
  for (const char c : p.native()) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
  }
  return false;
}

std::string plugin_space_error(const Path& p) {
  return "köprü eklentisinin yolu boşluk içeriyor: " + p.string();
}

// Only the end of a long output is read: the reason is among its last lines.
constexpr std::streamoff kOutputTailBytes = 64 * 1024;

// Returns at most the last 64 KiB, or empty text when the file cannot be opened or is empty; for a
// 100000-byte file it seeks to 34464 and reads the rest, and gcount trims the string if fewer
// bytes arrive than tellg promised.
std::string read_tail(const Path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  const std::streamoff from = size > kOutputTailBytes ? size - kOutputTailBytes : 0;
  in.seekg(from);
  std::string out(static_cast<std::size_t>(size - from), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// The text of one line of tor's output and whether it counts: tor's lines
// look like "Dec 16 01:16:00.562 [warn] text".
std::optional<std::string_view> reason_text(std::string_view line) {
  // A level is taken only from " [" followed by "] " with no blank between them: "Dec 16
  // 01:16:00.562 [warn] bad" gives "bad", a "[notice]" line gives none, and a line with no
  // brackets, or whose brackets hold a blank, is kept whole.
  line = trim_space(line);
  if (line.empty()) return std::nullopt;
  const auto open = line.find(" [");
  const auto close = open == std::string_view::npos ? open : line.find("] ", open);
  if (close != std::string_view::npos) {
    const std::string_view level = line.substr(open + 2, close - open - 2);
    if (level.find(' ') == std::string_view::npos) {
      if (level != "warn" && level != "err") return std::nullopt;
      line = trim_space(line.substr(close + 2));
    }
  }
  // The pointer-only phrases are matched in lower case, so "See logs for details" is dropped too;
  // line is empty here when nothing but blanks follows "] ".
  const std::string lower = ascii_lower(line);
  if (line.empty() || lower.find("see warnings above") != std::string::npos ||
      lower.find("see logs for details") != std::string::npos) {
    return std::nullopt;
  }
  return line;
}

}  // namespace

std::string tor_exit_reason(std::string_view output) {
  // Every line is examined and last keeps the latest that qualifies, so the final reason wins; a
  // last line without '\n' is still read because substr with npos takes the rest.
  std::optional<std::string_view> last;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (auto text = reason_text(line)) last = text;
  }
  if (!last) return {};
  // UTF-8 validity is decided for the whole line: a valid line keeps every byte from 0x80 up, an
  // invalid one drops all of them while its ASCII stays; control bytes become blanks either way.
  const bool utf8 = is_utf8(*last);
  std::string out;
  for (const char c : *last) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out.push_back(' ');
    } else if (u < 0x80 || utf8) {
      out.push_back(c);
    }
  }
  // The cut backs off continuation bytes (10xxxxxx) so no character is split; out[cut] is in range
  // because the size exceeds the limit. If out[300] is the second byte of a two-byte "é", cut
  // becomes 299 and both bytes go; the added ellipsis can make the result three bytes longer than
  // the limit.
  if (out.size() > kMaxExitReasonBytes) {
    std::size_t cut = kMaxExitReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
  }
  return out;
}

std::optional<std::string> TorExit::ended(std::chrono::milliseconds within) const {
  // The output file is read only once the end has been seen, so its tail already holds tor's last
  // words.
  if (!watch_ || !watch_->ended(within)) return std::nullopt;
  return tor_exit_reason(read_tail(output_file_));
}

bool TransportPlugins::serves(std::string_view transport) const noexcept {
  // With lyrebird present it alone decides; without it webtunnel is never served. Names are
  // compared exactly.
  if (lyrebird) return transport == "obfs4" || transport == "webtunnel" || transport == "snowflake";
  if (transport == "obfs4") return obfs4proxy.has_value();
  if (transport == "snowflake") return snowflake_client.has_value();
  return false;
}

std::optional<Path> find_tor_program(const Path& program_dir, const Path& system_tor) {
  // Candidates are tried in order and any existing entry is accepted, while the system fallback
  // must be a plain file.
  for (const Path& candidate :
       {program_dir / "Tor" / "tor", program_dir / "tor", program_dir / "Tor" / "Tor" / "tor"}) {
    if (platform::path_exists(candidate)) return candidate;
  }
  if (platform::is_plain_file(system_tor)) return system_tor;
  return std::nullopt;
}

TransportPlugins find_transport_plugins(const Path& tor_program, const Path& system_dir) {
  TransportPlugins p;
  const Path lyrebird = tor_program.parent_path() / "PluggableTransports" / "lyrebird";
  // Finding lyrebird returns at once, so the system obfs4proxy and snowflake-client stay unset
  // even if present.
  if (platform::is_plain_file(lyrebird)) {
    p.lyrebird = lyrebird;
    return p;
  }
  if (platform::is_plain_file(system_dir / "obfs4proxy")) p.obfs4proxy = system_dir / "obfs4proxy";
  if (platform::is_plain_file(system_dir / "snowflake-client")) {
    p.snowflake_client = system_dir / "snowflake-client";
  }
  return p;
}

std::expected<std::vector<std::string>, std::string> bridge_args(
    const std::vector<std::string>& lines, const TransportPlugins& plugins) {
  if (lines.empty()) return std::vector<std::string>{};
  if (auto ok = validate_bridge_lines(lines); !ok) return std::unexpected(ok.error());
  if (plugins.empty()) {
    return std::unexpected("köprü satırı var ama lyrebird yok (Tor/PluggableTransports)");
  }
  // Every line's transport is checked before any argument is built, so the first unserved one
  // fails the whole call, numbered from 1: a second line using webtunnel with only obfs4proxy
  // found gives an error starting "2. ".
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string transport = bridge_transport_word(lines[i]);
    if (!plugins.serves(transport)) {
      return std::unexpected(std::to_string(i + 1) + ". köprü satırındaki `" + transport +
                             "` taşıyıcısı için bu kurulumda eklenti yok");
    }
  }

  std::vector<std::string> args = {"--UseBridges", "1"};
  const auto add_plugin = [&](std::string_view transports,
                              const Path& path) -> std::expected<void, std::string> {
    if (has_space(path)) return std::unexpected(plugin_space_error(path));
    args.push_back("--ClientTransportPlugin");
    args.push_back(std::string(transports) + " exec " + path.string());
    return {};
  };
  // added starts as success, so with only snowflake_client the obfs4 step is skipped and snowflake
  // is still added; a white-space error for obfs4proxy keeps snowflake from being tried.
  std::expected<void, std::string> added;
  if (plugins.lyrebird) {
    added = add_plugin("obfs4,webtunnel,snowflake", *plugins.lyrebird);
  } else {
    if (plugins.obfs4proxy) added = add_plugin("obfs4", *plugins.obfs4proxy);
    if (added && plugins.snowflake_client)
      added = add_plugin("snowflake", *plugins.snowflake_client);
  }
  if (!added) return std::unexpected(added.error());
  // Bridge lines follow the plugin options, each normalised; the fixture test shows "  OBFS4 ... "
  // arriving as "obfs4 ...".
  for (const auto& line : lines) {
    args.push_back("--Bridge");
    args.push_back(normalise_bridge_line(line));
  }
  return args;
}

std::expected<std::vector<std::string>, std::string> tor_arguments(const TorLaunch& launch,
                                                                   std::uint32_t owner_pid) {
  const auto port = [](std::uint16_t p) {
    // 0 maps to tor's "auto", letting tor pick a free port; the control port it chose is then
    // learned from the control_port file named below.
    return p == 0 ? std::string("auto") : std::to_string(p);
  };
  // The same empty file serves as both torrc and defaults-torrc, so tor reads no configuration
  // from anywhere else.
  const std::string torrc = (launch.data_dir / "torrc.none").string();
  std::vector<std::string> args = {
      "-f",
      torrc,
      "--defaults-torrc",
      torrc,
      "--ignore-missing-torrc",
      "--SocksPort",
      port(launch.requested_socks_port),
      "--ControlPort",
      port(launch.requested_control_port),
      "--ControlPortWriteToFile",
      (launch.data_dir / "control_port").string(),
      "--CookieAuthentication",
      "1",
      "--ClientOnly",
      "1",
      "--DataDirectory",
      launch.data_dir.string(),
      "--Log",
      launch.verbose_log ? "notice stdout" : "err stdout",
      "--__OwningControllerProcess",
      std::to_string(owner_pid),
  };
  auto bridges = bridge_args(launch.bridge_lines, launch.plugins);
  if (!bridges) return std::unexpected(bridges.error());
  args.insert(args.end(), bridges->begin(), bridges->end());
  return args;
}

std::expected<Path, std::string> plugin_path_without_space(const Path& plugin, const Path& data_dir,
                                                           std::string_view role) {
  // The path itself is tried first, then its canonical form, which resolves links and may land on
  // a path without blanks; a failing canonical is simply passed over.
  if (!has_space(plugin)) return plugin;
  std::error_code ec;
  const Path canonical = std::filesystem::canonical(plugin, ec);
  if (!ec && !has_space(canonical)) return canonical;

  // The data folder is this user's alone (checked before every start), so a
  // link there cannot be swapped by anyone else.
  const Path link_dir = data_dir / "pt-links";
  const Path link = link_dir / std::string(role);
  // When the data folder path itself holds white space the link would too, so the plugin's own
  // error is returned.
  if (has_space(link)) return std::unexpected(plugin_space_error(plugin));
  if (auto made = platform::create_private_dirs(link_dir); !made)
    return std::unexpected(made.error());
  // A relative plugin path is made absolute so the link does not resolve relative to pt-links.
  const Path target = plugin.is_absolute() ? plugin : std::filesystem::absolute(plugin, ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::remove(link, ec);  // an old link from an earlier start
  // ec from remove is overwritten here, so a missing old link is no failure, while an entry that
  // could not be removed makes create_symlink fail.
  std::filesystem::create_symlink(target, link, ec);
  if (ec) return std::unexpected(ec.message());
  return link;
}

std::expected<TorProcess, std::string> launch_tor(TorLaunch launch) {
  const Path& dir = launch.data_dir;
  // The empty path is refused first, then the folder is created and its ownership checked before
  // anything in it is deleted or written; the fixture test shows a foreign folder's control_port
  // left untouched.
  if (dir.empty()) return std::unexpected("Tor veri klasörü belirlenemedi");
  if (auto made = platform::create_private_dirs(dir); !made) return std::unexpected(made.error());
  if (auto safe = platform::check_private_dir(dir); !safe) return std::unexpected(safe.error());

  // Clearing these before the spawn means a later reader of control_port, the cookie or the output
  // can only see what this tor wrote.
  platform::remove_file_quietly(dir / "control_auth_cookie");
  platform::remove_file_quietly(dir / "control_port");
  platform::remove_file_quietly(dir / std::string(kTorOutputFile));
  if (auto w = platform::write_private_file(dir / "torrc.none", {}); !w) {
    return std::unexpected(w.error());
  }

  // The record keeps the plugin paths as found; tor gets paths it will not
  // cut apart.
  TorLaunch effective{launch.tor_exe,
                      dir,
                      launch.bridge_lines,
                      {},
                      launch.requested_socks_port,
                      launch.requested_control_port,
                      launch.verbose_log};
  // Plugins are carried over only with bridge lines; effective.plugins starts empty, so a direct
  // connection gets no plugin arguments at all.
  if (!launch.bridge_lines.empty()) {
    // Each row pairs the caller's plugin with its slot in effective and the link name used in
    // pt-links.
    const struct {
      const std::optional<Path>& from;
      std::optional<Path>& to;
      std::string_view role;
    } plugins[] = {
        {launch.plugins.lyrebird, effective.plugins.lyrebird, "lyrebird"},
        {launch.plugins.obfs4proxy, effective.plugins.obfs4proxy, "obfs4proxy"},
        {launch.plugins.snowflake_client, effective.plugins.snowflake_client, "snowflake-client"},
    };
    for (const auto& p : plugins) {
      if (!p.from) continue;
      auto usable = plugin_path_without_space(*p.from, dir, p.role);
      if (!usable) return std::unexpected(usable.error());
      p.to = *usable;
    }
  }

  // The arguments come from effective, which holds the usable plugin paths, and carry this
  // process's id for --__OwningControllerProcess.
  auto args = tor_arguments(effective, platform::current_process_id());
  if (!args) return std::unexpected(args.error());
  auto child = platform::ChildProcess::spawn(
      launch.tor_exe, *args,
      {.inherit_output = launch.verbose_log, .output_file = dir / std::string(kTorOutputFile)});
  if (!child) return std::unexpected(child.error());
  // The caller's launch, not effective, is stored, so launch().plugins reports the paths as given.
  return TorProcess(std::move(*child), std::move(launch));
}

}  // namespace qv::tor
