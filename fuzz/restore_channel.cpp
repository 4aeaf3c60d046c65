// restore_channel reads a channel checkpoint from the vault. Whatever it
// accepts must keep the channel's invariants (each base at most its cursor,
// a usable peer write key), and writing the restored channel again must give
// a checkpoint that restores to the same bytes.
#include <cstdlib>

#include "core/channel.hpp"
#include "crypto/wauth.hpp"
#include "fuzz_check.hpp"

using namespace qv::core;
using namespace qv::crypto;

namespace {
using qv::fuzz::check;
// Moving a chain up to its cursor costs one HKDF step per index; stored
// checkpoints have their bases at their cursors, so only short gaps are
// worth the time here.
constexpr std::uint64_t kMaxSteps = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto channel = restore_channel(ByteView(data, size));
  if (!channel) return 0;
  check(channel->send_chain.index() <= channel->send_cursor);
  check(channel->recv_chain.index() <= channel->recv_cursor);
  check(channel->gap_count == 0);
  if (channel->write_auth) check(is_valid_write_public_key(channel->peer_write_key));
  check(channel_write_public_key(*channel).has_value() == channel->write_auth);
  if (channel->send_cursor - channel->send_chain.index() > kMaxSteps ||
      channel->recv_cursor - channel->recv_chain.index() > kMaxSteps) {
    return 0;
  }
  const ChannelCheckpoint first = encode_channel_checkpoint(*channel);
  auto again = restore_channel(first);
  check(again.has_value());
  check(again->send_chain.index() == again->send_cursor);
  check(again->recv_chain.index() == again->recv_cursor);
  const ChannelCheckpoint second = encode_channel_checkpoint(*again);
  check(first == second);
  return 0;
}
