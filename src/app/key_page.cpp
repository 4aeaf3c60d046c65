/*
 * Keeps the master key and the vault key in one memory page, 32 bytes each, and turns how well
 * that page could be locked in memory into a note for the user. The keys are copied into the page,
 * the caller's buffers are wiped, and the accessors read fixed slices of the page.
 * set_memory_lock_note stores the note and queues it as a notice; security_state later reads it
 * back for the page.
 */
#include "app/key_page.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "app/notices.hpp"
#include "crypto/secret.hpp"
#include "platform/fatal.hpp"

namespace qv::app {
namespace {

constexpr std::size_t kKeySize = 32;

}  // namespace

// The platform's heap status, and any status value outside the listed cases, both end up as
// kPageHeap.
std::uint8_t LockedKeyPage::status() const noexcept {
  switch (block_.status()) {
    case platform::PageLockStatus::locked:
      return kPageLocked;
    case platform::PageLockStatus::unlocked:
      return kPageUnlocked;
    case platform::PageLockStatus::heap:
      break;
  }
  return kPageHeap;
}

crypto::Key32 LockedKeyPage::master_key() const noexcept {
  if (!holds_keys()) qv::fatal("anahtar sayfası boş");
  // The master key is bytes 0 to 31 of the page; the vault key is bytes 32 to 63.
  return block_.bytes().subspan<0, kKeySize>();
}

crypto::Key32 LockedKeyPage::vault_key() const noexcept {
  if (!holds_keys()) qv::fatal("anahtar sayfası boş");
  return block_.bytes().subspan<kKeySize, kKeySize>();
}

LockedKeyPage lock_key_page_on(platform::LockedPage block, std::span<std::uint8_t, 32> master_key,
                               std::span<std::uint8_t, 32> vault_key) {
  LockedKeyPage page;
  page.block_ = std::move(block);
  const auto bytes = page.block_.bytes();
  // A page smaller than both keys stops the process before any byte is written into it.
  if (bytes.size() < LockedKeyPage::kKeysSize) qv::fatal("anahtar sayfası küçük");
  std::ranges::copy(master_key, bytes.begin());
  std::ranges::copy(vault_key, bytes.begin() + kKeySize);
  // Once copied, the caller's buffers are wiped, so afterwards the keys live only in the page.
  crypto::wipe(master_key);
  crypto::wipe(vault_key);
  return page;
}

LockedKeyPage lock_key_page(std::span<std::uint8_t, 32> master_key,
                            std::span<std::uint8_t, 32> vault_key) {
  return lock_key_page_on(platform::LockedPage::allocate(2 * kKeySize), master_key, vault_key);
}

std::optional<std::string> memory_lock_text(std::uint8_t status, std::uint32_t error_code) {
  switch (status) {
    // A locked page needs no warning; an unlocked one quotes the platform's error code; every
    // other status gets the no-lock text.
    case kPageLocked:
      return std::nullopt;
    case kPageUnlocked:
      return "⚠️ Bellek kilidi kurulamadı (hata " + std::to_string(error_code) +
             "). Kasa açık kaldığı sürece ana anahtar sayfalanabilir bellekte kalır ve takas "
             "dosyasına düşebilir; o 32 baytı bulan için şifre gerekmez. Hazırda bekletmeyi "
             "kapatman ve kilidi kısa tutman önerilir.";
    default:
      return "⚠️ Bu platformda bellek kilidi yok. Kasa açıkken ana anahtar sayfalanabilir "
             "bellekte kalır; hazırda bekletmeyi kapatman ve kilidi kısa tutman önerilir.";
  }
}

void set_memory_lock_note(AppState& state, std::uint8_t status, std::uint32_t error_code) {
  const std::optional<std::string> text = memory_lock_text(status, error_code);
  {
    auto note = state.memory_lock_note->lock();
    *note = text;
  }
  // Shown among the notices of the unlock that made the page; a lock before
  // that unlock (after account creation) drops it with the session.
  if (text) append_notice(state, *text, current_session_scope(state));
}

nlohmann::json security_state(AppState& state) {
  std::optional<std::string> note;
  {
    // The note is copied out under the lock, so the JSON is built after the guard is released.
    auto cell = state.memory_lock_note->lock();
    note = *cell;
  }
  return {{"memoryLock", note ? nlohmann::json(*note) : nlohmann::json(nullptr)}};
}

}  // namespace qv::app
