// The inviter's task against the test relay: an invitee's answer written
// where the link's holder writes it, found in the round that reads its
// index, offered with the safety number, and each ending of the decision.
// The task's clock moves only through its own pauses, so deadlines of
// minutes pass in milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/events.hpp"
#include "chat/invite.hpp"
#include "chat/invite_task.hpp"
#include "chat/invite_test_support.hpp"
#include "chat/relay_test_support.hpp"
#include "core/onion.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/pow.hpp"
#include "crypto/sealing.hpp"
#include "custody/session_lock.hpp"
#include "relay/connection.hpp"
#include "relay/jobs.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using qv::testing::SocksProxy;
using qv::testing::TestRelay;
using qv::testing::TestRelayOptions;
using State = core::ContactSlotState;
using Clock = std::chrono::steady_clock;

using testing::cheap_relay;
using testing::cheap_solve;

// What the completion seam was handed.
struct Completion {
  std::uint8_t slot = 0;
  std::uint64_t token = 0;
  std::string safety_number;
  crypto::Array<32> peer_ik_ed{};
  bool slot_still_pending = false;
};

class InviteTask : public testing::InviteFixture {
 protected:
  void SetUp() override {
    hooks_.solve = cheap_solve;
    hooks_.default_relay = std::string(core::kDefaultRelayOnion);
    relay_host_ = *core::normalize_onion_address(core::kDefaultRelayOnion);
    proxy_.forward(relay_host_, relay_.port());
    relay::socks_port.store(proxy_.port());
    start_tor_stand_in();
    open_session();

    task_hooks_.timing = hooks_.timing;
    task_hooks_.steady_now = [this] { return steady_now_ + task_elapsed_.load() * 1ms; };
    task_hooks_.sleep = [this](std::chrono::milliseconds d) {
      if (d >= 3400ms) ++rounds_;
      task_elapsed_ += d.count();
      std::this_thread::sleep_for(2ms);  // room for the test to decide
    };
    task_hooks_.draw_u16 = [] { return std::uint16_t{0}; };
    task_hooks_.default_relay = hooks_.default_relay;
    task_hooks_.notice = [this](app::Application& a, std::string text, app::NoticeScope scope) {
      app::detail::push_notice_at(a.events(), a.state(), recent_, std::move(text), scope,
                                  Clock::now());
    };
    task_hooks_.complete = [this](app::Application&, ApprovedPairing p) {
      Completion c;
      c.slot = p.slot_index;
      c.token = p.token;
      c.safety_number = p.completed.handshake.safety_number;
      c.peer_ik_ed = p.completed.handshake.peer_ik_ed;
      c.slot_still_pending = (*p.session)->account.contacts[p.slot_index].pending();
      completion_ = std::move(c);
    };
  }
  void TearDown() override {
    if (task_.joinable()) task_.join();
    relay::socks_port.store(0);
  }

  // An invite of `ttl` seconds, its task not yet running.
  std::string invite(std::uint32_t ttl = 900) {
    auto link = create(ttl);
    EXPECT_TRUE(link.has_value()) << link.error();
    return link ? link->get<std::string>() : std::string();
  }
  void run_task() {
    auto start = std::move(started_.back());
    task_ = std::thread([this, start = std::move(start)]() mutable {
      run_invite_task(app_.app(), std::move(start), task_hooks_);
    });
  }
  void finish() { task_.join(); }

  // The invitee's side: answers the bundle behind `link` at answer index
  // `index`; the invitee's safety number.
  std::string answer(const std::string& link, std::uint64_t index) {
    auto s = crypto::parse_invite_link(link);
    const auto leaf = crypto::invite_bundle_leaf(s->view());
    const auto blob = relay_.stored(
        core::invite_write_address(s->view(), crypto::kInviteBundleBlindIndex, leaf.slot));
    auto plain = crypto::open_replica(leaf.seal_key.view(), leaf.slot, 0, *blob);
    auto bundle = crypto::decode_prekey_bundle(plain->view());
    auto accepted = crypto::answer_prekey_bundle(*bundle, unix_now_);
    EXPECT_TRUE(accepted.has_value());
    const auto reply_leaf = crypto::invite_response_leaf(s->view(), index);
    const auto sealed = crypto::seal_replica(reply_leaf.seal_key.view(), reply_leaf.slot, 0,
                                             crypto::encode_invite_response(accepted->response));
    const auto header =
        core::authorize_relay_write(s->view(), index, reply_leaf.slot, *sealed, cheap_solve);
    EXPECT_TRUE(relay::detail::put_invite_reply_job(app_.app().blocking(), hooks_.timing,
                                                    relay_host_, header, *sealed)
                    .wait()
                    .value());
    invitee_ik_ed_ = accepted->response.ik_ed;
    return accepted->handshake.safety_number;
  }

  std::optional<app::testing::RecordedEvent> request(std::chrono::milliseconds limit = 20s) {
    return app_.sink.wait_for(app::event::pair_request, limit);
  }
  std::vector<std::string> texts(std::string_view name) {
    std::vector<std::string> out;
    for (auto& e : app_.sink.named(name)) out.push_back(e.payload.get<std::string>());
    return out;
  }
  // The warnings queued for the next unlock.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& n : *state().notice_queue->lock()) out.push_back(n.text);
    return out;
  }
  bool released() { return !open_invite().has_value() && pending_slots() == 0; }

  TestRelay relay_{cheap_relay()};
  SocksProxy proxy_;
  std::string relay_host_;
  InviteTaskHooks task_hooks_;
  std::atomic<std::int64_t> task_elapsed_{0};
  std::atomic<int> rounds_{0};
  std::optional<Completion> completion_;
  crypto::Array<32> invitee_ik_ed_{};
  std::thread task_;
  app::RecentNotices recent_;
};

TEST_F(InviteTask, AnAnswerIsOfferedWithItsSafetyNumberAndAnApprovalCompletesIt) {
  const auto link = invite();
  const std::string sas = answer(link, 0);
  ASSERT_EQ(sas.size(), 15u * 3 + 14);
  run_task();
  const auto req = request();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(rounds_.load(), 0);  // index 0 is read in the first round
  const std::uint8_t slot = started().back().slot_index;
  EXPECT_EQ(req->payload, (nlohmann::json{{"index", slot}, {"sas", sas}}));
  EXPECT_EQ(pair_request_pending(state()).value(), slot);

  EXPECT_EQ(pair_approve(state()).value(), nullptr);
  finish();
  ASSERT_TRUE(completion_.has_value());
  EXPECT_EQ(completion_->slot, slot);
  EXPECT_EQ(completion_->token, 1u);
  EXPECT_EQ(completion_->safety_number, sas);  // both sides see the same number
  EXPECT_EQ(completion_->peer_ik_ed, invitee_ik_ed_);
  EXPECT_TRUE(completion_->slot_still_pending);  // the completion turns it Active
  EXPECT_FALSE(state().pending_pair->lock()->has_value());
  EXPECT_EQ(*state().pair_decision->lock(), app::kPairUndecided);
  EXPECT_TRUE(notices().empty());
}

// Index 5 is read only in the round whose counter is 4 (4 mod 7 + 1).
TEST_F(InviteTask, AnAnswerAtIndexFiveIsFoundInTheFifthRound) {
  const auto link = invite();
  answer(link, 5);
  run_task();
  ASSERT_TRUE(request().has_value());
  EXPECT_EQ(rounds_.load(), 4);
  EXPECT_EQ(pair_reject(state()).value(), nullptr);
  finish();
}

// The endings of the wait that give the invite back, each with its notice.
TEST_F(InviteTask, ARejectionAndAnUnansweredRequestGiveTheInviteBack) {
  struct Case {
    const char* name;
    std::uint32_t ttl;
    bool reject;
    std::string_view notice;
  };
  for (const Case& c : {Case{"rejected", 900, true, kPairRejectedNotice},
                        Case{"deadline in the wait", 30, false, kPairUnansweredNotice}}) {
    SCOPED_TRACE(c.name);
    app_.sink.clear();
    const auto link = invite(c.ttl);
    answer(link, 0);
    run_task();
    ASSERT_TRUE(request().has_value());
    if (c.reject) {
      EXPECT_EQ(pair_reject(state()).value(), nullptr);
    }
    finish();
    EXPECT_EQ(notices(), std::vector<std::string>{std::string(c.notice)});
    state().notice_queue->lock()->clear();
    EXPECT_TRUE(released());
    EXPECT_FALSE(completion_.has_value());
    EXPECT_FALSE(state().pending_pair->lock()->has_value());
    EXPECT_EQ(pair_approve(state()).error(), kNoPairRequest);  // nothing left to decide
  }
}

TEST_F(InviteTask, AnInviteNobodyAnswersExpires) {
  invite(30);
  run_task();
  finish();
  EXPECT_EQ(texts(app::event::log), (std::vector<std::string>{std::string(kInvitePublished),
                                                              std::string(kInviteExpiredLog)}));
  EXPECT_EQ(notices(), std::vector<std::string>{std::string(kInviteExpiredNotice)});
  EXPECT_TRUE(released());
  EXPECT_GE(rounds_.load(), 7);  // 30 s of rounds of 3.4 s
}

// Cancelled while the request waits: the approval finds the slot Empty and
// goes back to polling; the next round ends the task with the log line.
TEST_F(InviteTask, CancellingDuringTheWaitEndsAtTheNextRound) {
  const auto link = invite();
  answer(link, 0);
  run_task();
  ASSERT_TRUE(request().has_value());
  EXPECT_EQ(cancel_invite(state()).value(), true);
  EXPECT_EQ(pair_approve(state()).value(), nullptr);
  finish();
  EXPECT_FALSE(completion_.has_value());
  EXPECT_EQ(texts(app::event::log).back(), kInviteCancelledLog);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(released());
}

// The session locks while the request waits: the task gives the invite
// back, and nothing of it reaches the page or the next session (which may
// be the decoy): no notice raised or queued, no request left to answer.
TEST_F(InviteTask, ALockDuringTheWaitLeavesNothingForTheNextSession) {
  const auto link = invite();
  answer(link, 0);
  run_task();
  ASSERT_TRUE(request().has_value());
  app_.sink.clear();
  custody::lock_session(state());
  open_session("", 9);  // the next unlock
  finish();
  EXPECT_FALSE(completion_.has_value());
  EXPECT_TRUE(app_.sink.events().empty());
  EXPECT_TRUE(state().notice_queue->lock()->empty());
  EXPECT_EQ(pair_request_pending(state()).value(), nullptr);
  EXPECT_FALSE(open_invite().has_value());
  EXPECT_EQ(pending_slots(), 0u);
}

}  // namespace
}  // namespace qv::chat
