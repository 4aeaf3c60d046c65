#pragma once
// A stream for the fuzz targets: reads come from the fuzzer's bytes (in
// pieces of a size the input chooses), writes are accepted and dropped, and
// the end of the input is the peer ending the stream. What the stream saw
// is kept in a record outside it, since the requests own and drop their
// stream.
#include <algorithm>
#include <cstdint>
#include <span>

#include "tor/stream.hpp"

namespace qv::fuzz {

struct StreamRecord {
  std::size_t unread = 0;  // input bytes never read
  bool closed = false;
};

class MemoryStream final : public tor::Stream {
 public:
  MemoryStream(std::span<const std::uint8_t> input, std::size_t piece, StreamRecord& record)
      : input_(input), piece_(piece == 0 ? 1 : piece), record_(record) {
    record_.unread = input_.size();
  }

  std::expected<std::size_t, std::string> write_some(std::span<const std::uint8_t> d) override {
    return d.size();
  }
  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), input_.size(), piece_});
    std::copy_n(input_.begin(), n, out.begin());
    input_ = input_.subspan(n);
    record_.unread = input_.size();
    return n;
  }
  std::expected<void, std::string> set_receive_timeout(std::chrono::milliseconds) override {
    return {};
  }
  void close() noexcept override { record_.closed = true; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t piece_;
  StreamRecord& record_;
};

}  // namespace qv::fuzz
