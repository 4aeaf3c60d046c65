/*
 * Turns typed or scanned text into the canonical relay address, and builds the relay lists and
 * checks from it. The text is trimmed of Unicode white space at both ends, ASCII letters are
 * lowered, one ".onion" suffix is removed, and length, alphabet and the onion checksum are checked
 * before the suffix is put back. The candidate list and the default-relay check run every address
 * through the same normalisation, so they compare canonical forms only.
 */
#include "core/onion.hpp"

#include <algorithm>

#include "crypto/address.hpp"

namespace qv::core {
namespace {

constexpr std::string_view kOnionSuffix = ".onion";

// The code point of the UTF-8 sequence starting at s[i] and its length, or
// none for a malformed sequence: over-long forms, surrogates and values
// beyond U+10FFFF included, so that no such bytes pass for white space.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is malformed.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point each length may encode. For example, C0 A0 decodes to 0x20 with length
  // 2, which is below 0x80, so it is refused and never read as a space.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  // ASCII tab through carriage return and the space, NEL, no-break space and the other Unicode
  // spaces.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the white-space character ending at s[end - 1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // A UTF-8 sequence is at most 4 bytes: find its lead byte.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    // Walks back at most 4 bytes to the first byte that is not a continuation byte. It counts as
    // white space only if the sequence decoded there ends exactly at `end`. For E3 80 80 with end
    // 3, the lead is found at len 3, decodes to U+3000 with length 3, and 3 is returned.
    const auto b = static_cast<unsigned char>(s[end - len]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const auto cp = decode_at(s, end - len);
    return cp && cp->second == len && is_unicode_space(cp->first) ? len : 0;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // The front loop stops at the first non-space character or at malformed bytes, which then stay
    // in the result and fail later checks.
    const auto cp = decode_at(s, begin);
    if (!cp || !is_unicode_space(cp->first)) break;
    begin += cp->second;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = space_before(s, end);
    // end - n < begin keeps the back scan from reaching into characters already consumed at the
    // front.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// The lower-case base32 alphabet: a to z and 2 to 7, so the digits 0, 1, 8 and 9 are refused.
bool is_base32_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

}  // namespace

std::optional<std::string> normalize_onion_address(std::string_view text) {
  std::string host(trim_unicode_space(text));
  for (char& c : host) {
    // Only ASCII letters are lowered; other bytes stay as they are and fail the alphabet check
    // below.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only one suffix is removed: a doubled suffix leaves 62 characters and fails the length check.
  if (host.size() > 5 && host.ends_with(kOnionSuffix))
    host.resize(host.size() - kOnionSuffix.size());
  if (host.size() != crypto::kOnionV3Length || !std::ranges::all_of(host, is_base32_lower)) {
    return std::nullopt;
  }
  // Length and alphabet are checked first, so the checksum and version check only sees well-formed
  // 56-character text.
  if (!crypto::is_valid_onion_v3(host)) return std::nullopt;
  return host + std::string(kOnionSuffix);
}

std::optional<std::string> capa_host_opt() { return normalize_onion_address(kDefaultRelayOnion); }

namespace detail {

std::vector<std::string> relay_candidates_with(std::optional<std::string_view> default_relay,
                                               std::optional<std::string_view> saved) {
  std::vector<std::string> list;
  if (default_relay) {
    // The default comes first; an address that does not normalise is left out without an error.
    if (auto d = normalize_onion_address(*default_relay)) list.push_back(std::move(*d));
  }
  if (saved) {
    auto s = normalize_onion_address(*saved);
    // The saved relay is compared after normalisation, so a differently cased or spaced copy of
    // the default adds nothing.
    if (s && std::ranges::find(list, *s) == list.end()) list.push_back(std::move(*s));
  }
  return list;
}

bool default_relay_selected_with(std::optional<std::string_view> default_relay,
                                 std::span<const std::uint64_t> accepted,
                                 std::span<const std::string> candidates) {
  const auto d = default_relay ? normalize_onion_address(*default_relay) : std::nullopt;
  // Without a usable default there is nothing to require, so every write counts.
  if (!d) return true;
  const auto it = std::ranges::find(candidates, *d);
  if (it == candidates.end()) return false;
  // `accepted` holds candidate positions, so the default's position in `candidates` is what gets
  // looked up.
  const auto position = static_cast<std::uint64_t>(it - candidates.begin());
  return std::ranges::find(accepted, position) != accepted.end();
}

}  // namespace detail

std::vector<std::string> relay_candidates(std::optional<std::string_view> saved) {
  return detail::relay_candidates_with(kDefaultRelayOnion, saved);
}

bool default_relay_selected(std::span<const std::uint64_t> accepted,
                            std::span<const std::string> candidates) {
  return detail::default_relay_selected_with(kDefaultRelayOnion, accepted, candidates);
}

std::string relay_qr_text(std::string_view relay_address) {
  return std::string(kRelayLinkPrefix) + std::string(relay_address);
}

}  // namespace qv::core
