#include "core/group_inbox.hpp"

#include <gtest/gtest.h>

#include "core/frame.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/labels.hpp"
#include "tests/fixtures/group_world.hpp"

namespace qv::core {
namespace {

using crypto::Array;
using crypto::as_bytes;
using crypto::Bytes;
using crypto::ByteView;
using testing::cheap_solve;
using testing::test_key;

constexpr std::uint64_t kEpoch = 31;

GroupSession member(const std::string& who) {
  static const Array<32> key =
      crypto::wauth_public_key(crypto::wauth_key_from_seed(test_key("group write seed")));
  return new_group_session(0, 3, key, test_key(who + " root"), kEpoch, test_key(who));
}

// Members that share a roster and a group secret, as after a box.
struct Members {
  std::vector<GroupSession> s;
  explicit Members(std::size_t n) {
    crypto::Roster r;
    r.version = kEpoch;
    for (std::size_t i = 0; i < n; ++i) {
      s.push_back(member("member " + std::to_string(i)));
      r.keys.push_back(s.back().member_public);
    }
    for (GroupSession& m : s) {
      m.roster = r;
      m.group_secret = test_key("secret");
    }
  }
};

TEST(SealGroupMessage, RefusalsInTheirOrder) {
  Members g(2);
  GroupSession& a = g.s[0];
  const Bytes too_long(kMaxGroupPlaintext + 1, 'x');

  GroupSession bare = member("bare");
  EXPECT_EQ(seal_group_message(bare, 0, too_long, cheap_solve).error(),
            GroupSendError::GroupTooLarge);
  bare.membership_changing = true;
  EXPECT_EQ(seal_group_message(bare, 0, as_bytes("hi"), cheap_solve).error(),
            GroupSendError::MembershipChanging);
  bare.membership_changing = false;
  EXPECT_EQ(seal_group_message(bare, 0, as_bytes("hi"), cheap_solve).error(),
            GroupSendError::NoSecret);
  bare.group_secret = test_key("secret");
  EXPECT_EQ(seal_group_message(bare, 0, as_bytes("hi"), cheap_solve).error(),
            GroupSendError::NotMember);
  bare.roster = a.roster;  // a roster without the user
  EXPECT_EQ(seal_group_message(bare, 1, as_bytes("hi"), cheap_solve).error(),
            GroupSendError::NotMember);
  bare.roster->keys.clear();
  EXPECT_EQ(seal_group_message(bare, 1, as_bytes("hi"), cheap_solve).error(),
            GroupSendError::NotMember);
  // None of these consumed a counter.
  EXPECT_EQ(bare.send_counters, (std::array<std::uint64_t, 2>{0, 0}));

  // A roster no envelope can be sealed for (64 keys): the counter stays
  // consumed, so it is never used for anything else.
  GroupSession& b = g.s[1];
  b.roster->keys.resize(64, b.roster->keys[0]);
  EXPECT_EQ(seal_group_message(b, 1, as_bytes("hi"), cheap_solve).error(),
            GroupSendError::SealFailed);
  EXPECT_EQ(b.send_counters, (std::array<std::uint64_t, 2>{0, 1}));
}

TEST(SealGroupMessage, SealsForTheNamespaceAndPays) {
  Members g(3);
  GroupSession& a = g.s[1];
  const Bytes longest(kMaxGroupPlaintext, 'y');
  for (const std::uint8_t ns : {0, 1, 1}) {
    const std::uint64_t counter = a.send_counters[ns];
    const auto sealed =
        seal_group_message(a, ns, ns == 0 ? ByteView(longest) : as_bytes("m"), cheap_solve);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(a.send_counters[ns], counter + 1);
    EXPECT_EQ(sealed->inbox, ns == 0 ? crypto::group_ns_key(*a.group_secret)
                                     : crypto::group_ns_media_key(*a.group_secret));
    EXPECT_TRUE(testing::cheap_passes(as_bytes(crypto::label::kPowGrp), sealed->inbox,
                                      sealed->envelope, sealed->pow_counter));
    // Member 2 opens it: sender 1, the counter just taken.
    const crypto::GroupMessageContext ctx = crypto::new_group_message_context(
        g.s[2].roster->keys, g.s[2].group_id, *g.s[2].group_secret, ns == 1, kEpoch,
        g.s[2].member_secret, 2);
    const auto opened = crypto::open_group_envelope(ctx, *g.s[2].group_secret, sealed->envelope);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sender_index, 1);
    EXPECT_EQ(opened->counter, counter);
  }
  EXPECT_EQ(a.send_counters, (std::array<std::uint64_t, 2>{1, 2}));
}

TEST(ChunkGroupMedia, FramesOfGroupSize) {
  struct Case {
    std::size_t size;
    std::size_t frames;
    std::size_t last_frame;
  };
  for (const Case c : {Case{1, 1, 23}, Case{2979, 1, 3001}, Case{2980, 2, 23},
                       Case{153600, 52, 153600 - 51 * 2979 + 22}}) {
    Bytes media(c.size);
    for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<std::uint8_t>(i * 7);
    const auto frames = chunk_group_media(kMediaAudio, media);
    ASSERT_TRUE(frames) << c.size;
    ASSERT_EQ(frames->size(), c.frames);
    EXPECT_EQ(frames->back().size(), c.last_frame);
    Bytes joined;
    std::optional<Array<16>> id;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const crypto::SecretBytes& f = (*frames)[i];
      ASSERT_EQ(f[0], static_cast<std::uint8_t>(FrameTag::MediaChunk));
      ASSERT_LE(f.size(), kMaxGroupPlaintext);
      const auto chunk = parse_media_chunk(f.view().subspan(1));
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->index, i);
      EXPECT_EQ(chunk->count, c.frames);
      EXPECT_EQ(chunk->kind, kMediaAudio);
      if (id) {
        EXPECT_EQ(chunk->media_id, *id);
      }
      id = chunk->media_id;
      joined.insert(joined.end(), chunk->data.begin(), chunk->data.end());
    }
    EXPECT_EQ(joined, media);
  }
  EXPECT_EQ(chunk_group_media(kMediaPhoto, {}).error(), GroupSendError::GroupTooLarge);
  EXPECT_EQ(chunk_group_media(kMediaPhoto, Bytes(153601)).error(), GroupSendError::GroupTooLarge);
  // Every media gets its own id.
  const auto one = chunk_group_media(kMediaPhoto, Bytes(10));
  const auto two = chunk_group_media(kMediaPhoto, Bytes(10));
  EXPECT_NE(parse_media_chunk(one->front().view().subspan(1))->media_id,
            parse_media_chunk(two->front().view().subspan(1))->media_id);
}

TEST(MarkSeen, Verdicts) {
  struct Step {
    std::uint8_t sender;
    std::uint64_t counter;
    SeenVerdict verdict;
    std::uint64_t gap;
  };
  const Step steps[] = {
      {1, 1025, SeenVerdict::TooFarAhead, 0},  // a first counter above 1024
      {1, 1024, SeenVerdict::Fresh, 0},        // the highest first counter
      {1, 1024, SeenVerdict::Duplicate, 0},
      {2, 0, SeenVerdict::Fresh, 0},
      {2, 0, SeenVerdict::Duplicate, 0},
      {2, 1000, SeenVerdict::Fresh, 999},
      {2, 1000 + 1024, SeenVerdict::Fresh, 1023},  // exactly 1024 ahead
      {2, 2024 + 1025, SeenVerdict::TooFarAhead, 0},
      {2, 2024 - 64, SeenVerdict::Fresh, 0},  // late, 64 behind
      {2, 2024 - 65, SeenVerdict::TooOld, 0},
      {2, 2024 - 64, SeenVerdict::Duplicate, 0},
      {2, 2023, SeenVerdict::Fresh, 0},  // late within the window: no gap
      {63, 7, SeenVerdict::Fresh, 0},
      {64, 0, SeenVerdict::TooOld, 0},  // no such member index
      {255, 0, SeenVerdict::TooOld, 0},
  };
  GroupSession s = member("a");
  for (const Step& st : steps) {
    const SeenResult r = mark_seen(s, 0, st.sender, st.counter);
    EXPECT_EQ(r.verdict, st.verdict) << int(st.sender) << " " << st.counter;
    EXPECT_EQ(r.gap, st.gap) << int(st.sender) << " " << st.counter;
  }
  EXPECT_EQ(s.gaps, (std::map<std::uint8_t, std::uint64_t>{{2, 999 + 1023}}));
  EXPECT_EQ(s.seen_messages.latest[2], 2024u);
  EXPECT_TRUE(s.seen_media.pairs.empty());
  // The media namespace has its own set but shares the gaps.
  EXPECT_EQ(mark_seen(s, 1, 2, 0).verdict, SeenVerdict::Fresh);
  EXPECT_EQ(mark_seen(s, 1, 2, 3).gap, 2u);
  EXPECT_EQ(s.gaps[2], 999u + 1023u + 2u);

  // Near the top of the counter space nothing overflows.
  GroupSession t = member("b");
  const std::uint64_t top = ~std::uint64_t{0};
  t.seen_messages.latest[4] = top - 10;
  EXPECT_EQ(mark_seen(t, 0, 4, top).verdict, SeenVerdict::Fresh);
  EXPECT_EQ(mark_seen(t, 0, 4, 0).verdict, SeenVerdict::TooOld);
}

TEST(GroupRemovedNotice, OneEmojiInFront) {
  const std::string line = group_removed_notice(0);
  EXPECT_EQ(line,
            "👥 Grup 0: Yönetici artık BU GRUPTA olmadığını bildirdi (çıkarıldın ya da grup "
            "dağıtıldı) — grubun mesajlarını artık alamayacaksın. (Bu bir bildirimdir; grup "
            "kaydın silinmedi.)");
  EXPECT_EQ(line.find("👥", 1), std::string::npos);
  EXPECT_TRUE(group_removed_notice(3).starts_with("👥 Grup 3: Yönetici"));
}

}  // namespace
}  // namespace qv::core
