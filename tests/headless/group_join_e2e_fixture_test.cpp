// Joining a group through whole instances: the administrator A founds a
// group and pairs with B and then C through the group's invite; each asks
// to join over its chat, A admits each (a box of proofs of work per
// admission, cheap ones as everything in the world), the admission reaches
// the member's open chat and the group appears there. B posts and the ticks
// of A and C show the post; B names itself and, once A's tick has published
// it, everyone's list shows the name.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/headless/group_world.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using Answer = HeadlessInstance::Answer;

// The member asks from its open chat with A; A admits it; the admission
// reaches the member's open chat and the group appears there.
void join(WorldInstance& admin, WorldInstance& member, int index) {
  ASSERT_EQ(member->call("group_join_request", {{"contact", 0}}, kPowLimit), Answer(Json(nullptr)));
  admin->wait_event("qv-join-req", kRoundsLimit);
  const Answer requests = admin->call("group_join_reqs");
  ASSERT_TRUE(requests.has_value());
  ASSERT_EQ(*requests, Json::array({Json{{"contact", index}}}));
  ASSERT_EQ(admin->call("group_admit", {{"index", 0}, {"contact", index}}, kBoxLimit),
            Answer(Json(nullptr)))
      << admin->stderr_text();
  member->wait_event("qv-groups-changed", kPowLimit + kRoundsLimit);
  const auto lines = logs(member);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "👥 Gruba alındın (yerel indeks 0) — listede görünür.");
  EXPECT_EQ(admin->call("group_join_reqs"), Answer(Json::array()));
}

// The group as the instance lists it.
Json group_of(WorldInstance& x) {
  const Answer list = x->call("group_list");
  EXPECT_TRUE(list.has_value() && list->is_array() && list->size() == 1)
      << (list ? list->dump() : list.error());
  return list && list->is_array() && !list->empty() ? (*list)[0] : Json();
}

// Polls until a tick brings the text (the tick cycle visits the message
// inbox once in eight), at most sixteen ticks.
bool tick_until_text(WorldInstance& x, const std::string& text) {
  for (int i = 0; i < 16; ++i) {
    const Answer t = x->call("group_poll_tick", Json::object(), kBoxLimit);
    EXPECT_TRUE(t.has_value()) << (t ? t->dump() : t.error());
    if (!t) return false;
    for (const Json& m : (*t)["messages"]) {
      if (m["text"] == text) return true;
    }
  }
  return false;
}

TEST(GroupJoinE2E, AnAdministratorAdmitsTwoMembersWhoPostAndNameThemselves) {
  PairingWorld world;
  auto a = world.instance("a");
  auto b = world.instance("b");
  auto c = world.instance("c");
  ASSERT_NO_FATAL_FAILURE(found_among_three(*a, *b, *c));

  ASSERT_NO_FATAL_FAILURE(pair_through_group_invite(*a, *b, 0));
  ASSERT_NO_FATAL_FAILURE(join(*a, *b, 0));
  ASSERT_NO_FATAL_FAILURE(pair_through_group_invite(*a, *c, 1));
  ASSERT_NO_FATAL_FAILURE(join(*a, *c, 1));
  EXPECT_EQ(group_of(*a)["members"], 3);

  // The members read the box of three (B's admission box is behind it).
  for (WorldInstance* x : {b.get(), c.get()}) {
    const Answer sync = x->host().call("group_sync", {{"index", 0}}, kBoxLimit);
    ASSERT_TRUE(sync.has_value()) << x->name() << ": " << sync.error();
    const Json g = group_of(*x);
    EXPECT_EQ(g["members"], 3) << x->name();
    EXPECT_EQ(g["unlocked"], true) << x->name();
    EXPECT_EQ(g["adminContact"], 0) << x->name();
  }

  const std::string post = "merhaba, ben B";
  ASSERT_EQ(b->host().call("group_send", {{"index", 0}, {"text", post}}, kPowLimit),
            Answer(Json(nullptr)));
  EXPECT_TRUE(tick_until_text(*a, post));
  EXPECT_TRUE(tick_until_text(*c, post));

  // B's name goes to A over their chat (A opens it to read it), A's next
  // tick publishes it, and the others see it once they have the new box.
  ASSERT_EQ(b->host().call("group_set_my_name", {{"index", 0}, {"name", " Bora "}}, kPowLimit),
            Answer(Json(false)));
  ASSERT_EQ(a->host().call("open_contact", {{"index", 0}}), Answer(Json(nullptr)));
  // A chat quiet for long on a loaded machine may first show the sync-loss
  // line the sweep left; the request's line is the one that names B.
  bool named = false;
  for (int i = 0; i < 4 && !named; ++i) {
    const Json line = a->host().wait_event("qv-message", kRoundsLimit);
    named = line.is_object() && line["text"].is_string() &&
            line["text"].get<std::string>().find("Bora") != std::string::npos;
  }
  EXPECT_TRUE(named);
  const Answer tick = a->host().call("group_poll_tick", Json::object(), kBoxLimit);
  ASSERT_TRUE(tick.has_value()) << tick.error();
  EXPECT_EQ(group_of(*a)["memberNames"], Json::array({"", "Bora", ""}));
  for (WorldInstance* x : {b.get(), c.get()}) {
    ASSERT_TRUE(x->host().call("group_sync", {{"index", 0}}, kBoxLimit).has_value());
    EXPECT_EQ(group_of(*x)["memberNames"], Json::array({"", "Bora", ""})) << x->name();
  }
  end_cleanly({a.get(), b.get(), c.get()});
}

}  // namespace
}  // namespace qv::testing
