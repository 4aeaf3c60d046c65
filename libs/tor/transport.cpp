/*
 * Maps each TorTransport to its stored word, shown name and bootstrap time limit, decides the
 * order in which transports are tried, reads and writes the remembered-transport file, and picks
 * out built-in bridge lines. read_transport_mode hands the file's bytes to
 * transport_mode_from_text, which matches the trimmed text against the words that transport_word
 * gives Direct, Obfs4 and Snowflake. So write_transport_mode followed by a read gives back Direct,
 * Obfs4 or Snowflake, while OwnBridges' word reads back as none. builtin_bridge_lines filters the
 * parsed built-in data by each line's transport word.
 */
#include "tor/transport.hpp"

#include <algorithm>

#include "tor/bridges.hpp"
#include "tor/builtin_bridges.hpp"
#include "tor/text.hpp"

namespace qv::tor {

std::string_view transport_word(TorTransport t) noexcept {
  switch (t) {
    case TorTransport::Direct:
      return "dogrudan";
    case TorTransport::Obfs4:
      return "obfs4";
    case TorTransport::Snowflake:
      return "snowflake";
    case TorTransport::OwnBridges:
      return "kullanici";
  }
  // Reached only for a value outside the four enumerators, such as a cast from 4; the empty word
  // then matches nothing in transport_mode_from_text.
  return "";
}

std::string_view display_name(TorTransport t) noexcept {
  switch (t) {
    case TorTransport::Direct:
      return "doğrudan Tor";
    case TorTransport::Obfs4:
      return "gömülü obfs4 köprüleri";
    case TorTransport::Snowflake:
      return "Snowflake";
    case TorTransport::OwnBridges:
      return "kendi köprülerin";
  }
  return "";
}

std::chrono::seconds bootstrap_limit(TorTransport t) noexcept {
  switch (t) {
    case TorTransport::Direct:
      return std::chrono::seconds(75);
    case TorTransport::Obfs4:
      return std::chrono::seconds(90);
    case TorTransport::Snowflake:
      return std::chrono::seconds(120);
    case TorTransport::OwnBridges:
      return std::chrono::seconds(180);
  }
  // An out-of-range value gets Direct's 75 seconds.
  return std::chrono::seconds(75);
}

// The remembered transport leads unless it is OwnBridges; the fixed three follow, skipping any
// already present, so each appears once. For Snowflake: [Snowflake], then Direct and Obfs4 are
// added, and Snowflake is skipped.
std::vector<TorTransport> transport_attempt_order(std::optional<TorTransport> remembered) {
  std::vector<TorTransport> order;
  if (remembered && *remembered != TorTransport::OwnBridges) order.push_back(*remembered);
  for (auto t : {TorTransport::Direct, TorTransport::Obfs4, TorTransport::Snowflake}) {
    if (std::find(order.begin(), order.end(), t) == order.end()) order.push_back(t);
  }
  return order;
}

std::optional<TorTransport> transport_mode_from_text(std::string_view bytes) {
  // The UTF-8 check runs first, so trim_space only sees valid text; the match after it is exact
  // and case-sensitive.
  if (!is_utf8(bytes)) return std::nullopt;
  const std::string_view word = trim_space(bytes);
  // OwnBridges is not in this list, so its stored word never comes back as a transport.
  for (auto t : {TorTransport::Direct, TorTransport::Obfs4, TorTransport::Snowflake}) {
    if (word == transport_word(t)) return t;
  }
  return std::nullopt;
}

std::optional<TorTransport> read_transport_mode(const Path& file) {
  const auto bytes = platform::read_file(file, kMaxTransportModeFileBytes);
  if (!bytes) return std::nullopt;
  return transport_mode_from_text({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

// The write's result is discarded, so a failure leaves whatever was at `file` as it was and tells
// the caller nothing.
void write_transport_mode(const Path& file, TorTransport t) {
  const std::string_view word = transport_word(t);
  (void)platform::write_private_file(
      file, {reinterpret_cast<const std::uint8_t*>(word.data()), word.size()});
}

std::vector<std::string> builtin_bridge_lines(TorTransport t) {
  std::string_view wanted;
  if (t == TorTransport::Obfs4) {
    wanted = "obfs4";
  } else if (t == TorTransport::Snowflake) {
    wanted = "snowflake";
  } else {
    // Direct and OwnBridges have no built-in lines.
    return {};
  }
  std::vector<std::string> lines;
  // Each call parses the built-in data again and keeps the lines whose transport word equals
  // `wanted`, so every caller gets its own new vector.
  for (auto& line : split_bridge_lines(detail::kBuiltinBridgeData)) {
    if (bridge_transport_word(line) == wanted) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace qv::tor
