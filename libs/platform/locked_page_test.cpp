#include "platform/locked_page.hpp"

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::platform {
namespace {

bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// The kernel's own view of the mapping at `addr`: its "Locked:" size in kB
// and whether its VmFlags carry "dd" (do not dump).
struct MappingFacts {
  bool found = false;
  long locked_kb = -1;
  bool dont_dump = false;
};

MappingFacts facts_for(const void* addr) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  MappingFacts f;
  bool inside = false;
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  while (std::getline(in, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = a >= lo && a < hi;
      if (inside) f.found = true;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("Locked:", 0) == 0) f.locked_kb = std::stol(line.substr(7));
    if (line.rfind("VmFlags:", 0) == 0)
      f.dont_dump = (line + " ").find(" dd ") != std::string::npos;
  }
  return f;
}

TEST(LockedPage, AllocatesOneLockedZeroedPageExcludedFromDumps) {
  LockedPage page = LockedPage::allocate(64);
  ASSERT_EQ(page.status(), PageLockStatus::locked);
  EXPECT_TRUE(page.is_locked());
  EXPECT_EQ(page.error_code(), 0u);
  EXPECT_EQ(page.page_size(), 4096u);
  ASSERT_EQ(page.bytes().size(), 4096u);
  EXPECT_TRUE(all_zero(page.bytes()));
  EXPECT_TRUE(page.excluded_from_dumps());

  const MappingFacts f = facts_for(page.bytes().data());
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.locked_kb, 4);
  EXPECT_TRUE(f.dont_dump);

  page.bytes()[63] = 0xA5;  // writable to its end
  page.bytes()[4095] = 0x5A;
}

TEST(LockedPage, SizeIsRoundedUpToWholePages) {
  EXPECT_EQ(LockedPage::allocate(0).page_size(), 4096u);
  EXPECT_EQ(LockedPage::allocate(4096).page_size(), 4096u);
  EXPECT_EQ(LockedPage::allocate(4097).page_size(), 8192u);
}

TEST(LockedPage, ReleaseUnmapsAndLeavesNothingOwned) {
  LockedPage page = LockedPage::allocate(64);
  void* addr = page.bytes().data();
  page.release();
  EXPECT_TRUE(page.bytes().empty());
  EXPECT_EQ(page.page_size(), 0u);
  EXPECT_FALSE(facts_for(addr).found);
  page.release();  // harmless twice
}

TEST(LockedPage, MoveHandsOverOwnership) {
  LockedPage a = LockedPage::allocate(64);
  a.bytes()[0] = 7;
  LockedPage b = std::move(a);
  EXPECT_TRUE(a.bytes().empty());  // NOLINT(bugprone-use-after-move): the contract
  ASSERT_EQ(b.bytes().size(), 4096u);
  EXPECT_EQ(b.bytes()[0], 7);
  EXPECT_EQ(b.status(), PageLockStatus::locked);
}

// A second view of the page's memory, through a memfd the page is mapped
// from, so the test can look at the bytes after the page let them go.
int g_memfd = -1;
void* shared_map(std::size_t length) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, g_memfd, 0);
}

TEST(LockedPage, ReleaseZeroesThePageBeforeUnmapping) {
  g_memfd = ::memfd_create("qv-page-test", 0);
  ASSERT_GE(g_memfd, 0);
  ASSERT_EQ(::ftruncate(g_memfd, 4096), 0);
  auto* witness = static_cast<std::uint8_t*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, g_memfd, 0));
  ASSERT_NE(witness, MAP_FAILED);

  detail::PageOps ops = detail::system_page_ops();
  ops.map = shared_map;
  LockedPage page = detail::allocate_locked_page_using(ops, 64);
  ASSERT_EQ(page.page_size(), 4096u);
  std::fill(page.bytes().begin(), page.bytes().end(), std::uint8_t{0xCC});
  ASSERT_EQ(witness[100], 0xCC);
  page.release();
  EXPECT_TRUE(all_zero({witness, 4096}));

  ::munmap(witness, 4096);
  ::close(g_memfd);
}

// Scripted system calls for the failure paths.
struct PageScript {
  int lock_failures = 0;  // how many lock calls fail (with lock_errno)
  int lock_errno = ENOMEM;
  bool map_fails = false;
  bool advise_fails = false;
  bool raise_allowed = true;
  int lock_calls = 0;
  int raise_calls = 0;
};
PageScript g_page_script;

void* scripted_map(std::size_t length) {
  if (g_page_script.map_fails) return MAP_FAILED;
  return detail::system_page_ops().map(length);
}
int scripted_lock(void* addr, std::size_t length) {
  if (g_page_script.lock_calls++ < g_page_script.lock_failures) {
    errno = g_page_script.lock_errno;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_mlock, addr, length));
}
int scripted_advise(void* addr, std::size_t length) {
  if (g_page_script.advise_fails) {
    errno = EINVAL;
    return -1;
  }
  return ::madvise(addr, length, MADV_DONTDUMP);
}
bool scripted_raise() {
  ++g_page_script.raise_calls;
  return g_page_script.raise_allowed;
}
constexpr detail::PageOps kScriptedPageOps{scripted_map, scripted_lock, scripted_advise, scripted_raise};

TEST(LockedPage, FailurePathsGiveTheStatusTheCallerMustReport) {
  struct Case {
    const char* name;
    PageScript script;
    PageLockStatus status;
    std::uint32_t error_code;
    std::size_t page_size;
    bool dump_excluded;
    int raises;
  };
  const Case cases[] = {
      {"first lock fails, raised limit lets the second through",
       {.lock_failures = 1},
       PageLockStatus::locked,
       0,
       4096,
       true,
       1},
      {"both locks fail: the page is kept, unlocked, with errno",
       {.lock_failures = 2, .lock_errno = EPERM},
       PageLockStatus::unlocked,
       EPERM,
       4096,
       true,
       1},
      {"refused raise still tries the lock once more",
       {.lock_failures = 2, .raise_allowed = false},
       PageLockStatus::unlocked,
       ENOMEM,
       4096,
       true,
       1},
      {"no page at all: a heap block", {.map_fails = true}, PageLockStatus::heap, 0, 0, false, 0},
      {"dump exclusion refused does not touch the lock",
       {.advise_fails = true},
       PageLockStatus::locked,
       0,
       4096,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_page_script = c.script;
    LockedPage page = detail::allocate_locked_page_using(kScriptedPageOps, 64);
    EXPECT_EQ(page.status(), c.status);
    EXPECT_EQ(page.error_code(), c.error_code);
    EXPECT_EQ(page.page_size(), c.page_size);
    EXPECT_EQ(page.excluded_from_dumps(), c.dump_excluded);
    EXPECT_EQ(g_page_script.raise_calls, c.raises);
    // Usable in every case: at least the 64 bytes asked for, zeroed.
    ASSERT_GE(page.bytes().size(), 64u);
    EXPECT_TRUE(all_zero(page.bytes()));
    std::fill_n(page.bytes().begin(), 64, std::uint8_t{1});
    if (c.status == PageLockStatus::heap) {
      EXPECT_EQ(page.bytes().size(), 64u);
    }
  }
}

// Drops CAP_IPC_LOCK, which lets root lock memory past any limit, so the
// limit set by the test is the one the kernel applies.
bool drop_ipc_lock_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  data[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs the real allocation in a child whose RLIMIT_MEMLOCK is soft/hard, and
// answers what the child saw as "status errno" (or an error mark).
std::string allocate_in_child(rlim_t soft, rlim_t hard) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    rlimit lim{soft, hard};
    if (!drop_ipc_lock_capability() || ::setrlimit(RLIMIT_MEMLOCK, &lim) != 0) {
      out = "setup";
    } else {
      LockedPage page = LockedPage::allocate(64);
      out = std::to_string(static_cast<int>(page.status())) + " " +
            std::to_string(page.error_code()) + " " + std::to_string(page.page_size());
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n <= 0 || !WIFEXITED(status)) return "child failed";
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(LockedPage, NoLockAllowanceGivesTheUnlockedStatusWithTheSystemsCode) {
  // mlock beyond RLIMIT_MEMLOCK is ENOMEM for a process without the right
  // to lock memory (EPERM only when the limit is 0 on older kernels).
  const std::string seen = allocate_in_child(0, 0);
  EXPECT_TRUE(seen == "1 " + std::to_string(ENOMEM) + " 4096" ||
              seen == "1 " + std::to_string(EPERM) + " 4096")
      << seen;
}

TEST(LockedPage, RaisingTheSoftLimitOnceLetsTheLockSucceed) {
  EXPECT_EQ(allocate_in_child(0, 1 << 20), "0 0 4096");
}

}  // namespace
}  // namespace qv::platform
