// Taking an admission on the member's side: the slot it gets, the session
// and anchor it leaves, and each refusal with what it leaves behind (a
// second admission for a held group among them).
#include "groups/accept_admission.hpp"

#include <gtest/gtest.h>

#include "core/anchors.hpp"
#include "core/channel.hpp"
#include "core/group_control.hpp"
#include "core/group_session.hpp"
#include "core/slots.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/rotation.hpp"
#include "crypto/wauth.hpp"
#include "crypto/address.hpp"
#include "groups/group_test_support.hpp"
#include "groups/sync.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using qv::testing::test_key;

class AcceptAdmission : public GroupsFixture {
 public:
  void SetUp() override {
    GroupsFixture::SetUp();
    open_session(0);
  }
  // A contact whose channel came from an administrator's group invite
  // (`admin` names that administrator's account), or one whose channel
  // predates write authorisation.
  std::uint8_t add_contact(std::optional<std::string> admin) {
    core::Channel channel = chat::testing::sendable_channel();
    channel.write_auth = false;
    if (admin) {
      channel.write_auth = true;
      channel.own_write_seed = test_key("own write seed");
      const auto key = group_key_of(*admin);
      channel.peer_write_key = crypto::Secret<32>(crypto::View<32>(key));
    }
    return static_cast<std::uint8_t>(add_contact_with(channel, chat::testing::tag_of(next_tag_++)));
  }
  static crypto::Array<32> group_key_of(const std::string& admin) {
    return crypto::wauth_public_key(core::group_write_key(test_key(admin), 0, 0));
  }
  // The admission as it arrives (group_admission_frame, parsed).
  static core::GroupAdmission admission(std::uint64_t epoch, bool with_header = true,
                                        const std::string& root = "wrap root") {
    std::optional<core::ControlHeader> header;
    if (with_header) header.emplace(core::ControlHeader{3, test_key("control")});
    const crypto::SecretBytes frame = core::group_admission_frame(0, epoch, test_key(root), header);
    auto body = frame.view().subspan(2);
    if (!with_header) body = body.first(41);
    auto parsed = core::parse_group_admission(body);
    EXPECT_TRUE(parsed.has_value());
    return std::move(*parsed);
  }
  // A group held in `slot`, by an anchor only or also in memory.
  void hold(std::uint8_t slot, bool in_memory, std::uint8_t admin = 200) {
    core::GroupSession g =
        core::new_group_session(slot, admin, group_key_of("held " + std::to_string(slot)),
                                test_key("r"), 1, test_key("me"));
    auto s = state_.session->lock();
    ASSERT_TRUE(core::upsert_group_anchor((*s)->account, core::group_anchor_from_session(g)));
    if (in_memory) state_.group_sessions->lock()->push_back(std::move(g));
  }
  std::vector<std::uint8_t> slots_in_memory() {
    std::vector<std::uint8_t> out;
    for (const auto& g : *state_.group_sessions->lock()) out.push_back(g.slot_number);
    return out;
  }
  std::size_t anchors() {
    auto s = state_.session->lock();
    return (*s)->account.groups.size();
  }
  std::size_t next_tag_ = 0;
};

TEST_F(AcceptAdmission, TheLowestFreeSlotAndWhatTheGroupLeaves) {
  hold(0, true);
  hold(1, true);
  hold(3, false);  // an anchor alone still holds its slot
  const std::uint8_t admin = add_contact("admin account");
  auto slot = accept_group_admission(state_, admin, admission(4));
  ASSERT_TRUE(slot.has_value()) << slot.error();
  EXPECT_EQ(*slot, 2);
  {
    auto groups = state_.group_sessions->lock();
    ASSERT_EQ(groups->size(), 3u);
    const core::GroupSession& g = groups->back();
    EXPECT_EQ(g.slot_number, 2);
    EXPECT_EQ(g.admin_contact, admin);
    EXPECT_EQ(g.group_id, crypto::group_id(group_key_of("admin account")));
    EXPECT_EQ(g.epoch, 4u);
    EXPECT_EQ(g.control_header.version, 3);
  }
  // The anchor reached the vault.
  EXPECT_TRUE(std::ranges::any_of(disk_account().groups, [admin](const core::GroupAnchor& a) {
    return a.slot_number == 2 && a.admin_contact == admin;
  }));

  // All four in use now.
  const std::uint8_t another = add_contact("another admin");
  EXPECT_EQ(accept_group_admission(state_, another, admission(1)).error(), kNoFreeGroupSlot);
}

TEST_F(AcceptAdmission, AnAdmissionWithoutAControlHeaderKeepsTheInitialOne) {
  const std::uint8_t admin = add_contact("admin account");
  ASSERT_TRUE(accept_group_admission(state_, admin, admission(2, false)).has_value());
  auto groups = state_.group_sessions->lock();
  EXPECT_EQ(groups->front().control_header.version, core::kControlVersionNone);
}

// A second admission for a group the user holds never takes a second
// slot. From the group's own administrator, one read again is taken
// silently and a newer one renews the wrap chain in place (the
// administrator's roster moved to the new chain); with only the anchor
// left after a failed save, it is refused.
TEST_F(AcceptAdmission, ASecondAdmissionForAHeldGroupTakesNoSecondSlot) {
  const std::uint8_t admin = add_contact("admin account");
  ASSERT_TRUE(accept_group_admission(state_, admin, admission(1)).has_value());
  const auto seed_in_memory = [&] {
    auto groups = state_.group_sessions->lock();
    auto seed = crypto::onion_rotation_seed(groups->front().wrap_seed, 5);
    EXPECT_TRUE(seed.has_value());
    crypto::Array<32> out{};
    if (seed) std::copy(seed->view().begin(), seed->view().end(), out.begin());
    return std::pair{groups->front().epoch, out};
  };
  const auto first = seed_in_memory();

  EXPECT_EQ(accept_group_admission(state_, admin, admission(1)).error(), kAdmissionAlreadyTaken);
  EXPECT_EQ(seed_in_memory(), first);

  auto renewed = accept_group_admission(state_, admin, admission(2, true, "new root"));
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  EXPECT_EQ(*renewed, 0);
  EXPECT_EQ(slots_in_memory(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(anchors(), 1u);
  const auto after = seed_in_memory();
  EXPECT_EQ(after.first, 2u);
  EXPECT_NE(after.second, first.second);
  {
    const core::AccountState disk = disk_account();
    ASSERT_EQ(disk.groups.size(), 1u);
    EXPECT_EQ(disk.groups[0].wrap_seed.index(), 2u);
  }
  EXPECT_EQ(accept_group_admission(state_, admin, admission(2, true, "new root")).error(),
            kAdmissionAlreadyTaken);

  // Over another contact of the same administrator (paired again through
  // the group's invite): read again it is taken silently too.
  const std::uint8_t same_group_elsewhere = add_contact("admin account");
  EXPECT_EQ(accept_group_admission(state_, same_group_elsewhere, admission(2)).error(),
            kAdmissionAlreadyTaken);

  state_.group_sessions->lock()->clear();  // the anchor alone
  EXPECT_EQ(accept_group_admission(state_, admin, admission(3)).error(), kAlreadyInGroup);
  EXPECT_EQ(anchors(), 1u);
}

// A member who paired with the administrator again (through the group's
// invite, as the page advises when the group went quiet) asks from the new
// chat; the administrator renews its wrap chain and admits it over the new
// contact. The member renews the group in place, reaches the administrator
// through the new contact from then on, and reads the boxes that follow.
TEST_F(AcceptAdmission, AMemberPairedAgainIsRenewedOverTheNewContactAndReadsTheNextBoxes) {
  GroupWorld world{3, 1};
  now_ = world.now;
  world.publish_first();
  world.publish_next({"m"});  // the user is member 1 from epoch 2
  {
    auto s = state_.session->lock();
    (*s)->account.account_secret = qv::testing::test_key("m account");
  }
  const auto contact_of_admin = [&] {
    core::Channel channel = chat::testing::sendable_channel();
    channel.write_auth = true;
    channel.own_write_seed = test_key("own write seed");
    channel.peer_write_key = crypto::Secret<32>(crypto::View<32>(world.admin.group_key));
    return static_cast<std::uint8_t>(add_contact_with(channel, chat::testing::tag_of(next_tag_++)));
  };
  const auto admitted_at = [&](std::uint64_t epoch, const std::string& root) {
    const std::optional<core::ControlHeader> header(world.header());
    const crypto::SecretBytes frame =
        core::group_admission_frame(world.slot, epoch, test_key(root), header);
    auto parsed = core::parse_group_admission(frame.view().subspan(2));
    EXPECT_TRUE(parsed.has_value());
    return std::move(*parsed);
  };
  const auto put_boxes = [&] {
    for (const core::BoxWrite& w : world.last_plan->writes)
      fake_.store(crypto::effective_slot(w.header.slot, w.header.write_key), w.part);
  };

  const std::uint8_t first_contact = contact_of_admin();
  ASSERT_EQ(accept_group_admission(state_, first_contact, admitted_at(2, "m wrap root")), 0);
  put_boxes();
  EXPECT_EQ(group_sync(state_, sink_, relay(), 0),
            nlohmann::json({{"status", "reloaded"}, {"epoch", 2}, {"members", 2}}));

  // Paired again; the administrator renews the user's chain at epoch 3.
  const std::uint8_t new_contact = contact_of_admin();
  world.rotations[1] = crypto::new_group_wrap_rotation(test_key("m renewed root"), 3);
  world.publish_next({});
  put_boxes();
  auto renewed = accept_group_admission(state_, new_contact, admitted_at(3, "m renewed root"));
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  EXPECT_EQ(*renewed, 0);
  EXPECT_EQ(slots_in_memory(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(state_.group_sessions->lock()->front().admin_contact, new_contact);
  {
    const core::AccountState disk = disk_account();
    ASSERT_EQ(disk.groups.size(), 1u);
    EXPECT_EQ(disk.groups[0].admin_contact, new_contact);
  }
  EXPECT_EQ(group_sync(state_, sink_, relay(), 0),
            nlohmann::json({{"status", "reloaded"}, {"epoch", 3}, {"members", 2}}));

  world.publish_next({});  // the next change of the group
  put_boxes();
  EXPECT_EQ(group_sync(state_, sink_, relay(), 0),
            nlohmann::json({{"status", "updated"}, {"epoch", 4}, {"members", 2}}));
}

TEST_F(AcceptAdmission, RefusalsLeaveNothing) {
  const std::uint8_t ordinary = add_contact(std::nullopt);
  const std::uint8_t admin = add_contact("admin account");
  struct Case {
    std::string name;
    std::optional<std::uint8_t> contact;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no owner", std::nullopt, std::string(kAdmissionUnowned)},
      {"a channel without write authorisation", ordinary, std::string(kAdmissionOldChannel)},
      {"an empty slot", 7, std::string(kAdmissionOldChannel)},
      {"index 24", 24, std::string(kAdmissionOldChannel)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accept_group_admission(state_, c.contact, admission(1)).error(), c.answer);
  }
  EXPECT_TRUE(slots_in_memory().empty());
  EXPECT_EQ(anchors(), 0u);

  // The vault cannot be written: the anchor stays in memory, no group.
  break_the_disk();
  const auto failed = accept_group_admission(state_, admin, admission(1));
  mend_the_disk();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().rfind("kasaya yazılamadı: ", 0), 0u);
  EXPECT_GT(failed.error().size(), std::string("kasaya yazılamadı: ").size());
  EXPECT_TRUE(slots_in_memory().empty());
  EXPECT_EQ(anchors(), 1u);

  state_.session->lock()->reset();
  EXPECT_EQ(accept_group_admission(state_, admin, admission(1)).error(), kAdmissionSessionLocked);
}

}  // namespace
}  // namespace qv::groups
