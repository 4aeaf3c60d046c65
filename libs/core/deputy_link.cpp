#include "core/deputy_link.hpp"

#include "crypto/base32.hpp"

namespace qv::core {
namespace {

bool is_white_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) noexcept {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string format_deputy_link(crypto::Key32 secret) {
  // Sized once, so no growing copy of the secret's text is left behind,
  // and the encoder's own copy is wiped.
  std::string link;
  link.reserve(kDeputyLinkSize);
  link += kDeputyLinkPrefix;
  std::string body = crypto::base32_encode(secret);
  link += body;
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
  return link;
}

std::optional<crypto::Secret<32>> parse_deputy_link(std::string_view text) {
  const std::string_view link = trimmed(text);
  if (link.size() != kDeputyLinkSize || !link.starts_with(kDeputyLinkPrefix)) return std::nullopt;
  // The decoder refuses characters outside the alphabet and a non-zero tail.
  const std::optional<crypto::SecretBytes> secret =
      crypto::base32_decode(link.substr(kDeputyLinkPrefix.size()));
  if (!secret || secret->size() != 32) return std::nullopt;
  return crypto::Secret<32>(secret->view().first<32>());
}

}  // namespace qv::core
