// qv_page_world: the world the page's flows run in. It brings up what whole
// instances need to reach one relay (world_network.hpp: the test relay, the
// SOCKS5 proxy carrying the built-in default relay's onion host to it, the
// fake tor under the name tor) and prepares instances for the bridge to
// start (tests/page/harness).
//
// The relay demands the production proof of work, or with --cheap-work the
// cheap rule of tests/headless/cheap_work.hpp; each instance's answer below
// names the start arguments its processes need to do that work (for a
// cheap world, qv_headless's --cheap-work, which also makes their vaults
// cheap).
//
// The instance program is placed beside the fake tor (a hard link of
// qv_headless, a copy where no link can be made), so a start_tor with an
// empty path, which looks for tor beside the program as the page's Tor
// button asks, finds the fake one; the path of the fake tor works as well.
//
// Each instance has a tor-like control server of its own that serves every
// start of its tor for the world's whole life: the fake tor names it in the
// control port file it writes and writes the cookie of the instance's
// current process, which the server knows. So the first start_tor works,
// and a later one after a restart (or after a tor that was dropped), with
// nothing to arm in between.
//
// Speaks JSON lines. First line out:
//   {"ready":true,"relayPort":N,"socksPort":N,"relayHost":"….onion",
//    "program":PATH,"torPath":PATH,"work":"cheap"|"production"}
// In: {"id":N,"cmd":NAME,...}; out: {"id":N,"ok":VALUE} or {"id":N,"err":TEXT}.
//   instance {name}  a new instance: its folder, and the environment and
//                    start arguments of its first process
//                    -> {"root":PATH,"env":{...},"args":[...]}
//   restart {name}   the same folder, the environment and arguments of the
//                    next process (a fresh cookie, the launch count back to
//                    0, tor ready again); tors still running from the last
//                    process are ended first -> {"root":PATH,"env":{...},"args":[...]}
//   tor {name,mode}  how the instance's next starts of tor go: "ready"
//                    (comes up at once) or "refuse" (its control port
//                    refuses the cookie, so each attempt fails at once and
//                    start_tor fails) -> null
//   launches {name}  how many tors the instance's current process has
//                    launched -> N
//   relayWrites      how many writes (stored records and group appends) the
//                    relay was asked for, refused ones included -> N
//   refuseWrites {count}
//                    the relay refuses the next `count` stored-record writes
//                    (PutV1: control-box parts, invites, chat records) with
//                    its generic refusal, whoever sends them; group appends
//                    and reads pass. 0 disarms. Replaces an earlier count
//                    -> how many of that count's refusals were still to come
//   refuseAppends {count}
//                    the same for group appends (group messages and media,
//                    the administrator's notices); stored-record writes and
//                    reads pass
//
// At the end of input, or at the time limit (--time-limit-ms, 15 minutes by
// default), every tor an instance launched is ended, the servers stop and
// the world's folder (under --dir) is removed. The time limit ends the
// program with status 1.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/bytes.hpp"
#include "platform/random.hpp"
#include "tests/fixtures/control_server.hpp"
#include "tests/fixtures/loopback_server.hpp"
#include "tests/headless/world_network.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using qv::testing::ControlSession;
using qv::testing::TorScript;

constexpr std::chrono::milliseconds kDefaultLimit{900000};
constexpr std::chrono::milliseconds kLongestLimit{3600000};
// Lines of a plan: far more launches of tor than one process makes in a
// flow (a later one would wait, silent).
constexpr int kPlanLines = 64;
// More refused writes than any flow could provoke.
constexpr std::uint64_t kMostRefusals = 1000000;

// A control server that answers every connection like a tor, with the
// script of the moment (the cookie changes with each process of the
// instance). It stops by itself at the world's time limit.
class ControlListener final : public qv::testing::LoopbackServer {
 public:
  explicit ControlListener(std::chrono::milliseconds limit) { start(limit); }
  ~ControlListener() override { stop(); }

  void set_script(TorScript script) {
    std::lock_guard l(mu_);
    script_ = std::move(script);
  }

 private:
  void serve(int fd) override {
    TorScript script;
    {
      std::lock_guard l(mu_);
      script = script_;
    }
    // The server closes the connection once the script is done.
    ControlSession session(fd);
    qv::testing::tor_like(std::move(script))(session);
  }

  std::mutex mu_;
  TorScript script_;
};

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Replaces a file as a whole, so a tor launched meanwhile reads the old
// plan or the new one, never half of one.
void write_whole(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

class Instance {
 public:
  Instance(fs::path root, const fs::path& tor, std::uint16_t socks_port, Clock::time_point deadline,
           std::vector<std::string> args)
      : root_(std::move(root)),
        tor_(tor),
        socks_port_(socks_port),
        deadline_(deadline),
        args_(std::move(args)),
        control_(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) {
    fs::create_directories(root_);
    fresh_process();
  }
  ~Instance() { end_tors(); }

  // The next process: its own cookie, a launch count from 0, tor ready.
  void fresh_process() {
    end_tors();
    fs::remove(log_path());
    qv::platform::random_bytes(cookie_);
    set_refusing(false);
    write_plan();
  }

  // A refusing control server knows another cookie than the one the
  // instance's tor writes: the bring-up fails at the authentication, at
  // once (a tor that wrote no control port file would keep each attempt
  // waiting for a minute).
  void set_refusing(bool refuse) {
    qv::crypto::Array<32> other{};
    if (refuse) qv::platform::random_bytes(other);
    control_.set_script(
        qv::testing::world_tor_script(qv::crypto::ByteView(refuse ? other : cookie_), socks_port_));
  }

  std::size_t launches() const { return lines_of(log_path()).size(); }

  json answer() const {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline_ - Clock::now());
    return {{"root", root_.string()},
            {"env",
             {{"QV_FAKE_TOR_PLAN", plan_path().string()},
              {"QV_FAKE_TOR_COOKIE_HEX", qv::crypto::to_hex(cookie_)},
              // A tor outlives no world, and stays up through the flow.
              {"QV_FAKE_TOR_LIFETIME_SECS", std::to_string(std::max<long long>(1, left.count()))}}},
            {"args", args_}};
  }

  // Ends every tor this instance's processes launched that still runs
  // (a process that was killed leaves its tor behind). Only a process
  // running our fake tor is touched, whatever became of the numbers.
  void end_tors() const {
    std::error_code ec;
    const fs::path tor = fs::canonical(tor_, ec);
    if (ec) return;
    for (const std::string& line : lines_of(log_path())) {
      const int pid = std::atoi(line.c_str());
      if (pid <= 1) continue;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec && exe == tor) ::kill(pid, SIGKILL);
    }
  }

 private:
  fs::path plan_path() const { return root_ / "tor-plan"; }
  fs::path log_path() const { return root_ / "tor-plan.log"; }

  // Launch k follows line k of the plan: every launch of the process
  // names the instance's control server.
  void write_plan() {
    std::string text;
    for (int i = 0; i < kPlanLines; ++i) text += "port=" + std::to_string(control_.port()) + "\n";
    write_whole(plan_path(), text);
  }

  fs::path root_;
  fs::path tor_;
  std::uint16_t socks_port_;
  Clock::time_point deadline_;
  std::vector<std::string> args_;
  qv::crypto::Array<32> cookie_{};
  ControlListener control_;
};

class World {
 public:
  World(const fs::path& base, std::chrono::milliseconds limit, qv::testing::WorldWork work)
      : deadline_(Clock::now() + limit),
        folder_(make_folder(base)),
        net_(limit, folder_, QV_FAKE_TOR, work) {
    // The program beside the fake tor, for a start_tor with an empty path.
    std::error_code ec;
    fs::create_hard_link(QV_HEADLESS, program(), ec);
    if (ec) fs::copy_file(QV_HEADLESS, program());
  }

  ~World() {
    instances_.clear();  // ends their tors and control servers
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  Clock::time_point deadline() const { return deadline_; }

  json ready_line() {
    return {{"ready", true},
            {"relayPort", net_.relay().port()},
            {"socksPort", net_.proxy().port()},
            {"relayHost", net_.relay_host()},
            {"program", program().string()},
            {"torPath", net_.tor_path().string()},
            {"work", net_.work() == qv::testing::WorldWork::cheap ? "cheap" : "production"}};
  }

  json handle(const json& request) {
    const std::string cmd = request.value("cmd", "");
    if (cmd == "relayWrites") return net_.writes_received();
    if (cmd == "refuseWrites") {
      const json count = request.value("count", json());
      if (!count.is_number_unsigned() || count.get<std::uint64_t>() > kMostRefusals)
        throw std::runtime_error("refuseWrites: count from 0 to " + std::to_string(kMostRefusals));
      return net_.relay().refuse_next_puts(count.get<std::size_t>());
    }
    if (cmd == "refuseAppends") {
      const json count = request.value("count", json());
      if (!count.is_number_unsigned() || count.get<std::uint64_t>() > kMostRefusals)
        throw std::runtime_error("refuseAppends: count from 0 to " + std::to_string(kMostRefusals));
      return net_.relay().refuse_next_appends(count.get<std::size_t>());
    }
    const std::string name = request.value("name", "");
    if (cmd == "instance") {
      if (!valid_name(name)) throw std::runtime_error("instance names are 1-32 of a-z 0-9 _ -");
      if (instances_.contains(name)) throw std::runtime_error("instance exists: " + name);
      auto x =
          std::make_unique<Instance>(folder_ / "hosts" / name, net_.tor_path(), net_.proxy().port(),
                                     deadline_, qv::testing::work_args(net_.work()));
      json out = x->answer();
      instances_.emplace(name, std::move(x));
      return out;
    }
    Instance& x = find(name);
    if (cmd == "restart") {
      x.fresh_process();
      return x.answer();
    }
    if (cmd == "tor") {
      const std::string mode = request.value("mode", "");
      if (mode != "ready" && mode != "refuse")
        throw std::runtime_error("tor mode: ready or refuse");
      x.set_refusing(mode == "refuse");
      return nullptr;
    }
    if (cmd == "launches") return x.launches();
    throw std::runtime_error("unknown command: " + cmd);
  }

 private:
  static bool valid_name(const std::string& name) {
    static const std::regex pattern("[a-z0-9][a-z0-9_-]{0,31}");
    return std::regex_match(name, pattern);
  }

  static fs::path make_folder(const fs::path& base) {
    fs::create_directories(base);
    std::string tmpl = (base / "world-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp in " + base.string());
    return tmpl;
  }

  fs::path program() const { return net_.bin_dir() / "qv_headless"; }

  Instance& find(const std::string& name) {
    const auto it = instances_.find(name);
    if (it == instances_.end()) throw std::runtime_error("no instance " + name);
    return *it->second;
  }

  Clock::time_point deadline_;
  fs::path folder_;
  qv::testing::WorldNetwork net_;
  std::map<std::string, std::unique_ptr<Instance>> instances_;
};

void write_line(const json& line) {
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

json answer_to(World& world, const std::string& text) {
  json request;
  try {
    request = json::parse(text);
  } catch (const json::exception&) {
    return {{"id", nullptr}, {"err", "not a JSON line"}};
  }
  if (!request.is_object()) return {{"id", nullptr}, {"err", "not a JSON object"}};
  const json id = request.contains("id") ? request["id"] : json(nullptr);
  try {
    return {{"id", id}, {"ok", world.handle(request)}};
  } catch (const std::exception& e) {
    return {{"id", id}, {"err", e.what()}};
  }
}

// Answers the lines of standard input until it ends (true) or the world's
// time limit passes (false).
bool serve_input(World& world) {
  std::string pending;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(world.deadline() - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return true;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") != std::string::npos) write_line(answer_to(world, line));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base;
  std::chrono::milliseconds limit = kDefaultLimit;
  qv::testing::WorldWork work = qv::testing::WorldWork::production;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == qv::testing::kCheapWorkOption) {
      work = qv::testing::WorldWork::cheap;
    } else if (arg == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (arg == "--time-limit-ms" && i + 1 < argc) {
      const long long ms = std::atoll(argv[++i]);
      if (ms < 1000 || ms > kLongestLimit.count()) {
        std::fprintf(stderr, "qv_page_world: --time-limit-ms from 1000 to %lld\n",
                     static_cast<long long>(kLongestLimit.count()));
        return 2;
      }
      limit = std::chrono::milliseconds(ms);
    } else {
      std::fprintf(stderr, "qv_page_world: unknown argument, or one without its value: %s\n",
                   arg.c_str());
      return 2;
    }
  }
  if (base.empty() || !base.is_absolute()) {
    std::fprintf(stderr,
                 "usage: qv_page_world --dir ABSOLUTE_FOLDER [--time-limit-ms N] [--cheap-work]\n");
    return 2;
  }
  // A reader that went away must not end us before the cleaning up.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    World world(base, limit, work);
    write_line(world.ready_line());
    if (!serve_input(world)) {
      std::fprintf(stderr, "qv_page_world: time limit reached\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_page_world: %s\n", e.what());
    return 1;
  }
  return 0;
}
