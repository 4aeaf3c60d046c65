#pragma once
// Application frames, friend records and media chunks.
//
// Everything two paired installations say to each other is one frame: a
// byte string whose first byte (FrameTag) says what it carries. A frame is
// the plaintext that one channel record encrypts, so it is at most 3996
// bytes. Builders produce the exact bytes; parsers take the bytes after the
// frame's tag bytes (or a whole chunk), accept exactly the lengths below,
// report every fault as none and never read past their input.
//
//   0 text              0 ‖ UTF-8 text
//   1 wipe command      1 ‖ deputy secret (32)
//   2 media chunk       2 ‖ MediaChunk
//   3 contact removed   3
//   4 group control     4 ‖ sub-kind ‖ body:
//                         0 join request  group id (32)
//                         1 admission     slot (1) ‖ epoch (u64) ‖ wrap-chain root (32) ‖
//                                         control key (32) ‖ control version (1)
//                         2 member left   one byte (the sender's slot number, unread)
//                         3 member name   group id (32) ‖ n (1, at most 24) ‖ name (n)
//   5 deputy assignment 5 ‖ deputy secret (32)
//   6 membership change 6   (a group message; ignored on one-to-one channels)
//   7 group removal     7 ‖ group id (32)
//
// Friend records travel inside group messages, where their first byte (8
// request, 9 acceptance) takes the place of a tag:
//   kind (1) ‖ member index (1) ‖ request id (u64) ‖ sealed packet
//
// A MediaChunk is one piece of a photo or voice note:
//   media id (16) ‖ piece index (u16) ‖ piece count (u16) ‖ kind (1) ‖ data (1 to 3974)
//
// Frames carry secrets (deputy secrets, wrap roots, control keys) and
// message plaintexts, so every builder returns a wiping buffer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control_header.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

enum class FrameTag : std::uint8_t {
  Text = 0,
  WipeCommand = 1,
  MediaChunk = 2,
  ContactRemoved = 3,
  GroupControl = 4,
  DeputyAssign = 5,
  MembershipChange = 6,
  GroupRemoved = 7,
};

// The second byte of a group control frame.
enum class GroupControlKind : std::uint8_t {
  JoinRequest = 0,
  Admission = 1,
  MemberLeft = 2,
  MemberName = 3,
};

// The first byte of a friend record.
inline constexpr std::uint8_t kFriendRequest = 8;
inline constexpr std::uint8_t kFriendAcceptance = 9;

// Media kinds.
inline constexpr std::uint8_t kMediaPhoto = 1;  // a JPEG file
inline constexpr std::uint8_t kMediaAudio = 2;

// The largest frame one channel record holds.
inline constexpr std::size_t kMaxFrameSize = 3996;
inline constexpr std::size_t kAdmissionBodySize = 74;
inline constexpr std::size_t kMaxMemberNameSize = 24;
inline constexpr std::size_t kFriendHeaderSize = 10;  // kind, member index, request id

inline constexpr std::size_t kMediaChunkHeaderSize = 21;
// Piece sizes: a channel record holds 1 + 21 + 3974 = 3996 bytes; a group
// message has less room.
inline constexpr std::size_t kDirectMediaPieceSize = 3974;
inline constexpr std::size_t kGroupMediaPieceSize = 2979;
inline constexpr std::size_t kMaxMediaSize = 153600;
inline constexpr std::uint16_t kMaxMediaPieces = 53;

// ---------------------------------------------------------------- builders

crypto::SecretBytes text_frame(std::string_view text);
crypto::SecretBytes wipe_command_frame(crypto::Key32 deputy_secret);
crypto::SecretBytes media_frame(crypto::ByteView chunk);
crypto::SecretBytes contact_removed_frame();
crypto::SecretBytes group_join_request_frame(crypto::View<32> group_id);
// 4, 1 and the 74-byte admission body; without a control header the key is
// 32 zero bytes and the version 0. A given header is written as it is.
crypto::SecretBytes group_admission_frame(std::uint8_t slot, std::uint64_t epoch,
                                          crypto::Key32 wrap_root,
                                          const std::optional<ControlHeader>& control);
crypto::SecretBytes group_notice_frame(std::uint8_t byte);
// Copies at most 24 leading bytes of `name` (callers pass a name already
// limited to 24 bytes, so it is never cut).
crypto::SecretBytes member_name_frame(crypto::View<32> group_id, std::string_view name);
crypto::SecretBytes deputy_assign_frame(crypto::Key32 deputy_secret);
crypto::SecretBytes membership_change_frame();
crypto::SecretBytes group_removed_frame(crypto::View<32> group_id);
crypto::SecretBytes friend_frame(std::uint8_t kind, std::uint8_t member_index,
                                 std::uint64_t request_id, crypto::ByteView packet);

// ---------------------------------------------------------------- media

enum class MediaChunkError : std::uint8_t {
  TooLarge = 0,  // more than 153600 bytes, or a piece size outside 1 to 3974
  Empty = 1,     // no data
};

// "TooLarge" or "Empty": the name the send path shows to the user.
std::string_view to_string(MediaChunkError e) noexcept;

// Cuts `data` into ⌈size / piece_size⌉ chunks in index order, each
// media id ‖ index ‖ count ‖ kind ‖ the next min(piece_size, remaining)
// bytes. Nothing is produced on a refusal (Empty is checked first).
std::expected<std::vector<crypto::SecretBytes>, MediaChunkError> chunk_media(
    std::size_t piece_size, crypto::View<16> media_id, std::uint8_t kind, crypto::ByteView data);

// chunk_media with the piece size of a channel record (3974 bytes).
std::expected<std::vector<crypto::SecretBytes>, MediaChunkError> chunk_media_direct(
    crypto::View<16> media_id, std::uint8_t kind, crypto::ByteView data);

// A parsed chunk; `data` is a view into the parser's input.
struct MediaChunk {
  crypto::Array<16> media_id{};
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::uint8_t kind = 0;
  crypto::ByteView data;
};

// None unless the chunk is 22 to 3995 bytes long, index < count and count
// is at most 53. The kind and the media id are not checked.
std::optional<MediaChunk> parse_media_chunk(crypto::ByteView chunk);

// ---------------------------------------------------------------- parsers

struct GroupAdmission {
  crypto::Secret<32> wrap_root;
  std::uint64_t epoch = 0;
  std::uint8_t slot = 0;
  // Version 0 and a zero key when the body carries no control header.
  ControlHeader control;
};

// The admission body (after 4, 1), by length:
//   41 bytes  slot, epoch, wrap root; no control header;
//   73 bytes  as 41 plus the control key, taken as version 1;
//   74 bytes  version = the last byte: 0 no control header (the key bytes
//             are ignored and returned as zeros), 1 to 3 the key; any other
//             version is none.
// Every other length is none.
std::optional<GroupAdmission> parse_group_admission(crypto::ByteView body);

struct MemberName {
  crypto::Array<32> group_id{};
  std::string name;  // valid UTF-8, as given, at most 24 bytes
};

// The member-name body (after 4, 3): none unless it is exactly 33 + n bytes
// for a length byte n of at most 24 and the n name bytes are valid UTF-8.
std::optional<MemberName> parse_member_name(crypto::ByteView body);

struct FriendBody {
  std::uint8_t member_index = 0;
  std::uint64_t request_id = 0;
  crypto::ByteView packet;  // a view into the input, possibly empty
};

// The bytes of a friend record after its kind byte: none when shorter than 9.
std::optional<FriendBody> parse_friend_body(crypto::ByteView bytes);

// The MIME type of an audio file recognised by its first bytes, or none
// (always none for fewer than 12 bytes). Tested in this order: "ftyp" at 4
// (audio/mp4), "OggS", "fLaC", "#!AMR", "RIFF"…"WAVE" at 8 (audio/wav),
// "ID3" (audio/mpeg), 1A 45 DF A3 (audio/webm), FF then F0/F1/F8/F9
// (audio/aac), FF then E0 or more (audio/mpeg).
std::optional<std::string_view> sniff_audio_mime(crypto::ByteView data);

}  // namespace qv::core
