// create_invite against the test relay, reached through the SOCKS5 fixture
// under the default relay's onion name: the bundle that lands on the relay
// (its slot, seal, signature and expiry for each lifetime), a group
// invite's write key, and the relay's refusal.
#include <gtest/gtest.h>

#include "chat/invite.hpp"
#include "chat/invite_test_support.hpp"
#include "chat/relay_test_support.hpp"
#include "core/group_control.hpp"
#include "core/onion.hpp"
#include "crypto/invite.hpp"
#include "crypto/pow.hpp"
#include "crypto/sealing.hpp"
#include "relay/connection.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using qv::testing::RelayStep;
using qv::testing::SocksProxy;
using qv::testing::TestRelay;
using qv::testing::TestRelayOptions;
using State = core::ContactSlotState;

using testing::cheap_relay;
using testing::cheap_solve;

class InviteOnRelay : public testing::InviteFixture {
 protected:
  void SetUp() override {
    hooks_.solve = cheap_solve;
    hooks_.default_relay = std::string(core::kDefaultRelayOnion);
    proxy_.forward(*core::normalize_onion_address(core::kDefaultRelayOnion), relay_.port());
    relay::socks_port.store(proxy_.port());
    start_tor_stand_in();
    open_session();
  }
  void TearDown() override { relay::socks_port.store(0); }

  // The bundle behind `link` as the relay holds it: found where the link's
  // holder looks, opened with the key the link derives, its signature
  // checked.
  std::optional<crypto::PrekeyBundle> bundle_behind(const std::string& link) {
    auto s = crypto::parse_invite_link(link);
    if (!s) return std::nullopt;
    const auto leaf = crypto::invite_bundle_leaf(s->view());
    const auto at =
        core::invite_write_address(s->view(), crypto::kInviteBundleBlindIndex, leaf.slot);
    const auto blob = relay_.stored(at);
    if (!blob) return std::nullopt;
    auto plain = crypto::open_replica(leaf.seal_key.view(), leaf.slot, 0, *blob);
    if (!plain) return std::nullopt;
    auto bundle = crypto::decode_prekey_bundle(plain->view());
    if (!bundle || !crypto::verify_prekey_bundle(*bundle)) return std::nullopt;
    return *bundle;
  }

  TestRelay relay_{cheap_relay()};
  SocksProxy proxy_;
};

// The lifetime sets the task's deadline and the bundle's expiry minute;
// the invite holds one Pending slot with the next token until cancelled.
TEST_F(InviteOnRelay, TheBundleCarriesTheLifetimeAsked) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 30}, {30, 30}, {31, 31}, {180, 180}, {900, 900}, {4294967295u, 4294967295u}};
  std::uint64_t token = 1;
  for (auto [asked, lifetime] : cases) {
    SCOPED_TRACE(asked);
    unix_now_ += 7;  // not a whole minute, so the quotient is seen rounding down
    const auto link = create(asked);
    ASSERT_TRUE(link.has_value()) << link.error();
    const auto bundle = bundle_behind(link->get<std::string>());
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->expiry, (unix_now_ + lifetime) / 60);

    const auto tasks = started();
    ASSERT_EQ(tasks.size(), token);
    const auto& task = tasks.back();
    EXPECT_EQ(task.deadline - steady_now_, std::chrono::seconds(lifetime));
    EXPECT_EQ(task.token, token);
    EXPECT_EQ(crypto::format_invite_link(task.link_secret.view()), link->get<std::string>());
    EXPECT_EQ(task.relay, *core::normalize_onion_address(core::kDefaultRelayOnion));
    ASSERT_TRUE(open_invite().has_value());
    EXPECT_EQ(open_invite()->slot_index, task.slot_index);
    EXPECT_EQ(open_invite()->token, token);
    EXPECT_EQ(slot_state(task.slot_index), State::Pending);
    EXPECT_EQ(app_.sink.named(app::event::log).back().payload, std::string(kInvitePublished));

    EXPECT_EQ(cancel_invite(state()).value(), true);
    EXPECT_EQ(slot_state(task.slot_index), State::Empty);
    ++token;
  }
  for (const auto& r : proxy_.records()) EXPECT_TRUE(r.user.ends_with("-davet")) << r.user;
}

// A group invite's write key is the group's: the administrator recognises
// a channel made from it. An ordinary invite's is not.
TEST_F(InviteOnRelay, AGroupInviteCarriesTheGroupsWriteKey) {
  crypto::Array<32> account_secret{};
  {
    auto s = state().session->lock();
    auto& account = (*s)->account;
    std::copy(account.account_secret.data(), account.account_secret.data() + 32,
              account_secret.begin());
    core::AdminGroupRecord rec;
    rec.slot_number = 1;
    account.admin_group.emplace(std::move(rec));
    account.group_generations[1] = 3;
  }
  const auto group_link = create(180, 1);
  ASSERT_TRUE(group_link.has_value()) << group_link.error();
  const auto group_bundle = bundle_behind(group_link->get<std::string>());
  ASSERT_TRUE(group_bundle.has_value());
  EXPECT_TRUE(core::is_my_write_key(account_secret, 1, 3, group_bundle->wauth));
  EXPECT_FALSE(core::is_my_write_key(account_secret, 1, 2, group_bundle->wauth));
  ASSERT_EQ(cancel_invite(state()).value(), true);

  const auto plain_link = create(180);
  ASSERT_TRUE(plain_link.has_value()) << plain_link.error();
  const auto plain_bundle = bundle_behind(plain_link->get<std::string>());
  ASSERT_TRUE(plain_bundle.has_value());
  EXPECT_FALSE(core::is_my_write_key(account_secret, 1, 3, plain_bundle->wauth));
}

// The relay refuses the bundle: the slot is Empty again, no invite is
// open, no task runs; the user can try again at once.
TEST_F(InviteOnRelay, ARefusedBundleGivesTheSlotBack) {
  RelayStep refusal;
  refusal.result = 0x01;
  relay_.push_step(refusal);
  const auto r = create(180);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kBundleRefused);
  EXPECT_FALSE(open_invite().has_value());
  EXPECT_EQ(pending_slots(), 0u);
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(app_.sink.named(app::event::log).empty());

  const auto again = create(180);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(open_invite()->token, 2u);
}

// Without a default relay the saved one is used as it is; one that cannot
// be reached answers the connection's own text and gives the slot back.
TEST_F(InviteOnRelay, WithoutADefaultTheSavedRelayIsUsed) {
  hooks_.default_relay = std::nullopt;
  const std::string nowhere = "cccccccccccccccccccccccccccccccccccccccccccccccccccccccc.onion";
  state().relay_addr->lock()->emplace(nowhere);
  const auto r = create(180);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "SOCKS CONNECT reddi rep=4");
  EXPECT_FALSE(open_invite().has_value());
  EXPECT_EQ(pending_slots(), 0u);
  ASSERT_FALSE(proxy_.records().empty());
  for (const auto& rec : proxy_.records()) EXPECT_EQ(rec.host, nowhere);
}

}  // namespace
}  // namespace qv::chat
