// The choice between the keyring and the key file, on a real session bus of
// the test's own (dbus-daemon) with no keyring program behind it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/user_protection.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "services");
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (bus_) bus_->kill_and_wait();
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root_);
  }

  // A service file that makes "org.freedesktop.secrets" startable on the bus
  // through a program that fails at once.
  void offer_failing_keyring() {
    std::ofstream(root_ / "services" / "org.freedesktop.secrets.service")
        << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n";
  }

  void start_bus() {
    const Path socket = root_ / "bus";
    std::ofstream(root_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type>"
           "<listen>unix:path="
        << socket.string()
        << "</listen>"
           "<servicedir>"
        << (root_ / "services").string()
        << "</servicedir>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    auto child = ChildProcess::spawn(
        "/usr/bin/dbus-daemon", {"--nofork", "--config-file=" + (root_ / "bus.conf").string()});
    ASSERT_TRUE(child.has_value()) << child.error();
    bus_.emplace(std::move(*child));
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(socket));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  }

  bool key_file_made() const {
    const Path dir = root_ / "config" / "vellmoran" / "keys";
    return fs::exists(dir) && !fs::is_empty(dir);
  }

  Path root_;
  std::optional<ChildProcess> bus_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PrivateBus, ABusWithoutAKeyringMeansTheKeyFile) {
  start_bus();
  // Said before a key is made, and asking makes none.
  const auto home = fresh_key_home();
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_EQ(home->location, KeyLocation::file);
  EXPECT_EQ(home->key_folder, root_ / "config" / "vellmoran" / "keys");
  EXPECT_FALSE(key_file_made());
  auto sealed = protect_for_user(root_ / "data", std::vector<std::uint8_t>(32, 1));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().detail;
  EXPECT_EQ(sealed->location, KeyLocation::file);
  EXPECT_TRUE(key_file_made());
}

TEST_F(PrivateBus, AKeyringThatCanBeStartedButFailsIsAnErrorNotTheKeyFile) {
  offer_failing_keyring();
  start_bus();
  auto sealed = protect_for_user(root_ / "data", std::vector<std::uint8_t>(32, 1));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().kind, ProtectionFailure::store_failed);
  EXPECT_FALSE(sealed.error().detail.empty());
  EXPECT_FALSE(key_file_made());
}

TEST_F(PrivateBus, TheSessionBusSocketInTheRuntimeFolderCountsAsABus) {
  // No DBUS_SESSION_BUS_ADDRESS, but "$XDG_RUNTIME_DIR/bus" is there, as
  // systemd user sessions set it up: that bus is asked, and its failing
  // keyring is an error rather than a reason to use a file.
  offer_failing_keyring();
  start_bus();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto sealed = protect_for_user(root_ / "data", std::vector<std::uint8_t>(32, 1));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().kind, ProtectionFailure::store_failed);
  EXPECT_FALSE(key_file_made());
}

}  // namespace
}  // namespace qv::platform
