// start_tor with the real tor, inside this test binary's private network
// namespace (loopback only; see tests/fixtures/netns_main.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "app/event_sink.hpp"
#include "platform/folders.hpp"
#include "relay/connection.hpp"
#include "relay/tor_start.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tor/launch.hpp"

namespace qv::relay {
namespace {

using namespace std::chrono_literals;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;

class LogSink final : public app::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) noexcept override {
    std::lock_guard l(mutex_);
    if (name == app::kLogEvent && payload.is_string()) logs_.push_back(payload.get<std::string>());
  }
  std::vector<std::string> logs() const {
    std::lock_guard l(mutex_);
    return logs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> logs_;
};

// A saved bridge line that passes the save checks but that tor cannot
// parse: tor exits at once. The start, with the production waits, says so
// within moments, in tor's own words, and points at the saved lines.
TEST(RealTorStart, ASavedBridgeLineTorRefusesFailsTheStartAtOnceWithTorsReason) {
  TempDir t;
  ScopedEnv local("LOCALAPPDATA", (t / "local").c_str());
  ScopedEnv roaming("APPDATA", (t / "roaming").c_str());
  std::filesystem::create_directories(t / "roaming" / "vellmoran");
  std::ofstream(t / "roaming" / "vellmoran" / "bridges.txt") << "obfs4 merhaba\n";

  const auto tor_program = tor::find_tor_program(platform::program_dir().value_or("/nonexistent"));
  ASSERT_TRUE(tor_program) << "tor is installed by scripts/bootstrap";
  ASSERT_TRUE(tor::find_transport_plugins(*tor_program).obfs4proxy)
      << "obfs4proxy is installed by scripts/bootstrap";

  app::AppState state;
  LogSink sink;
  app::BlockingPool pool;
  detail::TorStartSetup setup = detail::default_setup();
  setup.system_tor = *tor_program;
  setup.program_dir = t / "prog";  // nothing beside it: the system's tor

  const auto began = std::chrono::steady_clock::now();
  const auto r = detail::start_tor(state, sink, pool, "", setup);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.has_value());
  // The control port is waited for up to 60 s: a start that missed tor's
  // end would take all of that.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(r.error(),
            "Kayıtlı köprü satırların denendi, Tor onlarla bağlanamadı — neden: tor açılırken "
            "kapandı: Error parsing Bridge address 'merhaba'. Ayarlar'daki köprü satırlarını "
            "kontrol et ya da sil; silersen doğrudan bağlantı ve gömülü köprüler denenir.");
  EXPECT_EQ(sink.logs(),
            (std::vector<std::string>{
                "tor bağlanıyor: kendi köprülerin ...",
                "kendi köprülerin olmadı: tor açılırken kapandı: Error parsing Bridge address "
                "'merhaba'"}));
  EXPECT_FALSE(state.tor_cell.lock()->has_value());
  EXPECT_EQ(socks_port.load(), 0);
}

}  // namespace
}  // namespace qv::relay
