/*
 * Checks serve and document_policy against the test table from test_page and against small
 * hand-built tables. They cover the fallback to the document, the content types, the exact policy
 * string and the rejection of malformed escapes. Expected hashes are recomputed from the served
 * bytes with libsodium rather than taken from script_hashes, and file looks entries up by key to
 * compare bodies.
 */
#include "shell/page_files.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

namespace qv::shell {
PageFiles test_page();

namespace {

std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// On a missing key it records a failure but returns an empty static entry, so the test goes on and
// its comparisons fail instead of crashing.
const PageFile& file(std::string_view key) {
  for (const PageFile& f : test_page())
    if (f.key == key) return f;
  ADD_FAILURE() << "not embedded: " << key;
  static const PageFile none{};
  return none;
}

// The hash computed here from the served bytes, independently of the table.
std::string fresh_hash(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(PageFiles, TheRootAndUnknownNamesGetTheDocumentWithItsPolicy) {
  // Initialises libsodium before serve hashes the table's scripts.
  ASSERT_EQ(sodium_init() >= 0, true);
  const std::string document = text(file("/index.html").bytes);
  ASSERT_FALSE(document.empty());
  // Each path either names the document once decoded or reaches it through the fallback;
  // "/app.js.map" shows that a name which only begins like a script still gets the document.
  for (const char* path : {"", "/", "/index.html", "/index", "/nowhere", "/deep/er/path/",
                           "/app.js.map", "/%69ndex.html"}) {
    SCOPED_TRACE(path);
    auto served = serve(test_page(), path);
    ASSERT_TRUE(served);
    EXPECT_EQ(text(served->body), document);
    EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
    ASSERT_TRUE(served->policy);
    EXPECT_EQ(*served->policy, document_policy(test_page()));
  }
}

TEST(PageFiles, ScriptAndStyleComeWithTheirTypesAndNoPolicy) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  // "/app.js/" loses its trailing slash, and "%61" is decoded before the lookup.
  for (const Case& c : {Case{"/app.js", "/app.js", "text/javascript; charset=utf-8"},
                        Case{"/app.js/", "/app.js", "text/javascript; charset=utf-8"},
                        Case{"/%61pp.js", "/app.js", "text/javascript; charset=utf-8"},
                        Case{"/style.css", "/style.css", "text/css; charset=utf-8"}}) {
    SCOPED_TRACE(c.path);
    auto served = serve(test_page(), c.path);
    ASSERT_TRUE(served);
    EXPECT_EQ(text(served->body), text(file(c.key).bytes));
    EXPECT_EQ(served->content_type, c.type);
    // Only keys ending in .html carry a policy.
    EXPECT_FALSE(served->policy);
  }
}

TEST(PageFiles, TheDocumentPolicyAllowsExactlyTheServedScript) {
  ASSERT_EQ(sodium_init() >= 0, true);
  auto script = serve(test_page(), "/app.js");
  ASSERT_TRUE(script);
  const std::string policy = *serve(test_page(), "/")->policy;
  EXPECT_EQ(policy,
            std::string(kConfiguredPolicy) + "; script-src 'self' " + fresh_hash(script->body));
  // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53.
  EXPECT_EQ(fresh_hash(script->body).size(), 53u);
  // No inline script, no eval, nothing from elsewhere.
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  // "style-src 'self' " is 17 characters long, so this holds only when the first 'unsafe-inline'
  // is the one style-src carries.
  EXPECT_EQ(policy.find("'unsafe-inline'"), policy.find("style-src 'self' 'unsafe-inline'") + 17);
}

TEST(PageFiles, ATableWithoutScriptsOrDocumentIsHandledPlainly) {
  static constexpr std::uint8_t css[] = {'p', '{', '}'};
  static constexpr std::uint8_t html[] = {'<', 'p', '>'};
  const std::array only_style{PageFile{"/style.css", css}};
  // Without /index.html even the last candidate key fails.
  EXPECT_FALSE(serve(only_style, "/"));  // no document: nothing to fall back to
  EXPECT_TRUE(serve(only_style, "/style.css"));
  EXPECT_FALSE(serve({}, "/"));

  const std::array no_script{PageFile{"/index.html", html}};
  // With no script the policy is the configured one, unchanged.
  EXPECT_EQ(*serve(no_script, "/")->policy, kConfiguredPolicy);

  // A broken escape is no name at all, not the document.
  EXPECT_FALSE(serve(test_page(), "/%zz"));
  // A '%' with fewer than two characters after it fails decoding.
  EXPECT_FALSE(serve(test_page(), "/app.js%"));
  EXPECT_FALSE(serve(test_page(), "/app.js%6"));
}

}  // namespace
}  // namespace qv::shell
