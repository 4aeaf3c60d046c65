// Invite links are typed, pasted or scanned from a QR code by the user.
// Whatever parses must be exactly the link that its secret formats to (no
// second spelling of one link is accepted), and a link formatted from the
// first 32 input bytes must parse back to them.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "crypto/invite.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto s = parse_invite_link(text);
  if (s) {
    check(format_invite_link(*s) == text);
  } else {
    check(s.error() == InviteError::BadLink);
  }
  if (size >= 32) {
    const Array<32> secret = [&] {
      Array<32> a;
      std::copy_n(data, 32, a.begin());
      return a;
    }();
    const std::string link = format_invite_link(secret);
    check(link.size() == kInviteLinkSize);
    const auto back = parse_invite_link(link);
    check(back && ct_equal(*back, secret));
  }
  return 0;
}
