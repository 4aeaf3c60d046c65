// A SOCKS5 proxy's replies (greeting choice, authentication status, CONNECT
// reply and bound address), as bytes from the far end of a local socket.
//
// Byte 0 chooses the size of the pieces the replies arrive in; the rest are
// the replies. Checked: nothing crashes, a successful exchange read exactly
// 2 + 2 + 4 bytes plus the bound address of its address type, and
// succeeded only on 05 02, status 00 and reply code 00.
#include <cstdlib>

#include "fuzz_check.hpp"
#include "memory_stream.hpp"
#include "tor/socks5.hpp"

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size < 1) return 0;
  const std::span<const std::uint8_t> replies(data + 1, size - 1);
  fuzz::StreamRecord rec;
  fuzz::MemoryStream stream(replies, data[0], rec);
  const auto r = tor::detail::socks5_handshake(stream, "relay.onion", 80, "user");
  if (r) {
    const std::size_t used = replies.size() - rec.unread;
    check(used >= 8 && replies[0] == 5 && replies[1] == 2 && replies[3] == 0 && replies[5] == 0);
    const std::uint8_t atyp = replies[7];
    const std::size_t bound = atyp == 1 ? 6 : atyp == 4 ? 18 : 1 + std::size_t{replies[8]} + 2;
    check(atyp == 1 || atyp == 3 || atyp == 4);
    check(used == 8 + bound);
  }
  return 0;
}
