#pragma once
// Shared by the fixture tests of commands that send on a contact's channel
// (deputy frames, the farewell): contacts from real pairings whose peers'
// channels read what reached the test relays, the relays behind the SOCKS5
// fixture (the built-in default relay forwarded to `a`, kSavedRelay to
// `b`), and send seams with a cheap proof of work.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat/chat_test_support.hpp"
#include "chat/open_chat.hpp"
#include "chat/relay_test_support.hpp"
#include "chat/send.hpp"
#include "core/onion.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "crypto/pow.hpp"
#include "custody/persist.hpp"
#include "relay/connection.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"

namespace qv::chat::testing {

// A valid relay address of a made-up key.
inline std::string onion_of(std::string_view seed) {
  return crypto::onion_v3_address(crypto::sha256(crypto::as_bytes(seed))) + ".onion";
}
inline const std::string kSavedRelay = onion_of("saved relay");

struct PairedRelays {
  // Media cases write up to 39 records per case.
  qv::testing::TestRelay a{cheap_relay(std::chrono::milliseconds(120000))},
      b{cheap_relay(std::chrono::milliseconds(120000))};
  qv::testing::SocksProxy proxy;
  std::string default_host = *core::normalize_onion_address(core::kDefaultRelayOnion);

  PairedRelays() {
    proxy.forward(default_host, a.port());
    proxy.forward(kSavedRelay, b.port());
    relay::socks_port.store(proxy.port());
  }
  ~PairedRelays() { relay::socks_port.store(0); }
  std::size_t requests() const { return a.requests().size() + b.requests().size(); }
};

class PairedChatFixture : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    start_tor();
    relays_ = std::make_unique<PairedRelays>();
    seams_.timing = {[](std::chrono::milliseconds) {}, std::chrono::milliseconds(2000),
                     std::chrono::milliseconds(5000)};
    seams_.solve = cheap_solve;
    seams_.default_relay = core::kDefaultRelayOnion;
    seams_.hooks = {[this](std::string_view point) {
      if (on_point_) on_point_(point);
    }};
  }
  void TearDown() override { relays_.reset(); }

  // New relays and proxy (the old ones go first: they unset the SOCKS
  // port).
  void fresh_relays() {
    relays_.reset();
    relays_ = std::make_unique<PairedRelays>();
  }

  // Contacts 0 to n−1 from real pairings, each with its peer's channel kept
  // to read what reaches the relays; their safety numbers marked compared
  // when `verified`. The vault holds them; no chat is open.
  void pair(std::size_t n, bool verified = true) {
    core::AccountState account = custody::testing::account_named("aaaa.onion", 1);
    for (std::size_t i = 0; i < n; ++i) {
      const Handshakes h = pairing_handshakes();
      auto mine = establish_paired_channel(h.invitee);
      auto theirs = establish_paired_channel(h.inviter);
      ASSERT_TRUE(mine && theirs);
      core::Contact c = contact_with(core::encode_channel_checkpoint(*mine), tag_of(i));
      c.sas_verified = verified;
      core::insert_contact(account.contacts, std::move(c));
      peers_.push_back(std::move(*theirs));
    }
    install(std::move(account));
    ASSERT_TRUE(custody::persist_session(**state_.session->lock()).has_value());
  }
  std::expected<nlohmann::json, std::string> open(std::uint64_t i) {
    return detail::open_contact(state_, sink_, i, {{}, core::kDefaultRelayOnion});
  }

  // The frames contact i's peer opens from `relay`, in order, from where it
  // stopped reading.
  std::vector<crypto::Bytes> peer_reads(std::size_t i, const qv::testing::TestRelay& relay) {
    std::vector<crypto::Bytes> frames;
    core::Channel& peer = peers_[i];
    for (std::uint64_t index = peer.recv_cursor;; ++index) {
      const auto at = core::recv_slot_address(peer, index);
      if (!at) break;
      const auto blob = relay.stored(at->address);
      if (!blob) break;
      auto frame = core::channel_receive(peer, index, *blob);
      EXPECT_TRUE(frame.has_value()) << "index " << index;
      if (!frame) break;
      const auto v = frame->view();
      frames.emplace_back(v.begin(), v.end());
    }
    return frames;
  }
  std::vector<crypto::Bytes> peer_reads(std::size_t i) { return peer_reads(i, relays_->a); }

  static crypto::Bytes bytes_of(const crypto::SecretBytes& s) {
    return crypto::Bytes(s.view().begin(), s.view().end());
  }

  std::unique_ptr<PairedRelays> relays_;
  SendSeams seams_;
  std::function<void(std::string_view)> on_point_;
  std::vector<core::Channel> peers_;
};

}  // namespace qv::chat::testing
