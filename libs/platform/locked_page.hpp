#pragma once
// A page of memory for keys, kept out of swap and out of core dumps where
// the system allows it.
//
// On Windows this is VirtualAlloc + VirtualLock (with one raise of the
// working-set minimum when the lock fails). Here it is an anonymous private
// mmap of whole pages, mlock, and madvise(MADV_DONTDUMP); when mlock fails
// the soft RLIMIT_MEMLOCK is raised once (by 65536 bytes, never above the
// hard limit) and the lock tried again. Failing to lock does not fail the
// allocation: the memory is still usable, only less protected, and the
// status says so, so the caller can warn the user.
//
// The memory is zeroed when handed out and zeroed (sodium_memzero) before it
// is unlocked and unmapped or freed. The object owns it; it moves, never
// copies, and a moved-from object owns nothing.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::platform {

class LockedPage;
namespace detail {
struct PageOps;
LockedPage allocate_locked_page_using(const PageOps& ops, std::size_t size);
}  // namespace detail

// How well the memory is protected. The values are the status codes the
// account's key page reports.
enum class PageLockStatus : std::uint8_t {
  locked = 0,    // a page, locked in memory (will not be swapped out)
  unlocked = 1,  // a page, but both lock attempts failed; error_code() says why
  heap = 2,      // no page could be mapped; an ordinary zeroed heap block
};

class LockedPage {
 public:
  // Maps the smallest whole number of system pages that holds `size` bytes
  // (size 0 counts as 1), locks it, excludes it from core dumps, and
  // returns it zeroed:
  //   - mmap fails: a zeroed heap block of exactly `size` bytes, status heap,
  //     error_code 0, page_size 0, not excluded from dumps. Failing to get
  //     even that stops the process (out of memory, as everywhere else).
  //   - mlock fails: the soft RLIMIT_MEMLOCK is raised once (see above; a
  //     refused raise is ignored) and mlock tried once more. A second failure
  //     gives status unlocked with that failure's errno as error_code.
  //   - madvise(MADV_DONTDUMP) fails: excluded_from_dumps() is false; the
  //     status is not affected.
  static LockedPage allocate(std::size_t size);

  LockedPage() noexcept = default;  // owns nothing: empty bytes(), status heap
  LockedPage(const LockedPage&) = delete;
  LockedPage& operator=(const LockedPage&) = delete;
  LockedPage(LockedPage&& other) noexcept;
  LockedPage& operator=(LockedPage&& other) noexcept;  // releases its own first
  ~LockedPage();                                       // release()

  // Zeroes every byte of the block (the whole mapping for a page), then
  // munlock + munmap (or frees the heap block). Failures of munlock and
  // munmap are ignored (a page that was never locked cannot be unlocked).
  // Afterwards the object owns nothing. Safe to call twice.
  void release() noexcept;

  // The usable bytes: the whole mapping (page_size() bytes) for a page, the
  // `size` bytes asked for with a heap block, empty once released.
  std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

  PageLockStatus status() const noexcept { return status_; }
  // The errno of the second failed mlock when status() is unlocked, else 0.
  std::uint32_t error_code() const noexcept { return error_code_; }
  // Mapping length in bytes for a page (a multiple of the system page size,
  // 4096 here for anything up to 4096), 0 for a heap block.
  std::size_t page_size() const noexcept { return is_page_ ? size_ : 0; }
  bool is_locked() const noexcept { return status_ == PageLockStatus::locked; }
  // True when the kernel accepted MADV_DONTDUMP for the page.
  bool excluded_from_dumps() const noexcept { return dump_excluded_; }

 private:
  friend LockedPage detail::allocate_locked_page_using(const detail::PageOps& ops,
                                                       std::size_t size);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool is_page_ = false;
  bool dump_excluded_ = false;
  PageLockStatus status_ = PageLockStatus::heap;
  std::uint32_t error_code_ = 0;
};

namespace detail {

// The system calls behind LockedPage::allocate, replaceable in tests to make
// the mapping or the advice fail. Each follows the system call's
// convention (map: MAP_FAILED or nullptr on failure; the others -1 with errno
// set). raise_lock_limit returns true when it raised the soft limit.
struct PageOps {
  void* (*map)(std::size_t length);
  int (*lock)(void* addr, std::size_t length);
  int (*advise_dontdump)(void* addr, std::size_t length);
  bool (*raise_lock_limit)();
};

const PageOps& system_page_ops() noexcept;

LockedPage allocate_locked_page_using(const PageOps& ops, std::size_t size);

}  // namespace detail
}  // namespace qv::platform
