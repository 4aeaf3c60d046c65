#pragma once
// The user's bridge lines: reading rule, checks, and the bodies of the page
// commands set_bridges and get_bridges.
//
// bridges.txt holds one bridge line per line (UTF-8), as set_bridges writes
// it: the kept lines joined by "\n" with one final "\n", readable by its
// owner only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"

namespace qv::tor {

using platform::Path;

// The reading rule: takes the next kept line from the front of `rest` and
// advances `rest` past it. Lines end at "\n" (one "\r" before it dropped);
// each is trimmed of Unicode white space; empty lines and lines starting
// with "#" are skipped. None when no kept line is left.
std::optional<std::string_view> next_bridge_line(std::string_view& rest);

// Every kept line of `text`, in order.
std::vector<std::string> split_bridge_lines(std::string_view text);

// The most bridges.txt may hold: 32 lines of the longest kind allowed, or
// some hundreds of ordinary ones. set_bridges writes no more, and a larger
// file is not read.
inline constexpr std::size_t kMaxBridgesFileBytes = 65536;

// The lines of the bytes of a bridges.txt by the reading rule; an empty list
// when they are not UTF-8.
std::vector<std::string> bridge_lines_from_file_text(std::string_view bytes);

// The lines of bridges.txt at `file` (bridge_lines_from_file_text); an empty
// list when `file` is none, or the file is missing, unreadable, not a regular
// file, over kMaxBridgesFileBytes or not UTF-8.
std::vector<std::string> load_bridge_lines(const std::optional<Path>& file);
// The same for bridges_path().
std::vector<std::string> load_bridge_lines();

// Checks lines in order, numbered from 1; the first failure is the answer
// ("{}" is the line's number):
//   "{}. köprü satırı boş"
//   "{}. köprü satırı çok uzun ya da denetim karakteri taşıyor"  (over 2048
//       bytes, or a character below U+0020 or in U+007F..U+009F, a tab inside
//       the line included; bytes that are not UTF-8 count here too)
//   "{}. köprü satırı `obfs4`, `webtunnel` ya da `snowflake` ile başlamalı
//       (`{}` desteklenmiyor)"  (the second "{}" the lower-cased first word)
//   "{}. köprü satırında adres yok"  (fewer than two words)
// An empty list passes.
std::expected<void, std::string> validate_bridge_lines(const std::vector<std::string>& lines);

// The first word of `line` with its ASCII letters lower-cased: the name of
// the transport it uses. Empty for a blank line.
std::string bridge_transport_word(std::string_view line);

// `line` trimmed, with its transport word lower-cased: Tor knows its
// transports only by their lower-case names and refuses "OBFS4".
std::string normalise_bridge_line(std::string_view line);

// set_bridges: `text` is the whole settings field. Splits it by the reading
// rule and checks the lines (a failure is the answer, nothing is touched);
// lines that together would make a file over kMaxBridgesFileBytes fail the
// checks too, with "köprü satırları toplamda çok uzun (en çok 65536 bayt)".
// With `file` none: kNoDataFolderText. With lines: creates the folder (0700)
// when missing, checks it (platform::check_own_dir: the user's own,
// narrowed to 0700; its text when not) and writes the lines, each with its transport word
// lower-cased, joined by "\n" plus a final "\n" (through the atomic
// writer, owner-only, so a failed or interrupted save keeps the old lines);
// answers the number of lines. A failure to create or write answers the
// system's text. With no lines: deletes the file, ignoring every failure,
// and answers 0. A running Tor is not touched.
std::expected<nlohmann::json, std::string> set_bridges(const std::optional<Path>& file,
                                                       std::string_view text);

// get_bridges: the lines of load_bridge_lines joined by "\n" without a final
// line end; "" when there are none. Never an error.
std::expected<nlohmann::json, std::string> get_bridges(const std::optional<Path>& file);

}  // namespace qv::tor
