#pragma once
// Decoding a page call's arguments: the JSON object the page sends, read by
// key and type in the order the command names them.
//
// This is the first thing of a command that outside input reaches, so the
// rules are strict and the same for every command: an integer type takes
// only a JSON integer inside its range (no negative, no fraction, no number
// written as a string, no float however whole); bytes take an array of such
// integers; an optional u8 takes null or an absent key as none. Keys a
// command does not name are ignored. Arguments that are not a JSON object
// at all carry no key, so the first key the command needs is missing.
//
// Errors are the shell's English texts, which the page shows unchanged:
//   "command {} missing required key {}"          (command, key)
//   "invalid args `{}` for command `{}`: {}"      (key, command, what was wrong)
// The description of what was wrong never repeats a string the page sent
// (it may be a password typed into the wrong field); numbers are named.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::app {

enum class ArgType : std::uint8_t { u8, u32, u64, boolean, string, bytes, optional_u8 };

// One argument of a command: its key in the JSON object and its type.
struct ArgDef {
  std::string_view key;
  ArgType type;

  bool operator==(const ArgDef&) const = default;
};

// A decoded value. u8, u32 and u64 are all held as std::uint64_t (already
// checked against their ranges); an optional u8 as std::optional<std::uint8_t>.
using ArgValue = std::variant<std::uint64_t, bool, std::string, std::vector<std::uint8_t>,
                              std::optional<std::uint8_t>>;

// The decoded arguments of one call, in the order of the command's ArgDefs.
// Each accessor must be asked for the type the command declares at `i`; asking for
// another is a broken invariant of the command table and stops the process.
//
// The strings and bytes may be secrets (the passwords of create_account and
// unlock_account): they are zeroed when the arguments are destroyed.
class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(std::vector<ArgValue> values) : values_(std::move(values)) {}
  CommandArgs(const CommandArgs&) = default;
  CommandArgs& operator=(const CommandArgs&) = delete;
  CommandArgs(CommandArgs&&) noexcept = default;
  CommandArgs& operator=(CommandArgs&&) = delete;
  ~CommandArgs() { wipe(); }

  // Zeroes every string's and every byte array's contents in place (their
  // lengths stay).
  void wipe() noexcept;

  std::size_t size() const noexcept { return values_.size(); }
  std::uint8_t u8(std::size_t i) const;
  std::uint32_t u32(std::size_t i) const;
  std::uint64_t u64(std::size_t i) const;
  bool boolean(std::size_t i) const;
  const std::string& string(std::size_t i) const;
  const std::vector<std::uint8_t>& bytes(std::size_t i) const;
  std::optional<std::uint8_t> optional_u8(std::size_t i) const;

 private:
  std::vector<ArgValue> values_;
};

// Zeroes the contents of every string value inside `value` (objects and
// arrays walked to the bottom; keys are left, they are the page's names).
// A call's arguments are wiped so when its command has run. The walk keeps
// its own stack, so no nesting of the page's making can exhaust the
// thread's.
void wipe_json_strings(nlohmann::json& value) noexcept;

// How deep a call's arguments may nest: the argument object is level 1, an
// array inside it (bytes) level 2. No command needs more than 2; the cap
// leaves room and stops a value nested thousands deep before any code
// that walks it by recursion (copying, comparing, writing it back out)
// can exhaust a thread's stack.
inline constexpr std::size_t kMaxArgsDepth = 16;

// Whether `value` holds arrays or objects nested more than `limit` deep (a
// scalar is depth 0, `{}` and `[]` depth 1). Walks with its own stack and
// stops at the first path past the limit.
bool json_deeper_than(const nlohmann::json& value, std::size_t limit);

// "invalid args for command `{}`: nested deeper than {} levels": the
// answer to a call whose arguments pass kMaxArgsDepth, before any key is
// decoded.
std::string too_deep_text(std::string_view command);

// A call's JSON arguments, wiped when the holder is destroyed: the call's
// own copy of a password goes when the call does, whether its command ran
// or the task holding it was dropped.
class WipingJson {
 public:
  explicit WipingJson(nlohmann::json value) : value_(std::move(value)) {}
  WipingJson(const WipingJson&) = delete;
  WipingJson& operator=(const WipingJson&) = delete;
  WipingJson(WipingJson&& other) noexcept : value_(std::move(other.value_)) {}
  WipingJson& operator=(WipingJson&&) = delete;
  ~WipingJson() { wipe_json_strings(value_); }

  const nlohmann::json& get() const noexcept { return value_; }

 private:
  nlohmann::json value_;
};

// The type's name as the error texts use it ("u8", "bytes", ...).
std::string_view arg_type_name(ArgType type);

// One value against one type: the value, or the description of the
// mismatch (the last part of the "invalid args" text). `value` is null for
// an absent key of an optional u8 (absent and null both mean none).
std::expected<ArgValue, std::string> decode_arg(ArgType type, const nlohmann::json& value);

// Every argument of `command` in the order of `defs`; the first missing
// or mistyped key is the answer, with the texts above.
std::expected<CommandArgs, std::string> decode_args(std::string_view command,
                                                    std::span<const ArgDef> defs,
                                                    const nlohmann::json& args);

std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view description);

}  // namespace qv::app
