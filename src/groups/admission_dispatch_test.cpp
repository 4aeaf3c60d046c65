// An admission read by the receive loops reaches the group side through
// the taker installed in the application's state (the loops stand below
// the groups and name no group routine themselves).
#include <gtest/gtest.h>

#include "chat/chat_test_support.hpp"
#include "chat/frame_dispatch.hpp"
#include "core/frame.hpp"
#include "groups/accept_admission.hpp"

namespace qv::groups {
namespace {

using namespace chat::testing;

constexpr std::uint8_t kAdmittingContact = 2;

class AdmissionDispatch : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    session_ = open_session(3);
    state_.accept_group_admission = accept_group_admission;
  }

  chat::detail::FrameAction dispatch_admission() {
    const crypto::SecretBytes frame = core::group_admission_frame(1, 7, filled(3), std::nullopt);
    return chat::detail::handle_open_chat_frame(state_, sink_, {kAdmittingContact, 0, session_},
                                                frame.view(), {});
  }

  std::uint64_t session_ = 0;
};

TEST_F(AdmissionDispatch, AnAdmissionOverAChannelWithoutWriteAuthorisationIsRefusedAloud) {
  {
    auto session = state_.session->lock();
    core::Contact& c = *core::contact_at((*session)->account.contacts, kAdmittingContact);
    auto channel = core::restore_channel(c.checkpoint.view());
    ASSERT_TRUE(channel.has_value());
    channel->write_auth = false;
    core::replace_checkpoint(c, core::encode_channel_checkpoint(*channel));
  }
  EXPECT_EQ(dispatch_admission(), chat::detail::FrameAction::handled);
  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "qv-error");
  EXPECT_EQ(events[0].payload, "gruba alınma İŞLENEMEDİ: " + std::string(kAdmissionOldChannel));
  EXPECT_TRUE(state_.group_sessions->lock()->empty());
}

}  // namespace
}  // namespace qv::groups
