// The local wipe against real files: what is overwritten, what is listed,
// and that Tor has ended before its folder goes.
#include "custody/wipe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/app_state.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace qv::custody {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251 + 1);
  return b;
}

void put(const Path& p, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(platform::write_private_file(p, bytes));
}

class Wipe : public ::testing::Test {
 protected:
  Path data() const { return env_.data_dir(); }
  Path links() const { return env_.tmp() / "links"; }
  // A second name for a file, outside every folder the wipe removes: it
  // shows what became of the file's bytes.
  void keep_link(const std::string& name) {
    fs::create_directories(links());
    fs::create_hard_link(data() / name, links() / name);
  }

  // The wipe with key stores of the test's own.
  WipeReport wipe(app::AppState& state, detail::WipeHooks hooks = {}) {
    hooks.key_stores = &stores_;
    return detail::wipe_local_data(state, hooks);
  }

  DataFolderEnv env_;
  FakeKeyStore keyring_, file_;
  const platform::KeyStores stores_{keyring_, file_};
};

TEST_F(Wipe, FilesAreOverwrittenBeforeTheyGoAndLargeOnesAreListed) {
  const std::pair<std::string, std::size_t> files[] = {
      {"keystore.bin", 131300},
      {"master.bin", 74},
      {"attempts.bin", 68},
      {"lock.bin", 50},
      {"keystore.bin.tmp", 4194304},
      {"bridges.txt", 4194305},
      {"tor-kip", 0},
      // What a crash in the middle of an atomic write leaves behind.
      {"bridges.txt.tmp", 300},
      {"tor-kip.tmp", 5},
  };
  for (const auto& [name, size] : files) {
    put(data() / name, pattern(size));
    keep_link(name);
  }
  fs::create_directories(env_.local_dir() / "app.vellmoran.desktop" / "cache");
  fs::create_directories(platform::tor_data_dir() / "keys");
  app::AppState state;

  const WipeReport report = wipe(state);
  EXPECT_TRUE(report.left_on_disk.empty());
  EXPECT_EQ(report.not_overwritten, std::vector<std::string>{"bridges.txt"});
  EXPECT_TRUE(report.ui_cache_left.empty());
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    const auto seen = file_bytes(links() / name);
    ASSERT_EQ(seen.size(), size);  // overwritten in place, never truncated
    if (size == 0) continue;
    if (name == "bridges.txt") {
      EXPECT_EQ(seen, pattern(size));  // too large: deleted as it was
    } else {
      EXPECT_NE(seen, pattern(size));
    }
  }
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(env_.local_dir() / "app.vellmoran.desktop"));
  EXPECT_FALSE(fs::exists(platform::tor_data_dir()));
  EXPECT_TRUE(format_wipe_report(report).size() == 1);  // only the large file's text

  // Nothing left: a second wipe finds nothing and reports nothing.
  EXPECT_TRUE(wipe(state).complete());
}

TEST_F(Wipe, WhatCannotBeDeletedIsListed) {
  put(data() / "master.bin", pattern(74));
  // A non-empty folder where keystore.bin should be: it can be neither
  // overwritten nor deleted as a file.
  put(data() / "keystore.bin" / "inside", pattern(10));
  app::AppState state;
  WipeReport report = wipe(state);
  // The files missing from the start (bridges.txt, tor-kip, ...) leave no
  // trace.
  EXPECT_EQ(report.left_on_disk, std::vector<std::string>{"keystore.bin"});
  EXPECT_TRUE(report.not_overwritten.empty());

  // A path the system cannot even be asked about must be assumed present.
  shred_file(report, env_.tmp() / std::string(300, 'n'));
  ASSERT_EQ(report.left_on_disk.size(), 2u);
  EXPECT_EQ(report.left_on_disk[1], std::string(300, 'n') + " (durumu DOĞRULANAMADI)");
}

TEST_F(Wipe, TorHasEndedBeforeItsFolderGoes) {
  fs::create_directories(platform::tor_data_dir());
  auto child = platform::ChildProcess::spawn("/bin/sleep", {"600"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto pid = static_cast<pid_t>(child->id());
  app::AppState state;
  state.tor_cell.lock()->emplace(std::move(*child), tor::TorLaunch{});

  std::vector<Path> removed;
  bool tor_gone_in_time = false;
  bool start_kept_out = false;
  detail::WipeHooks hooks;
  hooks.before_folder_removal = [&](const Path& dir) {
    removed.push_back(dir);
    if (dir == platform::tor_data_dir()) {
      // Ended and collected: the process number names nothing any more.
      tor_gone_in_time = ::kill(pid, 0) == -1 && errno == ESRCH;
      // A start of Tor beginning now is stopped before it launches.
      start_kept_out = state.tor_start_stop.begin_start().stop_requested();
    }
  };
  const WipeReport report = wipe(state, hooks);
  EXPECT_TRUE(report.complete());
  EXPECT_TRUE(tor_gone_in_time);
  EXPECT_TRUE(start_kept_out);
  EXPECT_EQ(removed, std::vector<Path>{platform::tor_data_dir()});
  EXPECT_FALSE(state.tor_cell.lock()->has_value());
}

TEST_F(Wipe, AGroupChangeHeldForTheAccountGoesWithIt) {
  app::AppState state;
  state.held_changes->lock()->push_back(app::HeldChange{{1, 2, 3}, {4, 5, 6}});
  const WipeReport report = wipe(state);
  EXPECT_TRUE(report.complete());
  EXPECT_TRUE(state.held_changes->lock()->empty());
}

TEST_F(Wipe, TheWrappingKeyIsForgottenAndAKeyringThatFailsIsListed) {
  // sealed_in: byte 1 of master.bin, where it says its key lives (1 the
  // keyring, 2 the key file).
  struct Case {
    const char* name;
    bool key_kept;
    FakeKeyStore::Mode keyring_mode;
    std::uint8_t sealed_in;
    std::vector<std::string> key_left;
  };
  const Case cases[] = {
      {"key in the keyring", true, FakeKeyStore::Mode::works, 1, {}},
      {"no key anywhere", false, FakeKeyStore::Mode::works, 2, {}},
      {"no keyring in this session", false, FakeKeyStore::Mode::not_there, 2, {}},
      {"keyring locked or not answering",
       true,
       FakeKeyStore::Mode::cannot_ask,
       1,
       {"anahtarlık (Secret Service)"}},
      // Made in a desktop session, wiped from one without a keyring: the
      // key stays there and must be named.
      {"key in a keyring this session has none of",
       false,
       FakeKeyStore::Mode::not_there,
       1,
       {"anahtarlık (Secret Service, bu oturumda yok)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (FakeKeyStore* store : {&keyring_, &file_}) {
      store->keys.clear();
      store->forgotten.clear();
    }
    if (c.key_kept) keyring_.keys[data().string()] = std::vector<std::uint8_t>(32, 1);
    file_.keys[data().string()] = std::vector<std::uint8_t>(32, 2);
    keyring_.mode = c.keyring_mode;
    std::vector<std::uint8_t> blob = pattern(74);
    blob[0] = 1;
    blob[1] = c.sealed_in;
    put(data() / "master.bin", blob);
    fs::create_directories(platform::tor_data_dir());
    app::AppState state;

    const WipeReport report = wipe(state);
    EXPECT_EQ(report.key_left, c.key_left);
    EXPECT_TRUE(report.left_on_disk.empty());
    EXPECT_EQ(report.complete(), c.key_left.empty());
    // The rest of the wipe went on regardless.
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_FALSE(fs::exists(platform::tor_data_dir()));
    EXPECT_TRUE(file_.keys.empty());
    EXPECT_EQ(file_.forgotten, std::vector<Path>{data()});
    EXPECT_EQ(keyring_.keys.empty(), c.keyring_mode != FakeKeyStore::Mode::cannot_ask);
    EXPECT_EQ(format_wipe_report(report).size(), c.key_left.size());
  }
}

TEST_F(Wipe, OnlyAKeyThatOpensAFileHereAsWhatItIsNamedIsForgotten) {
  // Another account's master.bin, as a partial restore or a stale file may
  // leave it here. Its header names that account's key, which is there.
  // Only where it opens as what its name says (a full copy of that
  // account's folder, whose wipe ends the original) does the key go.
  struct Case {
    const char* name;
    FakeKeyStore::Mode keyring_mode;
    const char* placed_as;
    bool altered;
    bool forgotten;
  };
  const Case cases[] = {
      {"as a stale lock.bin.tmp, key in the key file", FakeKeyStore::Mode::not_there,
       "lock.bin.tmp", false, false},
      {"as a stale lock.bin.tmp, key in the keyring", FakeKeyStore::Mode::works, "lock.bin.tmp",
       false, false},
      {"as lock.bin", FakeKeyStore::Mode::not_there, "lock.bin", false, false},
      {"altered, as master.bin", FakeKeyStore::Mode::not_there, "master.bin", true, false},
      {"whole, as master.bin", FakeKeyStore::Mode::not_there, "master.bin", false, true},
  };
  const Path other = env_.tmp() / "other";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyring_.mode = c.keyring_mode;
    keyring_.keys.clear();
    file_.keys.clear();
    fs::remove_all(other);
    std::vector<std::uint8_t> blob;
    {
      qv::testing::ScopedEnv appdata("APPDATA", other.c_str());
      ASSERT_TRUE(save_master_key(stores_, filled(0x41)).has_value());
      blob = file_bytes(other / "vellmoran" / "master.bin");
    }
    FakeKeyStore& home = c.keyring_mode == FakeKeyStore::Mode::works ? keyring_ : file_;
    const auto others_keys = home.keys;
    ASSERT_EQ(others_keys.size(), 1u);
    const std::string id = platform::KeyName{platform::blob_key(blob)->id, {}}.lookup();
    const std::string entry = c.keyring_mode == FakeKeyStore::Mode::works
                                  ? "anahtarlık (Secret Service), kimliği " + id
                                  : "anahtar dosyası " + id + ".key";
    if (c.altered) blob.back() ^= 0x01;
    put(data() / c.placed_as, blob);
    app::AppState state;

    const WipeReport report = wipe(state);
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_TRUE(report.key_left.empty());
    if (c.forgotten) {
      EXPECT_FALSE(home.keys.contains(id));
      EXPECT_TRUE(report.complete());
      EXPECT_TRUE(format_wipe_report(report).empty());
      continue;
    }
    EXPECT_EQ(home.keys, others_keys);
    EXPECT_EQ(report.key_kept, std::vector<std::string>{entry});
    EXPECT_FALSE(report.complete());
    const std::vector<std::string> texts = format_wipe_report(report);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(entry), std::string::npos) << texts[0];
    // The other account still opens where it is.
    qv::testing::ScopedEnv appdata("APPDATA", other.c_str());
    auto loaded = load_master_key(stores_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    EXPECT_TRUE(std::ranges::equal(loaded->key.view(), filled(0x41)));
  }
}

TEST_F(Wipe, ADataFolderReachedThroughALinkGoesWithTheLink) {
  // Moved to another disk and linked back: the folder the link leads to is
  // the account's. It goes once the wipe has emptied it; what the wipe
  // does not know stays, and so does the folder, named in full.
  struct Case {
    const char* name;
    bool something_else_inside;
  };
  const Case cases[] = {{"only the account's files", false},
                        {"a file that is not the account's", true}};
  const Path moved = env_.tmp() / "other-disk" / "vellmoran";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(moved);
    fs::create_directories(data().parent_path());
    fs::create_directory_symlink(moved, data());
    for (const char* name : {"master.bin", "keystore.bin", "lock.bin", "tor-kip"}) {
      put(data() / name, pattern(60));
    }
    if (c.something_else_inside) put(moved / "notes.txt", pattern(20));
    app::AppState state;

    const WipeReport report = wipe(state);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data())));
    EXPECT_FALSE(fs::exists(moved / "master.bin"));
    EXPECT_FALSE(fs::exists(moved / "keystore.bin"));
    if (c.something_else_inside) {
      EXPECT_EQ(file_bytes(moved / "notes.txt"), pattern(20));
      EXPECT_EQ(report.left_on_disk, std::vector<std::string>{moved.string()});
      EXPECT_FALSE(report.complete());
    } else {
      EXPECT_FALSE(fs::exists(moved));
      EXPECT_TRUE(report.complete());
    }
    fs::remove_all(moved);
  }
}

TEST(WipeReportText, EachListHasItsTextInOrder) {
  const std::string gap(14, ' ');
  const std::string left =
      "⚠️ İMHA TAMAMLANAMADI. Şunlar diskte KALDI: keystore.bin, /x/tor. Başka bir program "
      "(yedekleme, antivirüs, dosya senkronu) onları açık tutuyor olabilir. Kısa adı olanlar veri "
      "klasörü vellmoran içindedir (çoğunlukla ~/.local/share/vellmoran); tam yol yazan bir satır "
      "varsa doğrudan o yoldur (Tor'un iz dizini). ELLE sil — aksi hâlde verin duruyor demektir. "
      "Bir satırda “durumu DOĞRULANAMADI” yazıyorsa o dosyaya bakılamadı: var say.";
  const std::string over =
      "⚠️ Şunlar SİLİNDİ ama silinmeden önce üzerlerine yazılamadı: master.bin. "
      "Bunları "
      "ELLE "
      "SİLEMEZSİN — dosya artık yok; geriye diskin boş alanında okunabilir baytlar kalmış olabilir "
      "ve bir kurtarma aracı onları bulabilir. Asıl koruma master anahtarın silinmesidir: "
      "master.bin bu listede DEĞİLSE kasa baytları ele geçse bile çözülemez. master.bin bu "
      "listedeyse, cihazı elden çıkarmadan önce diski tümüyle sil.";
  const std::string ui =
      "Not: /y/app.vellmoran.desktop arayüz önbelleğidir ve uygulama AÇIKKEN "
      "silinemez (kendi dosyalarını" +
      gap +
      "kilitli tutuyor). İçinde şifre ya da mesaj yoktur; kalan şey ürünün "
      "ADINI taşıyan" +
      gap +
      "klasördür. Uygulamayı KAPAT — bir sonraki açılışta kendiliğinden silinir. "
      "Hemen" +
      gap + "gitmesini istiyorsan uygulamayı kapatıp klasörü elle sil.";
  const std::string key =
      "⚠️ master.bin'i açan sarma anahtarı SİLİNEMEDİ, şurada KALDI: anahtarlık (Secret "
      "Service), anahtar dosyası. Anahtarlık kilitli, yanıt vermiyor ya da bu oturumda hiç yok "
      "olabilir. Anahtarlığı "
      "açıp (ör. Parolalar ve Anahtarlar) “Vellmoran anahtarı” adlı kaydı, anahtar dosyası "
      "yazıyorsa vellmoran/keys içindeki .key dosyasını (çoğunlukla ~/.config/vellmoran/keys) "
      "ELLE sil — aksi hâlde diskte kalmış eski master.bin baytları bu kullanıcı için hâlâ "
      "açılabilir.";
  WipeReport r;
  EXPECT_TRUE(format_wipe_report(r).empty());
  r.ui_cache_left = {"/y/app.vellmoran.desktop"};
  EXPECT_EQ(format_wipe_report(r), std::vector<std::string>{ui});
  r.left_on_disk = {"keystore.bin", "/x/tor"};
  r.not_overwritten = {"master.bin"};
  r.key_left = {"anahtarlık (Secret Service)", "anahtar dosyası"};
  EXPECT_EQ(format_wipe_report(r), (std::vector<std::string>{left, over, key, ui}));
  EXPECT_FALSE(r.complete());

  // A key left on purpose shares the key line, after the keys that could
  // not be forgotten.
  const std::string kept =
      "⚠️ Şu sarma anahtarı bilerek SİLİNMEDİ, şurada KALDI: anahtar dosyası 00ff.key. "
      "Veri "
      "klasöründeki bir dosyanın başlığı onu gösteriyor, ama o dosya bu anahtarla kendi adının "
      "dosyası olarak açılmadı (başka bir hesaptan kopyalanmış ya da bozulmuş olabilir): anahtar "
      "başka bir hesabın olabilir. O hesabın senin ve hâlâ gerekli olmadığından emin değilsen "
      "SİLME; bu hesabın kalıntısı olduğunu biliyorsan anahtarlıktaki o “Vellmoran anahtarı” "
      "kaydını ya da vellmoran/keys içindeki o .key dosyasını (çoğunlukla "
      "~/.config/vellmoran/keys) ELLE sil.";
  r.key_kept = {"anahtar dosyası 00ff.key"};
  EXPECT_EQ(format_wipe_report(r), (std::vector<std::string>{left, over, key + " " + kept, ui}));
  WipeReport only_kept;
  only_kept.key_kept = r.key_kept;
  EXPECT_EQ(format_wipe_report(only_kept), std::vector<std::string>{kept});
  EXPECT_FALSE(only_kept.complete());
}

}  // namespace
}  // namespace qv::custody
