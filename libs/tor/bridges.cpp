/*
 * Reads, checks and saves the user's bridge lines. next_bridge_line is the single reading rule.
 * split_bridge_lines applies it to typed text, and bridge_lines_from_file_text applies it to file
 * bytes after a UTF-8 check, so what set_bridges writes is what load_bridge_lines reads back.
 * set_bridges splits, validates, normalises and checks the total size before it touches the file
 * system, so any refusal leaves the old file as it was.
 */
#include "tor/bridges.hpp"

#include "platform/folders.hpp"
#include "tor/text.hpp"

namespace qv::tor {
namespace {

constexpr std::size_t kMaxLineBytes = 2048;

std::string numbered(std::size_t n, std::string_view message) {
  return std::to_string(n) + std::string(message);
}

// True for a C0 control (below U+0020, so a tab counts) or a DEL/C1 control (U+007F..U+009F), and
// also when the line does not decode as UTF-8; a decode failure folds into the same answer, so the
// caller reports one error for both.
bool has_control_character(std::string_view line) {
  bool bad = false;
  const bool decoded = for_each_code_point(line, [&](char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) bad = true;
  });
  return bad || !decoded;
}

}  // namespace

std::optional<std::string_view> next_bridge_line(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only a single carriage return directly before the newline belongs to the line end; in
    // "a\r\r\n" the other one is left for trim_space.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_space(line);
    if (line.empty() || line.front() == '#') continue;
    return line;
  }
  return std::nullopt;
}

std::vector<std::string> split_bridge_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (auto line = next_bridge_line(text)) lines.emplace_back(*line);
  return lines;
}

std::vector<std::string> bridge_lines_from_file_text(std::string_view bytes) {
  // One invalid byte anywhere discards the whole file, not just the line it sits in.
  if (!is_utf8(bytes)) return {};
  return split_bridge_lines(bytes);
}

std::vector<std::string> load_bridge_lines(const std::optional<Path>& file) {
  if (!file) return {};
  const auto bytes = platform::read_file(*file, kMaxBridgesFileBytes);
  if (!bytes) return {};
  return bridge_lines_from_file_text({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

std::vector<std::string> load_bridge_lines() { return load_bridge_lines(platform::bridges_path()); }

std::expected<void, std::string> validate_bridge_lines(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t n = i + 1;
    const std::string_view line = trim_space(lines[i]);
    if (line.empty()) return std::unexpected(numbered(n, ". köprü satırı boş"));
    if (line.size() > kMaxLineBytes || has_control_character(line)) {
      return std::unexpected(
          numbered(n, ". köprü satırı çok uzun ya da denetim karakteri taşıyor"));
    }
    // The transport check comes before the word count, so a lone unknown word reports its
    // transport, while "obfs4" alone reports the missing address.
    const auto words = split_space(line);
    const std::string transport = ascii_lower(words.front());
    if (transport != "obfs4" && transport != "webtunnel" && transport != "snowflake") {
      return std::unexpected(
          numbered(n, ". köprü satırı `obfs4`, `webtunnel` ya da `snowflake` ile başlamalı (`") +
          transport + "` desteklenmiyor)");
    }
    if (words.size() < 2) return std::unexpected(numbered(n, ". köprü satırında adres yok"));
  }
  return {};
}

std::string bridge_transport_word(std::string_view line) {
  const auto words = split_space(line);
  return words.empty() ? std::string() : ascii_lower(words.front());
}

std::string normalise_bridge_line(std::string_view line) {
  const std::string_view trimmed = trim_space(line);
  const auto words = split_space(trimmed);
  if (words.empty()) return std::string(trimmed);
  // The first word starts the trimmed line; the rest stays byte for byte.
  return ascii_lower(words.front()) + std::string(trimmed.substr(words.front().size()));
}

std::expected<nlohmann::json, std::string> set_bridges(const std::optional<Path>& file,
                                                       std::string_view text) {
  const std::vector<std::string> lines = split_bridge_lines(text);
  // Checking every split line before anything is written means the first bad line is the answer
  // and the existing file is left untouched.
  if (auto ok = validate_bridge_lines(lines); !ok) return std::unexpected(ok.error());
  std::string content;
  for (const auto& line : lines) content += normalise_bridge_line(line) + "\n";
  // A longer file would be saved but never read back.
  if (content.size() > kMaxBridgesFileBytes) {
    return std::unexpected("köprü satırları toplamda çok uzun (en çok " +
                           std::to_string(kMaxBridgesFileBytes) + " bayt)");
  }
  // The folder question comes after the checks, so a bad line is still reported when there is no
  // data folder.
  if (!file) return std::unexpected(std::string(platform::kNoDataFolderText));

  // A text that is blank or only comments keeps no lines: the file is deleted, failures to delete
  // are ignored, and the answer is 0.
  if (lines.empty()) {
    platform::remove_file_quietly(*file);
    return nlohmann::json(0);
  }
  // The parent is created before it is checked, so the first save into a new data folder works.
  if (auto made = platform::create_private_dirs(file->parent_path()); !made) {
    return std::unexpected(made.error());
  }
  // The data folder, which others must not be able to write to.
  if (auto own = platform::check_own_dir(file->parent_path()); !own) {
    return std::unexpected(own.error());
  }
  if (auto written = platform::write_private_file(
          *file, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
      !written) {
    return std::unexpected(written.error());
  }
  return nlohmann::json(lines.size());
}

std::expected<nlohmann::json, std::string> get_bridges(const std::optional<Path>& file) {
  std::string joined;
  for (const auto& line : load_bridge_lines(file)) {
    // A separator goes only between lines, so the result has no final newline and is "" when no
    // lines load.
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return nlohmann::json(joined);
}

}  // namespace qv::tor
