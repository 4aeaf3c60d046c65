// master.bin as read from the disk: the input goes in as the blob itself
// (it must never open: it was not sealed under the test key), and sealed
// for the user as the plaintext, which must open to a key exactly when it
// is 32 bytes long, and to those bytes, wherever the data folder is.
#include <algorithm>
#include <map>
#include <string>

#include "custody/data_files.hpp"
#include "fixed_key_store.hpp"
#include "fuzz_check.hpp"

using namespace qv;

namespace {

using qv::fuzz::check;
using qv::fuzz::FixedKeyStore;

constexpr std::array<std::uint8_t, 32> kKey{1, 2, 3, 4, 5, 6, 7, 8};

const platform::Path kFolder = "/fuzz/vellmoran";
const platform::Path kMovedFolder = "/elsewhere/vellmoran";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FixedKeyStore keyring(kKey), file(kKey);
  const platform::KeyStores stores{keyring, file};
  const std::span<const std::uint8_t> in(data, size);

  const auto raw = custody::detail::master_key_from_blob(&stores, kFolder, in);
  check(!raw && raw.error().kind == custody::MasterKeyFailure::does_not_open);
  // The header alone names a key only for the two versions, with an id
  // exactly for version 2.
  if (const auto named = platform::blob_key(in)) {
    check(size >= 2 && (in[0] == 1 || in[0] == 2) && named->id.has_value() == (in[0] == 2));
  }

  const auto sealed = platform::protect_for_user(stores, kFolder, in);
  check(sealed.has_value());
  const auto named = platform::blob_key(sealed->blob);
  check(named && named->id.has_value());
  const auto opened = custody::detail::master_key_from_blob(&stores, kFolder, sealed->blob);
  const auto moved = custody::detail::master_key_from_blob(&stores, kMovedFolder, sealed->blob);
  check(opened.has_value() == moved.has_value());
  if (size == 32) {
    check(opened && std::ranges::equal(opened->key.view(), in));
    check(moved && std::ranges::equal(moved->key.view(), in));
  } else {
    check(!opened && opened.error().kind == custody::MasterKeyFailure::corrupt &&
          custody::master_key_lost(opened.error()));
  }
  return 0;
}
