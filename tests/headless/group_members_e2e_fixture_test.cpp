// Three whole instances in one group: the administrator A admits B and C
// (each pairs with A through the group's invite and asks to join); B and C
// become contacts through the group and write to each other once they
// compared the safety number; A removes C, who learns it at its next sync,
// and disbands the group, which B, the last member, learns the same way.
// The cheap world's proofs of work and vaults (pairing_world.hpp), tor
// against scripted control servers.

#include <gtest/gtest.h>

#include "tests/headless/group_world.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using Answer = HeadlessInstance::Answer;

// Ticks until one polls group slot 0's message inbox; that tick's answer.
Json message_tick(WorldInstance& x) {
  for (int i = 0; i < 8; ++i) {
    const Answer t = x->call("group_poll_tick", Json::object(), kPowLimit);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
    if (!t) return Json();
    if ((*t)["cover"] == false && (*t)["groupIndex"] == 0 && (*t)["mediaRing"] == false) return *t;
  }
  ADD_FAILURE() << x.name() << ": no tick polled the group's messages";
  return Json();
}

// `member` pairs with the administrator through the group's invite, asks
// to join, and the administrator admits it as its contact `contact`; the
// admission reaches the member over its open chat with the administrator.
void join(WorldInstance& admin, WorldInstance& member, int contact) {
  ASSERT_NO_FATAL_FAILURE(pair_through_group_invite(admin, member, contact));

  ASSERT_EQ(member->call("group_join_request", {{"contact", 0}}, kPowLimit), Answer(Json(nullptr)));
  (void)admin->wait_event("qv-join-req", kRoundsLimit);
  ASSERT_EQ(admin->call("group_admit", {{"index", 0}, {"contact", contact}}, kBoxLimit),
            Answer(Json(nullptr)));
  (void)member->wait_event("qv-groups-changed", kPowLimit + kRoundsLimit);
  const Answer list = member->call("group_list");
  ASSERT_TRUE(list.has_value() && list->size() == 1) << (list ? list->dump() : list.error());
}

TEST(GroupMembersE2E, FriendsThroughTheGroupThenARemovalAndTheDisband) {
  PairingWorld world;
  auto a = world.instance("a");
  auto b = world.instance("b");
  auto c = world.instance("c");
  ASSERT_NO_FATAL_FAILURE(found_among_three(*a, *b, *c));
  ASSERT_NO_FATAL_FAILURE(join(*a, *b, 0));
  ASSERT_NO_FATAL_FAILURE(join(*a, *c, 1));
  // Both members read the roster of three (B member 1, C member 2).
  for (WorldInstance* x : {b.get(), c.get()}) {
    const Answer s = (*x)->call("group_sync", {{"index", 0}}, kPowLimit);
    ASSERT_TRUE(s.has_value()) << s.error();
  }

  // --- B asks C; C's tick shows the request, C accepts.
  ASSERT_EQ(b->host().call("group_friend_request", {{"index", 0}, {"memberIdx", 2}}, kPowLimit),
            Answer(Json(nullptr)));
  Json tick = message_tick(*c);
  ASSERT_EQ(tick["messages"].size(), 1u) << tick.dump();
  EXPECT_EQ(tick["messages"][0]["friendReq"], 1);
  const Answer queued = c->host().call("group_friend_requests");
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(*queued, Json::array({Json{{"groupIndex", 0}, {"fromIdx", 1}, {"fromName", ""}}}));
  EXPECT_EQ(c->host().call("group_friend_accept", {{"index", 0}, {"fromIdx", 1}}, kPowLimit),
            Answer(Json(1)));
  const Json c_paired = c->host().wait_event("qv-paired", kRoundsLimit);
  EXPECT_EQ(c_paired["role"], "davetli");
  EXPECT_EQ(c_paired["contact"], 1);

  // --- B's tick completes the pairing: the same safety number.
  tick = message_tick(*b);
  ASSERT_EQ(tick["messages"].size(), 1u) << tick.dump();
  EXPECT_EQ(tick["messages"][0]["friendDone"], 2);
  const Json b_paired = b->host().wait_event("qv-paired", kRoundsLimit);
  EXPECT_EQ(b_paired["role"], "davetçi");
  EXPECT_EQ(b_paired["contact"], 1);
  EXPECT_EQ(b_paired["sas"], c_paired["sas"]);

  // --- Once compared, C writes first (the acceptor holds the first
  // sending chain) and B answers; each chat is open since the pairing.
  for (WorldInstance* x : {b.get(), c.get()})
    EXPECT_EQ((*x)->call("mark_sas_verified", {{"index", 1}}), Answer(Json(nullptr)));
  EXPECT_EQ(c->host().call("send_message", {{"text", "merhaba B, gruptan geldim"}}, kPowLimit),
            Answer(Json(nullptr)));
  EXPECT_EQ(b->host().wait_event("qv-message", kRoundsLimit),
            (Json{{"index", 1}, {"text", "merhaba B, gruptan geldim"}}));
  EXPECT_EQ(b->host().call("send_message", {{"text", "hoş geldin C"}}, kPowLimit),
            Answer(Json(nullptr)));
  EXPECT_EQ(c->host().wait_event("qv-message", kRoundsLimit),
            (Json{{"index", 1}, {"text", "hoş geldin C"}}));

  // --- A removes C; C's next sync finds itself removed.
  EXPECT_EQ(a->host().call("group_remove_member", {{"index", 0}, {"memberIdx", 2}}, kBoxLimit),
            Answer(Json(true)));
  Answer sync = c->host().call("group_sync", {{"index", 0}}, kPowLimit);
  ASSERT_TRUE(sync.has_value()) << sync.error();
  EXPECT_EQ((*sync)["status"], "removed");
  // B reads the same box and stays, now one of two (a sync moves a member
  // one version on at a time).
  sync = b->host().call("group_sync", {{"index", 0}}, kPowLimit);
  ASSERT_TRUE(sync.has_value()) << sync.error();
  EXPECT_EQ((*sync)["status"], "updated");
  EXPECT_EQ((*sync)["members"], 2);

  // --- A disbands; B, the last member, learns it at its next sync.
  EXPECT_EQ(a->host().call("group_disband", {{"index", 0}, {"force", false}}, kBoxLimit),
            Answer(Json(true)));
  EXPECT_EQ(a->host().call("group_list"), Answer(Json::array()));
  sync = b->host().call("group_sync", {{"index", 0}}, kPowLimit);
  ASSERT_TRUE(sync.has_value()) << sync.error();
  EXPECT_EQ((*sync)["status"], "removed");

  end_cleanly({a.get(), b.get(), c.get()});
}

}  // namespace
}  // namespace qv::testing
