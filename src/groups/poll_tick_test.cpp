/*
 * Tests for sync_target, group_media_item and group_poll_tick. The PollTick fixture builds a group
 * in slot 1 with the user as member 1, and can set the tick counter so the next tick polls a
 * chosen inbox. Each test runs one or more ticks against the fake relay, then checks three things:
 * the returned JSON, the polls the fake recorded (inbox, cursor, label), and the group sessions in
 * memory or the account saved to disk.
 */
#include "groups/poll_tick.hpp"

#include <gtest/gtest.h>

#include "core/anchors.hpp"
#include "core/box_period.hpp"
#include "crypto/groupkeys.hpp"
#include "custody/session_lock.hpp"
#include "groups/group_test_support.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using nlohmann::json;

// With slots {1, 3}: c=0 gives slots[0]=1 and c=1 gives slots[1]=3. After that only multiples of
// 20 name a group: c=20 gives slots[(20/20) mod 2]=3, c=40 gives slots[0]=1 and c=60 gives 3. c=2,
// 19 and 21 give none.
TEST(SyncTarget, NamesEveryGroupOnceAfterAnUnlockThenOneEveryTwentyTicks) {
  const std::vector<std::uint8_t> none;
  // With no slots the answer is none even on a twentieth tick.
  EXPECT_EQ(sync_target(none, 0), std::nullopt);
  EXPECT_EQ(sync_target(none, 20), std::nullopt);

  const std::vector<std::uint8_t> slots = {1, 3};
  struct Case {
    std::uint64_t c;
    std::optional<std::uint8_t> target;
  };
  const Case cases[] = {
      {0, 1},  {1, 3}, {2, std::nullopt}, {19, std::nullopt}, {20, 3}, {21, std::nullopt},
      {40, 1}, {60, 3}};
  for (const Case& k : cases) EXPECT_EQ(sync_target(slots, k.c), k.target) << k.c;
}

TEST(GroupMediaItem, FollowsTheKindTable) {
  // Sizes are whole kilobytes rounded down: 1023 bytes shows "0 KB", 2048 shows "2 KB" and 3000
  // shows "2 KB".
  const std::vector<std::uint8_t> photo(1023, 0xAB);
  json p = group_media_item(2, 1, photo);
  EXPECT_EQ(p["kind"], "image");
  EXPECT_EQ(p["note"], "üye 2 · fotoğraf · 0 KB");
  EXPECT_TRUE(p["src"].get<std::string>().starts_with("data:image/jpeg;base64,"));

  // Kind 2 bytes without the Ogg magic are not recognised, so the item carries no src, only a
  // note.
  const std::vector<std::uint8_t> noise(2048, 0x01);
  json a = group_media_item(4, 2, noise);
  EXPECT_EQ(a["kind"], "unknown");
  EXPECT_FALSE(a.contains("src"));
  EXPECT_EQ(a["note"], "üye 4 · tanınmayan ses biçimi · 2 KB");

  std::vector<std::uint8_t> ogg(3000, 0);
  // The literal has a trailing NUL; only its first four bytes are copied into the buffer.
  const char magic[] = "OggS";
  std::copy(magic, magic + 4, ogg.begin());
  json o = group_media_item(1, 2, ogg);
  EXPECT_EQ(o["kind"], "audio");
  EXPECT_TRUE(o["src"].get<std::string>().starts_with("data:audio/ogg;base64,T2dnUw"));
  EXPECT_EQ(o["note"], "üye 1 · ses kaydı · 2 KB · ⚠️ hoparlörden çalar");

  // Kind 9 is outside the table, so its number appears in the note and the bytes are not looked
  // at.
  json u = group_media_item(7, 9, photo);
  EXPECT_EQ(u["kind"], "unknown");
  EXPECT_EQ(u["note"], "üye 7 · bilinmeyen medya tipi 9 · 0 KB");
}

// aim() stores 2 or 3 in the counter. For 2, (2 >> 1) & 3 = 1 picks slot 1 and 2 & 1 = 0 picks the
// message inbox. For 3, the slot is the same and 3 & 1 = 1 picks the media inbox.
class PollTick : public GroupsFixture {
 public:
  // A four-member group (administrator 0) in slot 1; the user is member 1.
  void SetUp() override {
    GroupsFixture::SetUp();
    world_.publish_first();
    world_.publish_next({"b", "c", "d"});
    open_session(0);
    // The user's own membership in the group, placed in the in-memory group sessions.
    state_.group_sessions->lock()->push_back(joined_member(world_, 1));
  }

  // Makes the next tick poll slot 1's message (or media) inbox.
  void aim(bool media = false) { state_.group_tick_counter->store(media ? 3 : 2); }

  // The message inbox key of the fixture's group; the media ring uses group_ns_media_key instead.
  crypto::Array<32> inbox() { return crypto::group_ns_key(world_.group_secret); }

  GroupWorld world_{1, 1};
};

// With no group, every slot is a cover round.
TEST_F(PollTick, WithoutAnyGroupEveryTickIsACoverRoundCyclingTheCoverByte) {
  state_.group_sessions->lock()->clear();
  crypto::Secret<32> secret;
  {
    auto s = state_.session->lock();
    secret = (*s)->account.account_secret.clone();
  }
  for (std::uint64_t c = 0; c < 9; ++c) {
    auto r = group_poll_tick(state_, sink_, relay());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, json({{"cover", true}, {"syncTarget", nullptr}}));
    const auto polls = fake_.polls();
    ASSERT_EQ(polls.size(), c + 1);
    // The cover byte is the counter's low three bits. For example, c=5 polls cover byte 5 and is
    // labelled "g2", because (5 >> 1) & 3 = 2.
    const std::uint8_t b = c & 7;
    EXPECT_EQ(polls.back().inbox, crypto::group_ns_cover(secret, b, core::box_period(now_)));
    EXPECT_EQ(polls.back().cursor, crypto::group_cover_since(secret, b, core::box_period(now_)));
    EXPECT_EQ(polls.back().label, "g" + std::to_string((c >> 1) & 3));
  }
  // The period moves the cover address.
  now_ += 259200;
  // Resetting the counter to 0 reuses cover byte 0, which was also the first poll's byte, so only
  // the new period can change the address.
  state_.group_tick_counter->store(0);
  ASSERT_TRUE(group_poll_tick(state_, sink_, relay()).has_value());
  EXPECT_EQ(fake_.polls().back().inbox, crypto::group_ns_cover(secret, 0, core::box_period(now_)));
  EXPECT_NE(fake_.polls().back().inbox, fake_.polls().front().inbox);
}

TEST_F(PollTick, ALockedSessionAnswersTheCoverShapeWithoutFetching) {
  // With no open session the tick stops before any fetch.
  state_.session->lock()->reset();
  state_.group_sessions->lock()->clear();
  auto r = group_poll_tick(state_, sink_, relay());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["cover"], true);
  EXPECT_TRUE(fake_.polls().empty());
}

TEST_F(PollTick, WithoutARelayTheCounterStays) {
  state_.relay_addr->lock()->reset();
  EXPECT_EQ(group_poll_tick(state_, sink_, relay()), std::unexpected(std::string(kRelayNotSet)));
  // The missing relay is found before the counter moves, so the counter is still 0.
  EXPECT_EQ(state_.group_tick_counter->load(), 0u);
  EXPECT_TRUE(fake_.polls().empty());
}

TEST_F(PollTick, AFailedFetchAnswersItsTextAndKeepsTheCounterAdvanced) {
  aim();
  fake_.poll_error = "grup POLL: kapandı";
  EXPECT_EQ(group_poll_tick(state_, sink_, relay()),
            std::unexpected(std::string("grup yoklanamadı: grup POLL: kapandı")));
  // aim() stored 2, and the failed fetch left 3, so the counter advances before the fetch.
  EXPECT_EQ(state_.group_tick_counter->load(), 3u);
  fake_.poll_error.reset();
  fake_.poll_job_fails = true;
  aim();
  // A job failure is answered with its own description, without the "grup yoklanamadı" prefix.
  EXPECT_EQ(group_poll_tick(state_, sink_, relay()), std::unexpected(std::string("iş düştü")));
}

TEST_F(PollTick, ARealRoundReadsTextsKeepsNoticesAndSavesTheCursor) {
  core::GroupSession m3 = joined_member(world_, 3);
  // Each record's first byte is its kind. Kind 0 is text, and the bytes after it are the text.
  const std::uint8_t bad_utf8[] = {0, 'a', 0xFF, 'b'};
  const std::uint8_t six = 6;
  const std::uint8_t hello[] = {0, 'm', 'e', 'r', 'h', 'a', 'b', 'a'};
  const std::uint8_t other_kind[] = {4, 1};
  fake_.post(sealed_on(world_.admin, 0, hello));
  fake_.post(sealed_on(m3, 0, bad_utf8));
  fake_.post(sealed_on(m3, 0, crypto::ByteView(&six, 1)));  // not the administrator
  fake_.post(sealed_on(m3, 0, crypto::ByteView()));         // empty
  fake_.post(sealed_on(m3, 0, other_kind));
  // Kind 6 from the administrator sets membership_changing and is not counted as dropped.
  fake_.post(sealed_on(world_.admin, 0, crypto::ByteView(&six, 1)));

  aim();
  auto r = group_poll_tick(state_, sink_, relay());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["cover"], false);
  EXPECT_EQ((*r)["groupIndex"], 1);
  EXPECT_EQ((*r)["mediaRing"], false);
  EXPECT_EQ((*r)["rosterBehind"], false);
  EXPECT_EQ((*r)["persistFailed"], false);
  EXPECT_EQ((*r)["syncTarget"], nullptr);
  const json& msgs = (*r)["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], json({{"senderIdx", 0}, {"n", 0}, {"text", "merhaba"}, {"gaps", 0}}));
  EXPECT_EQ(msgs[1]["senderIdx"], 3);
  // The invalid byte 0xFF becomes U+FFFD, encoded as EF BF BD, between "a" and "b".
  EXPECT_EQ(msgs[1]["text"],
            "a\xEF\xBF\xBD"
            "b");
  // Member 3's notice, the empty record and the unknown kind; the
  // administrator's notice adds nothing and holds back sending.
  EXPECT_EQ((*r)["dropped"], 3);
  {
    auto groups = state_.group_sessions->lock();
    EXPECT_TRUE(groups->front().membership_changing);
    // The cursor counts all six records read, dropped ones included.
    EXPECT_EQ(groups->front().inbox_cursors[0], 6u);
  }
  // The anchor with the cursor is in the vault.
  const core::AccountState disk = disk_account();
  ASSERT_EQ(disk.groups.size(), 1u);
  EXPECT_EQ(disk.groups[0].slot_number, 1);
  EXPECT_EQ(disk.groups[0].inbox_cursors[0], 6u);
}

TEST_F(PollTick, AnEmptyFetchStillSavesAndAFailedSaveIsReported) {
  aim();
  auto r = group_poll_tick(state_, sink_, relay());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["messages"], json::array());
  EXPECT_EQ((*r)["media"], json::array());
  EXPECT_EQ((*r)["dropped"], 0);
  EXPECT_EQ((*r)["persistFailed"], false);
  {
    auto s = state_.session->lock();
    // The group's anchor is written into the account even though the fetch was empty.
    EXPECT_EQ((*s)->account.groups.size(), 1u);  // saved although nothing came
  }
  break_the_disk();
  aim();
  r = group_poll_tick(state_, sink_, relay());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["cover"], false);
  // A failed save still answers the real shape, with persistFailed set.
  EXPECT_EQ((*r)["persistFailed"], true);
}

TEST_F(PollTick, AMemberNotInTheRosterDropsEverythingAndKeepsItsCursor) {
  {
    auto groups = state_.group_sessions->lock();
    // A member key matching no one in the roster: every record is dropped.
    groups->front().member_public.fill(0x77);
  }
  const std::uint8_t hello[] = {0, 'x'};
  fake_.post(sealed_on(world_.admin, 0, hello));
  fake_.post(sealed_on(world_.admin, 0, hello));
  aim();
  auto r = group_poll_tick(state_, sink_, relay());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["dropped"], 2);
  // Unlike the valid member's round above, where dropped records still moved the cursor, the
  // cursor stays at 0 here.
  EXPECT_EQ(state_.group_sessions->lock()->front().inbox_cursors[0], 0u);
}

TEST_F(PollTick, TheMediaRingDeliversACompletedPhoto) {
  const std::vector<std::uint8_t> photo(5000, 0xD8);
  auto pieces = core::chunk_group_media(1, photo);
  ASSERT_TRUE(pieces.has_value());
  // 5000 bytes split into two pieces. The note shows 5000 / 1024 = 4 KB once both pieces are
  // joined.
  ASSERT_EQ(pieces->size(), 2u);
  for (const auto& p : *pieces) fake_.post(sealed_on(world_.admin, 1, p.view()));
  aim(true);
  auto r = group_poll_tick(state_, sink_, relay());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["mediaRing"], true);
  ASSERT_EQ((*r)["media"].size(), 1u);
  EXPECT_EQ((*r)["media"][0]["note"], "üye 0 · fotoğraf · 4 KB");
  EXPECT_EQ(fake_.polls().back().inbox, crypto::group_ns_media_key(world_.group_secret));
}

TEST_F(PollTick, ASlotWithoutTheGroupSecretIsACoverRound) {
  // Without the group secret the slot holds no usable group, so the answer has none of the
  // real-round fields.
  state_.group_sessions->lock()->front().group_secret.reset();
  aim();
  auto r = group_poll_tick(state_, sink_, relay());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["cover"], true);
  EXPECT_FALSE(r->contains("rosterBehind"));
}

TEST_F(PollTick, AfterAnUnlockTheFirstTickNamesTheGroupForASync) {
  state_.group_tick_counter->store(0);
  auto r = group_poll_tick(state_, sink_, relay());
  ASSERT_TRUE(r.has_value());
  // Counter 0 with the single slot {1} gives slots[0], which is 1.
  EXPECT_EQ((*r)["syncTarget"], 1);
}

TEST_F(PollTick, ASessionLockedDuringTheFetchLeavesTheCoverShapeAndNothingSaved) {
  const std::uint8_t hello[] = {0, 'x'};
  fake_.post(sealed_on(world_.admin, 0, hello));
  GroupRelay r = relay();
  auto poll = r.poll;
  // The wrapped poll locks the session and opens a new one before returning, so the tick's session
  // no longer matches when it reads the answer.
  r.poll = [&, poll](const std::string& h, const relay::Address& a, std::uint64_t c,
                     const std::string& l) {
    custody::lock_session(state_);
    open_session(0);  // another session opens before the answer is read
    return poll(h, a, c, l);
  };
  aim();
  auto out = group_poll_tick(state_, sink_, r);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, json({{"cover", true}, {"syncTarget", nullptr}}));
  auto s = state_.session->lock();
  // The new session's account gets no anchor from the old round.
  EXPECT_TRUE((*s)->account.groups.empty());
}

}  // namespace
}  // namespace qv::groups
