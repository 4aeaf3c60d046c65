#pragma once
// The four ways Tor reaches the network, the file that remembers the last
// one that worked ("tor-kip"), the order in which they are tried, and the
// built-in bridge lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace qv::tor {

using platform::Path;

enum class TorTransport : std::uint8_t {
  Direct = 0,      // no bridges
  Obfs4 = 1,       // the seven built-in obfs4 lines
  Snowflake = 2,   // the two built-in snowflake lines
  OwnBridges = 3,  // the lines of bridges.txt
};

// The word stored in tor-kip: "dogrudan", "obfs4", "snowflake", "kullanici".
std::string_view transport_word(TorTransport t) noexcept;

// The name shown in progress lines: "doğrudan Tor", "gömülü obfs4
// köprüleri", "Snowflake", "kendi köprülerin".
std::string_view display_name(TorTransport t) noexcept;

// How long a start waits for Tor to bootstrap over `t`: 75, 90, 120 or 180 s.
std::chrono::seconds bootstrap_limit(TorTransport t) noexcept;

// The transports to try when the user has no bridge lines: the remembered
// one first when it is Direct, Obfs4 or Snowflake, then Direct, Obfs4 and
// Snowflake, each once. OwnBridges or none adds nothing in front.
std::vector<TorTransport> transport_attempt_order(std::optional<TorTransport> remembered);

// The most a tor-kip file holds that is still read: its longest word with
// room for stray blanks and line ends.
inline constexpr std::size_t kMaxTransportModeFileBytes = 64;

// The transport a tor-kip file's bytes name: the whole text, trimmed,
// compared exactly with "dogrudan", "obfs4" and "snowflake". Bytes that are
// not UTF-8, or any other word ("kullanici" included), give none.
std::optional<TorTransport> transport_mode_from_text(std::string_view bytes);

// The transport remembered in the tor-kip file at `file`
// (transport_mode_from_text); a missing or unreadable file, one over
// kMaxTransportModeFileBytes or not a regular file gives none.
std::optional<TorTransport> read_transport_mode(const Path& file);

// Writes the word of `t` as the whole tor-kip file (replaced through the
// atomic writer, owner-only, no line end). A failure is ignored: the next
// start simply uses the old or the default order.
void write_transport_mode(const Path& file, TorTransport t);

// The built-in lines of `t`: seven obfs4 lines for Obfs4, two snowflake
// lines for Snowflake, none for Direct and OwnBridges. A new list each call.
std::vector<std::string> builtin_bridge_lines(TorTransport t);

}  // namespace qv::tor
