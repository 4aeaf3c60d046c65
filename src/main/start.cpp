#include "main/start.hpp"

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "chat/open_chat_poll.hpp"
#include "chat/unread_sweep.hpp"
#include "custody/data_files.hpp"
#include "groups/accept_admission.hpp"
#include "main/watchdog.hpp"
#include "platform/erase.hpp"
#include "platform/folders.hpp"
#include "platform/instance_lock.hpp"
#include "platform/user_protection.hpp"

namespace qv::app {
namespace detail {

void remove_stale_webview_profile() {
  // With no account there is nothing the old profile may keep; an earlier
  // installation's caches and site data go before a web view exists.
  if (custody::keystore_exists()) return;
  const auto profile = platform::webview_data_dir();
  if (!profile) return;
  platform::remove_tree(*profile);
}

void setup(Application& app, std::FILE* err, std::chrono::milliseconds period) {
  if (!app.window().exclude_from_capture()) {
    std::fwrite(kCaptureWarningLine.data(), 1, kCaptureWarningLine.size(), err);
    std::fflush(err);
    capture_protection_failed.store(true);
  }
  // The receive loops start later, with the first chat, pairing or unlock.
  app.state().start_receive_loops = [&app] {
    chat::spawn_open_chat_poll(app);
    chat::spawn_unread_sweep(app);
  };
  // The watchdog starts whether or not the window could be protected.
  app.adopt_thread(std::jthread([&app, period](std::stop_token stop) {
    ApplicationWatchdogHost host(app, period);
    lock_watchdog(host, stop);
  }));
}

}  // namespace detail

std::string already_running_text(std::string_view data_folder) {
  return "vellmoran bu veri klasörüyle zaten açık (" + std::string(data_folder) +
         ") — ikinci kopya AÇILMADI. Aynı hesabı iki kopya birlikte kullanırsa hesap "
         "kaybolabilir; bu kopya hiçbir şeye dokunmadı. Açık olan pencereye dön; onu az önce "
         "kapattıysan birkaç saniye sonra yeniden dene.";
}

std::expected<std::unique_ptr<Application>, std::string> start_application(EventSink& events,
                                                                           WindowHost& window) {
  // First of all: two processes on one folder each believe they alone
  // hold the account (its door is a lock inside one process), and their
  // creations, counts and wipes overwrite each other's. Nothing of the
  // account is looked at before this.
  std::optional<platform::InstanceLock> claim;
  if (const auto lock_file = platform::instance_lock_path()) {
    auto taken = platform::take_instance_lock(*lock_file);
    if (!taken) {
      if (taken.error().kind == platform::InstanceLockFailure::held) {
        const auto folder = platform::data_dir_path();
        return std::unexpected(already_running_text(folder ? folder->string() : std::string()));
      }
      return std::unexpected(std::string(kInstanceLockUnusable) + ": " + taken.error().detail);
    }
    claim.emplace(std::move(*taken));
  }
  detail::remove_stale_webview_profile();
  // Folders of ours that others may enter are narrowed now; one that
  // belongs to another user is refused by every command that reads or
  // writes in it, with its own text.
  (void)platform::check_data_dir_if_present();
  (void)platform::check_key_folder_if_present();
  const custody::LockSetting setting = custody::read_lock_setting();
  auto app = std::make_unique<Application>(events, window, setting.secs);
  if (claim) app->hold_instance_lock(std::move(*claim));
  // The receive loops stand below the groups: an admission they read
  // reaches the group side through the state.
  app->state().accept_group_admission = groups::accept_group_admission;
  if (setting.location) custody::note_key_location(app->state(), *setting.location);
  return app;
}

void setup(Application& app) { detail::setup(app, stderr, std::chrono::seconds(1)); }

}  // namespace qv::app
