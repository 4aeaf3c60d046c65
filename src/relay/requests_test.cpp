/*
 * Tests each relay request against a scripted peer over a connected TCP socket pair. TappedStream
 * sits between the request and its socket, counting the bytes written and read, recording the
 * close, and optionally capping reads at one byte or making writes send nothing. ScriptedRelay
 * runs on its own thread: it reads the expected request length, sends a canned reply in pieces and
 * closes. Each case compares the request's result, rendered as a string, with the byte counts both
 * ends saw and checks that the stream was closed, so reading one byte too many or too few shows up
 * as a count mismatch.
 */
#include "relay/requests.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "crypto/hash.hpp"
#include "platform/tcp.hpp"

namespace qv::relay {
namespace {

using crypto::as_bytes;
using crypto::Bytes;
using crypto::ByteView;
using crypto::ByteWriter;
using crypto::sha256;

// Wraps a stream to see what a request did with it: bytes written and read,
// whether it was closed, and optionally reads capped at one byte or a write
// that sends nothing.
struct Tap {
  // Counts only the bytes that the inner stream reports as moved, so failed calls add nothing.
  std::size_t written = 0, read = 0;
  bool closed = false;
};

class TappedStream final : public tor::Stream {
 public:
  TappedStream(tor::StreamPtr inner, Tap& tap, std::size_t max_read, bool stalled_write)
      : inner_(std::move(inner)), tap_(tap), max_read_(max_read), stalled_write_(stalled_write) {}
  std::expected<std::size_t, std::string> write_some(std::span<const std::uint8_t> d) override {
    // Reports success with zero bytes sent; the "write that sends nothing" case expects write_all
    // to turn this into "failed to write whole buffer".
    if (stalled_write_) return 0;
    auto n = inner_->write_some(d);
    if (n) tap_.written += *n;
    return n;
  }
  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
    // With max_read set to 1, read_exact must loop once per byte, which tests that replies
    // arriving in single bytes are put back together.
    auto n = inner_->read_some(out.first(std::min(out.size(), max_read_)));
    if (n) tap_.read += *n;
    return n;
  }
  std::expected<void, std::string> set_receive_timeout(std::chrono::milliseconds t) override {
    return inner_->set_receive_timeout(t);
  }
  void close() noexcept override {
    // Recorded before the inner close so each case can check that the request closed its stream on
    // every path.
    tap_.closed = true;
    inner_->close();
  }

 private:
  tor::StreamPtr inner_;
  Tap& tap_;
  std::size_t max_read_;
  bool stalled_write_;
};

// The relay's end of a socket pair: reads the request (`request_size`
// bytes), answers `reply` in pieces of `piece` bytes, then closes.
class ScriptedRelay {
 public:
  ScriptedRelay(platform::TcpStream peer, std::size_t request_size, Bytes reply, std::size_t piece)
      : thread_([=, this, peer = std::move(peer), reply = std::move(reply)]() mutable {
          std::uint8_t buf[8192];
          // Reads no more than `request_size` bytes, so it never waits for data the request should
          // not send. It stops early on an error or on end of stream, as when the request writes
          // nothing.
          while (received_.size() < request_size) {
            const auto n = peer.read_some(
                std::span(buf, std::min(sizeof buf, request_size - received_.size())));
            if (!n || *n == 0) break;
            received_.insert(received_.end(), buf, buf + *n);
          }
          // Sends the reply in slices of `piece` bytes, with a shorter last slice; e.g. 4097 bytes
          // in pieces of 65536 go out in a single write.
          for (std::size_t off = 0; off < reply.size(); off += piece) {
            const std::size_t n = std::min(piece, reply.size() - off);
            if (!peer.write_all(ByteView(reply).subspan(off, n))) break;
          }
          // Closing after the reply turns a truncated reply into end of stream for the client, so
          // it fails with "failed to fill whole buffer" instead of waiting for the time-out.
          peer.close();
        }) {}
  // Joins in the destructor so the thread, which captures `this`, never outlives the relay.
  ~ScriptedRelay() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const Bytes& received() {
    join();
    return received_;
  }

 private:
  Bytes received_;
  // Declared after `received_`, so members are initialised in order and the buffer exists before
  // the thread that fills it starts.
  std::thread thread_;
};

const Address kSlot = sha256(as_bytes("slot"));
// Byte i holds i × 7 (mod 256), so a reordered or shifted blob would not match in the layout
// checks.
const Blob kBlob = [] {
  Blob b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}();

Bytes blob_bytes(std::uint8_t fill) { return Bytes(kBlobSize, fill); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Entry i carries seq 100 + i and a blob filled with i, so "101:1" shows which position each kept
// entry came from.
Bytes fetch_reply(std::uint8_t status, std::uint16_t count) {
  ByteWriter w;
  w.u8(status).u16(count);
  for (std::uint64_t i = 0; i < 8; ++i)
    w.u64(100 + i).bytes(blob_bytes(static_cast<std::uint8_t>(i)));
  return w.take();
}

// Removes one byte, cutting the last entry short: 32835 − 1 = 32834 bytes reach the client before
// end of stream.
Bytes without_last(Bytes b) {
  b.pop_back();
  return b;
}

std::vector<Address> addresses(std::size_t n) {
  std::vector<Address> v(n);
  // Hashing a different label gives each address distinct bytes, so their order in the request can
  // be checked.
  for (std::size_t i = 0; i < n; ++i) v[i] = sha256(as_bytes("batch " + std::to_string(i)));
  return v;
}

using Request = std::function<std::string(tor::StreamPtr)>;

// Renders a success through `show` and an error as "error: " plus its text, so one string
// comparison covers both outcomes.
template <typename T>
std::string error_or(const std::expected<T, std::string>& r,
                     const std::function<std::string(const T&)>& show) {
  return r ? show(*r) : "error: " + r.error();
}

std::string accepted(bool a) { return a ? "accepted" : "refused"; }

const Request kLegacyPut = [](tor::StreamPtr s) {
  return error_or<bool>(write_legacy_put(std::move(s), kSlot, kBlob), accepted);
};
const Request kPutV1 = [](tor::StreamPtr s) {
  crypto::Array<64> sig{};
  sig.fill(0x55);
  // The counter's eight bytes all differ, so the layout test can check their byte order; kSlot is
  // also used as the write key.
  return error_or<bool>(request_put_v1(std::move(s), kSlot, 0x0102030405060708, kSlot, sig, kBlob),
                        accepted);
};
const Request kGet = [](tor::StreamPtr s) {
  return error_or<Blob>(request_get(std::move(s), kSlot), [](const Blob& b) {
    // Shows the first and last blob bytes, so a blob missing its end or shifted would not match.
    return "blob " + std::to_string(b[0]) + "/" + std::to_string(b[4095]);
  });
};
const Request kAppend = [](tor::StreamPtr s) {
  return error_or<AppendResult>(
      request_append(std::move(s), kSlot, 9, kBlob),
      [](const AppendResult& a) { return accepted(a.accepted) + " " + std::to_string(a.value); });
};
const Request kFetch = [](tor::StreamPtr s) {
  return error_or<std::vector<core::InboxItem>>(
      request_group_fetch(std::move(s), kSlot, 77), [](const std::vector<core::InboxItem>& items) {
        std::string out = "items";
        for (const auto& i : items)
          out += " " + std::to_string(i.seq) + ":" + std::to_string(i.blob[0]);
        return out;
      });
};
Request batch(std::size_t n) {
  return [n](tor::StreamPtr s) {
    const auto a = addresses(n);
    return error_or<std::vector<Blob>>(request_batch_get(std::move(s), a),
                                       [](const std::vector<Blob>& b) {
                                         std::string out = "blobs";
                                         for (const auto& x : b) out += " " + std::to_string(x[0]);
                                         return out;
                                       });
  };
}

TEST(RelayRequests, EdgeCasesOverASocketPair) {
  struct Case {
    std::string name;
    Request run;
    // Zero when nothing should be sent, so the relay thread ends as soon as the client closes.
    std::size_t request_size;  // what the relay reads before answering
    Bytes reply;
    std::string want;
    std::size_t want_written, want_read;
    // SIZE_MAX leaves reads uncapped; 1 forces single-byte reads and single-byte reply pieces.
    std::size_t max_read = SIZE_MAX;
    bool stalled_write = false;
  };
  const Bytes blob9 = blob_bytes(9);
  // Eight distinct value bytes show that the whole u64 is carried, not just its low byte.
  const Bytes big_value = ByteWriter().u8(0x92).u8(0x00).u64(0x1122334455667788).take();
  // want_read is derived from the reply shapes: a Get reads 1 + 4096 = 4097, a wrong status reads
  // just 1, a Get cut after 100 blob bytes reads 101, a fetch reads 32835 or only the 3-byte
  // header when the header is refused, and a batch of 32 reads 1 + 32 × 4096.
  const std::vector<Case> cases = {
      {"legacy put accepted", kLegacyPut, 4129, {0x81, 0x00}, "accepted", 4129, 2},
      {"legacy put refused", kLegacyPut, 4129, {0x81, 0x01}, "refused", 4129, 2},
      {"put v1 accepted", kPutV1, 4233, {0x90, 0x00}, "accepted", 4233, 2},
      {"put v1 refusal is no error", kPutV1, 4233, {0x90, 0x01}, "refused", 4233, 2},
      {"put v1 wrong status", kPutV1, 4233, {0x91, 0x00}, "refused", 4233, 2},
      {"put v1 reply cut", kPutV1, 4233, {0x90}, "error: failed to fill whole buffer", 4233, 1},
      {"get", kGet, 33, cat({{0x91}, blob9}), "blob 9/9", 33, 4097},
      {"get wrong status reads no further", kGet, 33, cat({{0x90}, blob9}),
       "error: beklenmeyen yanıt", 33, 1},
      {"get closed after status", kGet, 33, {0x91}, "error: failed to fill whole buffer", 33, 1},
      {"get closed mid-blob", kGet, 33, cat({{0x91}, Bytes(100, 1)}),
       "error: failed to fill whole buffer", 33, 101},
      {"get in 1-byte pieces", kGet, 33, cat({{0x91}, blob9}), "blob 9/9", 33, 4097, 1},
      {"append accepted with value", kAppend, 4137, big_value,
       "accepted " + std::to_string(0x1122334455667788ull), 4137, 10},
      {"append refused keeps value", kAppend, 4137, ByteWriter().u8(0x92).u8(0x03).u64(5).take(),
       "refused 5", 4137, 10},
      {"append wrong status reads all 10", kAppend, 4137, ByteWriter().u8(0x93).u8(0).u64(6).take(),
       "refused 6", 4137, 10},
      {"fetch count 0 reads 8 entries", kFetch, 41, fetch_reply(0x93, 0), "items", 41, 32835},
      {"fetch count 3 keeps first three", kFetch, 41, fetch_reply(0x93, 3),
       "items 100:0 101:1 102:2", 41, 32835},
      {"fetch count 8", kFetch, 41, fetch_reply(0x93, 8),
       "items 100:0 101:1 102:2 103:3 104:4 105:5 106:6 107:7", 41, 32835},
      {"fetch count 9", kFetch, 41, fetch_reply(0x93, 9), "error: yanıt başlığı/count geçersiz", 41,
       3},
      {"fetch wrong status", kFetch, 41, fetch_reply(0x94, 1),
       "error: yanıt başlığı/count geçersiz", 41, 3},
      {"fetch in 1-byte pieces", kFetch, 41, fetch_reply(0x93, 2), "items 100:0 101:1", 41, 32835,
       1},
      {"fetch cut in the last entry", kFetch, 41, without_last(fetch_reply(0x93, 1)),
       "error: failed to fill whole buffer", 41, 32834},
      {"batch of 1", batch(1), 34, cat({{0x94}, blob_bytes(4)}), "blobs 4", 34, 4097},
      {"batch of 32 sends 1026 bytes", batch(32), 1026, cat({{0x94}, Bytes(32 * kBlobSize, 2)}),
       "blobs 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2", 1026,
       1 + 32 * 4096},
      {"batch of 33 sends nothing", batch(33), 0, {}, "error: toplu GET boyu", 0, 0},
      {"batch of 0 sends nothing", batch(0), 0, {}, "error: toplu GET boyu", 0, 0},
      {"batch wrong status", batch(2), 66, cat({{0x91}, blob_bytes(1)}), "error: beklenmeyen yanıt",
       66, 1},
      {"batch closed mid-reply", batch(2), 66, cat({{0x94}, blob_bytes(1)}),
       "error: failed to fill whole buffer", 66, 4097},
      {"write that sends nothing",
       kGet,
       0,
       {},
       "error: failed to write whole buffer",
       0,
       0,
       SIZE_MAX,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = platform::TcpStream::connected_pair();
    ASSERT_TRUE(pair);
    ScriptedRelay relay(std::move(pair->second), c.request_size, c.reply,
                        c.max_read == 1 ? 1 : 65536);
    Tap tap;
    auto stream =
        std::make_unique<TappedStream>(std::make_unique<tor::SocketStream>(std::move(pair->first)),
                                       tap, c.max_read, c.stalled_write);
    // Gives an upper bound, so a request that reads past the reply fails instead of hanging the
    // test.
    ASSERT_TRUE(stream->set_receive_timeout(std::chrono::milliseconds(5000)));
    EXPECT_EQ(c.run(std::move(stream)), c.want);
    EXPECT_TRUE(tap.closed);
    EXPECT_EQ(tap.written, c.want_written);
    EXPECT_EQ(tap.read, c.want_read);
    // received() joins the relay thread, so this also checks that the relay saw exactly the bytes
    // the tap counted as written.
    EXPECT_EQ(relay.received().size(), c.want_written);
  }
}

TEST(RelayRequests, ALegacyPutOfTheWrongSizeSendsNothing) {
  // One size below and one above 4096, plus empty.
  for (std::size_t size : {std::size_t{0}, std::size_t{4095}, std::size_t{4097}}) {
    auto pair = platform::TcpStream::connected_pair();
    ASSERT_TRUE(pair);
    // Expects one byte but meets end of stream when the request closes, so its received bytes stay
    // empty if nothing was sent.
    ScriptedRelay relay(std::move(pair->second), 1, {}, 1);
    Tap tap;
    auto stream = std::make_unique<TappedStream>(
        std::make_unique<tor::SocketStream>(std::move(pair->first)), tap, SIZE_MAX, false);
    const Bytes blob(size, 1);
    const auto r = write_legacy_put(std::move(stream), kSlot, blob);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(tap.closed);
    EXPECT_EQ(tap.written, 0u);
    EXPECT_TRUE(relay.received().empty());
  }
}

TEST(RelayRequests, RequestLayouts) {
  // Each request's bytes as the relay receives them.
  auto capture = [](const Request& run, std::size_t size, Bytes reply) {
    auto pair = platform::TcpStream::connected_pair();
    EXPECT_TRUE(pair);
    ScriptedRelay relay(std::move(pair->second), size, std::move(reply), 65536);
    run(std::make_unique<tor::SocketStream>(std::move(pair->first)));
    return relay.received();
  };
  crypto::Array<64> sig{};
  sig.fill(0x55);
  const Bytes put = capture(kPutV1, 4233, {0x90, 0});
  EXPECT_EQ(put, ByteWriter()
                     .u8(0x10)
                     .bytes(kSlot)
                     .u64(0x0102030405060708)
                     .bytes(kSlot)
                     .bytes(sig)
                     .bytes(kBlob)
                     .take());
  // Index 33 is the first counter byte, after the opcode and the 32-byte slot; 0x08 there shows
  // the low byte goes first.
  EXPECT_EQ(put[33], 0x08);  // little-endian counter
  EXPECT_EQ(capture(kLegacyPut, 4129, {0x81, 0}),
            ByteWriter().u8(0x01).bytes(kSlot).bytes(kBlob).take());
  EXPECT_EQ(capture(kGet, 33, {0x90}), ByteWriter().u8(0x11).bytes(kSlot).take());
  EXPECT_EQ(capture(kAppend, 4137, Bytes(10, 0)),
            ByteWriter().u8(0x12).bytes(kSlot).u64(9).bytes(kBlob).take());
  EXPECT_EQ(capture(kFetch, 41, {0x00, 0, 0}), ByteWriter().u8(0x13).bytes(kSlot).u64(77).take());
  const auto three = addresses(3);
  // 98 bytes = opcode + count + 3 × 32, and the captured bytes equal encode_batch_get's output.
  EXPECT_EQ(capture(batch(3), 98, {0x00}), encode_batch_get(three));
  EXPECT_EQ(encode_batch_get(three),
            ByteWriter().u8(0x14).u8(3).bytes(three[0]).bytes(three[1]).bytes(three[2]).take());
}

TEST(RelayRequests, AReceiveTimeOutIsTheSystemsError) {
  auto pair = platform::TcpStream::connected_pair();
  ASSERT_TRUE(pair);
  auto stream = std::make_unique<tor::SocketStream>(std::move(pair->first));
  ASSERT_TRUE(stream->set_receive_timeout(std::chrono::milliseconds(50)));
  // pair->second stays open but silent, so the read waits out the 50 ms time-out, and the system's
  // error text is passed through unchanged.
  const auto r = request_get(std::move(stream), kSlot);  // the peer never answers
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection timed out");
}

}  // namespace
}  // namespace qv::relay
