// What the heap is given back while create_deputy_qr runs: no freed block
// may still hold the deputy link or the secret's text, on any path of the
// command (refused, vault write failed, answered). The link is the secret
// in clear; a block freed unwiped keeps it readable in the process's memory
// (a core dump, a swap file) long after the command.
//
// This program replaces the global allocation functions with ones that,
// while a case watches, look into every block before it is freed. It is a
// binary of its own so that no other test runs under them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "chat/chat_test_support.hpp"
#include "chat/chat_texts.hpp"
#include "chat/deputy.hpp"
#include "chat/open_chat.hpp"
#include "core/deputy_link.hpp"
#include "custody/session_lock.hpp"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<int> g_blocks_with_link{0};

bool is_link_char(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// The link's prefix, or a run of the 52 characters its secret is written
// in (the lower-case base32 alphabet).
bool holds_link(const unsigned char* p, std::size_t n) {
  constexpr std::string_view kPrefix = "vellmoran://d/";
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefix.size() <= n && std::memcmp(p + i, kPrefix.data(), kPrefix.size()) == 0) {
      return true;
    }
    run = is_link_char(p[i]) ? run + 1 : 0;
    if (run >= 52) return true;
  }
  return false;
}

void look_before_free(void* p, std::size_t n) noexcept {
  if (p != nullptr && g_watching.load() && holds_link(static_cast<unsigned char*>(p), n)) {
    g_blocks_with_link.fetch_add(1);
  }
}

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept {
  if (p) look_before_free(p, ::malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept {
  if (p) look_before_free(p, ::malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  look_before_free(p, n);
  std::free(p);
}
void operator delete[](void* p, std::size_t n) noexcept {
  look_before_free(p, n);
  std::free(p);
}

namespace qv::chat {
namespace {

using namespace testing;

class DeputyQrFreedMemory : public ChatFixture {
 protected:
  // The command with the watch on; the number of freed blocks that held
  // the link.
  int blocks_with_link(std::uint64_t index, std::expected<nlohmann::json, std::string>& answer) {
    answer = nlohmann::json();  // an earlier answer's link goes unwatched
    g_blocks_with_link = 0;
    g_watching = true;
    answer = create_deputy_qr(state_, index);
    g_watching = false;
    return g_blocks_with_link.load();
  }
};

TEST_F(DeputyQrFreedMemory, NoFreedBlockHoldsTheLinkOnAnyPath) {
  // The watch itself sees a freed link.
  {
    auto* link = new std::string(core::format_deputy_link(crypto::View<32>(filled(9))));
    g_blocks_with_link = 0;
    g_watching = true;
    delete link;
    g_watching = false;
    ASSERT_EQ(g_blocks_with_link.load(), 1);
  }

  open_session(1);
  std::expected<nlohmann::json, std::string> answer;

  EXPECT_EQ(blocks_with_link(0, answer), 0) << "answered";
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->get<std::string>().starts_with("vellmoran://d/"));

  break_the_disk();
  EXPECT_EQ(blocks_with_link(0, answer), 0) << "vault write failed";
  EXPECT_FALSE(answer.has_value());
  mend_the_disk();

  EXPECT_EQ(blocks_with_link(5, answer), 0) << "no contact there";
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kNoContact);

  custody::lock_session(state_);
  EXPECT_EQ(blocks_with_link(0, answer), 0) << "no session";
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kAccountClosed);
}

}  // namespace
}  // namespace qv::chat
