#pragma once
// Argon2id, version 0x13 (RFC 9106), raw output.

#include <cstdint>
#include <expected>

#include "crypto/bytes.hpp"

namespace qv::crypto {

struct Argon2Params {
  std::uint32_t m_kib;  // memory in KiB
  std::uint32_t t;      // passes
  std::uint32_t p;      // lanes
};

// Fills `out` with Argon2id(password, salt, m, t, p). On failure returns
// libargon2's error code (negative; e.g. -14 for too little memory, -12 for
// t = 0) and leaves `out` zeroed. The caller checks its own parameter rules
// before calling: this runs whatever it is asked to, however large.
//
// One lane with a 16-byte salt goes through libsodium, which gives the same
// bytes about twice as fast; everything else (the proof of work's 32-byte
// salt, several lanes) through libargon2.
std::expected<void, int> argon2id(ByteView password, ByteView salt, Argon2Params params,
                                  std::span<std::uint8_t> out);

namespace detail {
// The libargon2 path alone, so tests and benchmarks can compare the two.
std::expected<void, int> argon2id_reference(ByteView password, ByteView salt, Argon2Params params,
                                            std::span<std::uint8_t> out);

// Working memory that a caller keeps from one Argon2id run to the next. A
// fresh 64 MiB costs more to fault in than the hash itself takes, so the
// pages are touched once, when the memory is made. libargon2 wipes what a
// run leaves in it before handing it back.
class Argon2Memory {
 public:
  // At least `bytes`; stops the process when the system has no memory.
  explicit Argon2Memory(std::size_t bytes);
  ~Argon2Memory();
  Argon2Memory(const Argon2Memory&) = delete;
  Argon2Memory& operator=(const Argon2Memory&) = delete;

  std::size_t size() const { return size_; }

 private:
  friend std::expected<void, int> argon2id_in(Argon2Memory&, ByteView, ByteView, Argon2Params,
                                              std::span<std::uint8_t>);
  std::uint8_t* data_;
  std::size_t size_;
};

// The most memory a run with `params` asks for.
std::size_t argon2_memory_bytes(Argon2Params params);

// argon2id_reference (the same bytes) with its working memory in `memory`;
// too small a memory fails with libargon2's memory allocation error.
std::expected<void, int> argon2id_in(Argon2Memory& memory, ByteView password, ByteView salt,
                                     Argon2Params params, std::span<std::uint8_t> out);
}  // namespace detail

}  // namespace qv::crypto
