/*
 * Runs Argon2id through libsodium when the parameters fit its password hash, and through libargon2
 * otherwise. A caller may also run libargon2 in its own preallocated, pre-faulted memory, which
 * reaches libargon2's allocation callbacks through thread-local variables set only for one run.
 * Each failure path wipes the output.
 */
#include "crypto/argon2.hpp"

#include <argon2.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "platform/fatal.hpp"

#include "crypto/secret.hpp"
#include "crypto/sodium.hpp"

namespace qv::crypto {
namespace detail {

std::expected<void, int> argon2id_reference(ByteView password, ByteView salt, Argon2Params params,
                                            std::span<std::uint8_t> out) {
  const int rc =
      argon2id_hash_raw(params.t, params.m_kib, params.p, password.data(), password.size(),
                        salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    wipe(out);
    return std::unexpected(rc);
  }
  return {};
}

namespace {

// libargon2's allocation callbacks carry no context of their own: the
// memory of the run on this thread is handed over through this pointer.
thread_local std::uint8_t* t_run_memory = nullptr;
thread_local std::size_t t_run_memory_size = 0;

int take_run_memory(std::uint8_t** memory, std::size_t bytes) {
  // Fails when no memory is registered on this thread or the request exceeds it; libargon2 reports
  // that as an allocation error.
  if (t_run_memory == nullptr || t_run_memory_size < bytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = t_run_memory;
  return ARGON2_OK;
}

// The memory stays with its owner; libargon2 has already wiped it.
void keep_run_memory(std::uint8_t*, std::size_t) {}

}  // namespace

Argon2Memory::Argon2Memory(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages, at least one: 5000 bytes with 4096-byte pages gives 8192, and 0
  // gives 4096.
  size_ = std::max<std::size_t>(page, (bytes + page - 1) / page * page);
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fatal("argon2 belleği ayrılamadı");
  // Large pages where the system grants them on request: fewer faults.
  (void)madvise(p, size_, MADV_HUGEPAGE);
  data_ = static_cast<std::uint8_t*>(p);
  // Writing one byte per page makes the system back every page now rather than during the first
  // hash.
  for (std::size_t i = 0; i < size_; i += page) data_[i] = 0;
}

Argon2Memory::~Argon2Memory() { munmap(data_, size_); }

std::size_t argon2_memory_bytes(Argon2Params params) {
  // libargon2 uses at least two blocks of 1 KiB per lane and sync point,
  // and rounds down from there.
  const std::uint64_t blocks =
      std::max<std::uint64_t>(params.m_kib, std::uint64_t{2} * ARGON2_SYNC_POINTS * params.p);
  return static_cast<std::size_t>(blocks * 1024);
}

std::expected<void, int> argon2id_in(Argon2Memory& memory, ByteView password, ByteView salt,
                                     Argon2Params params, std::span<std::uint8_t> out) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 reads these without writing: no flag asks it to wipe them.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.t;
  ctx.m_cost = params.m_kib;
  ctx.lanes = params.p;
  ctx.threads = params.p;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = take_run_memory;
  ctx.free_cbk = keep_run_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  // Set just before the run and cleared right after, so the callback sees this memory only during
  // this run and a later run without one fails instead of reusing it.
  t_run_memory = memory.data_;
  t_run_memory_size = memory.size_;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  t_run_memory = nullptr;
  t_run_memory_size = 0;
  if (rc != ARGON2_OK) {
    wipe(out);
    return std::unexpected(rc);
  }
  return {};
}

}  // namespace detail

namespace {

bool sodium_can_serve(ByteView password, ByteView salt, Argon2Params params, std::size_t outlen) {
  // Computed in 64 bits so m_kib × 1024 cannot overflow; the size_t bound below keeps the later
  // cast in argon2id exact.
  const auto mem_bytes = static_cast<unsigned long long>(params.m_kib) * 1024u;
  // For example, p = 1 with a 16-byte salt goes to libsodium, while a 32-byte salt or p = 2 goes
  // to the reference path.
  return params.p == 1 && salt.size() == crypto_pwhash_argon2id_SALTBYTES &&
         outlen >= crypto_pwhash_argon2id_BYTES_MIN && outlen <= crypto_pwhash_argon2id_BYTES_MAX &&
         password.size() <= crypto_pwhash_argon2id_PASSWD_MAX &&
         params.t >= crypto_pwhash_argon2id_OPSLIMIT_MIN &&
         mem_bytes >= crypto_pwhash_argon2id_MEMLIMIT_MIN &&
         mem_bytes <= std::numeric_limits<std::size_t>::max() &&
         mem_bytes <= crypto_pwhash_argon2id_MEMLIMIT_MAX;
}

}  // namespace

std::expected<void, int> argon2id(ByteView password, ByteView salt, Argon2Params params,
                                  std::span<std::uint8_t> out) {
  if (!sodium_can_serve(password, salt, params, out.size())) {
    return detail::argon2id_reference(password, salt, params, out);
  }
  ensure_sodium();
  const auto mem_bytes = static_cast<std::size_t>(params.m_kib) * 1024u;
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()),
                    password.size(), salt.data(), params.t, mem_bytes,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    wipe(out);
    // crypto_pwhash reports only success or failure, so every failure here carries libargon2's
    // allocation error code.
    return std::unexpected(ARGON2_MEMORY_ALLOCATION_ERROR);
  }
  return {};
}

}  // namespace qv::crypto
