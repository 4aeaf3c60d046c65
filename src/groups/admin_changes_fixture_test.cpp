// Telling a removed member over the real one-to-one road: when the
// member's chat is open the removal notice is sealed on the open chat, so
// the stored checkpoint and the live channel never seal the same slot.
#include "groups/admin_changes.hpp"

#include <gtest/gtest.h>

#include "chat/paired_relays_test_support.hpp"
#include "core/anchors.hpp"
#include "core/frame.hpp"
#include "groups/control_send.hpp"
#include "groups/group_test_support.hpp"

namespace qv::groups {
namespace {

using namespace chat::testing;
using nlohmann::json;

class RemoveOverTheChannel : public PairedChatFixture {
 protected:
  // The user administers a group (slot 1) whose member 1 is contact 0.
  void administer() {
    testing::install_administered_group(world_, state_, {"b"}, {core::kContactRefSelf, 0},
                                        group_id_);
  }

  qv::testing::GroupWorld world_{3, 1};
  testing::FakeGroupRelay group_relay_;
  crypto::Array<32> group_id_{};
};

TEST_F(RemoveOverTheChannel, AnOpenChatCarriesTheNoticeAndNoSlotIsSealedTwice) {
  pair(1);
  state_.relay_addr->lock()->emplace(kSavedRelay);  // the group's box goes there
  ASSERT_TRUE(open(0).has_value());
  ASSERT_NO_FATAL_FAILURE(administer());
  const ControlSender tell = [&](crypto::ByteView frame, std::uint64_t contact) {
    return detail::send_group_control(app_.app(), frame, contact, seams_);
  };

  EXPECT_EQ(remove_member(state_, group_relay_.hooks(world_.now), 1, 1, tell), json(true));
  EXPECT_EQ(peer_reads(0),
            std::vector<crypto::Bytes>{bytes_of(core::group_removed_frame(group_id_))});
  ASSERT_TRUE(live().has_value());
  EXPECT_EQ(live()->send_cursor, 1u);
  EXPECT_EQ(restored(stored(0)).send_cursor, 1u);

  // The next frame on the open chat takes the next slot: the peer opens
  // both in order.
  const crypto::Bytes again{4, 2, 1};
  ASSERT_TRUE(tell(again, 0).has_value());
  EXPECT_EQ(peer_reads(0), std::vector<crypto::Bytes>{again});
  EXPECT_EQ(live()->send_cursor, 2u);
}

}  // namespace
}  // namespace qv::groups
