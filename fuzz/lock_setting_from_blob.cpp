// lock.bin as read from the disk: the input as the blob (never opens, so
// the default), and sealed for the user as the plaintext, which reads as
// its value only when it is 8 bytes holding 0, 60, 300 or 900.
#include <string>

#include "custody/data_files.hpp"
#include "fixed_key_store.hpp"
#include "fuzz_check.hpp"

using namespace qv;

namespace {

using qv::fuzz::check;
using qv::fuzz::FixedKeyStore;

constexpr std::array<std::uint8_t, 32> kKey{9, 8, 7, 6, 5, 4, 3, 2};

const platform::Path kFolder = "/fuzz/vellmoran";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FixedKeyStore keyring(kKey), file(kKey);
  const platform::KeyStores stores{keyring, file};
  const std::span<const std::uint8_t> in(data, size);

  const auto raw = custody::detail::lock_setting_from_blob(&stores, kFolder, in);
  check(raw.secs == custody::kLockSettingDefault && !raw.location);

  const auto sealed = platform::protect_for_user(stores, kFolder, in);
  check(sealed.has_value());
  const auto read = custody::detail::lock_setting_from_blob(&stores, kFolder, sealed->blob);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i) value |= std::uint64_t{data[i]} << (8 * i);
  const bool allowed = size == 8 && (value == 0 || value == 60 || value == 300 || value == 900);
  check(read.location.has_value());
  check(read.secs == (allowed ? value : custody::kLockSettingDefault));
  check(custody::decode_lock_setting(in) == read.secs);
  return 0;
}
