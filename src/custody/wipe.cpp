#include "custody/wipe.hpp"

#include <mutex>
#include <optional>

#include "core/slots.hpp"
#include "main/app_state.hpp"
#include "platform/erase.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"

namespace qv::custody {
namespace {

constexpr std::string_view kUnverified = " (durumu DOĞRULANAMADI)";

// The data folder's files in the order they are destroyed: each temporary
// companion before its file, the keys early.
constexpr std::string_view kDataFiles[] = {
    "keystore.bin.tmp", "keystore.bin", "master.bin.tmp",  "master.bin",
    "attempts.bin.tmp", "attempts.bin", "bridges.txt.tmp", "bridges.txt",
    "tor-kip.tmp",      "tor-kip",      "lock.bin.tmp",    "lock.bin",
};

void remove_folder(const Path& dir, std::vector<std::string>& list,
                   const detail::WipeHooks& hooks) {
  if (dir.empty() || platform::path_presence(dir) != platform::PathPresence::present) return;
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

void shred_file(WipeReport& report, const Path& path) {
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
        ". Anahtarlık kilitli ya da yanıt vermiyor olabilir. Anahtarlığı açıp (ör. Parolalar ve "
        "Anahtarlar) “Vellmoran anahtarı” adlı kaydı, anahtar dosyası yazıyorsa vellmoran/keys "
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
  {
    // A start of Tor running meanwhile would launch a new tor into the
    // folder being removed and write tor-kip into the data folder: it is
    // kept out until the folders are gone.
    std::lock_guard gate(state.tor_start_gate);

    // 1. Tor first, so it holds none of its files when its folder goes.
    //    The drop kills it and waits for it.
    {
      auto cell = state.tor_cell.lock();
      cell->reset();
    }

    // 2. The data files.
    if (data_dir) {
      for (std::string_view name : kDataFiles) shred_file(report, *data_dir / name);
    }

    // 3. The folders.
    if (data_dir) remove_folder(*data_dir, report.left_on_disk, hooks);
    if (auto web = platform::webview_data_dir()) remove_folder(*web, report.ui_cache_left, hooks);
    remove_folder(platform::tor_data_dir(), report.left_on_disk, hooks);
  }

  // 4. The wrapping key, outside the gate: a keyring may take its time to
  //    answer. Recovered blocks of master.bin stop opening once it is gone.
  if (data_dir) {
    const auto left = hooks.key_stores ? platform::forget_user_key(*hooks.key_stores, *data_dir)
                                       : platform::forget_user_key(*data_dir);
    for (const platform::KeyNotForgotten& store : left) {
      report.key_left.emplace_back(store.location == platform::KeyLocation::secret_service
                                       ? "anahtarlık (Secret Service)"
                                       : "anahtar dosyası");
    }
  }
  return report;
}

}  // namespace detail
}  // namespace qv::custody
