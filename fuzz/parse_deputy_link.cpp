// Deputy links are scanned from a QR code shown by another person's device.
// Whatever parses must be, apart from surrounding white space, exactly the
// link that its secret formats to, and a link formatted from the first 32
// input bytes must parse back to them.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/deputy_link.hpp"
#include "fuzz_check.hpp"

using namespace qv;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto s = core::parse_deputy_link(text)) {
    std::string_view inner = text;
    const auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!inner.empty() && white(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && white(inner.back())) inner.remove_suffix(1);
    check(core::format_deputy_link(*s) == inner);
  }
  if (size >= 32) {
    crypto::Array<32> secret;
    std::copy_n(data, 32, secret.begin());
    const std::string link = core::format_deputy_link(secret);
    check(link.size() == core::kDeputyLinkSize);
    const auto back = core::parse_deputy_link(link);
    check(back && crypto::ct_equal(*back, secret));
  }
  return 0;
}
