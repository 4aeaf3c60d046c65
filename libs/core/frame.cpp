/*
 * Builds and parses the plaintext frames exchanged between members. Each builder allocates its
 * SecretBytes at the final size and writes a tag byte, then a kind byte for group control, then
 * the body through ByteWriter. chunk_media splits a media blob into numbered pieces, each carrying
 * the media id, index, count and kind, and parse_media_chunk checks one such piece. The parsers
 * check lengths before reading and return no value for any body whose size or content is out of
 * range.
 */
#include "core/frame.hpp"

#include <algorithm>

namespace qv::core {

using crypto::ByteReader;
using crypto::ByteView;
using crypto::ByteWriter;
using crypto::SecretBytes;

namespace {

// 41 = the slot byte + the 8-byte epoch + the 32-byte wrap root.
constexpr std::size_t kAdmissionShort = 41;  // no control header
// 73 = those 41 bytes + the 32-byte control key, with no version byte; the builder's writes after
// tag and kind add one more, 74 in all.
constexpr std::size_t kAdmissionNoVersion = 73;

SecretBytes tag_only(FrameTag tag) {
  SecretBytes out(1);
  out[0] = static_cast<std::uint8_t>(tag);
  return out;
}

SecretBytes tag_and(FrameTag tag, ByteView body) {
  SecretBytes out(1 + body.size());
  ByteWriter(out.span()).u8(static_cast<std::uint8_t>(tag)).bytes(body);
  return out;
}

SecretBytes group_control(GroupControlKind kind, ByteView body) {
  SecretBytes out(2 + body.size());
  ByteWriter(out.span())
      .u8(static_cast<std::uint8_t>(FrameTag::GroupControl))
      .u8(static_cast<std::uint8_t>(kind))
      .bytes(body);
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t n;
    // The second byte's range narrows for four lead bytes. E0 80 80 would spell U+0000 in three
    // bytes and is refused by lo = A0. ED A0 80 would be a surrogate and is refused by hi = 9F.
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // i < size holds here, so the subtraction cannot wrap; fewer than n bytes left means a
    // truncated sequence.
    if (s.size() - i - 1 < n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    // Bytes after the second only need the 10xxxxxx form.
    for (std::size_t k = 2; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

bool starts_with_at(ByteView data, std::size_t at, std::string_view text) {
  const ByteView want = crypto::as_bytes(text);
  // The size test comes first, so std::equal never reads past the end.
  return data.size() >= at + want.size() && std::equal(want.begin(), want.end(), data.begin() + at);
}

}  // namespace

// ---------------------------------------------------------------- builders

SecretBytes text_frame(std::string_view text) {
  return tag_and(FrameTag::Text, crypto::as_bytes(text));
}

SecretBytes wipe_command_frame(crypto::Key32 deputy_secret) {
  return tag_and(FrameTag::WipeCommand, deputy_secret);
}

SecretBytes media_frame(ByteView chunk) { return tag_and(FrameTag::MediaChunk, chunk); }

SecretBytes contact_removed_frame() { return tag_only(FrameTag::ContactRemoved); }

SecretBytes group_join_request_frame(crypto::View<32> group_id) {
  return group_control(GroupControlKind::JoinRequest, group_id);
}

SecretBytes group_admission_frame(std::uint8_t slot, std::uint64_t epoch, crypto::Key32 wrap_root,
                                  const std::optional<ControlHeader>& control) {
  SecretBytes out(2 + kAdmissionBodySize);
  ByteWriter w(out.span());
  w.u8(static_cast<std::uint8_t>(FrameTag::GroupControl))
      .u8(static_cast<std::uint8_t>(GroupControlKind::Admission))
      .u8(slot)
      .u64(epoch)
      .bytes(wrap_root);
  // The key precedes the version byte, which lets a 73-byte body end right after the key.
  if (control) {
    w.bytes(control->control_key.view()).u8(control->version);
  } else {
    // Without a header the body keeps its full length, with 32 zero bytes and version 0, so
    // parse_group_admission takes no key from it.
    w.fill(32, 0).u8(kControlVersionNone);
  }
  return out;
}

SecretBytes group_notice_frame(std::uint8_t byte) {
  const crypto::Array<1> body{byte};
  return group_control(GroupControlKind::MemberLeft, body);
}

SecretBytes member_name_frame(crypto::View<32> group_id, std::string_view name) {
  // Names longer than kMaxMemberNameSize bytes are cut, so the length fits the one-byte field that
  // the parser checks.
  const std::size_t n = std::min(name.size(), kMaxMemberNameSize);
  SecretBytes out(2 + 32 + 1 + n);
  ByteWriter(out.span())
      .u8(static_cast<std::uint8_t>(FrameTag::GroupControl))
      .u8(static_cast<std::uint8_t>(GroupControlKind::MemberName))
      .bytes(group_id)
      .u8(static_cast<std::uint8_t>(n))
      .bytes(crypto::as_bytes(name.substr(0, n)));
  return out;
}

SecretBytes deputy_assign_frame(crypto::Key32 deputy_secret) {
  return tag_and(FrameTag::DeputyAssign, deputy_secret);
}

SecretBytes membership_change_frame() { return tag_only(FrameTag::MembershipChange); }

SecretBytes group_removed_frame(crypto::View<32> group_id) {
  return tag_and(FrameTag::GroupRemoved, group_id);
}

SecretBytes friend_frame(std::uint8_t kind, std::uint8_t member_index, std::uint64_t request_id,
                         ByteView packet) {
  SecretBytes out(kFriendHeaderSize + packet.size());
  // The first byte is the caller's kind, not a FrameTag; it is followed by a 1-byte member index
  // and an 8-byte request id.
  ByteWriter(out.span()).u8(kind).u8(member_index).u64(request_id).bytes(packet);
  return out;
}

// ---------------------------------------------------------------- media

std::string_view to_string(MediaChunkError e) noexcept {
  switch (e) {
    case MediaChunkError::TooLarge:
      return "TooLarge";
    case MediaChunkError::Empty:
      return "Empty";
  }
  return "?";
}

std::expected<std::vector<SecretBytes>, MediaChunkError> chunk_media(std::size_t piece_size,
                                                                     crypto::View<16> media_id,
                                                                     std::uint8_t kind,
                                                                     ByteView data) {
  // An empty blob is refused before the size checks, and a piece size of 0 is reported as
  // TooLarge.
  if (data.empty()) return std::unexpected(MediaChunkError::Empty);
  if (data.size() > kMaxMediaSize || piece_size < 1 || piece_size > kDirectMediaPieceSize) {
    return std::unexpected(MediaChunkError::TooLarge);
  }
  // At most 153600 pieces of one byte: fits the 32-bit count of the
  // layout's arithmetic; the 16-bit field itself only ever holds 39 or 52
  // with the piece sizes callers use.
  const auto length = static_cast<std::uint32_t>(data.size());
  const auto p = static_cast<std::uint32_t>(piece_size);
  // This rounds up: 100 bytes in pieces of 39 give count 3, as pieces of 39, 39 and 22.
  const std::uint32_t count = (length + p - 1) / p;

  std::vector<SecretBytes> chunks;
  chunks.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The last piece takes what is left, length − i·p.
    const ByteView piece =
        data.subspan(std::size_t{i} * p, std::min<std::size_t>(p, length - i * p));
    SecretBytes chunk(kMediaChunkHeaderSize + piece.size());
    ByteWriter(chunk.span())
        .bytes(media_id)
        .u16(static_cast<std::uint16_t>(i))
        .u16(static_cast<std::uint16_t>(count))
        .u8(kind)
        .bytes(piece);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::expected<std::vector<SecretBytes>, MediaChunkError> chunk_media_direct(
    crypto::View<16> media_id, std::uint8_t kind, ByteView data) {
  return chunk_media(kDirectMediaPieceSize, media_id, kind, data);
}

std::optional<MediaChunk> parse_media_chunk(ByteView chunk) {
  // A chunk must carry at least one data byte and no more than one direct-size piece.
  if (chunk.size() < kMediaChunkHeaderSize + 1 ||
      chunk.size() > kMediaChunkHeaderSize + kDirectMediaPieceSize) {
    return std::nullopt;
  }
  ByteReader r(chunk);
  MediaChunk out;
  out.media_id = r.array<16>();
  out.index = r.u16();
  out.count = r.u16();
  out.kind = r.u8();
  out.data = r.rest();
  // An index of at least count, or a count above kMaxMediaPieces, is refused as impossible
  // numbering.
  if (!r.ok() || out.index >= out.count || out.count > kMaxMediaPieces) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- parsers

std::optional<GroupAdmission> parse_group_admission(ByteView body) {
  // Only three lengths are accepted: without a control header, with a key but no version byte, and
  // with both.
  if (body.size() != kAdmissionShort && body.size() != kAdmissionNoVersion &&
      body.size() != kAdmissionBodySize) {
    return std::nullopt;
  }
  ByteReader r(body);
  GroupAdmission out;
  out.slot = r.u8();
  out.epoch = r.u64();
  r.read_into(out.wrap_root.span());
  if (!r.ok()) return std::nullopt;
  // A short body leaves control at its default, version 0.
  if (body.size() == kAdmissionShort) return out;

  // The key is read into the result only when a version says it is one.
  const ByteView key = r.bytes(32);
  std::uint8_t version = 1;  // a 73-byte body predates the version byte
  if (body.size() == kAdmissionBodySize) version = r.u8();
  // Versions above 3 are refused rather than read as unknown formats.
  if (!r.ok() || version > kControlVersionMax) return std::nullopt;
  out.control.version = version;
  // With version 0 the 32 key bytes are passed over, so control_key keeps its default whatever
  // those bytes hold.
  if (version != kControlVersionNone) {
    out.control.control_key = crypto::Secret<32>(key.first<32>());
  }
  return out;
}

std::optional<MemberName> parse_member_name(ByteView body) {
  if (body.size() <= 32) return std::nullopt;
  const std::size_t n = body[32];
  // The body must be exactly group id, length byte and name: n = 5 needs 38 bytes, and trailing
  // bytes are refused.
  if (n > kMaxMemberNameSize || body.size() != 33 + n) return std::nullopt;
  const ByteView name = body.subspan(33, n);
  if (!is_valid_utf8(name)) return std::nullopt;
  MemberName out;
  std::copy_n(body.begin(), 32, out.group_id.begin());
  out.name.assign(name.begin(), name.end());
  return out;
}

std::optional<FriendBody> parse_friend_body(ByteView bytes) {
  // The body starts after the kind byte, so it needs the header size less one; the packet may be
  // empty.
  if (bytes.size() < kFriendHeaderSize - 1) return std::nullopt;
  ByteReader r(bytes);
  FriendBody out;
  out.member_index = r.u8();
  out.request_id = r.u64();
  out.packet = r.rest();
  return out;
}

std::optional<std::string_view> sniff_audio_mime(ByteView data) {
  // 12 bytes cover the furthest check, WAVE at bytes 8..11.
  if (data.size() < 12) return std::nullopt;
  // The box type sits at offset 4, after the 4-byte box size.
  if (starts_with_at(data, 4, "ftyp")) return "audio/mp4";
  if (starts_with_at(data, 0, "OggS")) return "audio/ogg";
  if (starts_with_at(data, 0, "fLaC")) return "audio/flac";
  if (starts_with_at(data, 0, "#!AMR")) return "audio/amr";
  if (starts_with_at(data, 0, "RIFF") && starts_with_at(data, 8, "WAVE")) return "audio/wav";
  if (starts_with_at(data, 0, "ID3")) return "audio/mpeg";
  if (data[0] == 0x1A && data[1] == 0x45 && data[2] == 0xDF && data[3] == 0xA3) {
    return "audio/webm";
  }
  // This test must run before the next one, which every byte pair matching it would also pass. The
  // mask keeps the top four bits and the two layer bits, which must be 1111 and 00.
  if (data[0] == 0xFF && (data[1] & 0xF6) == 0xF0) return "audio/aac";
  if (data[0] == 0xFF && data[1] >= 0xE0) return "audio/mpeg";
  return std::nullopt;
}

}  // namespace qv::core
