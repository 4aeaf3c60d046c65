// Argument decoding: what each type takes and refuses, and the shell's
// exact texts for a missing and a mistyped key.
#include "main/command_args.hpp"

#include <gtest/gtest.h>

namespace qv::app {
namespace {

using json = nlohmann::json;

// One row of the edge table: the JSON text is parsed before decoding, and `accepted` says whether
// decode_arg must take the parsed value.
struct TypeCase {
  ArgType type;
  const char* value;  // JSON text
  bool accepted;
};

// Each type against the values that sit on its edges: the range's ends and
// one past, a negative, a number written as a string, a fraction, a whole
// float, a number past 2^64, null and values of other JSON types.
const TypeCase kTypeCases[] = {
    {ArgType::u8, "0", true},
    {ArgType::u8, "255", true},
    {ArgType::u8, "-0", true},
    {ArgType::u8, "256", false},
    {ArgType::u8, "-1", false},
    {ArgType::u8, "\"0\"", false},
    {ArgType::u8, "1.5", false},
    {ArgType::u8, "1.0", false},
    {ArgType::u8, "null", false},
    {ArgType::u8, "true", false},
    {ArgType::u8, "[1]", false},
    {ArgType::u8, "{}", false},
    {ArgType::u32, "4294967295", true},
    {ArgType::u32, "4294967296", false},
    {ArgType::u32, "-1", false},
    {ArgType::u64, "18446744073709551615", true},
    {ArgType::u64, "18446744073709551616", false},  // past 2^64: read as a float
    {ArgType::u64, "-9223372036854775808", false},
    {ArgType::u64, "1e3", false},
    {ArgType::u64, "\"5\"", false},
    {ArgType::boolean, "true", true},
    {ArgType::boolean, "false", true},
    {ArgType::boolean, "0", false},
    {ArgType::boolean, "\"true\"", false},
    {ArgType::boolean, "null", false},
    {ArgType::string, "\"\"", true},
    {ArgType::string, "\"çğıöşü\"", true},
    {ArgType::string, "5", false},
    {ArgType::string, "null", false},
    {ArgType::string, "[\"a\"]", false},
    {ArgType::bytes, "[]", true},
    {ArgType::bytes, "[0,255]", true},
    {ArgType::bytes, "[0,255,256]", false},
    {ArgType::bytes, "[-1]", false},
    {ArgType::bytes, "[1.5]", false},
    {ArgType::bytes, "[\"1\"]", false},
    {ArgType::bytes, "[null]", false},
    {ArgType::bytes, "\"AAEC\"", false},
    {ArgType::bytes, "{}", false},
    {ArgType::optional_u8, "null", true},
    {ArgType::optional_u8, "0", true},
    {ArgType::optional_u8, "255", true},
    {ArgType::optional_u8, "256", false},
    {ArgType::optional_u8, "-1", false},
    {ArgType::optional_u8, "\"0\"", false},
    {ArgType::optional_u8, "false", false},
};

// Every row is decoded alone; a refusal must also carry a description that begins with "expected
// ", the part invalid_arg_text puts after its colon.
TEST(CommandArgs, EachTypeTakesItsRangeAndRefusesEverythingElse) {
  for (const TypeCase& c : kTypeCases) {
    // Names the type and the JSON text in any failure, so the row that broke can be told apart
    // from the forty-odd others.
    SCOPED_TRACE(std::string(arg_type_name(c.type)) + " <- " + c.value);
    const auto r = decode_arg(c.type, json::parse(c.value));
    // When a row is refused, the refusal's text is printed with the failure, which shows why a row
    // meant to pass did not.
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error());
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("expected ")) << r.error();
    }
  }
}

// Each of the seven types is decoded by decode_args and read back at its place; the last three
// show the three ways an optional u8 arrives.
TEST(CommandArgs, DecodedValuesAreTheOnesSent) {
  const ArgDef defs[] = {
      {"a", ArgType::u8},          {"b", ArgType::u32},         {"c", ArgType::u64},
      {"d", ArgType::boolean},     {"e", ArgType::string},      {"f", ArgType::bytes},
      {"g", ArgType::optional_u8}, {"h", ArgType::optional_u8}, {"i", ArgType::optional_u8}};
  // Key `i` is left out on purpose, and `c` is the largest u64. It must come back whole, not
  // through a float.
  const auto r =
      decode_args("cmd", defs, json::parse(R"({"a":200,"b":4000000000,"c":18446744073709551615,
                                             "d":true,"e":"x y","f":[0,7,255],"g":9,"h":null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->u8(0), 200);
  // 4000000000 is past the signed 32-bit range but inside u32, so it checks that the u32 accessor
  // does not narrow through a signed type.
  EXPECT_EQ(r->u32(1), 4000000000u);
  EXPECT_EQ(r->u64(2), 18446744073709551615u);
  EXPECT_TRUE(r->boolean(3));
  EXPECT_EQ(r->string(4), "x y");
  EXPECT_EQ(r->bytes(5), (std::vector<std::uint8_t>{0, 7, 255}));
  EXPECT_EQ(r->optional_u8(6), std::optional<std::uint8_t>(9));
  EXPECT_EQ(r->optional_u8(7), std::nullopt);  // null
  // An absent key and an explicit null both decode to none.
  EXPECT_EQ(r->optional_u8(8), std::nullopt);  // absent
}

// A password passes through the decoded arguments and the call's JSON:
// both copies are zeroed in place, other values and the keys kept.
TEST(CommandArgs, WipingZeroesEveryStringAndByteArrayAndNothingElse) {
  // A string, a number and a byte array together, so the test can show that wiping touches the
  // first and last and leaves the number alone.
  const ArgDef defs[] = {{"pw", ArgType::string}, {"n", ArgType::u32}, {"raw", ArgType::bytes}};
  auto r = decode_args("cmd", defs, json::parse(R"({"pw":"gizli şifre","n":7,"raw":[1,2,3]})"));
  ASSERT_TRUE(r) << r.error();
  r->wipe();
  // The expected length is the string's byte count, not its character count, because its non-ASCII
  // letters take more than one byte each.
  EXPECT_EQ(r->string(0), std::string(std::string_view("gizli şifre").size(), '\0'));
  EXPECT_EQ(r->u32(1), 7u);
  // The byte array keeps its three elements; only their values become zero.
  EXPECT_EQ(r->bytes(2), (std::vector<std::uint8_t>{0, 0, 0}));

  // The password is longer than a small-string buffer, so its text lives on the heap, and the wipe
  // must reach that storage too.
  json call = json::parse(R"({"unlockPw":"a long password past any small-string buffer",
                              "list":["x",{"deep":"yy","k":3}],"flag":true})");
  // The walk reaches the string inside an array and the one inside an object inside that array.
  wipe_json_strings(call);
  EXPECT_EQ(
      call["unlockPw"].get<std::string>(),
      std::string(std::string_view("a long password past any small-string buffer").size(), '\0'));
  EXPECT_EQ(call["list"][0].get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(call["list"][1]["deep"].get<std::string>(), std::string(2, '\0'));
  // The integer and the boolean beside the wiped strings keep their values.
  EXPECT_EQ(call["list"][1]["k"], 3);
  EXPECT_EQ(call["flag"], true);
}

// Both error texts in full, checked byte for byte, for a command that takes a u8 and then a
// string.
TEST(CommandArgs, TheShellTextsNameTheKeyAndTheCommand) {
  const ArgDef defs[] = {{"index", ArgType::u8}, {"text", ArgType::string}};
  struct Case {
    const char* args;
    std::string error;
  };
  // A missing key wins over any mistyped key that follows it in table order. A value of the wrong
  // JSON type is described by its kind ("a string", "null"); an integer is named with its number,
  // negatives included.
  const Case cases[] = {
      {R"({})", "command group_send missing required key index"},
      {R"({"text":"hi"})", "command group_send missing required key index"},
      {R"({"index":1})", "command group_send missing required key text"},
      {R"({"index":null,"text":"hi"})",
       "invalid args `index` for command `group_send`: expected u8 (an integer 0 to 255), found "
       "null"},
      {R"({"index":256,"text":"hi"})",
       "invalid args `index` for command `group_send`: expected u8 (an integer 0 to 255), found "
       "the integer 256"},
      {R"({"index":-1,"text":"hi"})",
       "invalid args `index` for command `group_send`: expected u8 (an integer 0 to 255), found "
       "the integer -1"},
      // The first failing key in table order is the one reported.
      {R"({"index":"0","text":5})",
       "invalid args `index` for command `group_send`: expected u8 (an integer 0 to 255), found a "
       "string"},
      {R"({"index":0,"text":5})",
       "invalid args `text` for command `group_send`: expected string, found the integer 5"},
      // Arguments that are not an object hold no key at all.
      {R"([1,"hi"])", "command group_send missing required key index"},
      {R"(null)", "command group_send missing required key index"},
      {R"("index")", "command group_send missing required key index"},
  };
  // Each case must fail, and its text must equal the expected one exactly, since the page shows it
  // unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = decode_args("group_send", defs, json::parse(c.args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// Unnamed keys, including "Index" that differs from "index" only in case, are skipped.
TEST(CommandArgs, ExtraKeysAreIgnoredAndNoArgumentsNeedNoObject) {
  const ArgDef one[] = {{"index", ArgType::u64}};
  const auto r =
      decode_args("open_contact", one, json::parse(R"({"index":3,"other":"x","Index":9})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->u64(0), 3u);
  // With no ArgDefs no key is read, so even an array or an object holding keys decodes to empty
  // arguments.
  EXPECT_TRUE(decode_args("group_list", {}, json::parse(R"({"x":1})")));
  EXPECT_TRUE(decode_args("group_list", {}, json::parse("[]")));
}

TEST(CommandArgs, KeysMatchByExactBytes) {
  const ArgDef one[] = {{"memberIdx", ArgType::u8}};
  // A lowercase letter, a trailing space and a capital first letter each make a different key, so
  // each case reports memberIdx as missing.
  for (const char* args : {R"({"memberidx":1})", R"({"memberIdx ":1})", R"({"MemberIdx":1})"}) {
    const auto r = decode_args("group_remove_member", one, json::parse(args));
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), "command group_remove_member missing required key memberIdx");
  }
}

// A string sent where a number belongs is reported by its kind only; the text it held must not
// appear in the error.
TEST(CommandArgs, AMismatchNeverQuotesTheStringSent) {
  const ArgDef one[] = {{"secs", ArgType::u64}};
  const auto r = decode_args("set_focus_lock", one, json::parse(R"({"secs":"hunter2"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
}

TEST(CommandArgs, TheRefusedByteIsNamedByItsPlace) {
  // The place is zero-based: in [0,255,256] the refused 256 sits at element 2, and both the number
  // and the place must show in the error.
  const auto r = decode_arg(ArgType::bytes, json::parse("[0,255,256]"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("256"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("element 2"), std::string::npos) << r.error();
}

// Each case's depth is exact: the value is not deeper than it, but deeper than one less. For
// example, in the object case the outer object is 1, `b` is 2, `c`'s array is 3 and the empty
// array inside it is 4.
TEST(CommandArgs, NestingIsMeasuredWithoutRecursion) {
  struct Case {
    const char* text;
    std::size_t depth;  // the smallest limit it is not deeper than
  };
  const Case cases[] = {
      {"1", 0},
      {R"("a")", 0},
      {"{}", 1},
      {"[]", 1},
      {R"({"bytes":[1,2,3]})", 2},
      {R"({"a":1,"b":{"c":[[]]},"d":[]})", 4},
      {R"([[],[[[]]],[]])", 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const json v = json::parse(k.text);
    EXPECT_FALSE(json_deeper_than(v, k.depth));
    if (k.depth > 0) {
      EXPECT_TRUE(json_deeper_than(v, k.depth - 1));
    }
  }
  // Deep enough that a walk by recursion would exhaust the thread's stack:
  // measured, and wiped, all the same.
  const std::size_t deep = 200000;
  // 200000 opening brackets around one string and as many closing ones give an array nest exactly
  // 200000 levels deep.
  std::string text(deep, '[');
  text += R"("geheim")";
  text.append(deep, ']');
  json v = json::parse(text);
  // The nest is past kMaxArgsDepth yet not deeper than its own depth, so the walk measures it to
  // the bottom without stopping early or overflowing.
  EXPECT_TRUE(json_deeper_than(v, kMaxArgsDepth));
  EXPECT_FALSE(json_deeper_than(v, deep));
  wipe_json_strings(v);
  // Walks down through first elements with a loop to the string at the bottom, which the wipe must
  // have reached and zeroed (six zero bytes).
  const json* bottom = &v;
  while (bottom->is_array()) bottom = &bottom->front();
  EXPECT_EQ(bottom->get<std::string>(), std::string(6, '\0'));
}

// Three misuses of the accessors, each of which must end the process with the text that marks a
// broken command table.
TEST(CommandArgsDeath, ReadingAnArgumentAsAnotherTypeStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The values are a u64 of 300 and a string; there is no value at index 2.
  const CommandArgs args(std::vector<ArgValue>{std::uint64_t{300}, std::string("x")});
  // The value at index 0 is a number, so reading it as a boolean is the wrong type.
  EXPECT_DEATH((void)args.boolean(0), "komut tablosu bozuk");
  // The accessor checks the range as well as the type: the stored u64 is 300, too large for u8.
  EXPECT_DEATH((void)args.u8(0), "komut tablosu bozuk");  // 300 is no u8
  // Index 2 is past the two values held, which also ends the process.
  EXPECT_DEATH((void)args.string(2), "komut tablosu bozuk");
}

}  // namespace
}  // namespace qv::app
