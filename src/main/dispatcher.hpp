#pragma once
// The page's one way into the application: 63 named commands.
//
// The shell hands every call from the page (a name, a JSON object of
// arguments and a one-shot responder) to invoke_handler. A name outside
// the table, or of a command whose body is not built yet, is not handled:
// the responder is not called and the shell answers with
// command_not_found_text. Every handled call is answered
// exactly once: synchronous commands before invoke_handler returns, on the
// calling thread; asynchronous ones from a task on the application's task
// pool, whenever their body ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/command_args.hpp"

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

// True when the name is one of the 63 and its body is built (the answer
// follows, now or later; argument errors are answers too); false for any
// other name, with `call.respond` left uncalled and nothing run.
bool invoke_handler(Application& app, Invocation call);

// The shell's answer to a name outside the table: "Command {} not found".
std::string command_not_found_text(std::string_view name);

// The table behind invoke_handler, open to tests and to the later work that
// wires the remaining bodies.

// Synchronous commands answer on the calling thread before invoke_handler
// returns; asynchronous ones become a task on Application::tasks().
enum class CommandMode : std::uint8_t { sync, async };

// A command's body: the decoded arguments in, the answer out. It may throw
// nothing: an exception out of a body is a broken invariant (a cell it held
// is poisoned by then), and the dispatcher stops the process rather than
// answer from a half-changed state or leave the call unanswered.
using CommandBody = std::function<CommandResult(Application&, const CommandArgs&)>;

struct CommandEntry {
  std::string_view name;  // 6 to 22 bytes, a string literal
  std::vector<ArgDef> args;
  CommandMode mode;
  // Empty while the body is not built: the name stays in the table, but a
  // call to it is not handled (the shell answers "Command {} not found").
  CommandBody body;
};

inline constexpr std::size_t kMinCommandName = 6;
inline constexpr std::size_t kMaxCommandName = 22;

// Commands looked up by name: by byte length first (a name outside 6 to 22
// bytes is not compared at all), then byte for byte among the few of that
// length. No case folding, trimming or prefix matching.
class CommandTable {
 public:
  // A name outside 6 to 22 bytes, or a name twice, is a fault of the table
  // itself and stops the process.
  explicit CommandTable(std::vector<CommandEntry> entries);

  // The entry with exactly this name, or null.
  const CommandEntry* find(std::string_view name) const noexcept;
  const std::vector<CommandEntry>& entries() const noexcept { return entries_; }

 private:
  std::vector<CommandEntry> entries_;
  std::array<std::vector<std::size_t>, kMaxCommandName + 1> by_length_;
};

// The page's 63 commands, with the bodies built so far.
const CommandTable& command_table();

// The names in command_table() whose body is not wired yet, in table order.
std::vector<std::string_view> unwired_commands();

namespace detail {

// Holds a call's responder and makes sure it is used once: by the command's
// answer, or, when the call's task is dropped before it ran (the task pool
// is shutting down, or could not start a thread), by that failure
// ("arka plan işi başlatılamadı").
class AnswerOnce {
 public:
  explicit AnswerOnce(Responder respond) : respond_(std::move(respond)) {}
  AnswerOnce(AnswerOnce&& other) noexcept : respond_(std::exchange(other.respond_, nullptr)) {}
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce();

  // The first call answers; later ones do nothing.
  void send(CommandResult result);

 private:
  Responder respond_;
};

// invoke_handler over a given table (tests inject bodies that wait or
// record). Asynchronous tasks carry their own copy of the entry, so the
// table need not outlive them.
bool dispatch(Application& app, const CommandTable& table, Invocation call);

}  // namespace detail

}  // namespace qv::app
