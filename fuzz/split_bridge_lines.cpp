// Bridge lines come from two outside places: the settings field the user
// pastes into (set_bridges) and bridges.txt on disk (load_bridge_lines).
// Both go through the reading rule, the checks and the normalisation; the
// input is the pasted text or the file's bytes.
//
// Checked: the kept lines are the lines next_bridge_line hands out one by
// one, each a trimmed, non-empty piece of the input that is not a comment
// and holds no line end; the file reading keeps the same lines, or none
// when the bytes are not UTF-8; a failed check names the first bad line,
// and the lines before it pass; and what set_bridges would save of lines
// that pass (each normalised, one per line) reads back as exactly those
// normalised lines, passes the checks again and normalises to itself.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "tor/bridges.hpp"
#include "tor/text.hpp"

using namespace qv;
using qv::fuzz::check;

namespace {

// The number before ". köprü satırı..." of a check's answer.
std::size_t line_number_of(const std::string& error) {
  std::size_t n = 0, i = 0;
  while (i < error.size() && error[i] >= '0' && error[i] <= '9' && i < 10) {
    n = n * 10 + static_cast<std::size_t>(error[i] - '0');
    ++i;
  }
  check(i > 0 && error.substr(i).starts_with(". köprü satır"));
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> lines = tor::split_bridge_lines(text);
  std::string_view rest = text;
  std::size_t i = 0;
  while (const auto line = tor::next_bridge_line(rest)) {
    check(i < lines.size() && *line == lines[i]);
    check(line->data() >= text.data() && line->data() + line->size() <= text.data() + text.size());
    check(!line->empty() && line->front() != '#');
    check(line->find('\n') == std::string_view::npos);
    check(tor::trim_space(*line) == *line);
    ++i;
  }
  check(i == lines.size() && rest.empty());

  const auto from_file = tor::bridge_lines_from_file_text(text);
  check(tor::is_utf8(text) ? from_file == lines : from_file.empty());

  const auto checked = tor::validate_bridge_lines(lines);
  if (!checked) {
    const std::size_t n = line_number_of(checked.error());
    check(n >= 1 && n <= lines.size());
    const std::vector<std::string> before(lines.begin(), lines.begin() + static_cast<long>(n - 1));
    check(tor::validate_bridge_lines(before).has_value());
    const auto alone = tor::validate_bridge_lines({lines[n - 1]});
    check(!alone && alone.error().substr(1) == checked.error().substr(std::to_string(n).size()));
    return 0;
  }

  std::string saved;
  std::vector<std::string> normalised;
  for (const auto& line : lines) {
    const std::string word = tor::bridge_transport_word(line);
    check(word == "obfs4" || word == "webtunnel" || word == "snowflake");
    std::string n = tor::normalise_bridge_line(line);
    check(n.starts_with(word) && n.substr(word.size()) == line.substr(word.size()));
    check(tor::normalise_bridge_line(n) == n && tor::bridge_transport_word(n) == word);
    saved += n + "\n";
    normalised.push_back(std::move(n));
  }
  const auto reread = tor::bridge_lines_from_file_text(saved);
  check(reread == normalised);
  check(tor::validate_bridge_lines(reread).has_value());
  return 0;
}
