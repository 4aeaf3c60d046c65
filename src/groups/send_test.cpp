#include "groups/send.hpp"

#include <gtest/gtest.h>

#include "core/anchors.hpp"
#include "custody/session_lock.hpp"
#include "groups/group_test_support.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using nlohmann::json;

using GroupAppendAnswer = Waited<RelayResult<relay::AppendResult>>;
// The fake relay's append of the envelope at hand.
using ForwardGroupAppend = std::function<GroupAppendAnswer()>;

// The user is member 1 of a version-1 group in slot 1.
class GroupSend : public GroupsFixture {
 public:
  void SetUp() override {
    GroupsFixture::SetUp();
    world_.publish_first();
    world_.publish_next({"b"});
    open_session(0);
    state_.group_sessions->lock()->push_back(joined_member(world_, 1));
    inbox_ = crypto::group_ns_key(world_.group_secret);
    media_inbox_ = crypto::group_ns_media_key(world_.group_secret);
  }
  std::array<std::uint64_t, 2> counters() {
    return state_.group_sessions->lock()->front().send_counters;
  }
  std::uint64_t stored_counter(std::uint8_t ns) {
    auto s = state_.session->lock();
    return (*s)->account.groups.empty() ? 0 : (*s)->account.groups.front().send_counters[ns];
  }
  // A photo of n bytes that passes the type check.
  static std::vector<std::uint8_t> photo(std::size_t n) {
    std::vector<std::uint8_t> p(n, 0x11);
    p[0] = 0xFF, p[1] = 0xD8, p[2] = 0xFF;
    return p;
  }

  // The fake relay with `step` in place of each append: it is given the
  // append's number (from 0, counted in appends_tried_) and the fake
  // relay's own append, which it may call, and answers for the relay.
  GroupRelay relay_with_append_step(
      std::function<GroupAppendAnswer(std::size_t, const ForwardGroupAppend&)> step) {
    GroupRelay r = relay();
    r.append = [this, step, append = r.append](const std::string& h, const relay::Address& a,
                                               std::uint64_t w, const crypto::Bytes& b,
                                               const std::string& l) {
      return step(appends_tried_++, [&] { return append(h, a, w, b, l); });
    };
    return r;
  }

  GroupWorld world_{1, 1};
  crypto::Array<32> inbox_{}, media_inbox_{};
  std::size_t appends_tried_ = 0;
};

TEST_F(GroupSend, ATextIsSavedThenAppendedAndTheOtherMembersReadIt) {
  const std::string blanks = "   ";
  ASSERT_EQ(group_send(state_, relay(), 1, blanks), json(nullptr));
  EXPECT_EQ(fake_.inbox_size(inbox_), 1u);
  EXPECT_EQ(counters()[0], 1u);
  EXPECT_EQ(stored_counter(0), 1u);
  // The administrator opens it: sender 1, counter 0, the text unchanged.
  core::GroupSession admin = joined_member(world_, 0);
  const auto entries = fake_.inbox(inbox_);
  std::vector<core::InboxItem> items{{1, entries[0]}};
  core::InboxBatch b = core::process_group_inbox(admin, 0, items);
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(b.messages[0].sender, 1);
  const auto p = b.messages[0].plaintext.view();
  EXPECT_EQ(std::string(p.begin() + 1, p.end()), blanks);
}

TEST_F(GroupSend, TheLengthLimitIsThreeThousandBytesOfText) {
  EXPECT_EQ(group_send(state_, relay(), 1, std::string(3000, 'a')), json(nullptr));
  EXPECT_EQ(group_send(state_, relay(), 1, std::string(3001, 'a')),
            std::unexpected(group_send_refusal_text(core::GroupSendError::GroupTooLarge)));
  EXPECT_EQ(counters()[0], 1u);  // the refused text took no counter
  EXPECT_EQ(fake_.inbox_size(inbox_), 1u);
}

TEST_F(GroupSend, RefusalsBeforeTheRelay) {
  EXPECT_EQ(group_send(state_, relay(), 1, ""), std::unexpected(std::string(kEmptyText)));
  EXPECT_EQ(group_send(state_, relay(), 2, "x"), std::unexpected(std::string(kGroupNotFound)));
  state_.group_sessions->lock()->front().membership_changing = true;
  EXPECT_EQ(group_send(state_, relay(), 1, "x"),
            std::unexpected(group_send_refusal_text(core::GroupSendError::MembershipChanging)));
  custody::lock_session(state_);
  *state_.relay_addr->lock() = std::string(kSavedRelay);
  EXPECT_EQ(group_send(state_, relay(), 1, "x"), std::unexpected(std::string(kGroupNotFound)));
  EXPECT_EQ(fake_.appends(), 0u);
}

// A failed save sends nothing, and the next send does not reuse the counter.
TEST_F(GroupSend, AFailedSaveSendsNothingAndTheCounterMovesOn) {
  break_the_disk();
  auto r = group_send(state_, relay(), 1, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fake_.appends(), 0u);
  EXPECT_EQ(counters()[0], 1u);
  mend_the_disk();
  ASSERT_EQ(group_send(state_, relay(), 1, "y"), json(nullptr));
  EXPECT_EQ(counters()[0], 2u);
  EXPECT_EQ(stored_counter(0), 2u);
}

// Seal, lock, unlock (the group loaded again from the vault), seal: the
// two envelopes carry different counters.
TEST_F(GroupSend, ALockBetweenTwoSendsNeverReusesACounter) {
  ASSERT_EQ(group_send(state_, relay(), 1, "a"), json(nullptr));
  core::GroupAnchor stored = [&] {
    auto s = state_.session->lock();
    const core::GroupAnchor& a = (*s)->account.groups.front();
    core::GroupAnchor copy(crypto::OnionRotation(a.wrap_seed.key(), a.wrap_seed.index()));
    copy.send_counters = a.send_counters;
    copy.inbox_cursors = a.inbox_cursors;
    copy.chain_value = a.chain_value;
    copy.slot_number = a.slot_number;
    copy.admin_contact = a.admin_contact;
    copy.control_header =
        core::ControlHeader{a.control_header.version, a.control_header.control_key.clone()};
    return copy;
  }();
  custody::lock_session(state_);
  *state_.relay_addr->lock() = std::string(kSavedRelay);
  open_session(0);
  core::GroupSession again = joined_member(world_, 1);
  again.send_counters = stored.send_counters;  // what an unlock loads from the anchor
  state_.group_sessions->lock()->push_back(std::move(again));
  ASSERT_EQ(group_send(state_, relay(), 1, "b"), json(nullptr));

  core::GroupSession admin = joined_member(world_, 0);
  const auto entries = fake_.inbox(inbox_);
  ASSERT_EQ(entries.size(), 2u);
  std::vector<core::InboxItem> items{{1, entries[0]}, {2, entries[1]}};
  core::InboxBatch b = core::process_group_inbox(admin, 0, items);
  ASSERT_EQ(b.messages.size(), 2u);
  EXPECT_NE(b.messages[0].counter, b.messages[1].counter);
}

TEST_F(GroupSend, RelayAnswers) {
  GroupRelay r =
      relay_with_append_step([](std::size_t, const ForwardGroupAppend&) -> GroupAppendAnswer {
        return relay::AppendResult{false, 0};
      });
  EXPECT_EQ(group_send(state_, r, 1, "x"), std::unexpected(std::string(kGroupTextRefused)));
  r = relay_with_append_step([](std::size_t, const ForwardGroupAppend&) -> GroupAppendAnswer {
    return RelayResult<relay::AppendResult>(std::unexpected("bağlantı yok"));
  });
  EXPECT_EQ(group_send(state_, r, 1, "x"),
            std::unexpected(std::string("grup mesajı gitmedi — bağlantı yok")));
}

TEST_F(GroupSend, MediaIsCutIntoPiecesOfAtMost2979Bytes) {
  struct Case {
    std::size_t size;
    std::size_t pieces;
  };
  for (const Case k : {Case{2979, 1}, Case{2980, 2}, Case{153600, 52}}) {
    SCOPED_TRACE(k.size);
    const std::size_t before = fake_.inbox_size(media_inbox_);
    EXPECT_EQ(group_send_media(state_, relay(), 1, 1, photo(k.size)), json(k.pieces));
    EXPECT_EQ(fake_.inbox_size(media_inbox_) - before, k.pieces);
  }
  EXPECT_EQ(stored_counter(1), 55u);
  EXPECT_EQ(group_send_media(state_, relay(), 1, 1, photo(153601)),
            std::unexpected(group_send_refusal_text(core::GroupSendError::GroupTooLarge)));
  EXPECT_EQ(group_send_media(state_, relay(), 1, 1, {}), std::unexpected(std::string(kEmptyMedia)));
  EXPECT_FALSE(group_send_media(state_, relay(), 1, 3, photo(10)).has_value());
}

TEST_F(GroupSend, ARefusalAtTheThirdOfFivePiecesSaysHowManyWent) {
  const GroupRelay r = relay_with_append_step(
      [](std::size_t i, const ForwardGroupAppend& append) -> GroupAppendAnswer {
        if (i == 2) return relay::AppendResult{false, 0};
        return append();
      });
  EXPECT_EQ(group_send_media(state_, r, 1, 1, photo(5 * 2979)),
            std::unexpected(std::string("relay medya parçasını reddetti (kota ya da PoW) — 5 "
                                        "parçanın tamamı GİTMEDİ (2 gitti)")));
  EXPECT_EQ(fake_.inbox_size(media_inbox_), 2u);
  EXPECT_EQ(appends_tried_, 3u);
}

// A long media send that a lock interrupts, with another account unlocked
// before its next piece (the decoy, holding a group in the same slot):
// nothing more is sealed, saved or appended, the decoy's group and vault
// are untouched, and the answer says how many pieces went.
TEST_F(GroupSend, AMediaSendEndsWithItsSessionAndNeverSealsIntoTheNext) {
  const GroupRelay r = relay_with_append_step([&](std::size_t i, const ForwardGroupAppend& append) {
    GroupAppendAnswer done = append();
    if (i == 2) {
      custody::lock_session(state_);
      *state_.relay_addr->lock() = std::string(kSavedRelay);
      open_session(0);  // the decoy: its group sits in the same slot
      state_.group_sessions->lock()->push_back(joined_member(world_, 1));
    }
    return done;
  });
  EXPECT_EQ(group_send_media(state_, r, 1, 1, photo(5 * 2979)),
            std::unexpected(std::string(
                "medya YARIDA KALDI — karşı taraf bunu göremeyecek (3/5 parça) — oturum kilitli")));
  EXPECT_EQ(appends_tried_, 3u);
  EXPECT_EQ(fake_.inbox_size(media_inbox_), 3u);
  EXPECT_EQ(counters()[1], 0u);      // the decoy's group sealed nothing
  EXPECT_EQ(stored_counter(1), 0u);  // and stored no anchor of this send
  auto s = state_.session->lock();
  EXPECT_TRUE((*s)->account.groups.empty());
}

}  // namespace
}  // namespace qv::groups
