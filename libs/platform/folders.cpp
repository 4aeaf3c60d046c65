#include "platform/folders.hpp"

#include "platform/wipe_gate.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv::platform {
namespace {

std::optional<Path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return Path(v);
}

// XDG base folders must be absolute; a relative value is ignored, as the
// XDG rules say.
std::optional<Path> xdg_path(const char* name) {
  auto p = env_path(name);
  if (p && p->is_absolute()) return p;
  return std::nullopt;
}

std::optional<Path> home_dir() {
  if (auto h = env_path("HOME"); h && h->is_absolute()) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return Path(found->pw_dir);
  }
  return std::nullopt;
}

// APPDATA, or its stand-in.
std::optional<Path> roaming_base() {
  if (auto p = env_path("APPDATA")) return p;
  if (auto p = xdg_path("XDG_DATA_HOME")) return p;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

// LOCALAPPDATA, or its stand-in.
std::optional<Path> local_base() {
  if (auto p = env_path("LOCALAPPDATA")) return p;
  if (auto p = xdg_path("XDG_STATE_HOME")) return p;
  if (auto h = home_dir()) return *h / ".local" / "state";
  return std::nullopt;
}

}  // namespace

std::expected<Path, std::string> ensure_data_dir() {
  auto base = roaming_base();
  if (!base) return std::unexpected(std::string(kNoDataFolderText));
  Path dir = *base / "vellmoran";
  // Held over the creation and the check, so the folder a wipe removes is
  // not made again behind it.
  auto ticket = begin_account_write();
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  if (!create_private_dirs(dir)) return std::unexpected(std::string(kNoDataFolderText));
  // An existing folder keeps its rights through create_private_dirs: one
  // that others may enter or write to would let them plant links and FIFOs
  // among our files.
  if (auto own = check_own_dir(dir); !own) return std::unexpected(own.error());
  return dir;
}

std::optional<Path> app_data_dir() {
  auto dir = ensure_data_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

std::expected<void, std::string> check_data_dir_if_present() {
  const auto dir = data_dir_path();
  if (!dir) return {};
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  return check_own_dir(*dir);
}

std::optional<Path> bridges_path() {
  auto base = roaming_base();
  if (!base) return std::nullopt;
  return *base / "vellmoran" / "bridges.txt";
}

std::optional<Path> data_dir_path() {
  auto base = roaming_base();
  if (!base) return std::nullopt;
  return *base / "vellmoran";
}

std::optional<Path> instance_lock_path() {
  auto base = roaming_base();
  if (!base) return std::nullopt;
  return *base / "vellmoran.lock";
}

std::optional<Path> webview_data_dir() {
  auto base = local_base();
  if (!base) return std::nullopt;
  return *base / "app.vellmoran.desktop";
}

Path tor_data_dir() {
  auto base = local_base();
  if (!base) return {};
  return *base / "qv-gui" / "tor";
}

std::optional<Path> program_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      Path exe(std::string(buf.data(), static_cast<std::size_t>(n)));
      if (!exe.has_parent_path() || !exe.is_absolute()) return std::nullopt;
      return exe.parent_path();
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qv::platform
