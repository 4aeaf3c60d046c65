#pragma once
// The network of a world of whole instances, without the instances: a test
// relay, a SOCKS5 proxy standing in for Tor's SOCKS port that carries the
// built-in default relay's onion host to that relay, and the fake tor, in a
// folder of its own under the name the program starts (tor). What a start
// of tor needs to reach the proxy comes from `world_tor_script`: the control
// server's answers for the cookie that start's fake tor writes.
//
// The relay demands the proof of work of the world's instances: the cheap
// rule of cheap_work.hpp for a cheap world (instances started with
// --cheap-work), the production rule for a production one. A cheap
// instance in a production world has its writes refused; a production
// instance would pass the cheap rule about every other time, so a world
// never mixes the two but to show the refusal.
//
// The gtest worlds (pairing_world.hpp) and the page world's program
// (tests/page/page_world.cpp) both stand on this; it holds no test
// assertion, so a program without gtest can use it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/onion.hpp"
#include "crypto/bytes.hpp"
#include "tests/fixtures/control_server.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"
#include "tests/headless/cheap_work.hpp"

namespace qv::testing {

// What a tor-like control server answers for one start of tor in a world:
// SAFECOOKIE against `cookie` (the one that start's fake tor writes),
// bootstrap done at once, and the world's proxy as the SOCKS port.
inline TorScript world_tor_script(crypto::ByteView cookie, std::uint16_t socks_port) {
  TorScript script;
  script.cookie = crypto::Bytes(cookie.begin(), cookie.end());
  script.socks_reply =
      "250-net/listeners/socks=\"127.0.0.1:" + std::to_string(socks_port) + "\"\r\n250 OK\r\n";
  return script;
}

// The rule a relay demands of instances that do `work`.
inline PowRule relay_rule(WorldWork work) {
  if (work == WorldWork::production) return PowRule{};
  return PowRule{.prefilter_bits = kCheapWork.pow.prefilter_bits,
                 .m_kib = kCheapWork.pow.argon2.m_kib,
                 .t = kCheapWork.pow.argon2.t};
}

// The start arguments of an instance that does `work`.
inline std::vector<std::string> work_args(WorldWork work) {
  if (work == WorldWork::production) return {};
  return {std::string(kCheapWorkOption)};
}

class WorldNetwork {
 public:
  // The relay and the proxy stop by themselves after `lifetime`. The fake
  // tor is copied to `folder`/bin/tor; `folder` must exist. The relay
  // demands the rule of `work`.
  WorldNetwork(std::chrono::milliseconds lifetime, const std::filesystem::path& folder,
               const std::filesystem::path& fake_tor, WorldWork work)
      : relay_(TestRelayOptions{.pow = relay_rule(work), .time_limit = lifetime, .port = 0}),
        work_(work),
        proxy_(lifetime),
        relay_host_(*core::normalize_onion_address(core::kDefaultRelayOnion)),
        bin_(folder / "bin") {
    proxy_.forward(relay_host_, relay_.port());
    std::filesystem::create_directories(bin_);
    std::filesystem::copy_file(fake_tor, tor_path());
  }

  // How many writes (stored records and group appends) the relay was asked
  // for so far, refused ones included: reads never count.
  std::size_t writes_received() const {
    std::size_t n = 0;
    for (const auto& request : relay_.requests()) {
      if (!request.empty() &&
          (request[0] == kLegacyPut || request[0] == kPutV1 || request[0] == kAppend)) {
        ++n;
      }
    }
    return n;
  }

  // What the relay demands, and so what the world's instances must do.
  WorldWork work() const { return work_; }
  TestRelay& relay() { return relay_; }
  const TestRelay& relay() const { return relay_; }
  SocksProxy& proxy() { return proxy_; }
  const std::string& relay_host() const { return relay_host_; }
  // The folder the fake tor is in, and the fake tor itself.
  const std::filesystem::path& bin_dir() const { return bin_; }
  std::filesystem::path tor_path() const { return bin_ / "tor"; }

 private:
  // The opcodes of the relay's writes.
  static constexpr std::uint8_t kLegacyPut = 0x01;
  static constexpr std::uint8_t kPutV1 = 0x10;
  static constexpr std::uint8_t kAppend = 0x12;

  TestRelay relay_;
  WorldWork work_;
  SocksProxy proxy_;
  std::string relay_host_;
  std::filesystem::path bin_;
};

}  // namespace qv::testing
