#include "groups/friends.hpp"

#include <gtest/gtest.h>

#include "app/events.hpp"
#include "core/frame.hpp"
#include "core/group_friend.hpp"
#include "groups/group_test_support.hpp"
#include "groups/group_texts.hpp"
#include "groups/poll_tick.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using nlohmann::json;

// Two accounts in one four-member group (slot 1, administrator 0, no
// member names): A, the fixture's own state, is member 1; B, a second
// application state beside it, is member 2. Both post to and poll the same
// in-memory relay.
class GroupFriends : public GroupsFixture {
 public:
  void SetUp() override {
    GroupsFixture::SetUp();
    world_.publish_first();
    world_.publish_next({"b", "c", "d"});
    open_session(0);
    state_.group_sessions->lock()->push_back(joined_member(world_, 1));
    *b_.session->lock() = chat::testing::make_session(chat::testing::account_named("bbbb.onion", 2),
                                                      chat::testing::kMaster, vault_.unlock_key);
    b_.group_sessions->lock()->push_back(joined_member(world_, 2));
    *b_.relay_addr->lock() = std::string(kSavedRelay);
  }

  // One tick of the group's message inbox.
  json tick(app::AppState& s, app::testing::RecordingSink& sink) {
    s.group_tick_counter->store(2);
    auto r = group_poll_tick(s, sink, relay());
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : json();
  }
  json tick_a() { return tick(state_, sink_); }
  json tick_b() { return tick(b_, b_sink_); }

  static std::vector<std::string> petnames(app::AppState& s) {
    std::vector<std::string> out;
    auto session = s.session->lock();
    for (const auto& slot : (*session)->account.contacts)
      if (const core::Contact* c = slot.contact()) out.push_back(c->petname);
    return out;
  }
  static std::vector<app::FriendRequest> queued(app::AppState& s) {
    auto list = s.friend_requests->lock();
    return *list;
  }
  static void fill_contacts(app::AppState& s) {
    auto session = s.session->lock();
    auto& contacts = (*session)->account.contacts;
    for (std::uint8_t tag = 0x40; core::has_free_contact_slot(contacts); ++tag)
      core::insert_contact(contacts, chat::testing::contact_with(std::nullopt, tag));
  }
  // Forgets what the group has read, as a restart from an older anchor
  // would: the next tick reads the inbox from the start again.
  static void reread(app::AppState& s) {
    auto groups = s.group_sessions->lock();
    groups->front().inbox_cursors = {};
    groups->front().seen_messages = {};
  }

  // A record posted by member `from` of the world (as its own client would
  // seal it), with the cheap proof of work.
  void post_as(std::size_t from, crypto::ByteView record) {
    core::GroupSession s = joined_member(world_, from);
    s.send_counters[core::kGroupMessages] = next_counter_++;
    fake_.post(sealed_on(s, core::kGroupMessages, record));
  }
  // A's request to member `to` with a chosen request id.
  crypto::SecretBytes request_from_a(std::uint8_t to, std::uint64_t id) {
    const core::GroupSession a = joined_member(world_, 1);
    auto pair = core::friend_pair(a, to);
    EXPECT_TRUE(pair.has_value());
    auto session = state_.session->lock();
    return core::build_friend_request(*pair, (*session)->account.account_secret.view(), id, now_);
  }

  app::AppState b_;
  app::testing::RecordingSink b_sink_;
  GroupWorld world_{1, 1};
  std::uint64_t next_counter_ = 100;
};

TEST_F(GroupFriends, RequestAcceptAndTickMakeBothContactsWithOneSafetyNumber) {
  ASSERT_EQ(group_friend_request(state_, relay(), 1, 2), json(nullptr));

  // B's tick queues it and shows the notice.
  json r = tick_b();
  ASSERT_EQ(r["messages"].size(), 1u);
  EXPECT_EQ(r["messages"][0]["friendReq"], 1);
  EXPECT_EQ(r["messages"][0]["senderIdx"], 1);
  EXPECT_EQ(r["messages"][0]["text"],
            "👥 üye 1 seni arkadaş olarak eklemek istiyor — Üyeler bölümünden kabul et ya da "
            "reddet.");
  EXPECT_EQ(r["dropped"], 0);
  ASSERT_EQ(queued(b_).size(), 1u);

  auto accepted = group_friend_accept(b_, b_sink_, relay(), 1, 1);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(*accepted, json(0));
  EXPECT_TRUE(queued(b_).empty());
  EXPECT_EQ(petnames(b_), std::vector<std::string>{"grup üyesi 1"});
  const auto b_paired = b_sink_.named(app::event::paired);
  ASSERT_EQ(b_paired.size(), 1u);
  EXPECT_EQ(b_paired[0].payload["role"], "davetli");
  EXPECT_EQ(b_paired[0].payload["contact"], 0);

  // A's tick completes the pairing from the answer.
  r = tick_a();
  ASSERT_EQ(r["messages"].size(), 1u);
  EXPECT_EQ(r["messages"][0]["friendDone"], 2);
  EXPECT_EQ(r["messages"][0]["text"], "✓ üye 2 arkadaş isteğini kabul etti — artık kişilerinde.");
  EXPECT_EQ(petnames(state_), std::vector<std::string>{"grup üyesi 2"});
  const auto a_paired = sink_.named(app::event::paired);
  ASSERT_EQ(a_paired.size(), 1u);
  EXPECT_EQ(a_paired[0].payload["role"], "davetçi");
  EXPECT_EQ(a_paired[0].payload["sas"], b_paired[0].payload["sas"]);
  EXPECT_FALSE(a_paired[0].payload["sas"].get<std::string>().empty());

  // Neither side is open to sending before the number was compared.
  {
    auto s = state_.session->lock();
    EXPECT_FALSE(core::contact_at((*s)->account.contacts, 0)->sas_verified);
  }

  // The answer read a second time adds no second contact.
  reread(state_);
  r = tick_a();
  ASSERT_EQ(r["messages"].size(), 1u);
  EXPECT_EQ(r["messages"][0]["text"],
            "⚠ arkadaş yanıtı tamamlanamadı (" + std::string(kAlreadyContact) + ").");
  EXPECT_EQ(petnames(state_).size(), 1u);
  EXPECT_EQ(sink_.named(app::event::paired).size(), 1u);

  // Nor does the request, queued again and accepted again.
  reread(b_);
  tick_b();
  ASSERT_EQ(queued(b_).size(), 1u);
  EXPECT_EQ(group_friend_accept(b_, b_sink_, relay(), 1, 1),
            std::unexpected(std::string(kAlreadyContact)));
  EXPECT_EQ(petnames(b_).size(), 1u);
}

TEST_F(GroupFriends, TheTickTakesOnlyRequestsForTheUserAndKeepsTheLaterOfOneMember) {
  // To member 3, not to B: dropped.
  post_as(1, request_from_a(3, 7).view());
  // Two to B from member 1: the later stays.
  const crypto::SecretBytes first = request_from_a(2, 111);
  const crypto::SecretBytes second = request_from_a(2, 222);
  post_as(1, first.view());
  post_as(1, second.view());
  // Too short: dropped. B's own post (B's index as the sender) comes back
  // with the others: skipped, not counted as dropped.
  const std::vector<std::uint8_t> short_record = {core::kFriendRequest, 2, 0, 0, 0, 0, 0, 0, 0};
  post_as(1, short_record);
  post_as(2, request_from_a(2, 333).view());

  const json r = tick_b();
  EXPECT_EQ(r["dropped"], 2);
  EXPECT_EQ(r["messages"].size(), 2u);
  const auto list = queued(b_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].group_slot, 1);
  EXPECT_EQ(list[0].from_index, 1);
  EXPECT_EQ(list[0].request_id, 222u);
  EXPECT_EQ(list[0].packet,
            std::vector<std::uint8_t>(second.view().begin() + 10, second.view().end()));

  // Rejecting an unknown pair changes nothing; rejecting the real one
  // forgets it.
  EXPECT_EQ(group_friend_reject(b_, 1, 3), json(nullptr));
  EXPECT_EQ(group_friend_reject(b_, 0, 1), json(nullptr));
  EXPECT_EQ(queued(b_).size(), 1u);
  EXPECT_EQ(group_friend_reject(b_, 1, 1), json(nullptr));
  EXPECT_TRUE(queued(b_).empty());
  EXPECT_EQ(group_friend_accept(b_, b_sink_, relay(), 1, 1),
            std::unexpected(std::string(kNoSuchRequest)));
}

TEST_F(GroupFriends, AnswersThatCannotCompleteGiveTheWarningItem) {
  // An answer to A from member 3 that does not open under its key.
  const std::vector<std::uint8_t> junk(60, 0x5A);
  const crypto::SecretBytes bogus = core::friend_frame(core::kFriendAcceptance, 1, 9, junk);
  post_as(3, bogus.view());
  json r = tick_a();
  ASSERT_EQ(r["messages"].size(), 1u);
  EXPECT_EQ(r["messages"][0]["friendDone"], 3);
  EXPECT_EQ(r["messages"][0]["text"], "⚠ arkadaş yanıtı tamamlanamadı (yanıt açılamadı).");
  EXPECT_TRUE(petnames(state_).empty());

  // A real answer while A's 24 slots are used.
  ASSERT_EQ(group_friend_request(state_, relay(), 1, 2), json(nullptr));
  tick_b();
  ASSERT_TRUE(group_friend_accept(b_, b_sink_, relay(), 1, 1).has_value());
  fill_contacts(state_);
  r = tick_a();
  ASSERT_EQ(r["messages"].size(), 1u);
  EXPECT_EQ(r["messages"][0]["text"], "⚠ arkadaş yanıtı tamamlanamadı (kişi listen dolu).");
  EXPECT_EQ(petnames(state_).size(), 24u);
  EXPECT_TRUE(sink_.named(app::event::paired).empty());
}

TEST_F(GroupFriends, RequestRefusalsComeInTheirOrder) {
  struct Case {
    std::uint8_t group;
    std::uint8_t member;
    std::string_view answer;
  };
  const Case cases[] = {
      {2, 2, kGroupNotFound},
      {1, 1, kNotYourself},
      {1, 4, kNoSuchMember},
  };
  for (const Case& c : cases)
    EXPECT_EQ(group_friend_request(state_, relay(), c.group, c.member),
              std::unexpected(std::string(c.answer)))
        << int(c.group) << "/" << int(c.member);

  // Full contacts come before the group; no session before that.
  fill_contacts(state_);
  EXPECT_EQ(group_friend_request(state_, relay(), 2, 1),
            std::unexpected(std::string(kContactsFull)));
  state_.session->lock()->reset();
  EXPECT_EQ(group_friend_request(state_, relay(), 1, 2),
            std::unexpected(std::string(kSessionLocked)));
  state_.relay_addr->lock()->reset();
  EXPECT_EQ(group_friend_request(state_, relay(), 1, 2),
            std::unexpected(std::string(kSaveRelayFirst)));
  EXPECT_EQ(fake_.appends(), 0u);
}

TEST_F(GroupFriends, AnAcceptanceThatCannotBeSavedLeavesNoContactAndARetryMakesOne) {
  ASSERT_EQ(group_friend_request(state_, relay(), 1, 2), json(nullptr));
  tick_b();
  const std::size_t appended = fake_.appends();

  // B's contacts full: refused, the request stays.
  fill_contacts(b_);
  EXPECT_EQ(group_friend_accept(b_, b_sink_, relay(), 1, 1),
            std::unexpected(std::string(kContactsFull)));
  EXPECT_EQ(queued(b_).size(), 1u);
  {
    auto s = b_.session->lock();
    for (std::size_t i = 0; i < core::kContactSlots; ++i)
      core::clear_contact_slot((*s)->account.contacts, i);
  }

  // The vault cannot be written: the contact is taken out again, the
  // request stays, nothing goes to the relay.
  break_the_disk();
  auto failed = group_friend_accept(b_, b_sink_, relay(), 1, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(petnames(b_).empty());
  EXPECT_EQ(queued(b_).size(), 1u);
  EXPECT_EQ(fake_.appends(), appended);
  EXPECT_TRUE(b_sink_.named(app::event::paired).empty());

  mend_the_disk();
  auto done = group_friend_accept(b_, b_sink_, relay(), 1, 1);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(petnames(b_).size(), 1u);
  EXPECT_EQ(fake_.appends(), appended + 1);

  // A session locked before the contact is stored: nothing is stored.
  reread(b_);
  tick_b();
  {
    auto s = b_.session->lock();
    b_.session_generation->fetch_add(1);
    s->reset();
  }
  EXPECT_EQ(group_friend_accept(b_, b_sink_, relay(), 1, 1),
            std::unexpected(std::string(kSessionLocked)));
  EXPECT_EQ(fake_.appends(), appended + 1);
}

TEST(RosterNameAt, EmptyPastTheListNoneWithoutARoster) {
  crypto::Roster r;
  r.member_names = {"", "Ayşe"};
  EXPECT_EQ(roster_name_at(r, 1), "Ayşe");
  EXPECT_EQ(roster_name_at(r, 0), "");
  EXPECT_EQ(roster_name_at(r, 2), "");
  EXPECT_EQ(roster_name_at(std::nullopt, 0), std::nullopt);
}

}  // namespace
}  // namespace qv::groups
