#pragma once
// Writing the open session back into the vault on disk.
//
// Every command that changes the open account calls persist_session right
// after the change, under the session lock, so that what is on disk never
// lags behind a change that was acted on. It needs no password: the key
// page holds the master key and the key of the region the session came
// from, and only that region is re-sealed. The decoy region, the wipe
// region and the random slots are carried over byte for byte.

#include <expected>
#include <string>
#include <string_view>

#include "app/cell_records.hpp"

namespace qv::custody {

inline constexpr std::string_view kRegionNotFound = "kalıcılaştırma başarısız (bölge bulunamadı)";

// persist_session: reads and unmasks keystore.bin with the page's master
// key, re-seals the region its vault key opens (the first of slots 0 to 7)
// with the current snapshot, and masks and writes the file afresh through
// the atomic writer. Errors, each leaving keystore.bin as it was:
//   kNoDataFolderText, "keystore yok", kKeystoreUnreadable, or
//   kKeystoreDamaged when the file does not unmask to a vault file under
//   the master key (load_keystore);
//   kRegionNotFound when no slot opens with the vault key (the file is
//   another account's, or was replaced);
//   "kasa hatası: PayloadTooLong" when the account no longer fits one
//   region;
//   the system's text of a failed write.
// Never changes the session. Takes no lock (the caller holds the session's)
// and runs no Argon2id, so it runs on the caller's thread.
std::expected<void, std::string> persist_session(const app::Session& session);

}  // namespace qv::custody
