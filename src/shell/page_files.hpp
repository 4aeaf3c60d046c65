#pragma once
// The page's files as the window serves them: embedded in the program when
// it is built, answered from memory, never read from disk.
//
// This part knows nothing of GTK or WebKit, so it is tested without a
// window: the shell hands it the path of each request to the app's own
// scheme and writes back whatever it answers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

// One embedded file: its key is "/" followed by its path under ui/.
struct PageFile {
  std::string_view key;
  std::span<const std::uint8_t> bytes;
};

// The files of one page (the product's, or a test page). Fixed data that
// lives as long as the program.
using PageFiles = std::span<const PageFile>;

// The page this program shows, embedded at build time: the product's from
// ui/ (empty while ui/ holds no files), or the tests' own page in the
// test-only window.
PageFiles window_page();

// The policy every document carries before its script hashes are added.
// object-src, base-uri, form-action and frame-src do not fall back to
// default-src, so they are closed by name.
inline constexpr std::string_view kConfiguredPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "media-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'";

// "'sha256-<standard base64>'" of every embedded file whose key ends in
// ".js", in table order.
std::vector<std::string> script_hashes(PageFiles files);

// The configured policy with a script-src directive holding 'self' and the
// script hashes (added to an existing script-src when the policy has one).
// Without any script, the configured policy unchanged.
std::string document_policy(PageFiles files);

struct ServedFile {
  std::span<const std::uint8_t> body;  // points into the embedded table
  std::string content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header, documents only
};

// Answers a request for `path` (the URI's path, without query or
// fragment): one trailing "/" dropped, percent escapes decoded, an empty
// path meaning "index.html"; then the key itself, the path with ".html",
// the path with "/index.html", and finally "/index.html", so every name
// that is not embedded gets the document. Nothing when not even the
// document is embedded, or the path holds a malformed escape.
std::optional<ServedFile> serve(PageFiles files, std::string_view path);

}  // namespace qv::shell
