// parse_media_chunk reads a chunk from a peer's frame or a group message.
// An accepted chunk must be within its bounds and must be exactly the bytes
// that the header fields and its data describe.
#include <cstdlib>

#include "core/frame.hpp"
#include "fuzz_check.hpp"

using namespace qv::core;
using namespace qv::crypto;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const auto chunk = parse_media_chunk(in);
  if (!chunk) return 0;
  check(chunk->index < chunk->count && chunk->count <= kMaxMediaPieces);
  check(!chunk->data.empty() && chunk->data.size() <= kDirectMediaPieceSize);
  check(chunk->data.data() == data + kMediaChunkHeaderSize && chunk->data.size() + 21 == size);
  Bytes rebuilt;
  ByteWriter w;
  w.bytes(chunk->media_id).u16(chunk->index).u16(chunk->count).u8(chunk->kind).bytes(chunk->data);
  rebuilt = w.take();
  check(ct_equal(rebuilt, in));
  return 0;
}
