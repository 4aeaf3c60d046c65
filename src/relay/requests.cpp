/*
 * Implements the client side of each relay request. Every public function wraps the passed stream
 * in OneRequest, builds the whole request with ByteWriter as one buffer, writes it with one send,
 * then reads only fixed-size replies whose lengths follow from the opcode. OneRequest's destructor
 * closes the stream on every return path, including early error returns and the size checks made
 * before sending. Stream failures are forwarded as the stream's own text; protocol mismatches
 * become the header's constant texts through fail; a refused write is the value false, not an
 * error.
 */
#include "relay/requests.hpp"

#include <array>

namespace qv::relay {
namespace {

using crypto::ByteReader;
using crypto::ByteWriter;

// Closes the stream when the request ends, whatever way it ends.
class OneRequest {
 public:
  // Takes sole ownership of the stream; copying is deleted so that exactly one destructor closes
  // it.
  explicit OneRequest(tor::StreamPtr stream) noexcept : stream_(std::move(stream)) {}
  OneRequest(const OneRequest&) = delete;
  OneRequest& operator=(const OneRequest&) = delete;
  // The null check means a moved-from or null stream is not dereferenced; otherwise close runs on
  // success and on every failure alike.
  ~OneRequest() {
    if (stream_) stream_->close();
  }

  // write_all either sends every byte or returns the stream's error; a partial write is never
  // reported as success.
  std::expected<void, std::string> send(crypto::ByteView request) {
    return tor::write_all(*stream_, request);
  }
  // read_exact fills all of `out` or fails, so a reply cut short by the relay closing becomes an
  // error rather than a partially filled buffer.
  std::expected<void, std::string> read(std::span<std::uint8_t> out) {
    return tor::read_exact(*stream_, out);
  }

 private:
  tor::StreamPtr stream_;
};

// Turns one of the header's string_view constants into the std::string error that every function
// returns.
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Sends a write and reads its two-byte reply; accepted only for status
// `status` followed by 00.
std::expected<bool, std::string> put(OneRequest& req, crypto::ByteView request,
                                     std::uint8_t status) {
  // The reply is read only after the full request has been written. Any two bytes other than
  // `status` then 00 give false, so 90 01 and 91 00 both count as refusals; a reply shorter than
  // two bytes is an error.
  if (auto w = req.send(request); !w) return std::unexpected(w.error());
  std::array<std::uint8_t, 2> reply{};
  if (auto r = req.read(reply); !r) return std::unexpected(r.error());
  return reply[0] == status && reply[1] == 0x00;
}

}  // namespace

std::expected<bool, std::string> write_legacy_put(tor::StreamPtr stream, crypto::View<32> slot,
                                                  crypto::ByteView blob) {
  OneRequest req(std::move(stream));
  // Checked after `req` has taken the stream, so the stream is still closed; nothing is written
  // and the answer is false, not an error.
  if (blob.size() != kBlobSize) return false;
  const crypto::Bytes request =
      ByteWriter().u8(static_cast<std::uint8_t>(RelayOp::LegacyPut)).bytes(slot).bytes(blob).take();
  return put(req, request, reply_status(RelayOp::LegacyPut));
}

std::expected<bool, std::string> request_put_v1(tor::StreamPtr stream, crypto::View<32> slot,
                                                std::uint64_t pow_counter,
                                                crypto::View<32> write_key,
                                                crypto::View<64> signature,
                                                crypto::View<kBlobSize> blob) {
  OneRequest req(std::move(stream));
  // Offsets: opcode at 0, slot 1–32, counter 33–40 little-endian, write key 41–72, signature
  // 73–136, blob 137–4232, giving 4233 bytes in total.
  const crypto::Bytes request = ByteWriter()
                                    .u8(static_cast<std::uint8_t>(RelayOp::PutV1))
                                    .bytes(slot)
                                    .u64(pow_counter)
                                    .bytes(write_key)
                                    .bytes(signature)
                                    .bytes(blob)
                                    .take();
  return put(req, request, reply_status(RelayOp::PutV1));
}

std::expected<Blob, std::string> request_get(tor::StreamPtr stream, crypto::View<32> slot) {
  OneRequest req(std::move(stream));
  const crypto::Bytes request =
      ByteWriter().u8(static_cast<std::uint8_t>(RelayOp::Get)).bytes(slot).take();
  if (auto w = req.send(request); !w) return std::unexpected(w.error());
  std::array<std::uint8_t, 1> status{};
  if (auto r = req.read(status); !r) return std::unexpected(r.error());
  // A wrong status ends the request after one byte, so the 4096 blob bytes are never read.
  if (status[0] != reply_status(RelayOp::Get)) return fail(kUnexpectedReply);
  // read_exact either fills all 4096 bytes or fails, so a blob is never returned partly filled.
  Blob blob{};
  if (auto r = req.read(blob); !r) return std::unexpected(r.error());
  return blob;
}

std::expected<AppendResult, std::string> request_append(tor::StreamPtr stream,
                                                        crypto::View<32> inbox,
                                                        std::uint64_t pow_counter,
                                                        crypto::View<kBlobSize> blob) {
  OneRequest req(std::move(stream));
  const crypto::Bytes request = ByteWriter()
                                    .u8(static_cast<std::uint8_t>(RelayOp::Append))
                                    .bytes(inbox)
                                    .u64(pow_counter)
                                    .bytes(blob)
                                    .take();
  if (auto w = req.send(request); !w) return std::unexpected(w.error());
  // All 10 bytes are read even for a refusal or a wrong status, so the value still comes back: 92
  // 03 followed by 5 gives {false, 5}.
  std::array<std::uint8_t, 10> reply{};
  if (auto r = req.read(reply); !r) return std::unexpected(r.error());
  ByteReader in(reply);
  const std::uint8_t status = in.u8();
  const std::uint8_t result = in.u8();
  const std::uint64_t value = in.u64();
  return AppendResult{status == reply_status(RelayOp::Append) && result == 0x00, value};
}

std::expected<std::vector<core::InboxItem>, std::string> request_group_fetch(tor::StreamPtr stream,
                                                                             crypto::View<32> inbox,
                                                                             std::uint64_t cursor) {
  OneRequest req(std::move(stream));
  const crypto::Bytes request = ByteWriter()
                                    .u8(static_cast<std::uint8_t>(RelayOp::GroupFetch))
                                    .bytes(inbox)
                                    .u64(cursor)
                                    .take();
  if (auto w = req.send(request); !w) return std::unexpected(w.error());
  std::array<std::uint8_t, 3> header{};
  if (auto r = req.read(header); !r) return std::unexpected(r.error());
  ByteReader in(header);
  const std::uint8_t status = in.u8();
  const std::uint16_t count = in.u16();
  // Checked before any entry is read, so a count of 9 or a wrong status fails after only the 3
  // header bytes.
  if (status != reply_status(RelayOp::GroupFetch) || count > kGroupFetchEntries) {
    return fail(kBadFetchHeader);
  }
  // The reply always carries 8 entries; only the first `count` are kept.
  std::vector<core::InboxItem> items;
  items.reserve(count);
  // All 8 entries are read whatever the count, so the whole reply is consumed: 3 + 8 × (8 + 4096)
  // = 32835 bytes.
  for (std::size_t i = 0; i < kGroupFetchEntries; ++i) {
    core::InboxItem item;
    std::array<std::uint8_t, 8> seq{};
    if (auto r = req.read(seq); !r) return std::unexpected(r.error());
    if (auto r = req.read(item.blob); !r) return std::unexpected(r.error());
    // The sequence number is decoded little-endian, like every integer in the protocol.
    item.seq = ByteReader(seq).u64();
    if (i < count) items.push_back(std::move(item));
  }
  return items;
}

// The count is written as a single byte, so it only fits the 1 to 32 addresses that
// request_batch_get allows; 3 addresses give 2 + 3 × 32 = 98 bytes.
crypto::Bytes encode_batch_get(std::span<const Address> addresses) {
  ByteWriter out;
  out.u8(static_cast<std::uint8_t>(RelayOp::BatchGet))
      .u8(static_cast<std::uint8_t>(addresses.size()));
  for (const Address& a : addresses) out.bytes(a);
  return out.take();
}

std::expected<std::vector<Blob>, std::string> request_batch_get(
    tor::StreamPtr stream, std::span<const Address> addresses) {
  OneRequest req(std::move(stream));
  // Rejected before anything is sent; `req` already holds the stream, so it is still closed.
  if (addresses.empty() || addresses.size() > kMaxBatchAddresses) return fail(kBadBatchSize);
  if (auto w = req.send(encode_batch_get(addresses)); !w) return std::unexpected(w.error());
  std::array<std::uint8_t, 1> status{};
  if (auto r = req.read(status); !r) return std::unexpected(r.error());
  if (status[0] != reply_status(RelayOp::BatchGet)) return fail(kUnexpectedReply);
  // One blob per address, read in the order the addresses were sent.
  std::vector<Blob> blobs(addresses.size());
  for (Blob& b : blobs) {
    if (auto r = req.read(b); !r) return std::unexpected(r.error());
  }
  return blobs;
}

}  // namespace qv::relay
