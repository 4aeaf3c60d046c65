// The arguments of every page call come from the page: a JSON text the
// shell parses and hands over with the command's name. The input is that
// JSON text; it is decoded against the argument list of every command in
// the table, and each value against every argument type.
//
// Checked: decoding never throws; the integer types nest (a u8 is a u32 is
// a u64) and an optional u8 is exactly null or a u8; bytes are exactly an
// array of u8s; a failure is the shell's text for the first key of the
// command's list that is missing or mistyped, every key before it decodes,
// and a mistyped string value is never quoted back; a success holds one
// value per key, equal to what the input carries, and decoding those values
// written back as JSON gives the same values again. The nesting measure
// that caps every call's arguments agrees with a plain recursive count at
// every limit around the value's depth, and the wipe of a call's strings
// leaves no string byte standing.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "main/command_args.hpp"
#include "main/dispatcher.hpp"

using namespace qv;
using qv::fuzz::check;
using json = nlohmann::json;

namespace {

constexpr app::ArgType kTypes[] = {
    app::ArgType::u8,     app::ArgType::u32,   app::ArgType::u64,        app::ArgType::boolean,
    app::ArgType::string, app::ArgType::bytes, app::ArgType::optional_u8};

bool accepts(app::ArgType type, const json& value) {
  return app::decode_arg(type, value).has_value();
}

void check_one_value(const json& value) {
  const bool u8 = accepts(app::ArgType::u8, value);
  const bool u32 = accepts(app::ArgType::u32, value);
  const bool u64 = accepts(app::ArgType::u64, value);
  check(!u8 || u32);
  check(!u32 || u64);
  check(!u64 || value.is_number_integer());  // never a float, string or other
  check(accepts(app::ArgType::optional_u8, value) == (value.is_null() || u8));
  check(accepts(app::ArgType::boolean, value) == value.is_boolean());
  check(accepts(app::ArgType::string, value) == value.is_string());
  bool all_bytes = value.is_array();
  if (value.is_array())
    for (const json& e : value) all_bytes = all_bytes && accepts(app::ArgType::u8, e);
  check(accepts(app::ArgType::bytes, value) == all_bytes);
  if (u64) {
    const auto v = std::get<std::uint64_t>(*app::decode_arg(app::ArgType::u64, value));
    check(u8 == (v <= 255) && u32 == (v <= 4294967295u));
  }
  for (app::ArgType t : kTypes) {
    const auto r = app::decode_arg(t, value);
    if (!r) {
      check(r.error().starts_with("expected "));
      // A string sent where it does not belong is named, never quoted.
      if (value.is_string()) check(r.error().ends_with(", found a string"));
    }
  }
}

// The decoded value at `i` as JSON, as the page would have sent it.
json as_json(const app::CommandArgs& a, std::size_t i, app::ArgType type) {
  switch (type) {
    case app::ArgType::u8:
      return a.u8(i);
    case app::ArgType::u32:
      return a.u32(i);
    case app::ArgType::u64:
      return a.u64(i);
    case app::ArgType::boolean:
      return a.boolean(i);
    case app::ArgType::string:
      return a.string(i);
    case app::ArgType::bytes:
      return a.bytes(i);
    case app::ArgType::optional_u8: {
      const auto v = a.optional_u8(i);
      return v ? json(*v) : json(nullptr);
    }
  }
  return nullptr;
}

void check_command(const app::CommandEntry& entry, const json& args) {
  const auto r = app::decode_args(entry.name, entry.args, args);
  if (r) {
    check(r->size() == entry.args.size());
    json back = json::object();
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
      const app::ArgDef& d = entry.args[i];
      const json v = as_json(*r, i, d.type);
      if (args.is_object() && args.contains(std::string(d.key)))
        check(v == args[std::string(d.key)]);
      else
        check(d.type == app::ArgType::optional_u8 && v.is_null());
      back[std::string(d.key)] = v;
    }
    const auto again = app::decode_args(entry.name, entry.args, back);
    check(again.has_value());
    for (std::size_t i = 0; i < entry.args.size(); ++i)
      check(as_json(*again, i, entry.args[i].type) == back[std::string(entry.args[i].key)]);
    return;
  }
  // Which key failed, and how.
  const std::string missing_prefix =
      "command " + std::string(entry.name) + " missing required key ";
  std::size_t failed = entry.args.size();
  for (std::size_t i = 0; i < entry.args.size(); ++i) {
    const app::ArgDef& d = entry.args[i];
    const bool present = args.is_object() && args.contains(std::string(d.key));
    if (!present && d.type != app::ArgType::optional_u8) {
      check(r.error() == missing_prefix + std::string(d.key));
      failed = i;
      break;
    }
    if (present && !accepts(d.type, args[std::string(d.key)])) {
      check(r.error().starts_with(app::invalid_arg_text(entry.name, d.key, "")));
      failed = i;
      break;
    }
  }
  check(failed < entry.args.size());  // a failure always has a key to blame
}

// The nesting depth by recursion; the inputs libFuzzer makes are small
// enough for it.
std::size_t depth_of(const json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const json& v : value) deepest = std::max(deepest, depth_of(v));
  return deepest + 1;
}

bool all_strings_zero(const json& value) {
  if (value.is_string()) {
    for (char c : value.get_ref<const std::string&>())
      if (c != '\0') return false;
    return true;
  }
  if (value.is_structured())
    for (const json& v : value)
      if (!all_strings_zero(v)) return false;
  return true;
}

void check_depth_and_wipe(const json& args) {
  const std::size_t depth = depth_of(args);
  check(!app::json_deeper_than(args, depth));
  if (depth > 0) check(app::json_deeper_than(args, depth - 1));
  check(app::json_deeper_than(args, app::kMaxArgsDepth) == (depth > app::kMaxArgsDepth));
  json copy = args;
  app::wipe_json_strings(copy);
  check(all_strings_zero(copy));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json args = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;

  check_depth_and_wipe(args);
  check_one_value(args);
  if (args.is_object() || args.is_array())
    for (const json& v : args) check_one_value(v);
  for (const app::CommandEntry& entry : app::command_table().entries()) check_command(entry, args);
  return 0;
}
