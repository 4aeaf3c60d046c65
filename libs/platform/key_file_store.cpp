// The wrapping key in a file: the store of last resort, for sessions with no
// Secret Service. The key is as safe as the user's files (0600 in a 0700
// folder), and kept outside the data folder so a copy of that folder alone
// does not carry it.

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/user_protection.hpp"

namespace qv::platform {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

struct Fd {
  int fd = -1;
  ~Fd() {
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

std::expected<Path, std::string> key_folder() {
  auto base = config_base();
  if (!base) return std::unexpected(std::string("kullanıcının yapılandırma klasörü bulunamadı"));
  return *base / "vellmoran" / "keys";
}

// One file per data folder, named by a hash of its path so the name says
// nothing about where the data lives.
std::string key_file_name(const Path& data_dir) {
  const std::string& text = data_dir.native();
  std::array<unsigned char, 16> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  std::array<char, 33> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data()) + ".key";
}

// Reads a key file that exists: exactly 32 bytes of a regular file, read
// straight into wiping memory.
std::expected<WipingKey, std::string> read_key(const Path& file) {
  Fd f;
  do {
    f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return std::unexpected(file.string() + ": " + os_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(file.string() + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(WipingKey::kSize)) {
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
    if (n < 0) return std::unexpected(file.string() + ": " + os_error(errno));
    if (n == 0) return std::unexpected("anahtar dosyası bozuk: " + file.string());
    got += static_cast<std::size_t>(n);
  }
  return key;
}

class KeyFileStore final : public WrappingKeyStore {
 public:
  std::expected<bool, std::string> available() override { return true; }

  std::expected<std::optional<WipingKey>, std::string> find(const Path& data_dir) override {
    auto dir = key_folder();
    if (!dir) return std::unexpected(dir.error());
    const Path file = *dir / key_file_name(data_dir);
    // Absent only when nothing at all is there; anything that is there but
    // cannot be read is an error, never "no key".
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<WipingKey>{};
      return std::unexpected(file.string() + ": " + os_error(errno));
    }
    if (auto ok = check_private_dir(*dir); !ok) return std::unexpected(ok.error());
    auto key = read_key(file);
    if (!key) return std::unexpected(key.error());
    return std::optional<WipingKey>(std::move(*key));
  }

  std::expected<WipingKey, std::string> create(const Path& data_dir, WipingKey key) override {
    auto dir = key_folder();
    if (!dir) return std::unexpected(dir.error());
    if (auto ok = create_private_dirs(*dir); !ok) return std::unexpected(ok.error());
    if (auto ok = check_private_dir(*dir); !ok) return std::unexpected(ok.error());
    const Path file = *dir / key_file_name(data_dir);

    // Written whole to a temporary file, then linked into place: link never
    // replaces an existing file, so a key that is already there (another
    // process's first write) wins and is the one answered.
    std::array<std::uint8_t, 8> tag{};
    random_bytes(tag);
    std::array<char, 17> hex{};
    sodium_bin2hex(hex.data(), hex.size(), tag.data(), tag.size());
    const Path temp = *dir / (file.filename().string() + ".tmp-" + hex.data());
    {
      Fd f;
      do {
        f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      } while (f.fd < 0 && errno == EINTR);
      if (f.fd < 0) return std::unexpected(temp.string() + ": " + os_error(errno));
      std::size_t put = 0;
      while (put < WipingKey::kSize) {
        const ssize_t n = ::write(f.fd, key.view().data() + put, WipingKey::kSize - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const int err = n < 0 ? errno : EIO;
          remove_file_quietly(temp);
          return std::unexpected(temp.string() + ": " + os_error(err));
        }
        put += static_cast<std::size_t>(n);
      }
      if (::fsync(f.fd) != 0) {
        const int err = errno;
        remove_file_quietly(temp);
        return std::unexpected(temp.string() + ": " + os_error(err));
      }
    }
    const int linked = ::link(temp.c_str(), file.c_str());
    const int link_err = errno;
    remove_file_quietly(temp);
    if (linked != 0 && link_err != EEXIST) {
      return std::unexpected(file.string() + ": " + os_error(link_err));
    }
    if (linked == 0) {
      Fd d;
      d.fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d.fd < 0 || ::fsync(d.fd) != 0) {
        return std::unexpected(dir->string() + ": " + os_error(errno));
      }
      return key;
    }
    return read_key(file);
  }
};

}  // namespace

std::unique_ptr<WrappingKeyStore> make_key_file_store() { return std::make_unique<KeyFileStore>(); }

}  // namespace qv::platform
