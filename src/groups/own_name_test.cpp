// The user's own name in a group: the name rule, the administrator's path
// (the roster name set and published at once) and the member's path (a
// request the administrator's next poll tick publishes).
#include "groups/own_name.hpp"

#include <gtest/gtest.h>

#include "chat/received_events.hpp"
#include "core/frame.hpp"
#include "groups/admin_group_test_support.hpp"
#include "groups/group_texts.hpp"
#include "groups/poll_tick.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using json = nlohmann::json;

class OwnName : public AdminGroupFixture {
 public:
  std::expected<json, std::string> set(std::uint8_t slot, std::string_view name) {
    return detail::group_set_my_name(
        state_, relay(),
        [this](crypto::ByteView frame, std::uint64_t to) -> std::expected<void, std::string> {
          sent_.push_back({crypto::Bytes(frame.begin(), frame.end()), to});
          if (send_error_) return std::unexpected(*send_error_);
          return {};
        },
        slot, name);
  }
  // Slot 2 holds the same group as seen by a member whose administrator is
  // contact 5 (the member's side, kept in this state for the exchange).
  void join_as_member() {
    core::GroupSession g = core::new_group_session(2, 5, crypto::View<32>(group_id_),
                                                   qv::testing::test_key("member root"), 2,
                                                   qv::testing::test_key("b account"));
    g.group_id = group_id_;
    state_.group_sessions->lock()->push_back(std::move(g));
  }

  struct Sent {
    crypto::Bytes frame;
    std::uint64_t to = 0;
  };
  std::vector<Sent> sent_;
  std::optional<std::string> send_error_;
};

TEST_F(OwnName, TheNameRuleAndTheAdministratorsPath) {
  std::string twelve_two_byte;
  for (int i = 0; i < 12; ++i) twelve_two_byte += "ğ";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> stored;  // none: refused by the rule
  };
  const std::vector<Case> cases = {
      {"24 bytes", twelve_two_byte, twelve_two_byte},
      {"25 bytes", twelve_two_byte + "a", std::nullopt},
      {"a control character", "Ay\x01şe", std::nullopt},
      {"DEL", "Ay\x7Fşe", std::nullopt},
      {"a C1 control", "Ay\xC2\x85şe", std::nullopt},
      {"a leading @", "@ayse", std::nullopt},
      {"@ elsewhere", "ay@se", "ay@se"},
      {"blanks around", "  Ayşe \t", "Ayşe"},
      {"empty", "   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t puts = fake_.puts().size();
    const auto r = set(1, c.text);
    if (!c.stored) {
      EXPECT_EQ(r.error(), invalid_member_name_text(24));
      EXPECT_EQ(fake_.puts().size(), puts);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, json(true));
    EXPECT_GT(fake_.puts().size(), puts);  // published
    EXPECT_EQ(crypto::roster_member_name(roster(), 0), *c.stored);
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(set(3, "x").error(), kGroupNotFound);
}

// With no 0xFF contact byte the first roster member is named.
TEST_F(OwnName, WithoutASelfByteTheFirstMemberIsNamed) {
  {
    auto s = state_.session->lock();
    (*s)->account.admin_group->member_contacts.clear();
  }
  ASSERT_EQ(set(1, "Yönetici").value(), json(true));
  EXPECT_EQ(crypto::roster_member_name(roster(), 0), "Yönetici");
}

// A member asks; the request, once the administrator's side has queued it,
// is published by the next poll tick under the member's entry.
TEST_F(OwnName, AMembersRequestIsPublishedByTheAdministratorsNextTick) {
  join_as_member();
  ASSERT_EQ(set(2, " Bora ").value(), json(false));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].to, 5u);
  const crypto::SecretBytes expected = core::member_name_frame(group_id_, "Bora");
  EXPECT_TRUE(std::ranges::equal(sent_[0].frame, expected.view()));
  EXPECT_EQ(fake_.puts().size(), 0u);  // nothing published by the member

  // The administrator's dispatch queues it; its tick publishes it.
  const crypto::Bytes& frame = sent_[0].frame;
  ASSERT_EQ(frame[0], 4);
  ASSERT_EQ(frame[1], 3);
  auto parsed = core::parse_member_name(crypto::ByteView(frame).subspan(2));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(
      chat::queue_name_change(state_, state_.session_generation->load(), sent_[0].to, *parsed));
  EXPECT_EQ(crypto::roster_member_name(roster(), 1), "");
  ASSERT_TRUE(group_poll_tick(state_, sink_, relay()).has_value());
  EXPECT_EQ(crypto::roster_member_name(roster(), 1), "Bora");

  send_error_ = "gönderilemedi — yok";
  EXPECT_EQ(set(2, "Bora").error(), "gönderilemedi — yok");
}

}  // namespace
}  // namespace qv::groups
