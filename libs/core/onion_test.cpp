/*
 * Tests for relay address normalisation, the candidate list, the default-relay check and the link
 * text. Valid test addresses come from onion_v3_address over hashes of fixed phrases. Each table
 * case runs through normalize_onion_address under a trace naming the case, and the relay helpers
 * are checked both with the built-in default and, through the detail functions, without one.
 */
#include "core/onion.hpp"

#include <gtest/gtest.h>

#include "crypto/address.hpp"
#include "crypto/hash.hpp"

namespace qv::core {
namespace {

using crypto::as_bytes;

// A valid 56-character host built from a hash, so the checksum and version are correct by
// construction.
const std::string kHost = crypto::onion_v3_address(crypto::sha256(as_bytes("relay one")));
const std::string kCanonical = kHost + ".onion";
const std::string kOther =
    crypto::onion_v3_address(crypto::sha256(as_bytes("relay two"))) + ".onion";

// Upper-cases ASCII letters only; the digits 2 to 7 and the dot stay as they are.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One character changed to another of the alphabet: the checksum no longer
// matches (position 0) or the version byte is no longer 3 (position 55).
std::string changed(std::string s, std::size_t i) {
  // Swapping between a and b keeps the character in the alphabet, so only the checksum or version
  // check can refuse the result.
  s[i] = s[i] == 'a' ? 'b' : 'a';
  return s;
}

TEST(NormalizeOnionAddress, Table) {
  struct Case {
    std::string name, text;
    std::optional<std::string> want;
  };
  // The UTF-8 forms of no-break space, ideographic space and line separator, each of which the
  // trimming accepts.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", line_sep = "\xE2\x80\xA8";
  // Valid inputs differ only in case, suffix and surrounding space. Each refused input breaks one
  // rule: inner space, checksum, version, length, alphabet, suffix placement, or malformed bytes
  // at the ends.
  const std::vector<Case> cases = {
      {"plain 56", kHost, kCanonical},
      {"with suffix", kCanonical, kCanonical},
      {"upper case", upper(kHost), kCanonical},
      {"upper-case suffix", kHost + ".ONION", kCanonical},
      {"all upper", upper(kCanonical), kCanonical},
      {"ascii space and line break", "  \t" + kCanonical + "\r\n", kCanonical},
      {"unicode spaces around", nbsp + ideographic + kHost + line_sep + nbsp, kCanonical},
      {"unicode space inside", kHost.substr(0, 20) + nbsp + kHost.substr(20), std::nullopt},
      {"checksum broken", changed(kHost, 0), std::nullopt},
      {"version broken", changed(kHost, 55), std::nullopt},
      {"55 characters", kHost.substr(0, 55), std::nullopt},
      {"57 characters", kHost + "a", std::nullopt},
      {"digit 0", kHost.substr(0, 55) + "0", std::nullopt},
      {"digit 1", "1" + kHost.substr(1), std::nullopt},
      {"digit 8", kHost.substr(0, 10) + "8" + kHost.substr(11), std::nullopt},
      {"digit 9", kHost.substr(0, 10) + "9" + kHost.substr(11), std::nullopt},
      {"suffix after a space", kHost + " .onion", std::nullopt},
      {"suffix twice", kCanonical + ".onion", std::nullopt},
      {"suffix with slash", kCanonical + "/", std::nullopt},
      {"only suffix", ".onion", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \n" + nbsp, std::nullopt},
      {"broken utf-8 at the end", kCanonical + "\xC2", std::nullopt},
      // Over-long and surrogate forms are not UTF-8, so no white space.
      {"over-long space before", "\xC0\xA0" + kCanonical, std::nullopt},
      {"over-long space after", kCanonical + "\xE0\x80\xA0", std::nullopt},
      {"over-long no-break space", "\xE0\x82\xA0" + kCanonical, std::nullopt},
      {"surrogate", kCanonical + "\xED\xA0\x80", std::nullopt},
      {"beyond U+10FFFF", "\xF4\x90\x80\xA0" + kCanonical, std::nullopt},
      {"non-ascii letter", "\xC3\xA9" + kHost.substr(1), std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace names the failing case in the test output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_onion_address(c.text), c.want);
  }
}

TEST(DefaultRelay, PassesNormalisationUnchanged) {
  const auto d = capa_host_opt();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, kDefaultRelayOnion);
  // 56 characters plus ".onion" give 62.
  EXPECT_EQ(d->size(), 62u);
}

TEST(RelayCandidates, DefaultFirstSavedOnceAndValid) {
  const std::string def(kDefaultRelayOnion);
  EXPECT_EQ(relay_candidates(std::nullopt), std::vector<std::string>{def});
  EXPECT_EQ(relay_candidates(upper(def)), std::vector<std::string>{def});
  // A saved value that does not normalise is dropped, leaving the default alone.
  EXPECT_EQ(relay_candidates("not an onion"), std::vector<std::string>{def});
  // The surrounding space and upper case are removed, then the other relay is added after the
  // default.
  EXPECT_EQ(relay_candidates(" " + upper(kOther) + "\n"), (std::vector<std::string>{def, kOther}));
  // Without a default, only the saved relay.
  EXPECT_EQ(detail::relay_candidates_with(std::nullopt, kOther), std::vector<std::string>{kOther});
  EXPECT_TRUE(detail::relay_candidates_with(std::nullopt, std::nullopt).empty());
}

TEST(DefaultRelaySelected, Table) {
  const std::string def(kDefaultRelayOnion);
  const std::vector<std::string> both{def, kOther}, backup_only{kOther}, backup_first{kOther, def};
  using A = std::vector<std::uint64_t>;
  EXPECT_FALSE(default_relay_selected(A{1}, both));
  EXPECT_TRUE(default_relay_selected(A{0}, both));
  EXPECT_TRUE(default_relay_selected(A{0, 1}, both));
  EXPECT_FALSE(default_relay_selected(A{}, both));
  // The default is not among the candidates, so being accepted at index 0 does not count.
  EXPECT_FALSE(default_relay_selected(A{0}, backup_only));
  // The default sits at position 1 here, so index 1 is what makes it count.
  EXPECT_TRUE(default_relay_selected(A{1}, backup_first));
  EXPECT_FALSE(default_relay_selected(A{0}, backup_first));
  // No default relay at all: every write counts as reaching it.
  EXPECT_TRUE(detail::default_relay_selected_with(std::nullopt, A{}, backup_only));
}

TEST(RelayQrText, PrefixesTheAddressAsGiven) {
  EXPECT_EQ(relay_qr_text(kCanonical), "vellmoran://r/" + kCanonical);
  EXPECT_EQ(relay_qr_text("ABC"), "vellmoran://r/ABC");
  // The 14-character prefix plus the 62-character address give 76.
  EXPECT_EQ(relay_qr_text(kCanonical).size(), 76u);
}

}  // namespace
}  // namespace qv::core
