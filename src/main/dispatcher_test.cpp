// The dispatcher: which names it handles, that nothing of a command runs
// for a name it does not handle or for bad arguments, the command table
// against an independent copy of the page's list, and the commands not yet
// wired.
#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "app/app_test_support.hpp"
#include "app/application.hpp"
#include "main/dispatch_test_support.hpp"
#include "main/inline_commands.hpp"
#include "relay/relay_address.hpp"

namespace qv::app {
namespace {

using json = nlohmann::json;
using testing::Answers;
using testing::call_async;
using testing::call_sync;
using testing::TestApp;

// The answer of a call dispatched on `table`, waited for.
CommandResult dispatch_waited(Application& app, const CommandTable& table, std::string name,
                              json args) {
  // The promise sits behind a shared_ptr that the responder copies, so an answer that arrives from
  // a task after this function has stopped waiting still sets a live promise instead of touching a
  // finished stack frame.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  // dispatch must report the call as handled. For a refused name the responder is never called,
  // and the bounded wait below returns the "no answer in time" sentence instead of hanging the
  // test.
  EXPECT_TRUE(detail::dispatch(app, table, {std::move(name), std::move(args),
                                            [promise](CommandResult r) {
                                              promise->set_value(std::move(r));
                                            }}));
  // Synchronous entries have already answered by the time dispatch returns, so the wait ends at
  // once. Asynchronous ones answer from a task on the application's pool, and ten seconds bounds
  // how long the test waits for them.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::unexpected(std::string("no answer in time"));
  return future.get();
}

// A table of two commands whose bodies count their runs.
struct CountingTable {
  // The counter is shared through a pointer because each entry stores its own copy of the body,
  // and asynchronous tasks copy the entry again. Every copy then counts into the one atomic.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  // runs is declared before table, so it is initialized first and the init-capture below copies a
  // live pointer. Swapping the two member declarations would hand every body an empty pointer.
  CommandTable table{[&] {
    std::vector<CommandEntry> e;
    auto body = [runs = runs](Application&, const CommandArgs&) -> CommandResult {
      runs->fetch_add(1);
      return json("ran");
    };
    // The three built names are 6, 10 and 21 bytes long and cover both modes. The refused names
    // below probe the length buckets around them.
    e.push_back({"qr_svg", {{"data", ArgType::string}}, CommandMode::sync, body});
    e.push_back({"group_sync", {{"index", ArgType::u8}}, CommandMode::async, body});
    e.push_back({"group_friend_requests", {}, CommandMode::sync, body});
    // The empty body keeps the name in the table, but dispatch refuses it as unknown, exactly as
    // it refuses a name the table lacks.
    e.push_back({"list_contacts", {}, CommandMode::sync, {}});  // not built
    return e;
  }()};
};

TEST(Dispatcher, OnlyExactNamesOfTheTableAreHandled) {
  TestApp t;
  CountingTable c;
  const char* refused[] = {
      "qr_sv",                    // 5 bytes: shorter than any name
      "group_friend_requestsXY",  // 23 bytes: longer than any name
      "group_friend_requests ",   // a trailing blank (22 bytes)
      "Qr_svg",                   // case
      "QR_SVG",
      "qr_svgx",  // a table name as a prefix
      "group_syn",
      " qr_svg",
      "",
      "list_contacts",  // in the table, but not built
  };
  // Each name gets a fresh Answers, so a stray answer is charged to the name shown by
  // SCOPED_TRACE.
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    Answers answers;
    // Refusal means two things: dispatch returns false and no answer is ever sent. The body
    // counter checked after the zero-byte case shows no body ran either.
    EXPECT_FALSE(detail::dispatch(t.app(), c.table, {name, json::object(), answers.responder()}));
    EXPECT_EQ(answers.count(), 0u);
  }
  // Also for a name with a zero byte in it: compared as bytes, not as a
  // C string.
  Answers answers;
  // The length argument keeps the zero byte, giving a 7-byte name. A lookup that stopped at the
  // first zero would see qr_svg and wrongly handle the call.
  EXPECT_FALSE(detail::dispatch(t.app(), c.table,
                                {std::string("qr_svg\0", 7), json::object(), answers.responder()}));
  EXPECT_EQ(answers.count(), 0u);
  EXPECT_EQ(c.runs->load(), 0);

  // The same Answers is reused from the zero-byte case. A count of 1 here proves that this
  // synchronous call was answered exactly once before dispatch returned.
  EXPECT_TRUE(
      detail::dispatch(t.app(), c.table, {"qr_svg", json{{"data", "x"}}, answers.responder()}));
  EXPECT_EQ(answers.count(), 1u);
  EXPECT_EQ(c.runs->load(), 1);
}

TEST(Dispatcher, TheShellTextForAnUnknownNameCarriesTheName) {
  // The text is plain concatenation with no trimming. The trailing blank in "group_list "
  // therefore shows up as two spaces before "not found".
  EXPECT_EQ(command_not_found_text("qr_sv"), "Command qr_sv not found");
  EXPECT_EQ(command_not_found_text("group_list "), "Command group_list  not found");
  // The real table refuses what it does not hold, too.
  TestApp t;
  Answers answers;
  // invoke_handler looks names up in command_table(), the real table. Each name here differs from
  // a real one by length, case, a trailing blank or an extra underscore.
  for (const char* name : {"qr_sv", "group_friend_requests_", "Group_list", "group_list "})
    EXPECT_FALSE(invoke_handler(t.app(), {name, json::object(), answers.responder()})) << name;
  EXPECT_EQ(answers.count(), 0u);
}

TEST(Dispatcher, BadArgumentsAreAnsweredAndNothingOfTheCommandRuns) {
  TestApp t;
  CountingTable c;
  struct Case {
    const char* name;
    const char* args;
    std::string error;
  };
  const Case cases[] = {
      {"qr_svg", "{}", "command qr_svg missing required key data"},
      {"qr_svg", R"({"data":null})",
       "invalid args `data` for command `qr_svg`: expected string, found null"},
      {"group_sync", R"({"index":256})",
       "invalid args `index` for command `group_sync`: expected u8 (an integer 0 to 255), found "
       "the integer 256"},
      {"group_sync", R"({"index":"0"})",
       "invalid args `index` for command `group_sync`: expected u8 (an integer 0 to 255), found "
       "a string"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " " + k.args);
    // The errors show the decoder's two sentence forms: a missing required key, and a present key
    // of the wrong type, which names the expected and the found kind.
    const CommandResult r = dispatch_waited(t.app(), c.table, k.name, json::parse(k.args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error);
  }
  // After all four cases the counter is still zero. A decoding failure answers with its sentence
  // and never reaches the body, for the asynchronous group_sync as well.
  EXPECT_EQ(c.runs->load(), 0);
}

// Arguments nested `depth` deep under the key: {"data":[[...]]} is depth
// `depth` + 1, the array holding a string at its bottom.
json nested_args(const char* key, std::size_t depth) {
  // For example, key "data" with depth 2 builds {"data":[["x"]]}. The object is level 1 and the
  // two arrays are levels 2 and 3, which is depth + 1.
  std::string text = std::string("{\"") + key + "\":";
  text.append(depth, '[');
  text += "\"x\"";
  text.append(depth, ']');
  text += "}";
  return json::parse(text);
}

TEST(Dispatcher, ArgumentsNestedPastTheCapAreRefusedBeforeAnyKeyIsRead) {
  TestApp t;
  CountingTable c;
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const std::string decode_error =
      "invalid args `data` for command `qr_svg`: expected string, found an array";
  // The last two cases pin the boundary. At depth kMaxArgsDepth the value has one level more than
  // the cap and is refused as too deep. At one less, decoding goes on and fails only on the type,
  // which shows the depth check passed.
  Case cases[] = {
      // A value nested this deep once took a thread's stack down with it.
      {"qr_svg", nested_args("data", 100000), too_deep_text("qr_svg")},
      {"group_sync", nested_args("index", 100000), too_deep_text("group_sync")},
      {"group_friend_requests", nested_args("extra", 100000),
       too_deep_text("group_friend_requests")},
      // The cap itself: the argument object is level 1.
      {"qr_svg", nested_args("data", kMaxArgsDepth), too_deep_text("qr_svg")},
      {"qr_svg", nested_args("data", kMaxArgsDepth - 1), decode_error},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The arguments are moved out, which is why the loop is non-const. Copying the 100000-level
    // values would cost a deep copy on every case.
    const CommandResult r = dispatch_waited(t.app(), c.table, k.name, std::move(k.args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error);
  }
  EXPECT_EQ(c.runs->load(), 0);
  // The sentence names its limit of 16 levels alongside the command.
  EXPECT_EQ(too_deep_text("qr_svg"),
            "invalid args for command `qr_svg`: nested deeper than 16 levels");
}

TEST(Dispatcher, SynchronousCommandsAnswerOnTheCallingThreadBeforeReturning) {
  TestApp t;
  std::thread::id answered_on;
  const CommandTable table(
      {{"group_list", {}, CommandMode::sync, [](Application&, const CommandArgs&) -> CommandResult {
          return json::array();
        }}});
  bool answered = false;
  // The unknown key "extra" does not stop the call. A command that declares no arguments answers
  // despite keys it does not know.
  EXPECT_TRUE(
      detail::dispatch(t.app(), table, {"group_list", json{{"extra", 1}}, [&](CommandResult r) {
                                          answered = r.has_value();
                                          answered_on = std::this_thread::get_id();
                                        }}));
  EXPECT_TRUE(answered);
  // The same thread id shows that the synchronous path runs the body and the responder inline on
  // the caller, not on the task pool.
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST(Dispatcher, AsynchronousCommandsAnswerFromATask) {
  TestApp t;
  const auto caller = std::this_thread::get_id();
  const CommandTable table({{"group_create",
                             {},
                             CommandMode::async,
                             [](Application&, const CommandArgs&) -> CommandResult {
                               // The body reports a hash of its own thread id. Comparing it with
                               // the caller's hash shows the body ran on another thread.
                               return json(
                                   std::hash<std::thread::id>{}(std::this_thread::get_id()));
                             }}});
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  // The arguments here are JSON null, not an object, and a command that declares no arguments
  // still answers successfully.
  EXPECT_TRUE(detail::dispatch(t.app(), table, {"group_create", json(), [promise](CommandResult r) {
                                                  promise->set_value(std::move(r));
                                                }}));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const CommandResult r = future.get();
  ASSERT_TRUE(r);
  EXPECT_NE(r->get<std::size_t>(), std::hash<std::thread::id>{}(caller));
}

TEST(Dispatcher, ABodysFailureSentenceIsForwardedUnchanged) {
  TestApp t;
  // group_join_req_dismiss is synchronous and fails with its own sentence.
  const CommandResult r = call_sync(t.app(), "group_join_req_dismiss", json{{"contact", 4}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoJoinRequest);
  // set_relay is asynchronous; a bad address is refused before any lock.
  const CommandResult s =
      call_async(t.app(), "set_relay", json{{"relay", "not an onion"}, {"confirmChange", false}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), relay::kInvalidRelay);
  // An argument error of an asynchronous command is the task's answer.
  const CommandResult u = call_async(t.app(), "start_tor", json{{"torPath", 1}});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(),
            "invalid args `torPath` for command `start_tor`: expected string, found the integer 1");
}

TEST(Dispatcher, WiredCommandsAnswerThroughTheRealTable) {
  TestApp t;
  // group_list ignores the unknown key and, with no account open, answers an empty array.
  EXPECT_EQ(call_sync(t.app(), "group_list", json{{"unexpected", true}}), json::array());
  EXPECT_EQ(call_sync(t.app(), "group_join_reqs", json()), json::array());
  EXPECT_EQ(call_sync(t.app(), "group_friend_requests", json()), json::array());
  EXPECT_EQ(call_sync(t.app(), "get_relay", json()), json(""));
  EXPECT_EQ(call_sync(t.app(), "get_bridges", json()), json(""));
  EXPECT_EQ(call_sync(t.app(), "pair_pending_sas", json()), json(nullptr));
  EXPECT_EQ(call_sync(t.app(), "pair_request_pending", json()), json(nullptr));
  for (const char* decision : {"pair_approve", "pair_reject"})
    EXPECT_EQ(call_sync(t.app(), decision, json()).error(), "bekleyen eşleşme isteği yok");
  // With no invite pending, cancel_invite answers false rather than an error.
  EXPECT_EQ(call_async(t.app(), "cancel_invite", json()), json(false));
  EXPECT_EQ(call_async(t.app(), "accept_invite", json{{"link", "vellmoran://i/x"}}).error(),
            "önce tor'u başlat");
  EXPECT_EQ(call_sync(t.app(), "is_tor_ready", json()), json(false));
  EXPECT_EQ(call_sync(t.app(), "relay_qr_text_cmd", json()), json(""));
  const CommandResult security = call_sync(t.app(), "security_state", json());
  ASSERT_TRUE(security);
  EXPECT_EQ(security->at("memoryLock"), json(nullptr));
  // Where a new account's key would go depends on this session's bus.
  const std::set<std::string> kinds{"keyring", "file", "unknown"};
  EXPECT_TRUE(kinds.contains(security->at("keyStore").value("kind", ""))) << *security;
  const CommandResult info = call_sync(t.app(), "build_info", json());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->contains("version"));
  EXPECT_TRUE(call_sync(t.app(), "has_default_relay", json())->is_boolean());
  EXPECT_EQ(call_sync(t.app(), "lock_policy", json()),
            (json{{"focusSecs", 300}, {"idleSecs", 600}, {"choices", {0, 60, 300, 900}}}));
  EXPECT_EQ(call_sync(t.app(), "note_activity", json{{"ignored", 1}}), json(nullptr));
  const CommandResult no_secs = call_sync(t.app(), "set_focus_lock", json::object());
  ASSERT_FALSE(no_secs);
  EXPECT_EQ(no_secs.error(), "command set_focus_lock missing required key secs");
  // With the account locked the body refuses; memory keeps its time.
  EXPECT_FALSE(call_sync(t.app(), "set_focus_lock", json{{"secs", 60}}));
  EXPECT_EQ(t.state().activity->focus_lock_secs.load(), 300u);

  // set_bridges writes the file in this test's data folder; get_bridges
  // reads it back.
  const CommandResult saved = call_sync(
      t.app(), "set_bridges",
      json{{"lines", "obfs4 192.0.2.1:443 cert=x iat-mode=0\n\nsnowflake 192.0.2.3:1\n"}});
  // The input has three lines, one of them blank. The answer 2 counts the lines kept. get_bridges
  // then returns them joined by a newline, with the blank line and the trailing newline gone.
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, json(2));
  EXPECT_EQ(call_sync(t.app(), "get_bridges", json()),
            json("obfs4 192.0.2.1:443 cert=x iat-mode=0\nsnowflake 192.0.2.3:1"));
}

// The account's doors on a machine without an account: each answers
// through the table without Argon2id (the checks before it refuse).
TEST(Dispatcher, AccountDoorsAnswerThroughTheRealTable) {
  TestApp t;
  // On a machine with no account the key store reports "new", and unlock_gate below has nothing
  // counted.
  EXPECT_EQ(call_sync(t.app(), "keystore_status", json()), json("new"));
  EXPECT_EQ(call_sync(t.app(), "unlock_gate", json()),
            (json{{"waitSecs", 0}, {"failures", 0}, {"wipeAfter", 0}, {"remaining", 0}}));
  EXPECT_EQ(call_sync(t.app(), "reset_orphan_vault", json()).error(), "silinecek bir kasa yok");
  EXPECT_EQ(call_async(t.app(), "set_wipe_limit", json{{"limit", 5}}).error(), "önce hesabını aç");
  // unlockPw and wipePw are the same string here, so the body refuses before any key is derived.
  EXPECT_EQ(call_async(t.app(), "create_account",
                       json{{"unlockPw", "a"}, {"decoyPw", "b"}, {"wipePw", "a"}})
                .error(),
            "üç şifre birbirinden farklı olmalı");
  EXPECT_EQ(call_async(t.app(), "unlock_account", json{{"password", "x"}}).error(),
            "keystore-master yok");
  // Without the password key, decoding answers with the missing-key sentence; the body never runs.
  EXPECT_EQ(call_async(t.app(), "unlock_account", json::object()).error(),
            "command unlock_account missing required key password");
}

// The page's 63 commands as the page knows them: name, mode, then the
// arguments as key:type. Written out here independently of the table.
constexpr const char* kPageCommands = R"(
group_retry_publish A index:u8
group_friend_request A index:u8 memberIdx:u8
group_friend_accept A index:u8 fromIdx:u8
group_create A
mark_sas_verified A index:u64
assign_deputy A index:u64
create_deputy_qr A index:u64
accept_deputy_qr A index:u64 qr:string
clear_deputy A index:u64
send_wipe_to_appointer A index:u64
close_contact A
set_petname A index:u64 name:string
set_relay A relay:string confirmChange:bool
open_contact A index:u64
start_tor A torPath:string
create_invite A ttlSecs:u32 groupIndex:optional_u8
cancel_invite A
delete_contact A index:u64 notify:bool
accept_invite A link:string
send_message A text:string
group_set_my_name A index:u8 name:string
group_sync A index:u8
group_send A index:u8 text:string
group_poll_tick A
group_join_request A contact:u32
send_media A mime:u8 bytes:bytes
group_send_media A index:u8 mime:u8 bytes:bytes
group_admit A index:u8 contact:u32
group_rename A index:u8 name:string
group_remove_member A index:u8 memberIdx:u8
group_leave A index:u8
group_disband A index:u8 force:bool
create_account A unlockPw:string decoyPw:string wipePw:string
unlock_account A password:string
set_wipe_limit A limit:u32
group_friend_reject S index:u8 fromIdx:u8
set_bridges S lines:string
poll_timing S
set_focus_lock S secs:u64
note_activity S
list_contacts S
has_default_relay S
is_tor_ready S
relay_qr_text_cmd S
poll_delay_secs S baseSecs:u32
pair_request_pending S
pair_approve S
pair_reject S
media_limits S
build_info S
keystore_status S
reset_orphan_vault S
unlock_gate S
lock_policy S
security_state S
group_friend_requests S
group_list S
group_join_reqs S
group_join_req_dismiss S contact:u64
get_relay S
get_bridges S
pair_pending_sas S
qr_svg S data:string
)";

std::string describe(const CommandEntry& e) {
  // describe renders an entry in kPageCommands's form. For example, create_invite with a u32 and
  // an optional u8 becomes "create_invite A ttlSecs:u32 groupIndex:optional_u8".
  std::string s = std::string(e.name) + (e.mode == CommandMode::sync ? " S" : " A");
  for (const ArgDef& a : e.args) {
    std::string type(arg_type_name(a.type));
    // arg_type_name spells this type with a blank, which would split the key:type token. The list
    // writes it with an underscore instead.
    if (type == "optional u8") type = "optional_u8";
    s += " " + std::string(a.key) + ":" + type;
  }
  return s;
}

TEST(DispatcherTable, HoldsThePagesSixtyThreeCommandsWithTheirModesAndArguments) {
  std::vector<std::string> expected;
  std::istringstream lines(kPageCommands);
  // The raw string begins and ends with a newline, so the empty lines are skipped and 63 lines
  // remain.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) expected.push_back(line);
  ASSERT_EQ(expected.size(), 63u);

  std::vector<std::string> actual;
  for (const CommandEntry& e : command_table().entries()) actual.push_back(describe(e));
  // Ordered vectors are compared, so the table must follow the list line for line: the same names,
  // modes, argument keys, types and order.
  EXPECT_EQ(actual, expected);

  std::size_t sync = 0;
  for (const CommandEntry& e : command_table().entries()) {
    sync += e.mode == CommandMode::sync;
    // find must return the stored entry itself, by pointer. This shows every name is reached
    // through its length bucket and no duplicate shadows it.
    EXPECT_EQ(command_table().find(e.name), &e);
  }
  // The list holds 28 S lines; the other 35 are asynchronous.
  EXPECT_EQ(sync, 28u);
}

// Every page command has its body: none is left to be refused as unknown.
TEST(DispatcherTable, EveryPageCommandIsWired) {
  EXPECT_EQ(unwired_commands(), std::vector<std::string_view>{});
}

// The argument rules hold with the table's own argument lists, also for
// commands whose bodies come later.
TEST(DispatcherTable, TheTablesArgumentListsDecodeAsThePageSendsThem) {
  // args_of copies the argument list out of the real table. find returns null for a name it lacks,
  // so every command named below must be in the table.
  auto args_of = [](std::string_view name) { return command_table().find(name)->args; };
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // null: decodes
  };
  const Case cases[] = {
      {"set_focus_lock", "{}", "command set_focus_lock missing required key secs"},
      {"group_sync", R"({"index":256})",
       "invalid args `index` for command `group_sync`: expected u8 (an integer 0 to 255), found "
       "the integer 256"},
      {"group_sync", R"({"index":-1})",
       "invalid args `index` for command `group_sync`: expected u8 (an integer 0 to 255), found "
       "the integer -1"},
      {"group_sync", R"({"index":"0"})",
       "invalid args `index` for command `group_sync`: expected u8 (an integer 0 to 255), found "
       "a string"},
      {"send_media", R"({"mime":1,"bytes":[0,255,256]})",
       "invalid args `bytes` for command `send_media`: expected bytes (an array of integers 0 to "
       "255), found the integer 256 at element 2"},
      {"send_media", R"({"mime":1,"bytes":[]})", nullptr},
      {"create_invite", R"({"ttlSecs":600})", nullptr},
      {"create_invite", R"({"ttlSecs":600,"groupIndex":null})", nullptr},
      {"create_invite", R"({"ttlSecs":600,"groupIndex":255})", nullptr},
      {"create_invite", R"({"ttlSecs":600,"groupIndex":256})",
       "invalid args `groupIndex` for command `create_invite`: expected optional u8 (an integer 0 "
       "to 255, or null), found the integer 256"},
      {"mark_sas_verified", R"({"index":18446744073709551616})",
       "invalid args `index` for command `mark_sas_verified`: expected u64 (an integer 0 to "
       "18446744073709551615), found the floating-point number 1.8446744073709552e+19"},
      {"set_wipe_limit", R"({"limit":1.5})",
       "invalid args `limit` for command `set_wipe_limit`: expected u32 (an integer 0 to "
       "4294967295), found the floating-point number 1.5"},
      {"group_list", R"({"index":1})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // decode_args runs on its own here, with no body and no application, so only the argument
    // rules are under test.
    const auto r = decode_args(c.command, args_of(c.command), json::parse(c.args));
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // create_invite's optional slot: absent and null are none, a number is
  // passed on.
  EXPECT_EQ(decode_args("create_invite", args_of("create_invite"),
                        json{{"ttlSecs", 1}, {"groupIndex", 3}})
                ->optional_u8(1),
            std::optional<std::uint8_t>(3));
}

TEST(Dispatcher, AResponderIsUsedOnceAndACallDroppedUnrunIsStillAnswered) {
  std::vector<CommandResult> seen;
  {
    detail::AnswerOnce answer([&](CommandResult r) { seen.push_back(std::move(r)); });
    answer.send(json(1));
    // The second send does nothing, and the scope's end adds no third answer because the responder
    // was already used.
    answer.send(json(2));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], json(1));

  // The task pool drops a queued task unrun when it shuts down: the answer
  // travels with the task, so dropping it answers.
  seen.clear();
  {
    detail::AnswerOnce answer([&](CommandResult r) { seen.push_back(std::move(r)); });
    // Moving leaves answer with a null responder, so only moved answers when it is destroyed. A
    // count of one shows the moved-from destructor stays silent.
    detail::AnswerOnce moved(std::move(answer));
  }
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_FALSE(seen[0]);
  // This is the sentence AnswerOnce sends when it is destroyed without having answered.
  EXPECT_EQ(seen[0].error(), "arka plan işi başlatılamadı");
}

TEST(DispatcherDeath, ABodyThatThrowsStopsTheProcessInsteadOfAnswering) {
  // The threadsafe style runs the death statement in a freshly started process, so threads that an
  // earlier test's TestApp started play no part in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CommandTable table(
      {{"group_list", {}, CommandMode::sync, [](Application&, const CommandArgs&) -> CommandResult {
          throw std::runtime_error("secret detail");
        }}});
  // The pattern needs the stop message to carry the command's name. The exception's own text,
  // "secret detail", is not required by the pattern.
  EXPECT_DEATH(
      {
        TestApp t;
        // An answer would end the process with status 0, which is no death.
        detail::dispatch(t.app(), table,
                         {"group_list", json(), [](CommandResult) { std::_Exit(0); }});
      },
      "komut yarıda kaldı.*group_list");
}

TEST(DispatcherDeath, TheTableRefusesNamesItCouldNeverMatch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // qr_sv is 5 bytes, below kMinCommandName. The second table repeats a name with a different
  // mode. Both stop the process with the same message.
  EXPECT_DEATH(CommandTable({{"qr_sv", {}, CommandMode::sync, {}}}), "komut tablosu bozuk");
  EXPECT_DEATH(CommandTable({{"group_list", {}, CommandMode::sync, {}},
                             {"group_list", {}, CommandMode::async, {}}}),
               "komut tablosu bozuk");
}

}  // namespace
}  // namespace qv::app
