#pragma once
// The relay mailbox protocol: the bytes a client sends to a relay over one
// stream, and the replies it reads and accepts.
//
// A relay keeps 4096-byte blobs under 32-byte addresses. Each stream
// carries exactly one request, written as one buffer, whose first byte is
// its opcode; the reply's first byte is the opcode with the high bit set.
// There is no framing besides the opcode: it fixes every length. Integers
// are little-endian.
//
//   LegacyPut  01 ‖ slot ‖ blob                                   → 81 ‖ result
//   PutV1      10 ‖ slot ‖ work (u64) ‖ A′ ‖ signature ‖ blob      → 90 ‖ result
//   Get        11 ‖ slot                                          → 91 ‖ blob
//   Append     12 ‖ inbox ‖ work (u64) ‖ blob                      → 92 ‖ result ‖ value (u64)
//   GroupFetch 13 ‖ inbox ‖ cursor (u64)                          → 93 ‖ count (u16) ‖ 8 × (seq
//   (u64) ‖ blob) BatchGet   14 ‖ n (1..32) ‖ n addresses                        → 94 ‖ n blobs
//
// Every operation takes ownership of a connected stream and closes it
// before it returns, on success and on every failure. Nothing is retried
// here. A refused write is not an error: it is the result "not accepted".
// Errors are the stream's texts (the system's, "failed to fill whole
// buffer", "failed to write whole buffer") or the protocol's own: "beklenmeyen
// yanıt", "yanıt başlığı/count geçersiz", "toplu GET boyu". The receive
// time-out is the caller's to set before the request.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/inbox_item.hpp"
#include "crypto/bytes.hpp"
#include "tor/stream.hpp"

namespace qv::relay {

enum class RelayOp : std::uint8_t {
  LegacyPut = 0x01,
  PutV1 = 0x10,
  Get = 0x11,
  Append = 0x12,
  GroupFetch = 0x13,
  BatchGet = 0x14,
};

// The first byte of a relay's reply to `op`.
constexpr std::uint8_t reply_status(RelayOp op) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) | 0x80);
}

inline constexpr std::size_t kBlobSize = 4096;
inline constexpr std::size_t kMaxBatchAddresses = 32;
inline constexpr std::size_t kGroupFetchEntries = 8;

using Address = crypto::Array<32>;
using Blob = crypto::Array<kBlobSize>;

inline constexpr std::string_view kUnexpectedReply = "beklenmeyen yanıt";
inline constexpr std::string_view kBadFetchHeader = "yanıt başlığı/count geçersiz";
inline constexpr std::string_view kBadBatchSize = "toplu GET boyu";

struct AppendResult {
  bool accepted = false;
  std::uint64_t value = 0;  // the relay's; carried, never interpreted
};

// Stores `blob` in `slot` without write authorisation. A blob that is not
// exactly 4096 bytes sends nothing and is not accepted (no error). Accepted
// only on the reply 81 00.
std::expected<bool, std::string> write_legacy_put(tor::StreamPtr stream, crypto::View<32> slot,
                                                  crypto::ByteView blob);

// Stores `blob` in `slot` with proof of work and write authorisation.
// Accepted only on the reply 90 00; any other two bytes are a refusal.
std::expected<bool, std::string> request_put_v1(tor::StreamPtr stream, crypto::View<32> slot,
                                                std::uint64_t pow_counter,
                                                crypto::View<32> write_key,
                                                crypto::View<64> signature,
                                                crypto::View<kBlobSize> blob);

// The blob of `slot`. A status other than 91 is "beklenmeyen yanıt" and
// nothing after it is read. (The protocol has no answer for an empty slot.)
std::expected<Blob, std::string> request_get(tor::StreamPtr stream, crypto::View<32> slot);

// Appends `blob` to a group inbox. The 10-byte reply is always read whole;
// accepted only for status 92 with result 00; the value comes back either way.
std::expected<AppendResult, std::string> request_append(tor::StreamPtr stream,
                                                        crypto::View<32> inbox,
                                                        std::uint64_t pow_counter,
                                                        crypto::View<kBlobSize> blob);

// Up to 8 entries of a group inbox from `cursor`. A status other than 93 or
// a count above 8 is "yanıt başlığı/count geçersiz", read no further;
// otherwise all 8 entries are read and the first `count` kept, in order.
std::expected<std::vector<core::InboxItem>, std::string> request_group_fetch(tor::StreamPtr stream,
                                                                             crypto::View<32> inbox,
                                                                             std::uint64_t cursor);

// The blobs of 1 to 32 addresses, in the same order. Any other number is
// "toplu GET boyu" and nothing is sent; a status other than 94 is
// "beklenmeyen yanıt".
std::expected<std::vector<Blob>, std::string> request_batch_get(tor::StreamPtr stream,
                                                                std::span<const Address> addresses);

// The BatchGet request: 14, the count as one byte, the addresses. For the
// 1 to 32 addresses that request_batch_get sends.
crypto::Bytes encode_batch_get(std::span<const Address> addresses);

}  // namespace qv::relay
