// The default relay a test host may put in the built-in one's place. Each
// case runs in a fresh process (death tests in the re-executing style): the
// replacement holds for the whole process and is refused once anything
// read the address. The cases stand with the chat because they follow the
// replacement into sending and the relay list.
#include "relay/default_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "app/app_state.hpp"
#include "chat/send.hpp"
#include "core/onion.hpp"
#include "crypto/address.hpp"

namespace qv::relay {
namespace {

std::string other_onion() {
  crypto::Array<32> key{};
  key.fill(0x5C);
  return crypto::onion_v3_address(key) + ".onion";
}

TEST(DefaultRelayDeathTest, AReplacementBeforeStartHoldsForTheRelayChoices) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string other = other_onion();
        // Refused, nothing changed: then the real one, typed in capitals.
        if (replace_default_relay_before_start("kisa.onion")) std::_Exit(1);
        std::string typed = other;
        std::ranges::transform(typed, typed.begin(), [](char c) { return std::toupper(c); });
        if (!replace_default_relay_before_start(typed)) std::_Exit(2);
        if (default_relay_onion() != other) std::_Exit(3);
        // Sending and the relay list follow it; the built-in one is gone.
        if (chat::production_send_seams().default_relay != other) std::_Exit(4);
        app::AppState state;
        const auto candidates = chat::load_relay_candidates(state);
        if (!candidates || *candidates != std::vector<std::string>{other}) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DefaultRelayDeathTest, WithoutAReplacementTheBuiltInOneIsTheDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (default_relay_onion() != core::kDefaultRelayOnion) std::_Exit(1);
        app::AppState state;
        const auto candidates = chat::load_relay_candidates(state);
        if (!candidates || *candidates != std::vector<std::string>{*core::capa_host_opt()}) {
          std::_Exit(2);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DefaultRelayDeathTest, AReplacementAfterTheAddressWasReadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)default_relay_onion();
        (void)replace_default_relay_before_start(other_onion());
      },
      "default relay replaced after it was read");
}

}  // namespace
}  // namespace qv::relay
