#pragma once
// The page's Tor commands: start_tor brings Tor up, falling back from one
// transport to the next; is_tor_ready says whether it is up and usable.
//
// start_tor's progress goes to the page as "qv-log" lines, exactly:
//   "tor zaten çalışıyor ✓"                      a tor is already held
//   "{name} atlandı: bu paket lyrebird taşımıyor"  a built-in transport
//                                                 with no plugin here
//   "tor bağlanıyor: {name} ..."                   before each launch
//   "{name} olmadı: {error}"                       a transport failed
//   "tor hazır ✓ ({name})"                         the one that worked
// where {name} is the transport's display name.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "app/event_sink.hpp"
#include "platform/files.hpp"
#include "relay/jobs.hpp"

namespace qv::relay {

using platform::Path;

// The tor program to start, from the text of the page's path field.
// The text is trimmed of Unicode white space. Empty: the first of
// `program_dir`/Tor/tor, `program_dir`/tor, `program_dir`/Tor/Tor/tor where
// anything exists, else `system_tor` when it is a file; errors "uygulama
// dizini bulunamadı" (no program folder) and "tor bulunamadı —
// uygulamanın yanındaki Tor klasörünü kontrol et ya da yolu elle gir".
// Otherwise, in this order: "tor yolu UNC/göreli olamaz" when it begins
// with two slashes or backslashes or holds ".." anywhere; "tor yolu mutlak
// olmalı" when it is not absolute; "yalnız tor başlatılabilir" when its
// last component, ASCII letters lower-cased, is not "tor"; "tor bulunamadı:
// {}" with the trimmed text when it names no file. The trimmed text is
// then the path, unchanged.
std::expected<Path, std::string> resolve_tor_path(std::string_view given,
                                                  const std::optional<Path>& program_dir,
                                                  const Path& system_tor = "/usr/bin/tor");

// The answer of a start that a wipe stopped (or that began while a wipe
// ran).
inline constexpr std::string_view kTorStartStopped =
    "tor başlatması durduruldu: veriler imha ediliyor";

// start_tor (argument torPath; blank means "beside the program"). Answers
// null once Tor is up (or was already held), else one error text. In order:
//  - waits while another start is in progress (starts take turns,
//    AppState::tor_start_turns), so two starts never launch two tors on
//    one data folder; when the start it waited for failed, that failure is
//    the answer at once and nothing is started (a new start begins only
//    when asked again afterwards);
//  - a wipe stops it at any point (AppState::tor_start_stop): the bring-up
//    under way ends at once, its tor is ended by the wipe (or by the start,
//    when the wipe has not reached it yet), nothing is launched, stored or
//    written afterwards, and the answer is kTorStartStopped;
//  - a tor already held in tor_cell: "tor zaten çalışıyor ✓", null;
//  - resolves the path (its error is the answer); reads the user's bridge
//    lines, the plugins beside or for that tor, and the remembered
//    transport in tor-kip;
//  - tries the user's lines alone when there are any, else the remembered
//    transport first and then direct, built-in obfs4 and Snowflake. User
//    lines with no plugin at all end the command with "köprü satırı kayıtlı
//    ama lyrebird yok (Tor/PluggableTransports) — bu paket köprü
//    taşımıyor; köprüleri sil ya da tam paketi kur"; a built-in transport
//    no plugin here serves is skipped;
//  - for each: sets socks_port to 0 (no port is known during an attempt,
//    whatever an earlier tor used), launches tor (a failure ends the
//    command with "tor başlatılamadı: {}") and stores it in tor_cell in
//    one hold of the cell (an older tor there is ended first), and waits
//    for the bring-up job on the blocking pool, which watches that tor's
//    end (a tor that exits is noticed at once, with its own reason). A
//    port: stored in socks_port, the transport written to tor-kip, null.
//    An error: that tor is killed and tor_cell emptied, socks_port set to
//    0, next transport. A job that did not complete: the same cleaning
//    up, and the job's failure text is the answer;
//  - when the user's lines failed: "Kayıtlı köprü satırların denendi, Tor
//    onlarla bağlanamadı — neden: {}. Ayarlar'daki köprü satırlarını
//    kontrol et ya da sil; silersen doğrudan bağlantı ve gömülü köprüler
//    denenir." with their failure;
//  - when none of the other ways worked: "Tor'a hiçbir yoldan
//    bağlanılamadı (doğrudan, gömülü köprüler, Snowflake) — son: {}. Ağ
//    her şeyi engelliyorsa Ayarlar'a kendi köprü satırını gir." with the
//    last failure ("hiç denenmedi" when none was tried); no tor is left
//    running.
// Blocks the calling thread throughout (it runs as a task).
std::expected<nlohmann::json, std::string> start_tor(app::AppState& state, app::EventSink& events,
                                                     app::BlockingPool& pool,
                                                     std::string_view tor_path);

// is_tor_ready: false when tor_cell holds no tor; true when the tor held is
// running and socks_port is known, false while it is 0; when the tor held
// has ended, or whether it runs cannot be told (the check fails), it is
// dropped from tor_cell (killed and waited for), socks_port is set to 0,
// false.
std::expected<nlohmann::json, std::string> is_tor_ready(app::AppState& state);

namespace detail {

// Starts the bring-up of one transport on the pool; it ends early once
// the start's stop token is triggered.
using BringUpStarter = std::function<app::JobHandle<TorBringUp>(
    app::BlockingPool& pool, Path data_dir, std::chrono::seconds bootstrap_limit,
    std::stop_token stop, tor::TorExit tor)>;

// What start_tor takes from its surroundings besides the environment's
// folders (APPDATA, LOCALAPPDATA and their stand-ins).
struct TorStartSetup {
  std::optional<Path> program_dir;  // where a blank path looks
  Path system_tor = "/usr/bin/tor";
  Path plugin_dir = "/usr/bin";  // packaged obfs4proxy and snowflake-client
  BringUpStarter start_bring_up = tor_bring_up_job;
};

// The production setup: the running program's folder and the system's
// packaged programs.
TorStartSetup default_setup();

std::expected<nlohmann::json, std::string> start_tor(app::AppState& state, app::EventSink& events,
                                                     app::BlockingPool& pool,
                                                     std::string_view tor_path,
                                                     const TorStartSetup& setup);

}  // namespace detail
}  // namespace qv::relay
