#pragma once
// Drives qv_headless instances from tests: each instance is its own
// process with its own folders (APPDATA, LOCALAPPDATA, HOME and the XDG
// folders under one root), spoken to in JSON lines.
//
// Every wait has a time limit; a limit that passes is a test failure
// (HeadlessTimeout), never a hang. When the instance object goes, its
// process is killed if it still runs.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::testing {

struct HeadlessTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HeadlessInstance {
 public:
  using Json = nlohmann::json;
  using Answer = std::expected<Json, std::string>;
  using Ms = std::chrono::milliseconds;

  struct Options {
    std::filesystem::path program;  // the qv_headless binary
    std::filesystem::path root;     // the instance's folders go under it (created)
    // Extra environment (name, value), on top of the folders and PATH.
    std::vector<std::pair<std::string, std::string>> env;
    // Arguments after the program's name.
    std::vector<std::string> args{};
    Ms ready_limit{20000};
    // False for a start that is expected to be refused: the constructor
    // does not wait for the ready line (wait_exit and stderr_text tell
    // what became of it).
    bool wait_ready = true;
  };

  // Starts the process and waits for its ready line (unless told not to).
  explicit HeadlessInstance(Options options);
  ~HeadlessInstance();
  HeadlessInstance(const HeadlessInstance&) = delete;
  HeadlessInstance& operator=(const HeadlessInstance&) = delete;

  // Sends a command; the answer is collected under the returned id.
  std::uint64_t send(const std::string& cmd, Json args = Json::object());
  // The same with the arguments as JSON text, written as given (a value
  // nested too deep for Json to write back out, say).
  std::uint64_t send_text(const std::string& cmd, const std::string& args_text);
  // The answer to `id`, once it came (within `limit`).
  Answer wait_answer(std::uint64_t id, Ms limit = Ms{10000});
  // Whether the answer to `id` has come yet (it stays to be waited for).
  bool answered(std::uint64_t id);
  // send, then wait_answer.
  Answer call(const std::string& cmd, Json args = Json::object(), Ms limit = Ms{10000});

  // The payload of the next event called `name` not yet taken (events are
  // taken in the order they came; others stay), within `limit`.
  Json wait_event(const std::string& name, Ms limit = Ms{10000});
  // Every event called `name` received so far, not taken.
  std::vector<Json> events_named(const std::string& name);

  // A window line: "focus-lost", "focus-gained", "minimised", "restored",
  // "close" or "exit".
  void window(const std::string& what);

  // Waits for the process to end; its exit status (128 + n for signal n).
  // Once it answers, stderr_text holds everything the process wrote there
  // (unless a child of it still holds the stream open past the limit).
  int wait_exit(Ms limit = Ms{10000});
  // What the process wrote on standard error so far.
  std::string stderr_text();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& root() const { return root_; }
  // The instance's data folder ($APPDATA/vellmoran).
  std::filesystem::path data_dir() const { return root_ / "appdata" / "vellmoran"; }

 private:
  void write_line(const Json& line);
  void write_text(std::string text);
  void read_stdout();
  void read_stderr();
  void end_process();

  std::filesystem::path root_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::optional<int> exit_status_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::map<std::uint64_t, Answer> answers_;
  std::deque<std::pair<std::string, Json>> events_;
  std::string stderr_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace qv::testing
