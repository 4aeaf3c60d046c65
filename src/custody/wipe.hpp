#pragma once
// The local wipe: destroying the account's data on this machine.
//
// It stops Tor, forgets the wrapping key master.bin was sealed under,
// overwrites each small data file with random bytes before deleting it,
// removes the data folder, the web view's folder and Tor's folder, and
// reports what it could not destroy. It never stops early and
// never fails as a whole: every item is tried and what survived is listed.
// It touches only the disk and the Tor process; emptying the session from
// memory is lock_session's, which every caller runs too (the deputy's wipe
// before it, the others right after).
//
// On Linux an overwrite in place is a best effort: journalling and
// copy-on-write file systems and flash storage may keep the old blocks
// elsewhere. What protects the vault is that master.bin is gone, and what
// makes its old blocks useless is that its wrapping key is forgotten.

#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/user_protection.hpp"

namespace qv::app {
class AppState;
}

namespace qv::custody {

using platform::Path;

// Files above this size are deleted without being overwritten.
inline constexpr std::uint64_t kShredLimit = 4194304;

// What a wipe left behind. Any non-empty list makes the wipe incomplete.
struct WipeReport {
  // The name of each file still there afterwards (followed by
  // " (durumu DOĞRULANAMADI)" when that could not be asked), and the full
  // path of the data folder or Tor's folder when it survived.
  std::vector<std::string> left_on_disk;
  // The name of each file that is gone but was not overwritten first.
  std::vector<std::string> not_overwritten;
  // Where the wrapping key of master.bin may still be kept because
  // forgetting it failed: "anahtarlık (Secret Service)", "anahtar dosyası",
  // or "anahtarlık (Secret Service, bu oturumda yok)" for a key master.bin
  // says is in a keyring this session has none of.
  std::vector<std::string> key_left;
  // Each key a file of the data folder names in its header that is there
  // but opens no file of the folder as what it is named, so it may be
  // another account's and is left on purpose: "anahtar dosyası <id>.key"
  // or "anahtarlık (Secret Service), kimliği <id>" (the id in lower-case
  // hex).
  std::vector<std::string> key_kept;
  // The web view's folder, when it survived.
  std::vector<std::string> ui_cache_left;

  bool complete() const noexcept {
    return left_on_disk.empty() && not_overwritten.empty() && key_left.empty() &&
           key_kept.empty() && ui_cache_left.empty();
  }
};

// Overwrites `path` once with random bytes (when it is a regular file of
// 1 to 4194304 bytes), flushes it, deletes it, and records what is left. A
// file that did not exist leaves no trace. A failed random draw leaves the
// rest of the buffer zero; the overwrite still counts.
void shred_file(WipeReport& report, const Path& path);

// wipe_local_data, in an order that a crash at any point leaves a folder
// the program gets out of (keystore_status "orphan", whose reset finishes
// the wipe, or "new"; a crash before step 2 leaves the account as it was):
//  1. stops a start of Tor under way and refuses new ones until the wipe
//     is over (AppState::tor_start_stop: never waiting for the start),
//     raises the wipe's mark (platform/wipe_gate.hpp: from here until it
//     returns no file, folder or key of the account is written by anything
//     in the process, and a write under way is waited for), and takes Tor
//     out of tor_cell and ends it, waiting for it (the cell is left empty);
//  2. when the data folder can be named: resolves it once when it is a
//     link to a folder of the user's; sorts the wrapping keys that
//     master.bin, lock.bin and their companions name (account_keys_in);
//     forgets the folder's keys (every one that opens a file there as what
//     it is named, and the folder's version-1 key) in the keyring and the
//     key file (forget_user_key, never prompting), and lists each store
//     that may still hold one or could not be asked, a keyring this session
//     has none of included when a file's key lived there, and each key
//     left because it may be another account's (key_kept); a keyring that
//     is locked or does not answer stops nothing. From here on master.bin
//     opens no more;
//  3. shreds master.bin.tmp and master.bin;
//  4. shreds attempts.bin.tmp, attempts.bin, bridges.txt.tmp, bridges.txt,
//     tor-kip.tmp, tor-kip, lock.bin.tmp, lock.bin;
//  5. removes the web view's folder and Tor's folder, each that exists,
//     with everything in it, and lists each that survived;
//  6. shreds keystore.bin.tmp and keystore.bin, and removes the data folder
//     the same way; when it was a link, the folder it led to is removed too
//     if it is empty by then, and listed by its full path otherwise;
//  7. looks again: the data folder listed when it is still there, each
//     store listed that still holds a key forgotten in step 2.
WipeReport wipe_local_data(app::AppState& state);

// The report as the page shows it: one text per non-empty list, in the
// order above, each list joined with ", ", except that key_left and
// key_kept share one text (the key line); none for a complete wipe.
std::vector<std::string> format_wipe_report(const WipeReport& report);

namespace detail {

// Called with each folder's path just before it is removed (tests check
// that Tor has ended by then); the key stores to forget the wrapping key in
// (the system's when null); called with a name before every step that
// changes the disk ("forget key", "overwrite <file>", "delete <file>",
// "remove <folder>"), where the crash tests end the process and the race
// tests try their writes.
struct WipeHooks {
  std::function<void(const Path&)> before_folder_removal;
  const platform::KeyStores* key_stores = nullptr;
  std::function<void(const std::string&)> at_step;
};

WipeReport wipe_local_data(app::AppState& state, const WipeHooks& hooks);
void shred_file(WipeReport& report, const Path& path, const WipeHooks& hooks);

}  // namespace detail
}  // namespace qv::custody
