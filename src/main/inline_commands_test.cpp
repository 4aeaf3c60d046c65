// The page's views answered by the dispatcher itself: the group list with
// its clock arithmetic, the request queues, the saved relay and the safety
// number of a waiting pairing request.
#include "main/inline_commands.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/app_state.hpp"
#include "core/group_session.hpp"
#include "core/slots.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "custody/test_support.hpp"

namespace qv::app {
namespace {

using json = nlohmann::json;
using custody::testing::filled;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPeriod = 259200;
// A moment inside period 10000, 100000 seconds after its start.
constexpr std::uint64_t kNow = 10000 * kPeriod + 100000;

core::GroupSession group(std::uint8_t slot, std::uint8_t admin_contact = 4) {
  return core::new_group_session(slot, admin_contact, filled(0x40 + slot), filled(0x50 + slot), 0,
                                 filled(0x11));
}

// A roster of `members` keys, the user's own key at `mine` (when given),
// with these names.
void give_roster(core::GroupSession& g, std::size_t members, std::vector<std::string> names,
                 std::optional<std::size_t> mine = std::nullopt, std::string group_name = "") {
  crypto::Roster r;
  for (std::size_t i = 0; i < members; ++i)
    r.keys.push_back(filled(static_cast<std::uint8_t>(0xA0 + i)));
  if (mine) r.keys[*mine] = g.member_public;
  r.member_names = std::move(names);
  r.group_name = std::move(group_name);
  g.roster = std::move(r);
}

// Opens a session whose account administers the group in `slot` with a box
// of `period`.
void open_admin_session(AppState& state, std::uint8_t slot, std::uint64_t period) {
  core::AccountState account = core::new_account_state(filled(0x11));
  core::AdminGroupRecord record;
  record.slot_number = slot;
  record.box_period = period;
  ASSERT_TRUE(core::upsert_admin_group(account, std::move(record)));
  *state.session->lock() = custody::testing::make_session(std::move(account), filled(1), filled(2));
}

json list_one(AppState& state, std::uint64_t now = kNow) {
  const json l = group_list_at(state, now);
  EXPECT_EQ(l.size(), 1u);
  return l.empty() ? json() : l[0];
}

TEST(GroupList, ALockedSessionWithoutGroupsListsNothing) {
  AppState state;
  EXPECT_EQ(group_list_at(state, kNow), json::array());
  EXPECT_EQ(group_list(state), json::array());
}

TEST(GroupList, AGroupWithoutRosterOrRecordShowsTheDefaults) {
  AppState state;
  state.group_sessions->lock()->push_back(group(1));
  const json g = list_one(state);
  EXPECT_EQ(g, (json{{"index", 1},
                     {"adminContact", 4},
                     {"isAdmin", false},
                     {"epoch", 0},
                     {"members", 0},
                     {"unlocked", false},
                     {"gaps", 0},
                     {"adminDaysLeft", nullptr},
                     {"adminShouldRefresh", false},
                     {"name", ""},
                     {"pendingPublish", false},
                     {"memberNames", json::array()},
                     {"myIdx", nullptr}}));
}

TEST(GroupList, TheRosterGivesCountNamesPaddedAndTheUsersIndex) {
  AppState state;
  {
    core::GroupSession g = group(2, core::kContactRefSelf);
    give_roster(g, 5, {"ayşe", "", "can"}, 3, "kulüp");
    g.epoch = 7;
    g.group_secret.emplace(filled(0x33));
    g.gaps = {{1, 10}, {2, 300}, {4, 5}};
    state.group_sessions->lock()->push_back(std::move(g));
  }
  const json g = list_one(state);
  EXPECT_EQ(g["members"], 5);
  EXPECT_EQ(g["memberNames"], (json{"ayşe", "", "can", "", ""}));
  EXPECT_EQ(g["myIdx"], 3);
  EXPECT_EQ(g["name"], "kulüp");
  EXPECT_EQ(g["epoch"], 7);
  EXPECT_EQ(g["unlocked"], true);
  EXPECT_EQ(g["gaps"], 271);  // 10 + 256 + 5: each count capped at 256
  EXPECT_EQ(g["isAdmin"], true);
  EXPECT_EQ(g["adminContact"], 255);
  // Without the user's record for the slot there is no box to count down,
  // whatever isAdmin says.
  EXPECT_EQ(g["adminDaysLeft"], nullptr);
  EXPECT_EQ(g["adminShouldRefresh"], false);
}

TEST(GroupList, EveryGapCountIsCappedEvenAtTheLargestValue) {
  AppState state;
  {
    core::GroupSession g = group(0);
    for (std::uint16_t s = 0; s < 256; ++s) g.gaps[static_cast<std::uint8_t>(s)] = kMax;
    state.group_sessions->lock()->push_back(std::move(g));
  }
  EXPECT_EQ(list_one(state)["gaps"], 256u * 256u);
}

TEST(GroupList, TheAdministratorsBoxCountsDownByWholeDays) {
  struct Case {
    std::uint64_t period;
    std::uint64_t now;
    json days_left;
    bool refresh;
  };
  const Case cases[] = {
      // The current period: 4 to 7 days left, no refresh.
      {10000, kNow, (10000 * kPeriod + 604800 - kNow) / 86400, false},
      {10000, 10000 * kPeriod, 7, false},
      {10000, 10000 * kPeriod + kPeriod - 1, 4, false},
      // One period behind: refresh, still days left.
      {9999, kNow, (9999 * kPeriod + 604800 - kNow) / 86400, true},
      // Two periods behind and lapsed: 0, never negative.
      {9998, 9998 * kPeriod + 604800, 0, true},
      {9998, 9998 * kPeriod + 604800 + 1, 0, true},
      {0, kNow, 0, true},
      // A period near 2^64: the lapse moment saturates at 2^64 - 1.
      {kMax, kNow, (kMax - kNow) / 86400, false},
      {kMax / kPeriod, kNow, (kMax - kNow) / 86400, false},
      // A clock at 0 (before 1970 counts as 0).
      {0, 0, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.period) + " @ " + std::to_string(c.now));
    AppState state;
    open_admin_session(state, 3, c.period);
    state.group_sessions->lock()->push_back(group(3, core::kContactRefSelf));
    const json g = list_one(state, c.now);
    EXPECT_EQ(g["adminDaysLeft"], c.days_left);
    EXPECT_EQ(g["adminShouldRefresh"], c.refresh);
  }
}

TEST(GroupList, TheRecordAndThePendingPublishBelongToTheirSlotOnly) {
  AppState state;
  open_admin_session(state, 2, 10000);
  *state.pending_publish->lock() = PendingPublish{.slot_number = 2, .plan = std::nullopt};
  {
    auto groups = state.group_sessions->lock();
    groups->push_back(group(1));
    groups->push_back(group(2, core::kContactRefSelf));
    groups->push_back(group(0));
  }
  const json l = group_list_at(state, kNow);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["index"], 1);  // list order, not slot order
  EXPECT_EQ(l[1]["index"], 2);
  EXPECT_EQ(l[2]["index"], 0);
  for (const json& g : l) {
    const bool two = g["index"] == 2;
    EXPECT_EQ(g["pendingPublish"], two);
    EXPECT_EQ(g["adminDaysLeft"].is_null(), !two);
  }
}

TEST(JoinRequests, ListedInQueueOrderAndDismissedPerContact) {
  AppState state;
  {
    auto q = state.join_requests->lock();
    q->push_back({.contact_index = 5});
    q->push_back({.contact_index = 2});
    q->push_back({.contact_index = 5});
    q->push_back({.contact_index = 9});
  }
  EXPECT_EQ(group_join_reqs(state),
            (json{{{"contact", 5}}, {{"contact", 2}}, {{"contact", 5}}, {{"contact", 9}}}));

  const auto first = group_join_req_dismiss(state, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json(nullptr));
  EXPECT_EQ(group_join_reqs(state), (json{{{"contact", 2}}, {{"contact", 9}}}));

  const auto second = group_join_req_dismiss(state, 5);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "bu kişiden bekleyen bir katılım isteği yok");
  EXPECT_EQ(group_join_reqs(state), (json{{{"contact", 2}}, {{"contact", 9}}}));
}

TEST(FriendRequests, TheSendersNameComesFromTheGroupsRosterWhenThere) {
  AppState state;
  {
    core::GroupSession with_names = group(1);
    give_roster(with_names, 4, {"ada", "bora", "cem"});
    core::GroupSession no_roster = group(2);
    auto groups = state.group_sessions->lock();
    groups->push_back(std::move(with_names));
    groups->push_back(std::move(no_roster));
  }
  {
    auto q = state.friend_requests->lock();
    q->push_back({.group_slot = 1, .from_index = 2});
    q->push_back({.group_slot = 1, .from_index = 3});  // past the names list
    q->push_back({.group_slot = 2, .from_index = 0});  // no roster
    q->push_back({.group_slot = 3, .from_index = 0});  // no group in that slot
    q->push_back({.group_slot = 1, .from_index = 0});
  }
  EXPECT_EQ(group_friend_requests(state),
            (json{{{"groupIndex", 1}, {"fromIdx", 2}, {"fromName", "cem"}},
                  {{"groupIndex", 1}, {"fromIdx", 3}, {"fromName", ""}},
                  {{"groupIndex", 2}, {"fromIdx", 0}, {"fromName", ""}},
                  {{"groupIndex", 3}, {"fromIdx", 0}, {"fromName", ""}},
                  {{"groupIndex", 1}, {"fromIdx", 0}, {"fromName", "ada"}}}));
}

TEST(Relay, TheSavedAddressOrNothing) {
  AppState state;
  EXPECT_EQ(get_relay(state), json(""));
  *state.relay_addr->lock() = "abc.onion";
  EXPECT_EQ(get_relay(state), json("abc.onion"));
}

// An open invite in a contact slot and an answer to it, as the inviter
// holds them while the request waits.
struct WaitingPairing {
  AppState state;
  std::size_t slot = 0;
  crypto::Bytes response;
  std::string expected;

  WaitingPairing() {
    core::AccountState account = core::new_account_state(filled(0x11));
    crypto::InviteSecrets secrets = crypto::new_invite_secrets();
    const crypto::PrekeyBundle bundle =
        crypto::build_prekey_bundle(secrets, crypto::expiry_minutes(kNow + 900));
    const auto accepted = crypto::answer_prekey_bundle(bundle, kNow);
    if (!accepted) std::abort();
    response = crypto::encode_invite_response(accepted->response);
    // Another invite holds slot 0, so the waiting one is not in the first.
    (void)core::reserve_contact_slot(account.contacts, crypto::new_invite_secrets());
    slot = core::reserve_contact_slot(account.contacts, std::move(secrets)).value();
    expected = crypto::pending_response_safety_number(*account.contacts[slot].pending_secrets(),
                                                      accepted->response);
    *state.session->lock() =
        custody::testing::make_session(std::move(account), filled(1), filled(2));
    *state.pending_pair->lock() = PendingPairRequest{.slot_index = slot, .response = response};
  }
};

TEST(PairPendingSas, TheNumberOfTheWaitingAnswerComputedAfresh) {
  WaitingPairing p;
  ASSERT_EQ(p.slot, 1u);
  EXPECT_EQ(pair_pending_sas(p.state), json(p.expected));
  EXPECT_FALSE(p.expected.empty());
  // Another answer in the cell: its own number, nothing cached.
  WaitingPairing other;
  p.state.pending_pair->lock()->value().response = other.response;
  const json changed = pair_pending_sas(p.state);
  ASSERT_TRUE(changed.is_string());
  EXPECT_NE(changed, json(p.expected));
}

TEST(PairPendingSas, NullWheneverTheNumberCannotBelongToTheWaitingRequest) {
  {
    AppState nothing_waits;
    EXPECT_EQ(pair_pending_sas(nothing_waits), json(nullptr));
  }
  {
    WaitingPairing p;
    p.state.pending_pair->lock()->value().response = {1, 2, 3};  // does not decode
    EXPECT_EQ(pair_pending_sas(p.state), json(nullptr));
  }
  {
    WaitingPairing p;
    p.state.pending_pair->lock()->value().slot_index = 24;  // no such slot
    EXPECT_EQ(pair_pending_sas(p.state), json(nullptr));
    p.state.pending_pair->lock()->value().slot_index = 2;  // an empty slot
    EXPECT_EQ(pair_pending_sas(p.state), json(nullptr));
  }
  {
    WaitingPairing p;  // the invite was withdrawn: the slot is no longer pending
    ASSERT_TRUE(core::release_pending_slot((*p.state.session->lock())->account.contacts, p.slot));
    EXPECT_EQ(pair_pending_sas(p.state), json(nullptr));
  }
  {
    WaitingPairing p;  // the account was locked
    p.state.session->lock()->reset();
    EXPECT_EQ(pair_pending_sas(p.state), json(nullptr));
  }
}

}  // namespace
}  // namespace qv::app
