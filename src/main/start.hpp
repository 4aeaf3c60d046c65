#pragma once
// Process start, shared by the window shell and the headless host.
//
// start_application does what must happen before any window exists, in
// this order: the claim on the data folder (one program per folder), the
// removal of a stale web-view profile when no account exists, and the
// application with the focus-lock time read from lock.bin.
// The web view's own restrictions (its proxy on the closed port 1 of the
// loopback address among them) are the window shell's settings. setup runs
// once the window exists: it keeps the window out of screen captures (or
// warns that it cannot) and starts the auto-lock watchdog.

#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv::app {

class Application;
class EventSink;
class WindowHost;

// The one line written to standard error when the window cannot be kept
// out of screen captures (plain ASCII, like every line of ours there).
inline constexpr std::string_view kCaptureWarningLine =
    "[uyari] ekran-yakalama korumasi kurulamadi (X11/Wayland desteklemiyor)\n";

// Why a start did not open: another instance runs on the same data folder,
// named in the text. The window shows it in a dialog; both fronts write it
// to standard error and end with a non-zero status.
std::string already_running_text(std::string_view data_folder);

// Why a start did not open: the lock file beside the data folder could not
// be made or trusted; its own words follow.
inline constexpr std::string_view kInstanceLockUnusable =
    "vellmoran açılamadı: veri klasörünün kilit dosyası kullanılamıyor";

// start_application, in order:
//  0. takes the data folder's instance lock (platform::instance_lock_path,
//     platform::take_instance_lock), before anything of the account is
//     read, created or narrowed; the application keeps it until it ends.
//     Held by another instance: already_running_text(data folder); a lock
//     file that cannot be used: kInstanceLockUnusable, ": " and its words.
//     Either way nothing below runs: nothing of the account is read,
//     created, removed or narrowed. With no base folder to name there is
//     no data folder either, and nothing to guard: the start goes on
//     (every command then says so);
//  1. when keystore.bin does not exist, removes the web view's data folder
//     (platform::webview_data_dir) with everything in it; links are removed,
//     never followed; failures are ignored; no base folder, nothing removed;
//  2. checks the data folder and the key file's folder, each when it
//     exists (platform::check_data_dir_if_present,
//     check_key_folder_if_present): one of the user's that others may enter
//     is narrowed to 0700; one of another user is left as it is and refused
//     later by every read and write in it, with its own text;
//  3. reads the focus-lock time from lock.bin (300 when it is missing,
//     cannot be read, lies in a folder of another user or does not open to
//     an allowed value; no file is created) and builds the
//     application with it. When lock.bin's key lives in the key file, the
//     warning about that is queued for the first unlock;
//  4. installs the group side's taking of an admission
//     (AppState::accept_group_admission) for the receive loops.
std::expected<std::unique_ptr<Application>, std::string> start_application(EventSink& events,
                                                                           WindowHost& window);

// setup: asks the window to stay out of screen captures; when it cannot,
// writes kCaptureWarningLine to standard error and sets
// capture_protection_failed. Then starts the watchdog on a thread the
// application keeps (stopped and joined when it ends). Called once.
void setup(Application& app);

namespace detail {

// Step 1 of start_application on its own.
void remove_stale_webview_profile();

// setup with the stream for the warning and the watchdog's period given
// (one second; tests pass shorter).
void setup(Application& app, std::FILE* err, std::chrono::milliseconds period);

}  // namespace detail
}  // namespace qv::app
