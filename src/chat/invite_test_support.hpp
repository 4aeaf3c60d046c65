#pragma once
// Shared by the invite tests: an application with a stand-in for the
// running tor, an open session without a vault behind it, and invite hooks
// whose clocks the test sets and whose task starter records instead of
// polling.

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "app/events.hpp"
#include "chat/invite.hpp"
#include "core/slots.hpp"
#include "custody/test_support.hpp"
#include "platform/process.hpp"
#include "tor/launch.hpp"

namespace qv::chat::testing {

using custody::testing::account_named;
using custody::testing::filled;
using custody::testing::make_session;

// One application with its invite seams; tests may build several.
class InviteWorld {
 public:
  InviteWorld() {
    hooks_.solve = [](crypto::ByteView, crypto::View<32>, crypto::ByteView) -> std::uint64_t {
      return 0;
    };
    hooks_.timing = {[](std::chrono::milliseconds) {}, std::chrono::milliseconds(500),
                     std::chrono::milliseconds(2000)};
    hooks_.unix_now = [this] { return unix_now_; };
    hooks_.steady_now = [this] { return steady_now_; };
    hooks_.default_relay = std::nullopt;
    hooks_.start_task = [this](app::Application&, InviteTaskStart start) {
      std::lock_guard l(started_mutex_);
      started_.push_back(std::move(start));
    };
  }

  // A child process in tor_cell, as a started tor leaves it; dropping it
  // kills the child.
  void start_tor_stand_in() {
    auto child = platform::ChildProcess::spawn("/bin/sleep", {"600"});
    ASSERT_TRUE(child.has_value()) << child.error();
    state().tor_cell.lock()->emplace(std::move(*child), tor::TorLaunch{});
  }
  void open_session(std::string_view relay = "", std::uint8_t secret = 7) {
    state().session->lock()->emplace(
        make_session(account_named(relay, secret), filled(2), filled(3)));
  }
  void close_session() { state().session->lock()->reset(); }

  std::expected<nlohmann::json, std::string> create(std::uint32_t ttl,
                                                    std::optional<std::uint8_t> group = {}) {
    return detail::create_invite(app_.app(), ttl, group, hooks_);
  }

  core::ContactSlotState slot_state(std::size_t i) {
    auto s = state().session->lock();
    return s->has_value() ? (*s)->account.contacts[i].state() : core::ContactSlotState::Empty;
  }
  std::size_t pending_slots() {
    std::size_t n = 0;
    auto s = state().session->lock();
    for (const auto& slot : (*s)->account.contacts) n += slot.pending() ? 1 : 0;
    return n;
  }
  std::optional<app::PendingInvite> open_invite() { return *state().pending_invite->lock(); }
  std::vector<InviteTaskStart> started() {
    std::lock_guard l(started_mutex_);
    std::vector<InviteTaskStart> out;
    for (auto& s : started_)
      out.push_back({s.slot_index, s.token, s.deadline, s.link_secret.clone(), s.relay});
    return out;
  }

  app::AppState& state() { return app_.state(); }

  app::testing::TestApp app_;
  InviteHooks hooks_;
  std::uint64_t unix_now_ = 1'800'000'000;
  std::chrono::steady_clock::time_point steady_now_{std::chrono::hours(1000)};
  std::mutex started_mutex_;
  std::vector<InviteTaskStart> started_;
};

class InviteFixture : public ::testing::Test, public InviteWorld {};

}  // namespace qv::chat::testing
