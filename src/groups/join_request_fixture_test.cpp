// The join request against the test relays: it goes to the open chat's
// contact only, carries the user's key for the group the contact's invite
// named, and is refused when the chat changed before it was sealed.
#include "groups/join_request.hpp"

#include <gtest/gtest.h>

#include "chat/paired_relays_test_support.hpp"
#include "core/frame.hpp"
#include "crypto/groupkeys.hpp"
#include "custody/session_lock.hpp"
#include "relay/put_record.hpp"

namespace qv::groups {
namespace {

using namespace chat::testing;
using json = nlohmann::json;

class JoinRequest : public PairedChatFixture {
 protected:
  std::expected<json, std::string> ask(std::uint32_t contact) {
    return detail::group_join_request(app_.app(), contact, seams_);
  }
  // The frame the user's request to contact i carries.
  crypto::Bytes expected_frame(std::size_t i) {
    auto s = state_.session->lock();
    const core::Contact* c = core::contact_at((*s)->account.contacts, i);
    auto channel = core::restore_channel(c->checkpoint.view());
    EXPECT_TRUE(channel && channel->write_auth);
    const auto group = crypto::group_id(channel->peer_write_key);
    return bytes_of(core::group_join_request_frame(
        crypto::group_identity_public((*s)->account.account_secret, group)));
  }
};

TEST_F(JoinRequest, GoesToTheOpenChatsContactWithTheUsersGroupKey) {
  pair(2);
  EXPECT_EQ(ask(0).error(), kOpenAChatFirst);
  ASSERT_TRUE(open(0).has_value());
  EXPECT_EQ(ask(1).error(), kOpenChatIsSomeoneElse);
  EXPECT_EQ(relays_->requests(), 0u);

  const crypto::Bytes frame = expected_frame(0);
  ASSERT_EQ(frame.size(), 34u);
  ASSERT_EQ(ask(0).value(), nullptr);
  ASSERT_EQ(ask(0).value(), nullptr);  // again: the same key a second time
  EXPECT_EQ(peer_reads(0), (std::vector<crypto::Bytes>{frame, frame}));
  EXPECT_TRUE(peer_reads(1).empty());

  custody::lock_session(state_);
  EXPECT_EQ(ask(0).error(), kOpenAChatFirst);  // the lock closed the chat
}

TEST_F(JoinRequest, AChannelWithoutWriteAuthorisationSendsNothing) {
  pair(1);
  {
    auto s = state_.session->lock();
    core::Contact* c = core::contact_at((*s)->account.contacts, 0);
    auto channel = core::restore_channel(c->checkpoint.view());
    ASSERT_TRUE(channel.has_value());
    channel->write_auth = false;
    core::replace_checkpoint(*c, core::encode_channel_checkpoint(*channel));
  }
  ASSERT_TRUE(open(0).has_value());
  EXPECT_EQ(ask(0).error(), relay::kNoWriteAuthorisation);
  EXPECT_EQ(relays_->requests(), 0u);
}

// The user switches to another chat while the request is being built: it
// is sealed for nobody.
TEST_F(JoinRequest, AChatSwitchedBeforeTheSealRefusesIt) {
  pair(2);
  ASSERT_TRUE(open(0).has_value());
  on_point_ = [&](std::string_view point) {
    if (point == kPointJoinBuilt) {
      ASSERT_TRUE(open(1).has_value());
    }
  };
  EXPECT_EQ(ask(0).error(), chat::kChatChanged);
  on_point_ = nullptr;
  EXPECT_EQ(relays_->requests(), 0u);
  EXPECT_TRUE(peer_reads(0).empty());
  EXPECT_TRUE(peer_reads(1).empty());
}

}  // namespace
}  // namespace qv::groups
