// What another local user (or a crash) may leave in the data folder in
// place of one of our files or its temporary companion: a link, a FIFO, a
// folder, a file no one may read, a link to nothing. Every reader and writer
// of the folder must answer at once, never write through a link, never take
// such a master.bin for a lost key, and never offer the reset because of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>

#include "core/attempts.hpp"
#include "custody/door_test_support.hpp"
#include "custody/wipe.hpp"
#include "tor/bridges.hpp"
#include "tor/transport.hpp"

namespace qv::custody {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class PlantKind { link, fifo, folder, mode_000, dangling_link };

constexpr PlantKind kPlantKinds[] = {PlantKind::link, PlantKind::fifo, PlantKind::folder,
                                     PlantKind::mode_000, PlantKind::dangling_link};

const char* plant_kind_name(PlantKind k) {
  switch (k) {
    case PlantKind::link:
      return "link";
    case PlantKind::fifo:
      return "fifo";
    case PlantKind::folder:
      return "folder";
    case PlantKind::mode_000:
      return "mode 000";
    case PlantKind::dangling_link:
      return "dangling link";
  }
  return "?";
}

std::string planted_bytes(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t planted_mode(const Path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// What one operation found: whether it read the file's own content (or
// wrote), and its error text when it has one.
struct PlantOutcome {
  bool ok = false;
  std::string text;
};

template <class T>
PlantOutcome planted_outcome(const std::expected<T, std::string>& r) {
  return r ? PlantOutcome{true, {}} : PlantOutcome{false, r.error()};
}

PlantOutcome planted_found(bool own_content) { return PlantOutcome{own_content, {}}; }

constexpr std::string_view kPlantedBridgeLine = "obfs4 192.0.2.7:443 cert=abc iat-mode=0";

class PlantedDataFiles : public DoorFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create().has_value());
    // Every file of the folder, with content of its own to be found again.
    ASSERT_TRUE(core::write_attempts_file(file("attempts.bin"), master(), limit_record()));
    ASSERT_TRUE(save_lock_setting(stores_, 900).has_value());
    ASSERT_TRUE(tor::set_bridges(file("bridges.txt"), kPlantedBridgeLine).has_value());
    tor::write_transport_mode(file("tor-kip"), tor::TorTransport::Snowflake);
    ASSERT_EQ(tor::read_transport_mode(file("tor-kip")), tor::TorTransport::Snowflake);
    fs::copy(env_.data_dir(), pristine(), fs::copy_options::recursive);
    // A write of master.bin forgets the key of the file it replaces, so the
    // stores are put back with the files.
    pristine_keys_ = {keyring_.keys, key_file_.keys};
    // The same files outside the folder: what a planted link points at.
    fs::copy(env_.data_dir(), outside(), fs::copy_options::recursive);
    for (const auto& e : fs::directory_iterator(outside())) ::chmod(e.path().c_str(), 0644);
    outside_before_ = outside_snapshot();
  }

  static core::AttemptsRecord limit_record() {
    core::AttemptsRecord r;
    r.failures = 2;
    r.wipe_limit = 7;
    r.last_failure = 1'700'000'000;
    return r;
  }

  Path pristine() const { return env_.tmp() / "pristine"; }
  Path outside() const { return env_.tmp() / "outside"; }
  Path elsewhere() const { return env_.tmp() / "made-elsewhere"; }

  std::map<std::string, std::pair<std::string, mode_t>> outside_snapshot() const {
    std::map<std::string, std::pair<std::string, mode_t>> snap;
    for (const auto& e : fs::directory_iterator(outside())) {
      snap[e.path().filename()] = {planted_bytes(e.path()), planted_mode(e.path())};
    }
    return snap;
  }

  void restore() {
    std::error_code ec;
    fs::permissions(env_.data_dir(), fs::perms::owner_all, ec);
    fs::remove_all(env_.data_dir());
    fs::copy(pristine(), env_.data_dir(), fs::copy_options::recursive);
    ::chmod(env_.data_dir().c_str(), 0700);
    keyring_.keys = pristine_keys_.first;
    key_file_.keys = pristine_keys_.second;
  }

  // Puts `kind` at `name` in the data folder, in place of what is there.
  void plant(PlantKind kind, const std::string& name) {
    const Path at = file(name);
    fs::remove(at);
    const std::string real = name.ends_with(".tmp") ? name.substr(0, name.size() - 4) : name;
    switch (kind) {
      case PlantKind::link:
        fs::create_symlink(outside() / real, at);
        break;
      case PlantKind::fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case PlantKind::folder:
        fs::create_directory(at);
        std::ofstream(at / "inside") << "kept";
        break;
      case PlantKind::mode_000:
        fs::copy_file(pristine() / real, at);
        ::chmod(at.c_str(), 0);
        break;
      case PlantKind::dangling_link:
        fs::create_symlink(elsewhere(), at);
        break;
    }
  }

  // Runs `op`, failing the test (instead of blocking it) when it waits:
  // whatever waits on a FIFO at `at` is then let go.
  template <class F>
  auto within(const Path& at, F op) -> decltype(op()) {
    auto pending = std::async(std::launch::async, std::move(op));
    if (pending.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "waits on " << at;
      // Opening both ends lets a waiting open go; closing gives a waiting
      // read its end of file.
      const int fd = ::open(at.c_str(), O_RDWR | O_NONBLOCK);
      (void)pending.wait_for(2s);
      if (fd >= 0) ::close(fd);
    }
    return pending.get();
  }

  struct FileOps {
    std::string name;
    // Reads the file as the program does: ok only when the file's own
    // content came back; the error text when the reader gives one.
    std::function<PlantOutcome()> read;
    bool read_reports;  // the reader answers an error (else it falls back)
    std::function<PlantOutcome()> write;
  };

  std::vector<FileOps> file_ops() {
    std::vector<FileOps> ops;
    ops.push_back({"master.bin",
                   [this] {
                     auto m = load_master_key(stores_);
                     return m ? PlantOutcome{true, {}} : PlantOutcome{false, m.error().text};
                   },
                   true,
                   [this] { return planted_outcome(save_master_key(stores_, master_copy_)); }});
    ops.push_back(
        {"keystore.bin",
         [this] {
           auto k = load_keystore(master_copy_);
           return k ? PlantOutcome{true, {}} : PlantOutcome{false, k.error()};
         },
         true,
         [this] { return planted_outcome(save_keystore(vault_file_.view(), master_copy_)); }});
    ops.push_back({"attempts.bin",
                   [this] {
                     auto r = core::read_attempts_file_checked(file("attempts.bin"), master_copy_);
                     if (r.unreadable) return PlantOutcome{false, *r.unreadable};
                     return PlantOutcome{r.record == limit_record(), "record missing"};
                   },
                   true,
                   [this] {
                     return planted_outcome(core::write_attempts_file(
                         file("attempts.bin"), master_copy_, core::AttemptsRecord{}));
                   }});
    ops.push_back({"lock.bin",
                   [this] { return planted_found(read_lock_setting(stores_).secs == 900); }, false,
                   [this] { return planted_outcome(save_lock_setting(stores_, 60)); }});
    ops.push_back(
        {"bridges.txt",
         [this] {
           const auto lines = tor::load_bridge_lines(file("bridges.txt"));
           return planted_found(lines == std::vector<std::string>{std::string(kPlantedBridgeLine)});
         },
         false,
         [this] {
           return planted_outcome(tor::set_bridges(file("bridges.txt"), "snowflake 192.0.2.9:1"));
         }});
    ops.push_back({"tor-kip",
                   [this] {
                     return planted_found(tor::read_transport_mode(file("tor-kip")) ==
                                          tor::TorTransport::Snowflake);
                   },
                   false,
                   [this] {
                     // Never answers; what it left is what counts.
                     tor::write_transport_mode(file("tor-kip"), tor::TorTransport::Direct);
                     return planted_found(
                         fs::is_regular_file(fs::symlink_status(file("tor-kip"))) &&
                         tor::read_transport_mode(file("tor-kip")) == tor::TorTransport::Direct);
                   }});
    return ops;
  }

  crypto::Array<32> master_copy_{};
  crypto::SecretBytes vault_file_;
  std::map<std::string, std::pair<std::string, mode_t>> outside_before_;
  std::pair<decltype(FakeKeyStore::keys), decltype(FakeKeyStore::keys)> pristine_keys_;
};

TEST_F(PlantedDataFiles, EveryFileAndItsTemporaryRefusePlantedEntries) {
  {
    auto m = master();
    std::ranges::copy(m.view(), master_copy_.begin());
    auto v = load_keystore(master_copy_);
    ASSERT_TRUE(v.has_value());
    vault_file_ = std::move(*v);
  }
  const bool root = ::geteuid() == 0;
  for (const FileOps& ops : file_ops()) {
    for (const bool at_temp : {false, true}) {
      for (const PlantKind kind : kPlantKinds) {
        const std::string name = ops.name + (at_temp ? ".tmp" : "");
        SCOPED_TRACE(name + ": " + plant_kind_name(kind));
        restore();
        plant(kind, name);
        const Path at = file(name);

        // Reading: the planted entry is never followed or waited on.
        const PlantOutcome read = within(at, ops.read);
        if (at_temp) {
          // A leftover temporary file is never read, whatever it is.
          EXPECT_TRUE(read.ok) << read.text;
        } else if (kind == PlantKind::mode_000 && root) {
          // Root reads any file: the file's own content comes back.
          EXPECT_TRUE(read.ok) << read.text;
        } else {
          EXPECT_FALSE(read.ok);
          // A clear error names the file that could not be read.
          if (ops.read_reports) {
            EXPECT_NE(read.text.find(at.string()), std::string::npos) << read.text;
          }
        }

        // No false orphan: what stands in master.bin's place is not a lost
        // key, and the reset refuses to destroy the account for it.
        EXPECT_NE(within(at, [this] { return status(); }), "orphan");
        const auto reset_answer = within(at, [this] { return reset(); });
        EXPECT_FALSE(reset_answer.has_value());
        EXPECT_TRUE(fs::exists(file("keystore.bin")) || name.starts_with("keystore.bin"));

        // Writing: the file is replaced, never written through.
        const PlantOutcome written = within(at, ops.write);
        if (kind == PlantKind::folder) {
          EXPECT_FALSE(written.ok);
          if (at_temp && ops.name != "tor-kip") {
            EXPECT_EQ(written.text, ops.name + " yazılamadı: " + at.string() + " bir dosya değil");
          }
          EXPECT_EQ(planted_bytes(at / "inside"), "kept");
        } else {
          EXPECT_TRUE(written.ok) << written.text;
          const mode_t m = planted_mode(file(ops.name));
          EXPECT_TRUE(S_ISREG(m));
          EXPECT_EQ(m & 07777, 0600u);
          EXPECT_FALSE(fs::exists(fs::symlink_status(file(ops.name + ".tmp"))));
        }

        // The wipe destroys what is in the folder and nothing a link
        // points at.
        restore();
        plant(kind, name);
        const auto keys = keyring_.keys;
        detail::WipeHooks wipe_hooks;
        wipe_hooks.key_stores = &stores_;
        (void)within(at, [&] { return detail::wipe_local_data(state_, wipe_hooks); });
        EXPECT_FALSE(fs::exists(fs::symlink_status(env_.data_dir())));
        keyring_.keys = keys;

        // Nothing outside the data folder was written, made or changed.
        EXPECT_EQ(outside_snapshot(), outside_before_);
        EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere())));
      }
    }
  }
}

}  // namespace
}  // namespace qv::custody
