#include "platform/random.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/fatal.hpp"

namespace qv::platform {
namespace detail {

void fill_random(std::span<std::uint8_t> out, RandomSource primary, RandomSource fallback) {
  std::size_t done = 0;
  RandomSource source = primary;
  while (done < out.size()) {
    const long got = source(out.data() + done, out.size() - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0) {
      if (source == fallback) fatal("işletim sistemi RNG");
      source = fallback;
    }
  }
}

}  // namespace detail

namespace {

long from_getrandom(std::uint8_t* buf, std::size_t len) {
  const ssize_t n = ::getrandom(buf, len, 0);
  if (n > 0) return static_cast<long>(n);
  if (n < 0 && errno == EINTR) return 0;
  return -1;
}

long from_urandom(std::uint8_t* buf, std::size_t len) {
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

}  // namespace qv::platform
