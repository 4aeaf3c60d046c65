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

GroupSession inbox_member(const std::string& who) {
  static const Array<32> key =
      crypto::wauth_public_key(crypto::wauth_key_from_seed(test_key("group write seed")));
  return new_group_session(0, 3, key, test_key(who + " root"), kEpoch, test_key(who));
}

// Members that share a roster and a group secret, as after a box.
struct InboxMembers {
  std::vector<GroupSession> s;
  explicit InboxMembers(std::size_t n) {
    crypto::Roster r;
    r.version = kEpoch;
    for (std::size_t i = 0; i < n; ++i) {
      s.push_back(inbox_member("member " + std::to_string(i)));
      r.keys.push_back(s.back().member_public);
    }
    for (GroupSession& m : s) {
      m.roster = r;
      m.group_secret = test_key("secret");
    }
  }
};

TEST(SealGroupMessage, RefusalsInTheirOrder) {
  InboxMembers g(2);
  GroupSession& a = g.s[0];
  const Bytes too_long(kMaxGroupPlaintext + 1, 'x');

  GroupSession bare = inbox_member("bare");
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
  InboxMembers g(3);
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
  GroupSession s = inbox_member("a");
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
  GroupSession t = inbox_member("b");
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

InboxItem item(std::uint64_t seq, const SealedGroupMessage& m) {
  return InboxItem{seq, m.envelope};
}

SealedGroupMessage seal(GroupSession& s, std::uint8_t ns, ByteView plaintext) {
  auto sealed = seal_group_message(s, ns, plaintext, cheap_solve);
  if (!sealed) throw std::runtime_error("seal refused");
  return *sealed;
}

std::string text_of(const crypto::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Two sessions that share a roster: what one seals, the other opens, with
// sender, counter and gap; anything of another epoch or namespace, or seen
// before, is dropped.
TEST(ProcessGroupInbox, MessagesBetweenMembers) {
  InboxMembers g(3);
  GroupSession& a = g.s[0];
  GroupSession& b = g.s[2];
  std::vector<InboxItem> items;
  items.push_back(item(1, seal(b, 0, text_frame("selam").view())));   // counter 0
  (void)seal(b, 0, as_bytes("lost"));                                 // counter 1, never fetched
  (void)seal(b, 0, as_bytes("lost"));                                 // counter 2
  items.push_back(item(2, seal(b, 0, text_frame("üçüncü").view())));  // counter 3
  items.push_back(item(3, seal(b, 0, {})));                           // an empty plaintext
  items.push_back(item(4, seal(b, 1, as_bytes("media namespace"))));  // other namespace
  GroupSession later = inbox_member("member 2");
  later.roster = b.roster;
  later.group_secret = test_key("secret");
  later.epoch = kEpoch + 1;
  items.push_back(item(5, seal(later, 0, as_bytes("next epoch"))));
  items.push_back(InboxItem{6, {}});  // not an envelope
  items.push_back(items[0]);          // the first one again

  const InboxBatch batch = process_group_inbox(a, 0, items);
  ASSERT_EQ(batch.messages.size(), 3u);
  EXPECT_EQ(text_of(batch.messages[0].plaintext), std::string("\0selam", 6));
  EXPECT_EQ(batch.messages[0].sender, 2);
  EXPECT_EQ(batch.messages[0].counter, 0u);
  EXPECT_EQ(batch.messages[0].gap, 0u);
  EXPECT_EQ(batch.messages[0].ns, 0);
  EXPECT_EQ(batch.messages[1].counter, 3u);
  EXPECT_EQ(batch.messages[1].gap, 2u);
  EXPECT_TRUE(batch.messages[2].plaintext.empty());
  EXPECT_EQ(batch.dropped, 4u);
  EXPECT_TRUE(batch.media.empty());
  EXPECT_FALSE(batch.membership_notice);
  EXPECT_EQ(total_gaps(a), 2u);
  EXPECT_EQ(a.inbox_cursors, (std::array<std::uint64_t, 2>{6, 0}));  // the highest seq, 6
  EXPECT_EQ(a.empty_polls, 0u);

  // The same entries once more: every one is a duplicate or unreadable.
  const InboxBatch again = process_group_inbox(a, 0, items);
  EXPECT_TRUE(again.messages.empty());
  EXPECT_EQ(again.dropped, items.size());

  // A member without the group secret (after an unlock) drops everything
  // and moves no cursor.
  GroupSession locked = inbox_member("member 1");
  locked.roster = a.roster;
  const InboxBatch none = process_group_inbox(locked, 0, items);
  EXPECT_EQ(none.dropped, items.size());
  EXPECT_EQ(locked.inbox_cursors, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_TRUE(locked.seen_messages.pairs.empty());
  // Nor does one that is no longer in the roster.
  GroupSession gone = inbox_member("member 1");
  gone.group_secret = test_key("secret");
  gone.roster = a.roster;
  gone.roster->keys[1] = a.roster->keys[0];
  EXPECT_EQ(process_group_inbox(gone, 0, items).dropped, items.size());
}

// The inbox gives a member its own posts back among the others'. They are
// not for the member (no tag is written for the sender) and nothing of
// them is lost: skipped, not counted as dropped, and the cursor still
// moves past them.
TEST(ProcessGroupInbox, OnesOwnPostIsSkippedNotDropped) {
  InboxMembers g(3);
  GroupSession& me = g.s[1];
  std::vector<InboxItem> items;
  items.push_back(item(1, seal(me, 0, text_frame("benim").view())));
  items.push_back(item(2, seal(g.s[2], 0, text_frame("onun").view())));
  items.push_back(item(3, seal(me, 0, text_frame("yine benim").view())));
  const InboxBatch batch = process_group_inbox(me, 0, items);
  ASSERT_EQ(batch.messages.size(), 1u);
  EXPECT_EQ(batch.messages[0].sender, 2);
  EXPECT_EQ(batch.dropped, 0u);
  EXPECT_EQ(me.inbox_cursors[0], 3u);
  EXPECT_EQ(total_gaps(me), 0u);

  // Read by another member, the same posts are delivered.
  const InboxBatch other = process_group_inbox(g.s[0], 0, items);
  EXPECT_EQ(other.messages.size(), 3u);
  EXPECT_EQ(other.dropped, 0u);
}

TEST(ProcessGroupInbox, CursorMovesAtMostEightPerPoll) {
  struct Case {
    std::uint64_t cursor;
    std::vector<std::uint64_t> seqs;
    std::uint64_t after;
  };
  const Case cases[] = {
      {0, {10, 11, 12}, 8},
      {9, {10, 11, 12}, 12},
      {20, {10, 11, 12}, 20},  // never backwards
      {5, {0}, 5},             // a highest sequence number of 0 moves nothing
      {~std::uint64_t{0} - 3, {~std::uint64_t{0}}, ~std::uint64_t{0}},
  };
  for (const Case& c : cases) {
    InboxMembers g(2);
    GroupSession& a = g.s[0];
    a.inbox_cursors = {c.cursor, 99};
    std::vector<InboxItem> items;
    for (const std::uint64_t seq : c.seqs) items.push_back(InboxItem{seq, {}});
    const InboxBatch batch = process_group_inbox(a, 0, items);
    EXPECT_EQ(batch.dropped, c.seqs.size());
    EXPECT_EQ(a.inbox_cursors[0], c.after) << c.cursor;
    EXPECT_EQ(a.inbox_cursors[1], 99u);
  }
}

TEST(ProcessGroupInbox, RewindAfterTwentyEmptyPolls) {
  InboxMembers g(2);
  GroupSession& a = g.s[0];
  GroupSession& b = g.s[1];
  a.inbox_cursors = {5, 0};
  auto empty_polls = [&](int n) {
    bool rewound = false;
    for (int i = 0; i < n; ++i) {
      const InboxBatch batch = process_group_inbox(a, i % 2, {});
      EXPECT_FALSE(rewound && batch.rewound);
      rewound = rewound || batch.rewound;
    }
    return rewound;
  };
  EXPECT_FALSE(empty_polls(19));
  EXPECT_EQ(a.empty_polls, 19u);
  EXPECT_TRUE(empty_polls(1));
  EXPECT_EQ(a.inbox_cursors, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(a.rewind_mark, 5u);
  EXPECT_EQ(a.empty_polls, 0u);
  EXPECT_FALSE(empty_polls(20));  // nothing to rewind
  // Back to the same cursor: not again; past it: again.
  a.inbox_cursors = {0, 5};
  EXPECT_FALSE(empty_polls(20));
  a.inbox_cursors = {0, 6};
  EXPECT_TRUE(empty_polls(20));
  EXPECT_EQ(a.rewind_mark, 6u);
  // A poll that fetched something restarts the count; a delivered message
  // clears the mark.
  a.inbox_cursors = {6, 0};
  EXPECT_FALSE(empty_polls(19));
  const InboxBatch got = process_group_inbox(a, 0, std::vector{item(1, seal(b, 0, as_bytes("x")))});
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(a.empty_polls, 0u);
  EXPECT_EQ(a.rewind_mark, 0u);
  EXPECT_FALSE(empty_polls(19));
  EXPECT_TRUE(empty_polls(1));  // 6 is above the cleared mark
}

TEST(ProcessGroupInbox, MembershipNoticeOnlyFromTheAdministrator) {
  InboxMembers g(4);
  std::vector<InboxItem> items{item(1, seal(g.s[3], 0, membership_change_frame().view())),
                               item(2, seal(g.s[0], 0, membership_change_frame().view()))};
  GroupSession& reader = g.s[1];
  const InboxBatch batch = process_group_inbox(reader, 0, std::span(items).first(1));
  EXPECT_EQ(batch.dropped, 1u);
  EXPECT_FALSE(batch.membership_notice);
  EXPECT_FALSE(reader.membership_changing);
  const InboxBatch from_admin = process_group_inbox(reader, 0, std::span(items).last(1));
  EXPECT_EQ(from_admin.dropped, 0u);
  EXPECT_TRUE(from_admin.messages.empty());
  EXPECT_TRUE(from_admin.membership_notice);
  EXPECT_TRUE(reader.membership_changing);
  EXPECT_EQ(seal_group_message(reader, 0, as_bytes("x"), cheap_solve).error(),
            GroupSendError::MembershipChanging);
}

TEST(ProcessGroupInbox, MediaReassembly) {
  InboxMembers g(3);
  GroupSession& sender = g.s[2];
  GroupSession& reader = g.s[0];
  Bytes photo(2979 * 2 + 100);
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  const auto frames = chunk_group_media(kMediaPhoto, photo);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  std::vector<InboxItem> items;
  for (const std::size_t i : {2, 0, 1}) {
    items.push_back(item(items.size() + 1, seal(sender, 1, (*frames)[i].view())));
  }
  // Frames the reader refuses: too short, a count above 53, an index equal
  // to the count.
  Bytes bad22(22, 0);
  bad22[0] = 2;
  Bytes count54 = Bytes((*frames)[0].view().begin(), (*frames)[0].view().end());
  count54[19] = 54;
  Bytes index_is_count = Bytes((*frames)[0].view().begin(), (*frames)[0].view().end());
  index_is_count[17] = 3;
  for (const Bytes* f : {&bad22, &count54, &index_is_count}) {
    items.push_back(item(items.size() + 1, seal(sender, 1, *f)));
  }

  const InboxBatch batch = process_group_inbox(reader, 1, items);
  ASSERT_EQ(batch.media.size(), 1u);
  EXPECT_EQ(Bytes(batch.media[0].bytes.view().begin(), batch.media[0].bytes.view().end()), photo);
  EXPECT_EQ(batch.media[0].sender, 2);
  EXPECT_EQ(batch.media[0].kind, kMediaPhoto);
  EXPECT_EQ(batch.dropped, 3u);
  EXPECT_TRUE(batch.messages.empty());
  EXPECT_EQ(reader.inbox_cursors, (std::array<std::uint64_t, 2>{0, 6}));

  // Three unfinished media from one sender: the oldest is given up, and the
  // next poll that processes entries reports it once.
  std::vector<InboxItem> starts;
  for (int m = 0; m < 3; ++m) {
    const auto pieces = chunk_group_media(kMediaAudio, Bytes(4000, 1));
    starts.push_back(item(10 + m, seal(sender, 1, pieces->front().view())));
  }
  EXPECT_EQ(process_group_inbox(reader, 1, starts).media_dropped, 1u);
  EXPECT_EQ(process_group_inbox(reader, 1, {}).media_dropped, 0u);  // an empty poll reports nothing
  EXPECT_EQ(reader.media.dropped, 0u);
  EXPECT_EQ(reader.media.pending.size(), 2u);
}

// The counter a seal consumed is in the session before the envelope leaves,
// so the anchor saved before the append carries it: a restart after the
// save never seals under that counter again.
TEST(SealGroupMessage, CounterIsSavedBeforeTheAppend) {
  InboxMembers g(2);
  GroupSession& a = g.s[1];
  const SealedGroupMessage first = seal(a, 0, as_bytes("bir"));
  const GroupAnchor saved = group_anchor_from_session(a);
  EXPECT_EQ(saved.send_counters, (std::array<std::uint64_t, 2>{1, 0}));

  // The process stops before the append; the next unlock loads the anchor
  // and the next box gives back roster and secret.
  GroupSession again = load_group_session(saved, a.group_key, test_key("member 1"));
  again.roster = a.roster;
  again.group_secret = test_key("secret");
  const SealedGroupMessage second = seal(again, 0, as_bytes("iki"));
  const InboxBatch batch =
      process_group_inbox(g.s[0], 0, std::vector{item(1, first), item(2, second)});
  ASSERT_EQ(batch.messages.size(), 2u);
  EXPECT_EQ(batch.messages[0].counter, 0u);
  EXPECT_EQ(batch.messages[1].counter, 1u);
}

// The one test with the production proof of work (about a second or two).
TEST(SealGroupMessage, ProductionProofOfWork) {
  InboxMembers g(2);
  const auto sealed = seal_group_message(g.s[0], 0, as_bytes("gerçek iş"));
  ASSERT_TRUE(sealed);
  const ByteView domain = as_bytes(crypto::label::kPowGrp);
  EXPECT_TRUE(crypto::pow_prefilter_ok(
      crypto::pow_preimage(domain, sealed->inbox, sealed->envelope), sealed->pow_counter));
  EXPECT_GE(crypto::leading_zero_bits(crypto::pow_argon2_hash(
                domain, sealed->inbox, sealed->envelope, sealed->pow_counter)),
            1u);
  EXPECT_EQ(sealed->pow_counter, crypto::solve_pow(domain, sealed->inbox, sealed->envelope));
}

}  // namespace
}  // namespace qv::core
