#pragma once
// The page's one way into the application: 63 named commands.
//
// The shell hands every call from the page (a name, a JSON object of
// arguments and a one-shot responder) to invoke_handler. A name outside
// the table is not handled: the responder is not called and the shell
// answers with command_not_found_text. Every handled call is answered
// exactly once: synchronous commands before invoke_handler returns, on the
// calling thread; asynchronous ones from a task on the application's task
// pool, whenever their body ends.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::app {

class Application;

// A command's answer: a JSON value, or the sentence the page shows.
using CommandResult = std::expected<nlohmann::json, std::string>;

// Called exactly once per handled call, from whichever thread answers.
using Responder = std::move_only_function<void(CommandResult)>;

struct Invocation {
  std::string name;     // case-sensitive UTF-8 bytes
  nlohmann::json args;  // a JSON object with camelCase keys
  Responder respond;
};

// True when the name is one of the 63 (the answer follows, now or later);
// false for any other name, with `call.respond` left uncalled.
bool invoke_handler(Application& app, Invocation call);

// The shell's answer to a name outside the table: "Command {} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace qv::app
