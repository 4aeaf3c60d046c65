#pragma once
// What the group tests with whole instances share: the time a control box
// may take, the start of three instances with the first one's group
// founded, and a pairing through that group's invite.

#include <gtest/gtest.h>

#include "tests/headless/pairing_world.hpp"

namespace qv::testing {

// A control box's twelve proofs of work on a loaded machine, under the
// sanitizers too.
inline constexpr HeadlessInstance::Ms kBoxLimit{600000};

// Tor and an account for each (left open), and A's group founded in slot 0.
inline void found_among_three(WorldInstance& a, WorldInstance& b, WorldInstance& c) {
  using Json = nlohmann::json;
  ASSERT_NO_FATAL_FAILURE(bring_up({&a, &b, &c}, /*unlock=*/false));
  ASSERT_EQ(a->call("group_create", Json::object(), kBoxLimit), HeadlessInstance::Answer(Json(0)));
}

// A pairing through the group's invite: inviter `admin`, its contact
// `index`; the member sees the administrator as contact 0.
inline void pair_through_group_invite(WorldInstance& admin, WorldInstance& member, int index) {
  using Json = nlohmann::json;
  using Answer = HeadlessInstance::Answer;
  const Answer link =
      admin->call("create_invite", {{"ttlSecs", 600}, {"groupIndex", 0}}, kPowLimit);
  ASSERT_TRUE(link.has_value() && link->is_string()) << (link ? link->dump() : link.error());
  ASSERT_EQ(member->call("accept_invite", {{"link", *link}}), Answer(Json(nullptr)));
  (void)admin->wait_event("qv-pair-request", kPowLimit + kRoundsLimit);
  ASSERT_EQ(admin->call("pair_approve"), Answer(Json(nullptr)));
  EXPECT_EQ(admin->wait_event("qv-paired", kRoundsLimit)["contact"], index);
  EXPECT_EQ(member->wait_event("qv-paired", kRoundsLimit)["contact"], 0);
}

}  // namespace qv::testing
