#pragma once
// Key pages a test can look into after they are gone, and keys a test
// can tell apart.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>

#include "crypto/bytes.hpp"
#include "platform/locked_page.hpp"

namespace qv::app::testing {

// 32 bytes of `v`: a key or an identity that tells itself apart in a test.
inline crypto::Array<32> filled(std::uint8_t v) {
  crypto::Array<32> a;
  a.fill(v);
  return a;
}

// A key page whose memory a test can still see after it has been
// unmapped: the page is one mapping of a memory file and the test keeps a
// second, read-only mapping of the same file (watched_page_bytes). One at a
// time; release_watch ends it.
inline int g_watch_fd = -1;
inline void* g_watch_map = MAP_FAILED;
inline void* map_watched(std::size_t length) {
  g_watch_fd = ::memfd_create("key-page-watch", 0);
  if (g_watch_fd < 0 || ::ftruncate(g_watch_fd, static_cast<off_t>(length)) != 0) return MAP_FAILED;
  g_watch_map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, g_watch_fd, 0);
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, g_watch_fd, 0);
}
inline int page_lock_ok(void*, std::size_t) { return 0; }
inline int page_advise_ok(void*, std::size_t) { return 0; }
inline bool page_raise_refused() { return false; }
inline platform::LockedPage watched_page() {
  return platform::detail::allocate_locked_page_using(
      {map_watched, page_lock_ok, page_advise_ok, page_raise_refused}, 64);
}
inline std::span<const std::uint8_t> watched_page_bytes() {
  return {static_cast<const std::uint8_t*>(g_watch_map), 4096};
}
inline void release_watch() {
  if (g_watch_map != MAP_FAILED) ::munmap(g_watch_map, 4096);
  if (g_watch_fd >= 0) ::close(g_watch_fd);
  g_watch_map = MAP_FAILED;
  g_watch_fd = -1;
}

}  // namespace qv::app::testing
