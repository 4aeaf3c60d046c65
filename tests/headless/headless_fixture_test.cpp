// Whole instances as separate processes: commands in, answers and events
// out, window events in, and the process's end.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/headless/headless_client.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

HeadlessInstance::Options options_for(const TempDir& tmp, const std::string& name) {
  return {.program = QV_HEADLESS, .root = tmp / name, .env = {}};
}

TEST(Headless, TwoInstancesAnswerCommandsEachFromItsOwnFolders) {
  TempDir tmp;
  HeadlessInstance a(options_for(tmp, "a"));
  HeadlessInstance b(options_for(tmp, "b"));

  for (HeadlessInstance* x : {&a, &b}) {
    auto policy = x->call("lock_policy");
    ASSERT_TRUE(policy.has_value()) << policy.error();
    EXPECT_EQ((*policy)["focusSecs"], 300);
    EXPECT_EQ((*policy)["choices"], Json::array({0, 60, 300, 900}));
    EXPECT_EQ(x->call("is_tor_ready"), HeadlessInstance::Answer(false));
    EXPECT_EQ(x->call("get_relay"), HeadlessInstance::Answer(""));
    EXPECT_EQ(x->call("group_list"), HeadlessInstance::Answer(Json::array()));
  }

  // Bridge lines saved by one installation are not another's.
  const std::string line =
      "obfs4 127.0.0.1:40001 0000000000000000000000000000000000000001 cert=x iat-mode=0";
  EXPECT_EQ(a.call("set_bridges", {{"lines", "\n" + line + "\n\n"}}), HeadlessInstance::Answer(1));
  EXPECT_EQ(a.call("get_bridges"), HeadlessInstance::Answer(line));
  EXPECT_EQ(b.call("get_bridges"), HeadlessInstance::Answer(""));
  EXPECT_TRUE(std::filesystem::exists(a.data_dir() / "bridges.txt"));
  EXPECT_FALSE(std::filesystem::exists(b.data_dir() / "bridges.txt"));
}

TEST(Headless, TheShellsTextsReachThePageUnchanged) {
  TempDir tmp;
  HeadlessInstance a(options_for(tmp, "a"));
  EXPECT_EQ(a.call("lock_polic"),
            HeadlessInstance::Answer(std::unexpected(std::string("Command lock_polic not found"))));
  EXPECT_EQ(a.call("set_focus_lock", Json::object()),
            HeadlessInstance::Answer(
                std::unexpected(std::string("command set_focus_lock missing required key secs"))));
  // An asynchronous command's argument error is its task's answer.
  auto bad = a.call("start_tor", {{"torPath", 5}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid args `torPath` for command `start_tor`: "))
      << bad.error();
  // Without an open account the focus lock cannot be changed.
  EXPECT_EQ(a.call("set_focus_lock", {{"secs", 60}}),
            HeadlessInstance::Answer(std::unexpected(std::string("önce hesabını aç"))));
  EXPECT_EQ(a.call("set_focus_lock", {{"secs", 61}}),
            HeadlessInstance::Answer(std::unexpected(std::string("geçersiz süre"))));
}

TEST(Headless, ArgumentsNestedTooDeepAreRefusedAndTheHostGoesOn) {
  TempDir tmp;
  HeadlessInstance a(options_for(tmp, "a"));
  // Deep enough to exhaust a stack when copied or walked by recursion.
  const std::size_t deep = 100000;
  const std::string nested = std::string(deep, '[') + std::string(deep, ']');
  for (const char* cmd : {"qr_svg", "start_tor", "group_list"}) {
    SCOPED_TRACE(cmd);
    const auto id = a.send_text(cmd, "{\"data\":" + nested + "}");
    EXPECT_EQ(a.wait_answer(id),
              HeadlessInstance::Answer(std::unexpected(
                  "invalid args for command `" + std::string(cmd) + "`: nested deeper than 16 levels")));
  }
  // Arguments that are themselves the deep value.
  const auto id = a.send_text("lock_policy", nested);
  EXPECT_FALSE(a.wait_answer(id).has_value());
  // Still there, still answering.
  auto policy = a.call("lock_policy");
  ASSERT_TRUE(policy.has_value()) << policy.error() << a.stderr_text();
  EXPECT_EQ((*policy)["focusSecs"], 300);
}

TEST(Headless, WindowEventsVeilUnveilAndLockOnlyTheirOwnInstance) {
  TempDir tmp;
  HeadlessInstance a(options_for(tmp, "a"));
  HeadlessInstance b(options_for(tmp, "b"));

  a.window("focus-lost");
  EXPECT_EQ(a.wait_event("qv-veil"), Json(nullptr));
  a.window("focus-gained");
  EXPECT_EQ(a.wait_event("qv-unveil"), Json(nullptr));
  a.window("close");
  EXPECT_EQ(a.wait_event("qv-locked"), Json("oturum kilitlendi — uygulama kapandı"));

  // The other instance heard nothing of it.
  EXPECT_EQ(b.call("is_tor_ready"), HeadlessInstance::Answer(false));
  EXPECT_TRUE(b.events_named("qv-veil").empty());
  EXPECT_TRUE(b.events_named("qv-locked").empty());

  a.window("exit");
  EXPECT_EQ(a.wait_exit(), 0);
}

// The pid the fake tor wrote for its first launch, once it has started.
pid_t wait_for_fake_tor(const std::filesystem::path& log) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(Headless, ASlowCommandDelaysNoOtherAndExitEndsTheRunningTor) {
  TempDir tmp;
  const auto plan = tmp / "plan";
  std::ofstream(plan) << "silent\n";  // starts, then never opens a control port
  auto opts = options_for(tmp, "a");
  opts.env = {{"QV_FAKE_TOR_PLAN", plan.string()}};
  HeadlessInstance a(std::move(opts));

  // The program only starts a file called tor.
  std::filesystem::create_directories(tmp / "bin");
  std::filesystem::copy_file(QV_FAKE_TOR, tmp / "bin" / "tor");
  const auto start = a.send("start_tor", {{"torPath", (tmp / "bin" / "tor").string()}});
  const pid_t tor = wait_for_fake_tor(plan.string() + ".log");
  ASSERT_GT(tor, 0) << a.stderr_text();

  // Tor is still coming up (it waits up to a minute for the control port),
  // and synchronous commands answer all the same.
  EXPECT_TRUE(a.call("note_activity", Json::object(), 2s).has_value());
  EXPECT_TRUE(a.call("lock_policy", Json::object(), 2s).has_value());
  EXPECT_EQ(a.call("is_tor_ready", Json::object(), 2s), HeadlessInstance::Answer(false));
  EXPECT_FALSE(a.answered(start));
  EXPECT_EQ(::kill(tor, 0), 0) << "the fake tor should be running";

  a.window("exit");
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_NE(::kill(tor, 0), 0) << "exit left tor running";
}

TEST(Headless, StartWarnsOnceThatTheWindowCannotBeKeptOutOfCaptures) {
  TempDir tmp;
  HeadlessInstance a(options_for(tmp, "a"));
  a.window("exit");
  EXPECT_EQ(a.wait_exit(), 0);
  const std::string err = a.stderr_text();
  const std::string warning = "[uyari] ekran-yakalama korumasi kurulamadi";
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning), err.rfind(warning));
}

}  // namespace
}  // namespace qv::testing
