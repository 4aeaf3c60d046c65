#include "custody/wipe.hpp"

#include <mutex>
#include <optional>

#include "core/slots.hpp"
#include "custody/data_files.hpp"
#include "app/app_state.hpp"
#include "app/tor_start_stop.hpp"
#include "platform/erase.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"

namespace qv::custody {
namespace {

constexpr std::string_view kUnverified = " (durumu DOĞRULANAMADI)";

// The order of the destruction is what lets a wipe cut short by a crash be
// finished: master.bin goes first, so from then on the folder reads as
// "orphan" (keystore.bin there, its master key gone), and the orphan reset
// (a whole wipe) is offered; keystore.bin goes last, so once it is gone
// nothing else of the account is left but the folders, and the folder reads
// as "new". No moment leaves a keystore.bin whose master.bin still opens.
constexpr std::string_view kMasterFiles[] = {"master.bin.tmp", "master.bin"};
constexpr std::string_view kSmallFiles[] = {
    "attempts.bin.tmp", "attempts.bin", "bridges.txt.tmp", "bridges.txt",
    "tor-kip.tmp",      "tor-kip",      "lock.bin.tmp",    "lock.bin",
};
constexpr std::string_view kVaultFiles[] = {"keystore.bin.tmp", "keystore.bin"};

void at_step(const detail::WipeHooks& hooks, std::string_view what, const Path& path) {
  if (hooks.at_step) hooks.at_step(std::string(what) + " " + path.filename().string());
}

std::string key_left_entry(const platform::KeyNotForgotten& store) {
  if (store.location != platform::KeyLocation::secret_service) return "anahtar dosyası";
  return store.unreachable ? "anahtarlık (Secret Service, bu oturumda yok)"
                           : "anahtarlık (Secret Service)";
}

void remove_folder(const Path& dir, std::vector<std::string>& list,
                   const detail::WipeHooks& hooks) {
  if (dir.empty() || platform::path_presence(dir) != platform::PathPresence::present) return;
  if (hooks.at_step) hooks.at_step("remove " + dir.string());
  if (hooks.before_folder_removal) hooks.before_folder_removal(dir);
  platform::remove_tree(dir);
  if (platform::path_presence(dir) != platform::PathPresence::absent) list.push_back(dir.string());
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

namespace detail {

void shred_file(WipeReport& report, const Path& path, const WipeHooks& hooks) {
  at_step(hooks, "overwrite", path);
  bool overwrite_failed = false;
  if (const auto size = platform::entry_size(path)) {
    if (*size > kShredLimit) {
      overwrite_failed = true;
    } else if (*size > 0) {
      std::vector<std::uint8_t> noise(static_cast<std::size_t>(*size));
      // A failed draw leaves zeros; the overwrite goes on regardless.
      (void)platform::try_random_bytes(noise);
      overwrite_failed = !platform::overwrite_in_place(path, noise);
    }
  }
  at_step(hooks, "delete", path);
  platform::remove_file_quietly(path);

  const std::string name = path.filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) return;
  switch (platform::path_presence(path)) {
    case platform::PathPresence::unknown:
      report.left_on_disk.push_back(name + std::string(kUnverified));
      break;
    case platform::PathPresence::present:
      report.left_on_disk.push_back(name);
      break;
    case platform::PathPresence::absent:
      if (overwrite_failed) report.not_overwritten.push_back(name);
      break;
  }
}

}  // namespace detail

void shred_file(WipeReport& report, const Path& path) { detail::shred_file(report, path, {}); }

WipeReport wipe_local_data(app::AppState& state) { return detail::wipe_local_data(state, {}); }

std::vector<std::string> format_wipe_report(const WipeReport& report) {
  std::vector<std::string> texts;
  if (!report.left_on_disk.empty()) {
    texts.push_back(
        "⚠️ İMHA TAMAMLANAMADI. Şunlar diskte KALDI: " + joined(report.left_on_disk) +
        ". Başka bir program (yedekleme, antivirüs, dosya senkronu) onları açık tutuyor olabilir. "
        "Kısa adı olanlar veri klasörü vellmoran içindedir (çoğunlukla ~/.local/share/vellmoran); "
        "tam yol yazan bir satır varsa doğrudan o yoldur (Tor'un iz dizini). ELLE sil — aksi hâlde "
        "verin duruyor demektir. Bir satırda “durumu DOĞRULANAMADI” yazıyorsa o dosyaya "
        "bakılamadı: var say.");
  }
  if (!report.not_overwritten.empty()) {
    texts.push_back(
        "⚠️ Şunlar SİLİNDİ ama silinmeden önce üzerlerine yazılamadı: " +
        joined(report.not_overwritten) +
        ". Bunları ELLE SİLEMEZSİN — dosya artık yok; geriye diskin boş alanında okunabilir "
        "baytlar kalmış olabilir ve bir kurtarma aracı onları bulabilir. Asıl koruma master "
        "anahtarın silinmesidir: master.bin bu listede DEĞİLSE kasa baytları ele geçse bile "
        "çözülemez. master.bin bu listedeyse, cihazı elden çıkarmadan önce diski tümüyle sil.");
  }
  if (!report.key_left.empty()) {
    texts.push_back(
        "⚠️ master.bin'i açan sarma anahtarı SİLİNEMEDİ, şurada KALDI: " +
        joined(report.key_left) +
        ". Anahtarlık kilitli, yanıt vermiyor ya da bu oturumda hiç yok olabilir. Anahtarlığı "
        "açıp (ör. Parolalar ve Anahtarlar) “Vellmoran anahtarı” adlı kaydı, anahtar dosyası yazıyorsa vellmoran/keys "
        "içindeki .key dosyasını (çoğunlukla ~/.config/vellmoran/keys) ELLE sil — aksi hâlde "
        "diskte kalmış eski master.bin baytları bu kullanıcı için hâlâ açılabilir.");
  }
  if (!report.ui_cache_left.empty()) {
    const std::string gap(14, ' ');
    texts.push_back("Not: " + joined(report.ui_cache_left) +
                    " arayüz önbelleğidir ve uygulama AÇIKKEN silinemez (kendi dosyalarını" + gap +
                    "kilitli tutuyor). İçinde şifre ya da mesaj yoktur; kalan şey ürünün ADINI "
                    "taşıyan" +
                    gap +
                    "klasördür. Uygulamayı KAPAT — bir sonraki açılışta kendiliğinden silinir. "
                    "Hemen" +
                    gap + "gitmesini istiyorsan uygulamayı kapatıp klasörü elle sil.");
  }
  return texts;
}

namespace detail {

WipeReport wipe_local_data(app::AppState& state, const WipeHooks& hooks) {
  WipeReport report;
  const std::optional<Path> data_dir = platform::data_dir_path();

  // 1. Tor. A start under way is stopped and no start may launch tor or
  //    write tor-kip until the wipe is over; the tor held (the one a start
  //    is bringing up included) is ended, and waited for, before any of
  //    its files is touched. Nothing here waits for a start.
  app::TorWipeScope no_tor(state.tor_start_stop);
  {
    auto cell = state.tor_cell.lock();
    cell->reset();
  }
  // A group change held for the wiped account's next unlock: that unlock
  // will never come, and a new account made in this process has no use
  // for it.
  state.held_changes->lock()->clear();

  if (data_dir) {
    // 2. master.bin, after reading which wrapping keys the folder's files
    //    name (their headers: master.bin, lock.bin and their companions).
    //    From here on the account reads as "orphan".
    const std::vector<platform::BlobKey> keys = wrapping_keys_in(*data_dir);
    for (std::string_view name : kMasterFiles) shred_file(report, *data_dir / name, hooks);

    // 3. The wrapping key: recovered blocks of master.bin stop opening
    //    once it is gone. A key in a keyring this session cannot reach is
    //    listed.
    if (hooks.at_step) hooks.at_step("forget key");
    const auto left = hooks.key_stores
                          ? platform::forget_user_key(*hooks.key_stores, *data_dir, keys)
                          : platform::forget_user_key(*data_dir, keys);
    for (const platform::KeyNotForgotten& store : left) {
      report.key_left.push_back(key_left_entry(store));
    }

    // 4. The small files.
    for (std::string_view name : kSmallFiles) shred_file(report, *data_dir / name, hooks);
  }

  // 5. The web view's folder and Tor's folder.
  if (auto web = platform::webview_data_dir()) remove_folder(*web, report.ui_cache_left, hooks);
  remove_folder(platform::tor_data_dir(), report.left_on_disk, hooks);

  // 6. The vault last, then its folder: from here on the folder reads as
  //    "new".
  if (data_dir) {
    for (std::string_view name : kVaultFiles) shred_file(report, *data_dir / name, hooks);
    remove_folder(*data_dir, report.left_on_disk, hooks);
  }
  return report;
}

}  // namespace detail
}  // namespace qv::custody
