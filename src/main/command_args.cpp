/*
 * Turns a command's JSON arguments into typed values and reads them back. decode_args walks the
 * definitions in order, finds each key in the argument object and hands it to decode_arg.
 * decode_arg checks the JSON type and range and returns an ArgValue or an English description of
 * the mismatch. CommandArgs keeps the values in definition order, and its accessors stop the
 * process when a slot is missing or holds another type. The remaining helpers overwrite decoded or
 * raw strings in memory, measure nesting depth and word the error messages.
 */
#include "main/command_args.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/wiping.hpp"

namespace qv::app {

namespace {

using json = nlohmann::json;

// All three integer types decode into a uint64_t; these bounds set the accepted range and are
// checked again by the narrow accessors.
constexpr std::uint64_t kU8Max = 255;
constexpr std::uint64_t kU32Max = 4294967295u;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// What a type accepts, as the descriptions say it.
std::string_view expected_text(ArgType type) {
  switch (type) {
    case ArgType::u8:
      return "u8 (an integer 0 to 255)";
    case ArgType::u32:
      return "u32 (an integer 0 to 4294967295)";
    case ArgType::u64:
      return "u64 (an integer 0 to 18446744073709551615)";
    case ArgType::boolean:
      return "bool (true or false)";
    case ArgType::string:
      return "string";
    case ArgType::bytes:
      return "bytes (an array of integers 0 to 255)";
    case ArgType::optional_u8:
      return "optional u8 (an integer 0 to 255, or null)";
  }
  return "?";
}

// What was found, without the content of a string, array or object.
std::string found_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::binary:
      return "binary data";
    case json::value_t::number_integer:
      return "the integer " + std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return "the integer " + std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
      // Fractions, and integers too large for 64 bits (which the reader
      // keeps as floating point).
      return "the floating-point number " + value.dump();
    case json::value_t::discarded:
      return "nothing";
  }
  return "?";
}

std::string mismatch(ArgType type, const json& value) {
  return "expected " + std::string(expected_text(type)) + ", found " + found_text(value);
}

// A JSON integer within 0..max, else none. Floats never pass, whole or
// not: the page sends integers for every integer argument.
std::optional<std::uint64_t> integer_within(const json& value, std::uint64_t max) {
  // Both JSON integer kinds are accepted, and a negative value always fails; for example -1
  // against a max of 255 gives none.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// A decoded value built in place inside the answer (a temporary variant
// moved into it trips a false uninitialised-use warning of GCC 12).
template <typename T, typename... Args>
std::expected<ArgValue, std::string> decoded(Args&&... args) {
  return std::expected<ArgValue, std::string>(std::in_place, std::in_place_type<T>,
                                              std::forward<Args>(args)...);
}

// A wrong accessor means the command table and the code reading it disagree, so the process is
// stopped rather than handed a wrong value.
[[noreturn]] void wrong_accessor() {
  qv::fatal("komut tablosu bozuk: bir argüman kendi türünden başka türle okundu");
}

// An index past the end and a slot holding another type both count as that table fault.
template <typename T>
const T& value_as(const std::vector<ArgValue>& values, std::size_t i) {
  if (i >= values.size()) wrong_accessor();
  const T* v = std::get_if<T>(&values[i]);
  if (v == nullptr) wrong_accessor();
  return *v;
}

}  // namespace

// A u8 slot holds a uint64_t no larger than 255. A wider slot read through u8 stops the process
// once its value passes 255, instead of being truncated.
std::uint8_t CommandArgs::u8(std::size_t i) const {
  const auto v = value_as<std::uint64_t>(values_, i);
  if (v > kU8Max) wrong_accessor();
  return static_cast<std::uint8_t>(v);
}

std::uint32_t CommandArgs::u32(std::size_t i) const {
  const auto v = value_as<std::uint64_t>(values_, i);
  if (v > kU32Max) wrong_accessor();
  return static_cast<std::uint32_t>(v);
}

std::uint64_t CommandArgs::u64(std::size_t i) const { return value_as<std::uint64_t>(values_, i); }

bool CommandArgs::boolean(std::size_t i) const { return value_as<bool>(values_, i); }

const std::string& CommandArgs::string(std::size_t i) const {
  return value_as<std::string>(values_, i);
}

const std::vector<std::uint8_t>& CommandArgs::bytes(std::size_t i) const {
  return value_as<std::vector<std::uint8_t>>(values_, i);
}

std::optional<std::uint8_t> CommandArgs::optional_u8(std::size_t i) const {
  return value_as<std::optional<std::uint8_t>>(values_, i);
}

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::u8:
      return "u8";
    case ArgType::u32:
      return "u32";
    case ArgType::u64:
      return "u64";
    case ArgType::boolean:
      return "bool";
    case ArgType::string:
      return "string";
    case ArgType::bytes:
      return "bytes";
    case ArgType::optional_u8:
      return "optional u8";
  }
  return "?";
}

// Every failure names the expected type and what was found, never the content of a string or
// array.
std::expected<ArgValue, std::string> decode_arg(ArgType type, const json& value) {
  switch (type) {
    case ArgType::u8:
    case ArgType::u32:
    case ArgType::u64: {
      const std::uint64_t max = type == ArgType::u8    ? kU8Max
                                : type == ArgType::u32 ? kU32Max
                                                       : kU64Max;
      if (auto v = integer_within(value, max)) return decoded<std::uint64_t>(*v);
      return std::unexpected(mismatch(type, value));
    }
    case ArgType::optional_u8: {
      // null gives an empty optional; anything else must be an integer from 0 to 255.
      if (value.is_null()) return decoded<std::optional<std::uint8_t>>();
      if (auto v = integer_within(value, kU8Max))
        return decoded<std::optional<std::uint8_t>>(static_cast<std::uint8_t>(*v));
      return std::unexpected(mismatch(type, value));
    }
    case ArgType::boolean:
      if (value.is_boolean()) return decoded<bool>(value.get<bool>());
      return std::unexpected(mismatch(type, value));
    case ArgType::string:
      if (value.is_string()) return decoded<std::string>(value.get<std::string>());
      return std::unexpected(mismatch(type, value));
    // The first element outside 0 to 255 fails the whole array and is named with its position; for
    // example [1, 300] reports the integer 300 at element 1.
    case ArgType::bytes: {
      if (!value.is_array()) return std::unexpected(mismatch(type, value));
      std::vector<std::uint8_t> bytes;
      bytes.reserve(value.size());
      std::size_t i = 0;
      for (const auto& element : value) {
        const auto v = integer_within(element, kU8Max);
        if (!v)
          return std::unexpected("expected " + std::string(expected_text(type)) + ", found " +
                                 found_text(element) + " at element " + std::to_string(i));
        bytes.push_back(static_cast<std::uint8_t>(*v));
        ++i;
      }
      return decoded<std::vector<std::uint8_t>>(std::move(bytes));
    }
  }
  // Reached only for an ArgType value outside the listed ones.
  return std::unexpected(std::string("unknown argument type"));
}

// Values come out in the order of defs, which is what the accessors' indexes refer to.
std::expected<CommandArgs, std::string> decode_args(std::string_view command,
                                                    std::span<const ArgDef> defs,
                                                    const json& args) {
  std::vector<ArgValue> values;
  values.reserve(defs.size());
  for (const ArgDef& def : defs) {
    const json* value = nullptr;
    // Arguments that are not an object have no keys, so each argument other than optional_u8 is
    // reported missing.
    if (args.is_object()) {
      // Looked up by the key's exact bytes, as the page wrote it.
      const auto it = args.find(std::string(def.key));
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      // optional_u8 is the only type that may be absent; it then decodes as empty, the same as an
      // explicit null.
      if (def.type == ArgType::optional_u8) {
        values.emplace_back(std::optional<std::uint8_t>());
        continue;
      }
      return std::unexpected(missing_key_text(command, def.key));
    }
    auto one = decode_arg(def.type, *value);
    // The first failing argument ends decoding, and later ones are not checked.
    if (!one) return std::unexpected(invalid_arg_text(command, def.key, one.error()));
    values.push_back(std::move(*one));
  }
  return CommandArgs(std::move(values));
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(description);
}

namespace {

void wipe_string(std::string& s) noexcept {
  platform::wipe_bytes({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
}

}  // namespace

// Overwrites the bytes of every string and byte array held and leaves other values alone. Sizes
// are kept, so the strings remain but hold wiped bytes.
void CommandArgs::wipe() noexcept {
  for (ArgValue& v : values_) {
    if (auto* s = std::get_if<std::string>(&v)) wipe_string(*s);
    if (auto* b = std::get_if<std::vector<std::uint8_t>>(&v)) platform::wipe_bytes(*b);
  }
}

void wipe_json_strings(nlohmann::json& value) noexcept {
  // Strings are wiped where they stand; only arrays and objects go on the
  // stack. Should the stack itself not grow (out of memory), what is left
  // goes unwiped rather than the process down with a half-wiped call.
  std::vector<nlohmann::json*> todo;
  nlohmann::json* next = &value;
  try {
    // Takes one node at a time, the root first and then the top of the stack, until the stack is
    // empty, so nesting depth never deepens the call stack.
    while (next != nullptr) {
      if (next->is_string()) {
        wipe_string(next->get_ref<std::string&>());
      } else if (next->is_structured()) {
        for (auto& item : *next) {
          if (item.is_string())
            wipe_string(item.get_ref<std::string&>());
          else if (item.is_structured())
            todo.push_back(&item);
        }
      }
      next = nullptr;
      if (!todo.empty()) {
        next = todo.back();
        todo.pop_back();
      }
    }
  } catch (...) {
    // std::bad_alloc from the stack: nothing more can be done here.
  }
}

// Depth counts the root as level 1, so a scalar is never too deep and a limit of 0 fails any array
// or object. For example {"a":[1]} has depth 2: it is deeper than a limit of 1 but not of 2.
bool json_deeper_than(const nlohmann::json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  if (limit == 0) return true;
  // Each entry pairs a node with its depth, and the walk returns as soon as one nested container
  // passes the limit.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 1}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    for (const auto& item : *node) {
      if (!item.is_structured()) continue;
      if (depth + 1 > limit) return true;
      todo.emplace_back(&item, depth + 1);
    }
  }
  return false;
}

// The message names kMaxArgsDepth, not whatever limit json_deeper_than was called with.
std::string too_deep_text(std::string_view command) {
  return "invalid args for command `" + std::string(command) + "`: nested deeper than " +
         std::to_string(kMaxArgsDepth) + " levels";
}

}  // namespace qv::app
