#pragma once
// The locked key page: where the two keys of an open session live.
//
// While an account is open the session needs two 32-byte keys: the master
// key, which masks and unmasks keystore.bin, and the vault key (the
// Argon2id key of the password that opened the vault), which re-seals that
// password's region without the password. Both sit on one page locked in
// memory and kept out of core dumps, so they reach neither the swap area,
// a hibernation image nor a crash dump. When the page cannot be locked the
// keys still go onto it, and when no page can be mapped at all they go
// into a zeroed 64-byte heap block; the user is told in both cases
// (memory_lock_text).
//
// The session owns its page: the session cell holds the account state with
// its LockedKeyPage, and dropping the session drops the page, which zeroes
// every byte of it before it is unlocked and unmapped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/bytes.hpp"
#include "platform/locked_page.hpp"

namespace qv::app {

class AppState;

// The page's status codes.
inline constexpr std::uint8_t kPageLocked = 0;    // a page, locked in memory
inline constexpr std::uint8_t kPageUnlocked = 1;  // a page, but locking failed
inline constexpr std::uint8_t kPageHeap = 2;      // no page; a heap block

class LockedKeyPage {
 public:
  // Owns nothing (a session is never installed with such a page).
  LockedKeyPage() noexcept = default;
  LockedKeyPage(LockedKeyPage&&) noexcept = default;
  LockedKeyPage& operator=(LockedKeyPage&&) noexcept = default;  // drops its own first
  LockedKeyPage(const LockedKeyPage&) = delete;
  LockedKeyPage& operator=(const LockedKeyPage&) = delete;
  ~LockedKeyPage() = default;  // the block zeroes itself before it goes

  // 0 (locked), 1 (locking failed) or 2 (heap block).
  std::uint8_t status() const noexcept;
  // The system's error number of the failed lock when status is 1, else 0.
  std::uint32_t error_code() const noexcept { return block_.error_code(); }
  // 4096 with a page, 0 with a heap block.
  std::size_t page_size() const noexcept { return block_.page_size(); }
  // Whether it holds keys (false once dropped or moved from).
  bool holds_keys() const noexcept { return block_.bytes().size() >= kKeysSize; }

  // The keys, read in place: bytes 0 to 31 and 32 to 63 of the block. A
  // page that holds no keys stops the process (a session always has them).
  crypto::Key32 master_key() const noexcept;
  crypto::Key32 vault_key() const noexcept;

  // Zeroes the whole block, unlocks and releases it. Safe to call twice.
  void drop() noexcept { block_.release(); }

 private:
  static constexpr std::size_t kKeysSize = 64;
  friend LockedKeyPage lock_key_page_on(platform::LockedPage block,
                                        std::span<std::uint8_t, 32> master_key,
                                        std::span<std::uint8_t, 32> vault_key);
  platform::LockedPage block_;
};

// Puts both keys on a fresh locked page (or the heap block) and zeroes both
// source buffers.
LockedKeyPage lock_key_page(std::span<std::uint8_t, 32> master_key,
                            std::span<std::uint8_t, 32> vault_key);

// lock_key_page on a block the caller allocated (tests pass blocks made
// with failing system calls). The block must hold at least 64 bytes.
LockedKeyPage lock_key_page_on(platform::LockedPage block, std::span<std::uint8_t, 32> master_key,
                               std::span<std::uint8_t, 32> vault_key);

inline crypto::Key32 page_master_key(const LockedKeyPage& page) noexcept {
  return page.master_key();
}
inline crypto::Key32 page_vault_key(const LockedKeyPage& page) noexcept { return page.vault_key(); }
inline void drop_key_page(LockedKeyPage& page) noexcept { page.drop(); }

// The warning for a page's status: none for 0; for 1 the text with the
// error number in decimal; for 2 the no-memory-lock text.
std::optional<std::string> memory_lock_text(std::uint8_t status, std::uint32_t error_code);

// Replaces memory_lock_note with the page's warning (or none), then, only
// when there is one, appends it to notice_queue for the session being
// opened. The two cells are locked one after the other, never together.
void set_memory_lock_note(AppState& state, std::uint8_t status, std::uint32_t error_code);

// The page command security_state: {"memoryLock": the note, or null}.
nlohmann::json security_state(AppState& state);

}  // namespace qv::app
