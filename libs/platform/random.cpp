/*
 * Fills a buffer with random bytes through one loop that keeps calling a primary source until
 * every byte is written and switches to a fallback source once the primary fails. The public calls
 * plug in getrandom as the primary and /dev/urandom as the fallback. random_bytes stops the
 * process when both fail, and try_random_bytes returns the error.
 */
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/fatal.hpp"

namespace qv::platform {
namespace detail {

std::expected<void, std::string> try_fill_random(std::span<std::uint8_t> out, RandomSource primary,
                                                 RandomSource fallback) {
  std::size_t done = 0;
  RandomSource source = primary;
  bool on_fallback = false;
  while (done < out.size()) {
    // Cleared so that a source failing without setting errno gets the fixed text instead of a
    // stale error.
    errno = 0;
    const long got = source(out.data() + done, out.size() - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0) {
      if (on_fallback) {
        const int err = errno;
        // The whole buffer is zeroed, including bytes already drawn.
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return std::unexpected(err != 0 ? std::system_category().message(err)
                                        : std::string("rastgele kaynak başarısız"));
      }
      // The primary is never tried again: with steps 25 then -1, the fallback writes from byte 25
      // onward.
      source = fallback;
      on_fallback = true;
    }
  }
  return {};
}

void fill_random(std::span<std::uint8_t> out, RandomSource primary, RandomSource fallback) {
  if (!try_fill_random(out, primary, fallback)) fatal("işletim sistemi RNG");
}

}  // namespace detail

namespace {

long from_getrandom(std::uint8_t* buf, std::size_t len) {
  const ssize_t n = ::getrandom(buf, len, 0);
  if (n > 0) return static_cast<long>(n);
  // EINTR becomes 0, so the loop retries. Any other result, including 0, counts as failure.
  if (n < 0 && errno == EINTR) return 0;
  return -1;
}

long from_urandom(std::uint8_t* buf, std::size_t len) {
  // Opened and closed on each call; O_CLOEXEC keeps it out of child processes.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? static_cast<long>(n) : -1;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  detail::fill_random(out, from_getrandom, from_urandom);
}

std::expected<void, std::string> try_random_bytes(std::span<std::uint8_t> out) {
  return detail::try_fill_random(out, from_getrandom, from_urandom);
}

}  // namespace qv::platform
