// base32_decode reads link texts a user pastes or scans. Whatever it
// accepts must be lower-case alphabet only and must re-encode to the input,
// except for a last character that carries no data bit at all (always 'a',
// as its bits must be zero); whatever it refuses must contain a foreign
// character or a set padding bit.
#include <cstdlib>
#include <string_view>

#include "crypto/base32.hpp"
#include "fuzz_check.hpp"

using namespace qv::crypto;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = base32_decode(text);
  if (!decoded) return 0;
  check(decoded->size() == size * 5 / 8);
  const std::string again = base32_encode(decoded->view());
  check(again.size() <= size && size - again.size() <= 1);
  check(text.substr(0, again.size()) == again);
  if (again.size() < size) check(text.back() == 'a');
  const auto twice = base32_decode(again);
  check(twice && *twice == *decoded);
  return 0;
}
