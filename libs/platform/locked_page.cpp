#include "platform/locked_page.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/wiping.hpp"

namespace qv::platform {
namespace {

std::size_t system_page_size() noexcept {
  const long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<std::size_t>(n) : 4096;
}

void* sys_map(std::size_t length) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Straight to the kernel: AddressSanitizer replaces mlock and munlock with
// calls that do nothing and report success, and a sanitizer build must lock
// (and fail to lock) exactly as the release build does.
int sys_lock(void* addr, std::size_t length) {
  return static_cast<int>(::syscall(SYS_mlock, addr, length));
}

int sys_advise_dontdump(void* addr, std::size_t length) {
  return ::madvise(addr, length, MADV_DONTDUMP);
}

// The stand-in for raising the working-set minimum: one step of 65536
// bytes on the soft limit, as far as the hard limit allows.
bool sys_raise_lock_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_MEMLOCK, &lim) != 0) return false;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= lim.rlim_max) return false;
  rlim_t raised = lim.rlim_cur + 65536;
  if (lim.rlim_max != RLIM_INFINITY && raised > lim.rlim_max) raised = lim.rlim_max;
  lim.rlim_cur = raised;
  return ::setrlimit(RLIMIT_MEMLOCK, &lim) == 0;
}

const detail::PageOps kSystemPageOps{sys_map, sys_lock, sys_advise_dontdump, sys_raise_lock_limit};

}  // namespace

namespace detail {

const PageOps& system_page_ops() noexcept { return kSystemPageOps; }

LockedPage allocate_locked_page_using(const PageOps& ops, std::size_t size) {
  LockedPage page;
  const std::size_t unit = system_page_size();
  const std::size_t wanted = size == 0 ? 1 : size;
  const std::size_t length = (wanted + unit - 1) / unit * unit;

  void* mapped = ops.map(length);
  if (mapped == MAP_FAILED || mapped == nullptr) {
    // No page: the keys still need a home, so an ordinary block it is. Not
    // getting even that is out of memory for the whole process.
    auto* block = new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]();
    if (block == nullptr) fatal("bellek yetersiz");
    page.data_ = block;
    page.size_ = size;
    page.is_page_ = false;
    page.status_ = PageLockStatus::heap;
    return page;
  }
  page.data_ = static_cast<std::uint8_t*>(mapped);
  page.size_ = length;
  page.is_page_ = true;
  // A fresh anonymous mapping is already zero; the contract says zeroed, so
  // it is not left to a replaced map function either.
  wipe_bytes({page.data_, length});

  if (ops.lock(mapped, length) == 0) {
    page.status_ = PageLockStatus::locked;
  } else {
    ops.raise_lock_limit();
    if (ops.lock(mapped, length) == 0) {
      page.status_ = PageLockStatus::locked;
    } else {
      page.status_ = PageLockStatus::unlocked;
      page.error_code_ = static_cast<std::uint32_t>(errno);
    }
  }
  page.dump_excluded_ = ops.advise_dontdump(mapped, length) == 0;
  return page;
}

}  // namespace detail

LockedPage LockedPage::allocate(std::size_t size) {
  return detail::allocate_locked_page_using(detail::system_page_ops(), size);
}

LockedPage::LockedPage(LockedPage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      is_page_(std::exchange(other.is_page_, false)),
      dump_excluded_(std::exchange(other.dump_excluded_, false)),
      status_(std::exchange(other.status_, PageLockStatus::heap)),
      error_code_(std::exchange(other.error_code_, 0)) {}

LockedPage& LockedPage::operator=(LockedPage&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    is_page_ = std::exchange(other.is_page_, false);
    dump_excluded_ = std::exchange(other.dump_excluded_, false);
    status_ = std::exchange(other.status_, PageLockStatus::heap);
    error_code_ = std::exchange(other.error_code_, 0);
  }
  return *this;
}

LockedPage::~LockedPage() { release(); }

void LockedPage::release() noexcept {
  if (data_ == nullptr) return;
  wipe_bytes({data_, size_});
  if (is_page_) {
    // Failures are ignored: a page that was never locked cannot be unlocked,
    // and there is nothing better to do with one that cannot be unmapped.
    (void)::syscall(SYS_munlock, data_, size_);
    (void)::munmap(data_, size_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  is_page_ = false;
  dump_excluded_ = false;
  status_ = PageLockStatus::heap;
  error_code_ = 0;
}

}  // namespace qv::platform
