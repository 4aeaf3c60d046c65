// The key page: where the keys go, what each status tells the user, and
// that nothing of the keys is left when the page is dropped.
#include "app/key_page.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/app_state.hpp"
#include "app/key_page_test_support.hpp"
#include "crypto/bytes.hpp"

namespace qv::app {
namespace {

using testing::filled;

bool all_zero(std::span<const std::uint8_t> b) {
  return std::ranges::all_of(b, [](std::uint8_t x) { return x == 0; });
}

const std::string kUnlockedText12 =
    "⚠️ Bellek kilidi kurulamadı (hata 12). Kasa açık kaldığı sürece ana anahtar "
    "sayfalanabilir "
    "bellekte kalır ve takas dosyasına düşebilir; o 32 baytı bulan için şifre gerekmez. Hazırda "
    "bekletmeyi kapatman ve kilidi kısa tutman önerilir.";
const std::string kHeapText =
    "⚠️ Bu platformda bellek kilidi yok. Kasa açıkken ana anahtar sayfalanabilir bellekte "
    "kalır; "
    "hazırda bekletmeyi kapatman ve kilidi kısa tutman önerilir.";

// System calls for the page that fail where a test wants them to.
void* map_anonymous(std::size_t length) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}
void* map_fails(std::size_t) { return MAP_FAILED; }
int lock_ok(void*, std::size_t) { return 0; }
int lock_fails_enomem(void*, std::size_t) {
  errno = ENOMEM;
  return -1;
}
int advise_ok(void*, std::size_t) { return 0; }
bool raise_refused() { return false; }

TEST(KeyPage, KeysGoOnThePageAndTheSourcesAreZeroed) {
  auto master = filled(0x11);
  auto vault = filled(0x22);
  LockedKeyPage page = lock_key_page(master, vault);
  EXPECT_TRUE(all_zero(master));
  EXPECT_TRUE(all_zero(vault));
  EXPECT_TRUE(std::ranges::equal(page_master_key(page), filled(0x11)));
  EXPECT_TRUE(std::ranges::equal(page_vault_key(page), filled(0x22)));
  EXPECT_EQ(page.page_size(), 4096u);
  // Locking one page is allowed to every user on this system's defaults.
  EXPECT_EQ(page.status(), kPageLocked);
  EXPECT_EQ(page.error_code(), 0u);
}

TEST(KeyPage, EachStatusTellsTheUserWhatItMeans) {
  struct Case {
    platform::detail::PageOps ops;
    std::uint8_t status;
    std::uint32_t error;
    std::size_t size;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{map_anonymous, lock_ok, advise_ok, raise_refused}, kPageLocked, 0, 4096, std::nullopt},
      {{map_anonymous, lock_fails_enomem, advise_ok, raise_refused},
       kPageUnlocked,
       ENOMEM,
       4096,
       kUnlockedText12},
      {{map_fails, lock_ok, advise_ok, raise_refused}, kPageHeap, 0, 0, kHeapText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.status));
    auto master = filled(0xA1);
    auto vault = filled(0xB2);
    LockedKeyPage page =
        lock_key_page_on(platform::detail::allocate_locked_page_using(c.ops, 64), master, vault);
    EXPECT_EQ(page.status(), c.status);
    EXPECT_EQ(page.error_code(), c.error);
    EXPECT_EQ(page.page_size(), c.size);
    // Every status still serves the keys.
    EXPECT_TRUE(std::ranges::equal(page.master_key(), filled(0xA1)));
    EXPECT_TRUE(std::ranges::equal(page.vault_key(), filled(0xB2)));
    EXPECT_EQ(memory_lock_text(page.status(), page.error_code()), c.text);

    AppState state;
    queue_notice(state, "önceki uyarı", NoticeScope::machine());
    set_memory_lock_note(state, page.status(), page.error_code());
    EXPECT_EQ(*state.memory_lock_note->lock(), c.text);
    EXPECT_EQ(security_state(state),
              nlohmann::json({{"memoryLock", c.text ? nlohmann::json(*c.text) : nullptr}}));
    // The warning is also among the next unlock's notices, after what was
    // queued before.
    std::vector<std::string> expected{"önceki uyarı"};
    if (c.text) expected.push_back(*c.text);
    EXPECT_EQ(take_notices(state), expected);
  }
}

TEST(KeyPage, TheWarningIsAddedEachTimeAPageIsMade) {
  // A plain append: two unlocks with unlocked pages show it twice if
  // nothing took the notices in between.
  AppState state;
  set_memory_lock_note(state, kPageHeap, 0);
  set_memory_lock_note(state, kPageHeap, 0);
  EXPECT_EQ(take_notices(state), (std::vector<std::string>{kHeapText, kHeapText}));
  set_memory_lock_note(state, kPageLocked, 0);
  EXPECT_EQ(security_state(state), nlohmann::json({{"memoryLock", nullptr}}));
}

TEST(KeyPage, DroppingThePageLeavesNoKeyByte) {
  auto master = filled(0x5C);
  auto vault = filled(0xC5);
  {
    LockedKeyPage page = lock_key_page_on(testing::watched_page(), master, vault);
    ASSERT_NE(testing::g_watch_map, MAP_FAILED);
    const std::span<const std::uint8_t> seen = testing::watched_page_bytes();
    ASSERT_TRUE(std::ranges::equal(seen.first(32), filled(0x5C)));
    // Moving the session moves the page; the moved-from record holds none.
    LockedKeyPage moved = std::move(page);
    EXPECT_FALSE(page.holds_keys());
    EXPECT_TRUE(std::ranges::equal(moved.vault_key(), filled(0xC5)));
    drop_key_page(moved);
    EXPECT_FALSE(moved.holds_keys());
    EXPECT_TRUE(all_zero(seen));
    drop_key_page(moved);  // twice is harmless
  }
  testing::release_watch();
}

}  // namespace
}  // namespace qv::app
