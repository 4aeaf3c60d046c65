/*
 * Validates group and member names and moves a roster between its in-memory form, its fixed-layout
 * plaintext and its SHA-256 digest. Writing runs check_roster_encoding, draws the whole plaintext
 * at random, then writes each field over that fill. Reading runs parse_roster_plaintext, which
 * picks the layout by length and validates every field, then compares roster_digest of the result
 * with the expected digest. Names pass through trim_checked, which decodes UTF-8 itself with
 * next_code_point. Both directions use the offsets below, so encoder and parser agree on where
 * each field sits.
 */
#include "crypto/roster.hpp"

#include <algorithm>

#include "crypto/groupmsg.hpp"
#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "platform/random.hpp"

namespace qv::crypto {
namespace {

// Count byte plus 63 keys of 32 bytes: 1 + 2016 = 2017.
constexpr std::size_t kGroupNameLengthOffset = 1 + 32 * kRosterMaxMembers;                   // 2017
// Length byte plus 32 name bytes after 2017: 2017 + 1 + 32 = 2050.
constexpr std::size_t kMemberNamesOffset = kGroupNameLengthOffset + 1 + kGroupNameMaxBytes;  // 2050
constexpr std::size_t kMemberNameStride = 1 + kMemberNameMaxBytes;                           // 25
// 2050 + 25 · 63 = 3625, so the member-name slots end exactly at the plaintext's end.
static_assert(kMemberNamesOffset + kMemberNameStride * kRosterMaxMembers == kRosterPlainSize);
static_assert(kGroupNameLengthOffset == kRosterPlainSizeKeysOnly);
static_assert(kMemberNamesOffset == kRosterPlainSizeGroupName);

// One code point of UTF-8 and where it ends.
struct CodePoint {
  char32_t value;
  // One past the last byte of the code point, so the caller continues from here.
  std::size_t end;
};

// The code point that starts at `pos`, or none for anything that is not
// well-formed UTF-8 (stray continuation bytes, overlong forms, surrogates,
// values past U+10FFFF, a sequence cut short).
std::optional<CodePoint> next_code_point(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Precondition: pos < s.size(); the lead byte is read unchecked.
  const unsigned char b0 = byte(pos);
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 < 0x80) return CodePoint{b0, pos + 1};
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes 0x80–0xBF and lead bytes 0xF8 and above start no code point.
    return std::nullopt;
  }
  // A sequence cut short by the end of the text; pos < size, so the subtraction cannot wrap.
  if (s.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms decode below `min`: C0 80 gives cp 0 < 0x80. C3 A9 gives (0x03 << 6) | 0x29 =
  // 0xE9, which passes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return CodePoint{cp, pos + len};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text without white space at either end; none when it is not UTF-8 or
// a control character is left inside. (Tab, line feed and U+0085 are both:
// trimmed at the ends, refused inside.)
std::optional<std::string_view> trim_checked(std::string_view s) {
  // `first` stays at s.size() while no non-white code point has been seen; `last_end` marks the
  // end of the last one.
  std::size_t first = s.size();
  std::size_t last_end = 0;
  // The whole text, trimmed ends included, must be valid UTF-8.
  for (std::size_t pos = 0; pos < s.size();) {
    const auto cp = next_code_point(s, pos);
    if (!cp) return std::nullopt;
    if (!is_white_space(cp->value)) {
      if (first == s.size()) first = pos;
      last_end = cp->end;
    }
    pos = cp->end;
  }
  // Empty or all-white text is accepted as the empty name.
  if (first == s.size()) return std::string_view{};
  const std::string_view trimmed = s.substr(first, last_end - first);
  // Only the kept middle is searched for control characters; a non-white control such as U+0001 at
  // an end is not trimmed and so is refused.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto cp = next_code_point(trimmed, pos);  // well-formed: checked above
    if (is_control(cp->value)) return std::nullopt;
    pos = cp->end;
  }
  return trimmed;
}

std::expected<std::string, GroupCtlError> validate_name(std::string_view text,
                                                        std::size_t max_bytes, bool member) {
  const auto trimmed = trim_checked(text);
  // The limit counts bytes of the trimmed UTF-8, not code points.
  if (!trimmed || trimmed->size() > max_bytes) return std::unexpected(GroupCtlError::Malformed);
  // Checked after trimming, so " @x" is refused as well.
  if (member && !trimmed->empty() && trimmed->front() == '@') {
    return std::unexpected(GroupCtlError::Malformed);
  }
  return std::string(*trimmed);
}

// A name that is exactly its own validated form.
bool is_stored_form(std::string_view name, bool member) {
  // A name with a space at either end validates to other text and is not a stored form; a reader
  // would trim it and hash different bytes.
  const auto v = member ? validate_member_name(name) : validate_group_name(name);
  return v && *v == name;
}

// A view into the bytes, not a copy; it lives only as long as `b`.
std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::expected<std::string, GroupCtlError> validate_group_name(std::string_view text) {
  return validate_name(text, kGroupNameMaxBytes, false);
}

std::expected<std::string, GroupCtlError> validate_member_name(std::string_view text) {
  return validate_name(text, kMemberNameMaxBytes, true);
}

Array<32> roster_digest(const Roster& roster) {
  ByteWriter in;
  in.str(label::kGrpRoster)
      .u64(roster.version)
      .bytes(roster.prev_digest)
      .u16(static_cast<std::uint16_t>(roster.keys.size()));
  for (const auto& key : roster.keys) in.bytes(key);
  // An empty group name adds nothing to the hash, as do all-empty member names below.
  if (!roster.group_name.empty()) {
    in.str(label::kGrpRosterNameMarker)
        .u8(static_cast<std::uint8_t>(roster.group_name.size()))
        .str(roster.group_name);
  }
  const bool any_name =
      std::ranges::any_of(roster.member_names, [](const std::string& n) { return !n.empty(); });
  if (any_name) {
    in.str(label::kGrpRosterMemberNamesMarker);
    // Runs over the member count; a shorter names list contributes a zero length for each missing
    // entry.
    for (std::size_t i = 0; i < roster.keys.size(); ++i) {
      const std::string_view name = roster_member_name(roster, i);
      in.u8(static_cast<std::uint8_t>(name.size())).str(name);
    }
  }
  return sha256(in.view());
}

std::expected<void, GroupCtlError> set_roster_member_name(Roster& roster, std::size_t index,
                                                          std::string_view text) {
  // Validation comes before the index check, and both before any change, so a failure leaves the
  // roster as it was.
  auto name = validate_member_name(text);
  if (!name) return std::unexpected(name.error());
  if (index >= roster.keys.size()) return std::unexpected(GroupCtlError::NotFound);
  if (roster.member_names.size() < roster.keys.size()) {
    roster.member_names.resize(roster.keys.size());
  }
  roster.member_names[index] = std::move(*name);
  // Keeps the same representation parse_roster_plaintext returns, so a roster named and then
  // cleared compares equal to a decoded one.
  if (std::ranges::all_of(roster.member_names, [](const std::string& n) { return n.empty(); })) {
    roster.member_names.clear();
  }
  return {};
}

std::string_view roster_member_name(const Roster& roster, std::size_t index) {
  return index < roster.member_names.size() ? std::string_view(roster.member_names[index])
                                            : std::string_view{};
}

std::optional<std::size_t> roster_index_of(const Roster& roster, Key32 key) {
  for (std::size_t i = 0; i < roster.keys.size(); ++i) {
    // Linear scan; with duplicate keys the lowest index is returned.
    if (std::ranges::equal(roster.keys[i], key)) return i;
  }
  return std::nullopt;
}

std::expected<void, GroupCtlError> check_roster_encoding(const Roster& roster) {
  if (roster.keys.size() > kRosterMaxMembers) return std::unexpected(GroupCtlError::TooManyMembers);
  if (!is_stored_form(roster.group_name, false)) return std::unexpected(GroupCtlError::Malformed);
  if (!roster.member_names.empty() && roster.member_names.size() != roster.keys.size()) {
    return std::unexpected(GroupCtlError::Malformed);
  }
  for (const auto& name : roster.member_names) {
    if (!is_stored_form(name, true)) return std::unexpected(GroupCtlError::Malformed);
  }
  return {};
}

std::expected<SecretBytes, GroupCtlError> encode_roster_plaintext(const Roster& roster) {
  if (auto ok = check_roster_encoding(roster); !ok) return std::unexpected(ok.error());
  Secret<kRosterPlainSize> fill;
  // Every byte that no field overwrites keeps this random fill.
  platform::random_bytes(fill.span());
  return detail::encode_roster_plaintext_with(roster, fill.view());
}

std::expected<Roster, GroupCtlError> decode_roster_plaintext(ByteView plain, std::uint64_t version,
                                                             Key32 prev_digest,
                                                             Key32 expected_digest) {
  auto roster = detail::parse_roster_plaintext(plain, version, prev_digest);
  if (!roster) return roster;
  // Only a roster whose fields all parse is hashed; a mismatch discards it whole.
  if (!std::ranges::equal(roster_digest(*roster), expected_digest)) {
    return std::unexpected(GroupCtlError::Malformed);
  }
  return roster;
}

namespace detail {

std::expected<Roster, GroupCtlError> parse_roster_plaintext(ByteView plain, std::uint64_t version,
                                                            Key32 prev_digest) {
  using enum GroupCtlError;
  const std::size_t size = plain.size();
  if (size != kRosterPlainSizeKeysOnly && size != kRosterPlainSizeGroupName &&
      size != kRosterPlainSize) {
    return std::unexpected(Malformed);
  }
  // A count byte may be up to 255, hence the check below.
  const std::size_t n = plain[0];
  if (n > kRosterMaxMembers) return std::unexpected(TooManyMembers);

  Roster roster;
  roster.version = version;
  std::ranges::copy(prev_digest, roster.prev_digest.begin());
  // Every accepted length is at least 2017, so 63 keys always fit; only the first n are read.
  ByteReader r(plain.subspan(1));
  for (std::size_t i = 0; i < n; ++i) {
    const Array<32> key = r.array<32>();
    if (!is_valid_x25519_public(key)) return std::unexpected(Malformed);
    roster.keys.push_back(key);
  }

  // Present in the 2050- and 3625-byte forms.
  if (size >= kRosterPlainSizeGroupName) {
    const std::size_t g = plain[kGroupNameLengthOffset];
    // Refused before slicing, so the name stays within bytes 2018 to 2049.
    if (g > kGroupNameMaxBytes) return std::unexpected(Malformed);
    // A group name is trimmed as read, not required to be stored trimmed; the digest is then taken
    // over the trimmed text.
    auto name = validate_group_name(as_text(plain.subspan(kGroupNameLengthOffset + 1, g)));
    if (!name) return std::unexpected(Malformed);
    roster.group_name = std::move(*name);
  }

  if (size == kRosterPlainSize) {
    bool any_name = false;
    for (std::size_t i = 0; i < n; ++i) {
      // Member 2's slot starts at 2050 + 25 · 2 = 2100.
      const std::size_t at = kMemberNamesOffset + kMemberNameStride * i;
      const std::size_t len = plain[at];
      if (len > kMemberNameMaxBytes) return std::unexpected(Malformed);
      const std::string_view stored = as_text(plain.subspan(at + 1, len));
      if (!is_stored_form(stored, true)) return std::unexpected(Malformed);
      roster.member_names.emplace_back(stored);
      any_name = any_name || len != 0;
    }
    // All-empty names become an empty list, as set_roster_member_name would leave it.
    if (!any_name) roster.member_names.clear();
  }
  return roster;
}

std::expected<SecretBytes, GroupCtlError> encode_roster_plaintext_with(
    const Roster& roster, View<kRosterPlainSize> fill) {
  if (auto ok = check_roster_encoding(roster); !ok) return std::unexpected(ok.error());
  // Starts as a copy of `fill`; unused key and name slots keep those bytes.
  SecretBytes plain(fill);
  const std::span<std::uint8_t> out = plain.span();
  // At most 63 after the check, so the byte cast cannot truncate.
  out[0] = static_cast<std::uint8_t>(roster.keys.size());
  for (std::size_t i = 0; i < roster.keys.size(); ++i) {
    std::ranges::copy(roster.keys[i], out.begin() + 1 + 32 * i);
  }
  out[kGroupNameLengthOffset] = static_cast<std::uint8_t>(roster.group_name.size());
  std::ranges::copy(as_bytes(roster.group_name), out.begin() + kGroupNameLengthOffset + 1);
  // A roster without names writes a zero length for each member, which the reader turns back into
  // an empty list.
  for (std::size_t i = 0; i < roster.keys.size(); ++i) {
    const std::string_view name = roster_member_name(roster, i);
    const std::size_t at = kMemberNamesOffset + kMemberNameStride * i;
    out[at] = static_cast<std::uint8_t>(name.size());
    std::ranges::copy(as_bytes(name), out.begin() + at + 1);
  }
  return plain;
}

}  // namespace detail
}  // namespace qv::crypto
