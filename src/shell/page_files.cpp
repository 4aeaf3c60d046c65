/*
 * Serves an embedded page table from memory. serve decodes a request path, tries up to four keys
 * in order through find, and labels the hit with a content type taken from its suffix. A hit on an
 * HTML key also gets document_policy, which rebuilds kConfiguredPolicy with a script-src holding
 * 'self' and the SHA-256 of every .js file from script_hashes. Every lookup is a linear scan of
 * the span, so the first entry with a matching key wins.
 */
#include "shell/page_files.hpp"

#include <array>

#include <sodium.h>

namespace qv::shell {

namespace {

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

// With duplicate keys the first one in table order is returned; nullptr when none matches.
const PageFile* find(PageFiles files, std::string_view key) {
  for (const PageFile& f : files)
    if (f.key == key) return &f;
  return nullptr;
}

// Maps one hex digit in either case to 0–15, and anything else to -1, which percent_decode treats
// as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after the '%'. For "/app.js%6" the '%' sits at i=7 in a
    // string of size 9, and 9 >= 9, so the whole path is rejected rather than kept as it is.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%69" gives hi=6 and lo=9, so the byte is 6*16+9 = 105; the loop then skips the two
    // digits.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Chosen by suffix alone, so any other suffix, such as ".map", becomes application/octet-stream.
std::string content_type_of(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html; charset=utf-8";
  if (ends_with(key, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(key, ".css")) return "text/css; charset=utf-8";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  return "application/octet-stream";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> script_hashes(PageFiles files) {
  std::vector<std::string> out;
  for (const PageFile& f : files) {
    if (!ends_with(f.key, ".js")) continue;
    // A 32-byte digest encodes to 44 base64 characters plus the NUL that sizes the buffer, so each
    // entry is 53 characters with its prefix and quotes.
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), f.bytes.data(), f.bytes.size());
    std::array<char,
               sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)>
        b64{};
    sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.push_back("'sha256-" + std::string(b64.data()) + "'");
  }
  return out;
}

std::string document_policy(PageFiles files) {
  const std::vector<std::string> hashes = script_hashes(files);
  // With no script there is nothing to add, so the configured text comes back byte for byte.
  if (hashes.empty()) return std::string(kConfiguredPolicy);

  // Taken apart into its directives, script-src found or added at the end.
  std::vector<std::string> directives;
  std::string_view rest = kConfiguredPolicy;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    const std::string_view d = trim(rest.substr(0, semi));
    if (!d.empty()) directives.emplace_back(d);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  }
  std::string* script_src = nullptr;
  for (std::string& d : directives)
    if (d == "script-src" || d.starts_with("script-src ")) script_src = &d;
  if (!script_src) script_src = &directives.emplace_back("script-src");
  // 'self' is added only when absent, so an existing script-src 'self' is not doubled.
  if (script_src->find(" 'self'") == std::string::npos) *script_src += " 'self'";
  for (const std::string& h : hashes) *script_src += " " + h;

  // Rejoined with "; ", so the configured directives keep their order and an appended script-src
  // ends the string.
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::optional<ServedFile> serve(PageFiles files, std::string_view path) {
  // Only one trailing slash is removed, and before decoding, so an encoded slash at the end stays
  // part of the name.
  if (path.ends_with('/')) path.remove_suffix(1);
  auto decoded = percent_decode(path);
  if (!decoded) return std::nullopt;
  std::string name = std::move(*decoded);
  while (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) name = "index.html";

  const PageFile* file = nullptr;
  // Example: "/deep/er/path/" becomes "deep/er/path". Neither that key nor its ".html" or
  // "/index.html" forms exist, so the last candidate serves the document.
  for (const std::string& key :
       {"/" + name, "/" + name + ".html", "/" + name + "/index.html", std::string("/index.html")}) {
    if ((file = find(files, key))) break;
  }
  if (!file) return std::nullopt;

  ServedFile out{file->bytes, content_type_of(file->key), std::nullopt};
  // Only documents carry the policy; scripts, styles and images get none.
  if (ends_with(file->key, ".html")) out.policy = document_policy(files);
  return out;
}

}  // namespace qv::shell
