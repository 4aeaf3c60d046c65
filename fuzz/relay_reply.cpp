// A relay's replies to every request kind, as bytes from the far end of a
// Tor stream.
//
// Byte 0 picks the request (mod 6), byte 1 the size of the pieces the reply
// arrives in (and, for a batch, the number of addresses: 1 + byte mod 32);
// the rest is the reply. Checked: nothing crashes, the stream is
// closed every time, a successful reply is exactly as long as its request
// kind says and no byte past it is read, a fetch keeps at most 8 entries,
// and a Get or BatchGet that succeeds began with its status byte.
#include <cstdlib>
#include <vector>

#include "fuzz_check.hpp"
#include "memory_stream.hpp"
#include "relay/requests.hpp"

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size < 2) return 0;
  const std::uint8_t op = data[0] % 6;
  const std::size_t piece = data[1] == 0 ? 4096 : data[1];
  const std::span<const std::uint8_t> reply(data + 2, size - 2);
  fuzz::StreamRecord rec;
  auto watch = std::make_unique<fuzz::MemoryStream>(reply, piece, rec);

  const relay::Address addr{};
  const relay::Blob blob{};
  std::size_t consumed = 0;
  bool ok = false;
  switch (op) {
    case 0: {
      const auto r = relay::write_legacy_put(std::move(watch), addr, blob);
      ok = r.has_value();
      consumed = 2;
      break;
    }
    case 1: {
      const crypto::Array<64> sig{};
      const auto r = relay::request_put_v1(std::move(watch), addr, 1, addr, sig, blob);
      ok = r.has_value();
      consumed = 2;
      break;
    }
    case 2: {
      const auto r = relay::request_get(std::move(watch), addr);
      ok = r.has_value();
      consumed = 4097;
      if (ok) check(reply[0] == 0x91);
      break;
    }
    case 3: {
      const auto r = relay::request_append(std::move(watch), addr, 1, blob);
      ok = r.has_value();
      consumed = 10;
      if (ok) check(r->accepted == (reply[0] == 0x92 && reply[1] == 0));
      break;
    }
    case 4: {
      const auto r = relay::request_group_fetch(std::move(watch), addr, 0);
      ok = r.has_value();
      consumed = 32835;
      if (ok) check(r->size() <= 8 && r->size() == std::size_t(reply[1] | (reply[2] << 8)));
      break;
    }
    case 5: {
      const std::size_t n = 1 + data[1] % 32;
      const std::vector<relay::Address> addrs(n);
      const auto r = relay::request_batch_get(std::move(watch), addrs);
      ok = r.has_value();
      consumed = 1 + 4096 * n;
      if (ok) check(r->size() == n && reply[0] == 0x94);
      break;
    }
  }
  check(rec.closed);
  if (ok) check(reply.size() - rec.unread == consumed);
  return 0;
}
