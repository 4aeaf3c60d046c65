#include "custody/wipe.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "app/app_state.hpp"
#include "app/tor_start_stop.hpp"
#include "core/slots.hpp"
#include "custody/data_files.hpp"
#include "platform/erase.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"
#include "platform/wipe_gate.hpp"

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

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

// Where a key left on purpose is: the key file or the keyring item, by its
// id, so the user can tell it apart from the others.
std::string key_kept_entry(const platform::BlobKey& key, const Path& data_dir) {
  const std::string id = platform::KeyName{key.id, data_dir}.lookup();
  if (key.location == platform::KeyLocation::secret_service) {
    return "anahtarlık (Secret Service), kimliği " + id;
  }
  return "anahtar dosyası " + id + ".key";
}

// The system's two stores, made only when a wipe is not given others.
struct SystemStores {
  std::unique_ptr<platform::WrappingKeyStore> keyring;
  std::unique_ptr<platform::WrappingKeyStore> file;
  platform::KeyStores stores() {
    if (!keyring) keyring = platform::make_secret_service_store();
    if (!file) file = platform::make_key_file_store();
    return {*keyring, *file};
  }
};

// The stores that still hold one of `keys` (or the folder's version-1 key)
// after they were forgotten, each store once. A store that cannot be asked
// now counts as holding it.
std::vector<platform::KeyNotForgotten> keys_still_kept(platform::KeyStores stores,
                                                       const Path& data_dir,
                                                       const std::vector<platform::BlobKey>& keys) {
  std::vector<platform::KeyName> names{platform::KeyName{std::nullopt, data_dir}};
  for (const platform::BlobKey& key : keys) {
    if (key.id) names.push_back(platform::KeyName{key.id, data_dir});
  }
  std::vector<platform::KeyNotForgotten> kept;
  const auto ask = [&](platform::WrappingKeyStore& store, platform::KeyLocation where) {
    for (const platform::KeyName& name : names) {
      auto found = store.find(name);
      if (!found) {
        kept.push_back({where, found.error()});
        return;
      }
      if (found->has_value()) {
        kept.push_back({where, {}});
        return;
      }
    }
  };
  auto keyring_there = stores.secret_service.available();
  if (keyring_there && *keyring_there) {
    ask(stores.secret_service, platform::KeyLocation::secret_service);
  }
  ask(stores.file, platform::KeyLocation::file);
  return kept;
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
  std::string key_line;
  if (!report.key_left.empty()) {
    key_line =
        "⚠️ master.bin'i açan sarma anahtarı SİLİNEMEDİ, şurada KALDI: " +
        joined(report.key_left) +
        ". Anahtarlık kilitli, yanıt vermiyor ya da bu oturumda hiç yok olabilir. Anahtarlığı "
        "açıp (ör. Parolalar ve Anahtarlar) “Vellmoran anahtarı” adlı kaydı, anahtar dosyası "
        "yazıyorsa vellmoran/keys "
        "içindeki .key dosyasını (çoğunlukla ~/.config/vellmoran/keys) ELLE sil — aksi hâlde "
        "diskte kalmış eski master.bin baytları bu kullanıcı için hâlâ açılabilir.";
  }
  if (!report.key_kept.empty()) {
    if (!key_line.empty()) key_line += ' ';
    key_line +=
        "⚠️ Şu sarma anahtarı bilerek SİLİNMEDİ, şurada KALDI: " +
        joined(report.key_kept) +
        ". Veri klasöründeki bir dosyanın başlığı onu gösteriyor, ama o dosya bu anahtarla "
        "kendi adının dosyası olarak açılmadı (başka bir hesaptan kopyalanmış ya da bozulmuş "
        "olabilir): anahtar başka bir hesabın olabilir. O hesabın senin ve hâlâ gerekli "
        "olmadığından emin değilsen SİLME; bu hesabın kalıntısı olduğunu biliyorsan "
        "anahtarlıktaki o “Vellmoran anahtarı” kaydını ya da vellmoran/keys içindeki o .key "
        "dosyasını (çoğunlukla ~/.config/vellmoran/keys) ELLE sil.";
  }
  if (!key_line.empty()) texts.push_back(std::move(key_line));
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
  //    Nor may anything else of the process write a file, a folder or a
  //    key of the account from here on; a write under way ends first, so
  //    what it wrote is found below.
  platform::WipeMark no_writes;
  {
    auto cell = state.tor_cell.lock();
    cell->reset();
  }
  // A group change held for the wiped account's next unlock: that unlock
  // will never come, and a new account made in this process has no use
  // for it.
  state.held_changes->lock()->clear();

  SystemStores system;
  const platform::KeyStores stores = hooks.key_stores ? *hooks.key_stores : system.stores();
  std::vector<platform::BlobKey> forgotten;
  std::optional<Path> linked_to;

  if (data_dir) {
    // A data folder that is a link to a folder elsewhere (moved to another
    // disk and linked back): that folder is the account's too. Resolved
    // now, once, before anything in it changes.
    linked_to = platform::linked_own_folder(*data_dir);

    // 2. The wrapping keys, before any file is touched: the account's
    //    files stop opening at once, and master.bin, still there without
    //    its key, reads as "orphan", whose reset (a whole wipe) ends what a
    //    crash cut short. Only a key that opens a file of this folder goes;
    //    one a stale or copied header merely names is left and listed.
    const FolderKeys keys = account_keys_in(stores, *data_dir);
    if (hooks.at_step) hooks.at_step("forget key");
    for (const platform::KeyNotForgotten& store :
         platform::forget_user_key(stores, *data_dir, keys.owned)) {
      add_once(report.key_left, key_left_entry(store));
    }
    for (const platform::KeyNotForgotten& store : keys.unasked) {
      add_once(report.key_left, key_left_entry(store));
    }
    for (const platform::BlobKey& key : keys.foreign) {
      add_once(report.key_kept, key_kept_entry(key, *data_dir));
    }
    forgotten = keys.owned;

    // 3. master.bin and its companion.
    for (std::string_view name : kMasterFiles) shred_file(report, *data_dir / name, hooks);

    // 4. The small files.
    for (std::string_view name : kSmallFiles) shred_file(report, *data_dir / name, hooks);
  }

  // 5. The web view's folder and Tor's folder.
  if (auto web = platform::webview_data_dir()) remove_folder(*web, report.ui_cache_left, hooks);
  remove_folder(platform::tor_data_dir(), report.left_on_disk, hooks);

  // 6. The vault last, then its folder: from here on the folder reads as
  //    "new". Through a link, the link goes and so does the folder it led
  //    to, but only while that is empty: whatever else is in it is not
  //    ours to delete, and the folder is listed instead.
  if (data_dir) {
    for (std::string_view name : kVaultFiles) shred_file(report, *data_dir / name, hooks);
    remove_folder(*data_dir, report.left_on_disk, hooks);
    if (linked_to && platform::path_presence(*linked_to) != platform::PathPresence::absent) {
      if (hooks.at_step) hooks.at_step("remove " + linked_to->string());
      platform::remove_empty_folder(*linked_to);
      if (platform::path_presence(*linked_to) != platform::PathPresence::absent) {
        add_once(report.left_on_disk, linked_to->string());
      }
    }

    // 7. What is left after the last step: the data folder, and each key
    //    forgotten above in either store.
    if (platform::path_presence(*data_dir) != platform::PathPresence::absent) {
      add_once(report.left_on_disk, data_dir->string());
    }
    for (const platform::KeyNotForgotten& store : keys_still_kept(stores, *data_dir, forgotten)) {
      add_once(report.key_left, key_left_entry(store));
    }
  }
  return report;
}

}  // namespace detail
}  // namespace qv::custody
