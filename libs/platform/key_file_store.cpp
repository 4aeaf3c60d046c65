// The wrapping key in a file: the store of last resort, for sessions with no
// Secret Service. The key is as safe as the user's files (0600 in a 0700
// folder), and kept outside the data folder so a copy of that folder alone
// does not carry it.

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/erase.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/user_protection.hpp"

namespace qv::platform {
namespace {

std::string key_file_os_error(int err) { return std::system_category().message(err); }

struct KeyFileFd {
  int fd = -1;
  ~KeyFileFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<Path> config_base() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return Path(x);
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    return Path(h) / ".config";
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return Path(found->pw_dir) / ".config";
  }
  return std::nullopt;
}

// One file per key. A key with an id is named by the id; a version-1 key
// by a hash of its data folder's path. Either way the name says nothing
// about where the data lives.
std::string key_file_name(const KeyName& name) {
  if (name.id) return name.lookup() + ".key";
  const std::string& text = name.folder.native();
  std::array<unsigned char, 16> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  std::array<char, 33> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data()) + ".key";
}

// Reads a key file that exists: exactly 32 bytes of a regular file, read
// straight into wiping memory. A link, FIFO or anything else in its place
// is refused without being followed or waited on.
std::expected<WipingKey, std::string> read_key(const Path& file) {
  KeyFileFd f;
  do {
    f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(file.string() + " bir sembolik bağlantı (izlenmez)");
    return std::unexpected(file.string() + ": " + key_file_os_error(err));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(file.string() + ": " + key_file_os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file.string() + " bir dosya değil");
  if (st.st_size != static_cast<off_t>(WipingKey::kSize)) {
    return std::unexpected("anahtar dosyası bozuk: " + file.string());
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected("anahtar dosyası başka bir kullanıcıya ait: " + file.string());
  }
  WipingKey key;
  std::size_t got = 0;
  while (got < WipingKey::kSize) {
    const ssize_t n = ::read(f.fd, key.span().data() + got, WipingKey::kSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file.string() + ": " + key_file_os_error(errno));
    if (n == 0) return std::unexpected("anahtar dosyası bozuk: " + file.string());
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Overwrites a key file in place with random bytes, then deletes it. Nothing
// there is success; anything that cannot be deleted (a folder in its place)
// is an error, since what it holds cannot be told.
std::expected<void, std::string> erase_key_file(const Path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(file.string() + ": " + key_file_os_error(errno));
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // Far more than a key; a larger file is no key of ours, so its start
    // is enough.
    std::vector<std::uint8_t> noise(
        std::min<std::size_t>(static_cast<std::size_t>(st.st_size), 4096));
    (void)try_random_bytes(noise);
    // Best effort, as for every overwrite: the deletion is what counts.
    (void)overwrite_in_place(file, noise);
  }
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(file.string() + ": " + key_file_os_error(errno));
  }
  return {};
}

class KeyFileStore final : public WrappingKeyStore {
 public:
  std::expected<bool, std::string> available() override { return true; }

  std::expected<std::optional<WipingKey>, std::string> find(const KeyName& name) override {
    auto dir = key_file_folder();
    if (!dir) return std::unexpected(dir.error());
    const Path file = *dir / key_file_name(name);
    // Absent only when nothing at all is there; anything that is there but
    // cannot be read is an error, never "no key".
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<WipingKey>{};
      return std::unexpected(file.string() + ": " + key_file_os_error(errno));
    }
    // Every failure names the key file, which the user's message points at.
    if (auto ok = check_private_dir(*dir); !ok) {
      return std::unexpected(file.string() + ": " + ok.error());
    }
    auto key = read_key(file);
    if (!key) return std::unexpected(key.error());
    return std::optional<WipingKey>(std::move(*key));
  }

  std::expected<WipingKey, std::string> create(const KeyName& name, WipingKey key) override {
    auto dir = key_file_folder();
    if (!dir) return std::unexpected(dir.error());
    if (auto ok = create_private_dirs(*dir); !ok) return std::unexpected(ok.error());
    if (auto ok = check_private_dir(*dir); !ok) return std::unexpected(ok.error());
    const Path file = *dir / key_file_name(name);

    // Written whole to a temporary file, then linked into place: link never
    // replaces an existing file, so a key that is already there (another
    // process's first write) wins and is the one answered.
    std::array<std::uint8_t, 8> tag{};
    random_bytes(tag);
    std::array<char, 17> hex{};
    sodium_bin2hex(hex.data(), hex.size(), tag.data(), tag.size());
    const Path temp = *dir / (file.filename().string() + ".tmp-" + hex.data());
    {
      KeyFileFd f;
      do {
        f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      } while (f.fd < 0 && errno == EINTR);
      if (f.fd < 0) return std::unexpected(temp.string() + ": " + key_file_os_error(errno));
      std::size_t put = 0;
      while (put < WipingKey::kSize) {
        const ssize_t n = ::write(f.fd, key.view().data() + put, WipingKey::kSize - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const int err = n < 0 ? errno : EIO;
          remove_file_quietly(temp);
          return std::unexpected(temp.string() + ": " + key_file_os_error(err));
        }
        put += static_cast<std::size_t>(n);
      }
      if (::fsync(f.fd) != 0) {
        const int err = errno;
        remove_file_quietly(temp);
        return std::unexpected(temp.string() + ": " + key_file_os_error(err));
      }
    }
    const int linked = ::link(temp.c_str(), file.c_str());
    const int link_err = errno;
    remove_file_quietly(temp);
    if (linked != 0 && link_err != EEXIST) {
      return std::unexpected(file.string() + ": " + key_file_os_error(link_err));
    }
    if (linked == 0) {
      KeyFileFd d;
      d.fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d.fd < 0 || ::fsync(d.fd) != 0) {
        return std::unexpected(dir->string() + ": " + key_file_os_error(errno));
      }
      return key;
    }
    return read_key(file);
  }

  std::expected<void, std::string> forget(const KeyName& name) override {
    auto dir = key_file_folder();
    if (!dir) return std::unexpected(dir.error());
    struct stat st {};
    if (::lstat(dir->c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return std::unexpected(dir->string() + ": " + key_file_os_error(errno));
    }
    // The key file, and any temporary copy of it that a create cut short by
    // a crash left behind: each holds the key.
    const std::string file_name = key_file_name(name);
    const std::string temp_prefix = file_name + ".tmp-";
    std::vector<Path> files{*dir / file_name};
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().native().starts_with(temp_prefix)) files.push_back(it->path());
    }
    if (ec) return std::unexpected(dir->string() + ": " + ec.message());
    for (const Path& file : files) {
      if (auto gone = erase_key_file(file); !gone) return gone;
    }
    KeyFileFd d;
    d.fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0 || ::fsync(d.fd) != 0) {
      return std::unexpected(dir->string() + ": " + key_file_os_error(errno));
    }
    return {};
  }
};

}  // namespace

std::expected<Path, std::string> key_file_folder() {
  auto base = config_base();
  if (!base) return std::unexpected(std::string("kullanıcının yapılandırma klasörü bulunamadı"));
  return *base / "vellmoran" / "keys";
}

std::unique_ptr<WrappingKeyStore> make_key_file_store() { return std::make_unique<KeyFileStore>(); }

std::expected<void, std::string> check_key_folder_if_present() {
  auto dir = key_file_folder();
  if (!dir) return {};
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  return check_private_dir(*dir);
}

}  // namespace qv::platform
