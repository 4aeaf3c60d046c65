// is_valid_onion_v3 checks relay addresses a user types or scans. An
// accepted text must be the canonical spelling of its own key, with or
// without ".onion"; and the address made from any 32 bytes must be
// accepted, while its upper-case form never is.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "crypto/address.hpp"
#include "crypto/base32.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (is_valid_onion_v3(text)) {
    const std::string host = text.size() == 62 ? text.substr(0, 56) : text;
    check(host.size() == 56 && (text.size() == 56 || text.substr(56) == ".onion"));
    const auto raw = base32_decode(host);
    check(raw && raw->size() == 35);
    check(onion_v3_address(raw->view().first<32>()) == host);
  }

  Array<32> key{};
  std::copy_n(data, std::min<std::size_t>(size, key.size()), key.begin());
  const std::string addr = onion_v3_address(key);
  check(addr.size() == 56 && addr.back() == 'd');
  check(is_valid_onion_v3(addr) && is_valid_onion_v3(addr + ".onion"));
  std::string upper = addr;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  check(!is_valid_onion_v3(upper));
  return 0;
}
