// normalize_onion_address turns a relay address the user typed, pasted or
// scanned into its canonical form.
//
// The input is taken two ways. As text: an accepted address is 62 bytes,
// 56 lower-case base32 characters of a valid version-3 address and
// ".onion", is its own normal form, and is what the text is once the white
// space around it (Unicode's, strictly decoded) is gone, ASCII letters are
// lower-cased and one ".onion" is added when missing. As a recipe: the
// first 32 bytes are a key whose address the rest decorates (letters
// upper-cased, a suffix in any case, white space around it); the decorated
// text must give the canonical address back, and with a doubled suffix or
// a letter changed nothing unless the checksum still holds.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/onion.hpp"
#include "crypto/address.hpp"
#include "fuzz_check.hpp"
#include "tor/text.hpp"

using namespace qv;
using qv::fuzz::check;

namespace {

void check_as_text(std::string_view text) {
  const auto r = core::normalize_onion_address(text);
  if (!r) return;
  check(r->size() == 62 && r->ends_with(".onion"));
  const std::string_view host = std::string_view(*r).substr(0, 56);
  check(std::ranges::all_of(
      host, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }));
  check(crypto::is_valid_onion_v3(host));
  check(core::normalize_onion_address(*r) == r);
  const std::string plain = tor::ascii_lower(tor::trim_space(text));
  check(plain == *r || plain == host);
}

void check_as_recipe(const std::uint8_t* data, std::size_t size) {
  if (size < 32) return;
  crypto::Array<32> key{};
  std::copy_n(data, 32, key.begin());
  const std::string address = crypto::onion_v3_address(key);
  const std::string canonical = address + ".onion";
  const std::uint8_t* d = data + 32;
  std::size_t n = size - 32;
  const auto take = [&]() -> std::uint8_t {
    if (n == 0) return 0;
    --n;
    return *d++;
  };

  static constexpr std::string_view kSpaces[] = {
      " ",        "\t",           "\n",           "\r\n",         "\xC2\xA0",
      "\xC2\x85", "\xE3\x80\x80", "\xE2\x80\xA8", "\xE1\x9A\x80",
  };
  static constexpr std::string_view kSuffixes[] = {"", ".onion", ".ONION", ".Onion", ".oNiOn"};
  std::string text;
  for (std::uint8_t k = take() % 4; k > 0; --k) text += kSpaces[take() % std::size(kSpaces)];
  std::string decorated = address;
  for (std::size_t i = 0; i < decorated.size(); ++i) {
    if (decorated[i] >= 'a' && decorated[i] <= 'z' && (take() & 1)) decorated[i] -= 'a' - 'A';
  }
  text += decorated;
  const std::string_view suffix = kSuffixes[take() % std::size(kSuffixes)];
  text += suffix;
  for (std::uint8_t k = take() % 4; k > 0; --k) text += kSpaces[take() % std::size(kSpaces)];
  check(core::normalize_onion_address(text) == canonical);

  // One suffix only.
  check(!core::normalize_onion_address(address + ".onion.onion"));
  // A changed character is accepted only when the checksum and version
  // still hold for it.
  std::string changed = address;
  const std::size_t at = take() % changed.size();
  changed[at] = changed[at] == 'a' ? 'b' : 'a';
  const auto r = core::normalize_onion_address(changed + std::string(suffix));
  check(crypto::is_valid_onion_v3(changed) ? r == changed + ".onion" : !r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_as_text(std::string_view(reinterpret_cast<const char*>(data), size));
  check_as_recipe(data, size);
  return 0;
}
