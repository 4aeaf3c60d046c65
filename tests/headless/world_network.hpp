#pragma once
// The network of a world of whole instances, without the instances: a test
// relay that demands the production proof of work, a SOCKS5 proxy standing
// in for Tor's SOCKS port that carries the built-in default relay's onion
// host to that relay, and the fake tor, in a folder of its own under the
// name the program starts (tor). What a start of tor needs to reach the
// proxy comes from `world_tor_script`: the control server's answers for the
// cookie that start's fake tor writes.
//
// The gtest worlds (pairing_world.hpp) and the page world's program
// (tests/page/page_world.cpp) both stand on this; it holds no test
// assertion, so a program without gtest can use it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/onion.hpp"
#include "crypto/bytes.hpp"
#include "tests/fixtures/control_server.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"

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

class WorldNetwork {
 public:
  // The relay and the proxy stop by themselves after `lifetime`. The fake
  // tor is copied to `folder`/bin/tor; `folder` must exist.
  WorldNetwork(std::chrono::milliseconds lifetime, const std::filesystem::path& folder,
               const std::filesystem::path& fake_tor)
      : relay_(TestRelayOptions{.pow = {}, .time_limit = lifetime, .port = 0}),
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
  SocksProxy proxy_;
  std::string relay_host_;
  std::filesystem::path bin_;
};

}  // namespace qv::testing
