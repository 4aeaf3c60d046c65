// The invitee's task against the test relay through the SOCKS5 fixture:
// the bundle read until it is there, the answer left at the first reply
// index the relay takes, the inviter stored as a contact whose chat becomes
// the open one, and every way the task ends without pairing. The task's
// pauses only count, so its minutes of retries pass in milliseconds.
#include "chat/accept_invite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/events.hpp"
#include "chat/chat_test_support.hpp"
#include "chat/invite_test_support.hpp"
#include "chat/relay_test_support.hpp"
#include "core/onion.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/pow.hpp"
#include "crypto/sealing.hpp"
#include "custody/data_files.hpp"
#include "custody/session_lock.hpp"
#include "relay/connection.hpp"
#include "relay/jobs.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qv::testing::SocksProxy;
using qv::testing::TestRelay;
using qv::testing::TestRelayOptions;
using testing::filled;
using testing::kMaster;

using testing::cheap_relay;
using testing::cheap_solve;

// A notice the task handed to push_notice: its text and its session.
struct Handed {
  std::string text;
  std::optional<std::uint64_t> session;
  bool operator==(const Handed&) const = default;
};

// Where a test acts on the running task.
enum class At { second_pause, bundle_found, answer_written };

// Public, so that the cases of a test's table can reach it.
class AcceptTask : public ::testing::Test {
 public:
  void SetUp() override {
    relay_host_ = *core::normalize_onion_address(core::kDefaultRelayOnion);
    proxy_.forward(relay_host_, relay_.port());
    relay::socks_port.store(proxy_.port());
    vault_ = testing::make_vault(testing::account_named("", 1), kMaster);
    ASSERT_TRUE(custody::save_keystore(vault_.file, kMaster).has_value());
    start_tor();
    open_session();

    hooks_.solve = cheap_solve;
    hooks_.timing = {[](std::chrono::milliseconds) {}, 500ms, 2000ms};
    hooks_.unix_now = [this] { return now_.load(); };
    hooks_.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_TRUE(d >= 3400ms && d <= 4600ms) << d.count();
      const int n = ++pauses_;
      if (on_pause_) on_pause_(n);
    };
    hooks_.draw_u16 = [] { return std::uint16_t{0xFFFF}; };
    hooks_.default_relay = std::string(core::kDefaultRelayOnion);
    hooks_.notice = [this](app::Application& a, std::string text, app::NoticeScope scope) {
      {
        std::lock_guard l(handed_mutex_);
        handed_.push_back({text, scope.session});
      }
      app::detail::push_notice_at(a.events(), a.state(), *recent_, std::move(text), scope,
                                  std::chrono::steady_clock::now());
    };
    hooks_.at = [this](std::string_view point) {
      if (on_point_) on_point_(point);
    };
    hooks_.start_task = [this](app::Application& a, AcceptTaskStart start) {
      task_ = std::thread([this, &a, start = std::move(start)]() mutable {
        run_accept_task(a, std::move(start), hooks_);
      });
    };
  }
  void TearDown() override {
    if (task_.joinable()) task_.join();
    relay::socks_port.store(0);
  }

  app::AppState& state() { return app_.state(); }
  void start_tor() {
    auto child = platform::ChildProcess::spawn("/bin/sleep", {"600"});
    ASSERT_TRUE(child.has_value()) << child.error();
    state().tor_cell.lock()->emplace(std::move(*child), tor::TorLaunch{});
  }
  // A session on the vault on disk whose slots 0 to n−1 hold contacts.
  void open_session(std::size_t contacts = 0) {
    core::AccountState account = testing::account_named("", 1);
    for (std::size_t i = 0; i < contacts; ++i) {
      core::Channel channel = testing::sendable_channel();
      core::insert_contact(
          account.contacts,
          testing::contact_with(core::encode_channel_checkpoint(channel), testing::tag_of(i)));
    }
    *state().session->lock() =
        testing::make_session(std::move(account), kMaster, vault_.unlock_key);
  }
  // The lock, then the next unlock (which may be the decoy's).
  void lock_and_reopen() {
    custody::lock_session(state());
    open_session();
    app_.sink.clear();
  }

  // The inviter's side, by hand: a fresh invite and its bundle.
  void new_invite() { inviter_ = crypto::new_invite_secrets(); }
  std::string link() const { return crypto::invite_link_of(inviter_); }
  crypto::PrekeyBundle bundle(std::uint32_t expiry) const {
    return crypto::build_prekey_bundle(inviter_, expiry);
  }
  crypto::PrekeyBundle fresh_bundle() const {
    return bundle(crypto::expiry_minutes(now_.load() + 600));
  }
  void put_bundle(const crypto::PrekeyBundle& b) {
    const auto leaf = crypto::invite_bundle_leaf(inviter_.s.view());
    put(crypto::kInviteBundleBlindIndex, leaf, crypto::encode_prekey_bundle(b));
  }
  // Someone else's blob at reply index i.
  void take_reply_index(std::uint64_t i) {
    put(i, crypto::invite_response_leaf(inviter_.s.view(), i), crypto::as_bytes("besetzt"));
  }
  void put(std::uint64_t blind, const crypto::InviteSlot& leaf, crypto::ByteView plain) {
    auto sealed = crypto::seal_replica(leaf.seal_key.view(), leaf.slot, 0, plain);
    ASSERT_TRUE(sealed.has_value());
    const auto header =
        core::authorize_relay_write(inviter_.s.view(), blind, leaf.slot, *sealed, cheap_solve);
    if (blind == crypto::kInviteBundleBlindIndex) {
      auto written = relay::detail::put_invite_bundle_job(app_.app().blocking(), hooks_.timing,
                                                          relay_host_, header, *sealed)
                         .wait();
      ASSERT_TRUE(written && *written && **written);
    } else {
      auto written = relay::detail::put_invite_reply_job(app_.app().blocking(), hooks_.timing,
                                                         relay_host_, header, *sealed)
                         .wait();
      ASSERT_TRUE(written && *written);
    }
  }
  // The answers in the reply window, opened as the inviter opens them.
  std::map<std::uint64_t, crypto::InviteResponse> answers() {
    std::map<std::uint64_t, crypto::InviteResponse> out;
    for (std::uint64_t i = 0; i < kReplyWindow; ++i) {
      const auto leaf = crypto::invite_response_leaf(inviter_.s.view(), i);
      const auto blob = relay_.stored(core::invite_write_address(inviter_.s.view(), i, leaf.slot));
      if (!blob) continue;
      auto plain = crypto::open_replica(leaf.seal_key.view(), leaf.slot, 0, *blob);
      if (!plain) continue;
      if (auto r = crypto::decode_invite_response(plain->view())) out.emplace(i, std::move(*r));
    }
    return out;
  }

  std::expected<json, std::string> accept(const std::string& l) {
    return detail::accept_invite(app_.app(), l, hooks_);
  }
  // Accepts the current invite's link and waits for the task's end.
  void accept_and_finish() {
    const auto answer = accept(link());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(task_.joinable());
    task_.join();
  }

  // The identity key of each Active slot of the open session.
  std::map<std::size_t, crypto::Array<32>> contacts() {
    std::map<std::size_t, crypto::Array<32>> out;
    auto session = state().session->lock();
    if (!session->has_value()) return out;
    for (std::size_t i = 0; i < core::kContactSlots; ++i)
      if (const auto* c = core::contact_at((*session)->account.contacts, i))
        out.emplace(i, c->identity_key);
    return out;
  }
  crypto::SecretBytes stored_checkpoint(std::size_t i) {
    auto session = state().session->lock();
    const core::Contact* c = core::contact_at((*session)->account.contacts, i);
    return c ? c->checkpoint.clone() : crypto::SecretBytes{};
  }
  // The contacts of the vault on disk: slot index to identity key and
  // checkpoint.
  std::map<std::size_t, std::pair<crypto::Array<32>, crypto::SecretBytes>> on_disk() {
    std::map<std::size_t, std::pair<crypto::Array<32>, crypto::SecretBytes>> out;
    const core::AccountState account = testing::ChatFixture::disk_account();
    for (std::size_t i = 0; i < core::kContactSlots; ++i)
      if (const auto* c = core::contact_at(account.contacts, i))
        out.emplace(i, std::make_pair(c->identity_key, c->checkpoint.clone()));
    return out;
  }
  std::vector<std::string> texts(std::string_view name) {
    std::vector<std::string> out;
    for (auto& e : app_.sink.named(name)) out.push_back(e.payload.get<std::string>());
    return out;
  }
  std::vector<Handed> handed() {
    std::lock_guard l(handed_mutex_);
    return handed_;
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& n : *state().notice_queue->lock()) out.push_back(n.text);
    return out;
  }
  // Forgets what earlier cases of a table left behind.
  void next_case(std::size_t contacts = 0) {
    new_invite();
    state().live_chat->lock()->reset();
    state().active_chat->lock()->reset();
    state().notice_queue->lock()->clear();
    state().deferred_checkpoints->lock()->clear();
    open_session(contacts);
    app_.sink.clear();
    {
      std::lock_guard l(handed_mutex_);
      handed_.clear();
    }
    pauses_ = 0;
    on_pause_ = {};
    on_point_ = {};
    recent_.emplace();
  }

  // Declared first: the application's own folders (APPDATA and the rest)
  // are those of app_, which is built after it.
  testing::InviteWorld inviter_app_;
  app::testing::TestApp app_;
  TestRelay relay_{cheap_relay()};
  SocksProxy proxy_;
  std::string relay_host_;
  testing::TestVault vault_;
  AcceptHooks hooks_;
  crypto::InviteSecrets inviter_ = crypto::new_invite_secrets();
  std::atomic<std::uint64_t> now_{1'800'000'000};
  std::atomic<int> pauses_{0};
  std::function<void(int)> on_pause_;
  std::function<void(std::string_view)> on_point_;
  std::mutex handed_mutex_;
  std::vector<Handed> handed_;
  std::optional<app::RecentNotices> recent_{std::in_place};
  std::thread task_;
};

// The whole invitee's run against an invite that create_invite of another
// application put on the relay: both sides end with one conversation.
TEST_F(AcceptTask, PairsWithAnInviteAnotherApplicationCreated) {
  inviter_app_.hooks_.solve = cheap_solve;
  inviter_app_.hooks_.default_relay = std::string(core::kDefaultRelayOnion);
  inviter_app_.unix_now_ = now_.load();
  inviter_app_.start_tor_stand_in();
  inviter_app_.open_session();
  auto created = inviter_app_.create(900);
  ASSERT_TRUE(created.has_value()) << created.error();
  const std::uint8_t inviter_slot = inviter_app_.started().back().slot_index;

  const auto answer = accept(created->get<std::string>());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, nullptr);
  task_.join();

  // The inviter finds the answer at index 0 and completes the invite with
  // the secrets of its Pending slot.
  auto s = crypto::parse_invite_link(created->get<std::string>());
  const auto leaf = crypto::invite_response_leaf(s->view(), 0);
  const auto blob = relay_.stored(core::invite_write_address(s->view(), 0, leaf.slot));
  ASSERT_TRUE(blob.has_value());
  auto plain = crypto::open_replica(leaf.seal_key.view(), leaf.slot, 0, *blob);
  ASSERT_TRUE(plain.has_value());
  auto response = crypto::decode_invite_response(plain->view());
  ASSERT_TRUE(response.has_value());
  std::optional<crypto::CompletedInvite> completed;
  crypto::Array<32> inviter_ik_x{};
  {
    auto session = inviter_app_.state().session->lock();
    inviter_ik_x = crypto::build_prekey_bundle(
                       *(*session)->account.contacts[inviter_slot].pending_secrets(), 0)
                       .ik_x;
    auto done = crypto::complete_invite(
        *(*session)->account.contacts[inviter_slot].pending_secrets(), *response);
    ASSERT_TRUE(done.has_value());
    completed = std::move(*done);
  }
  const crypto::PairingHandshake& theirs = completed->handshake;

  // The contact: the inviter's identity keys, in slot 0.
  const auto stored = contacts();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored.contains(0));
  EXPECT_EQ(stored.at(0), theirs.own_ik_ed);
  {
    auto session = state().session->lock();
    const core::Contact* c = core::contact_at((*session)->account.contacts, 0);
    EXPECT_EQ(c->dh_key, inviter_ik_x);
    EXPECT_TRUE(c->petname.empty());
    EXPECT_EQ(c->deputy_role, core::DeputyRole::None);
    EXPECT_EQ(c->deputy_secret, crypto::Secret<32>());
    EXPECT_FALSE(c->confirmed || c->sas_verified);
  }

  // The page: the log line, then the pairing with the safety number both
  // sides compute.
  EXPECT_EQ(texts(app::event::log), std::vector<std::string>{std::string(kInviteFetching)});
  const auto paired = app_.sink.named(app::event::paired);
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].payload,
            (json{{"contact", 0}, {"sas", theirs.safety_number}, {"role", "davetli"}}));
  EXPECT_TRUE(texts(app::event::error).empty());
  EXPECT_TRUE(handed().empty());

  // The open chat is the new contact's, and its checkpoint is in the
  // session and in the vault on disk: one conversation with the inviter's
  // side.
  EXPECT_EQ(*state().active_chat->lock(), std::optional<std::uint8_t>(0));
  {
    auto chat = state().live_chat->lock();
    ASSERT_TRUE(chat->has_value());
    EXPECT_EQ((*chat)->contact_index, 0);
  }
  const crypto::SecretBytes checkpoint = stored_checkpoint(0);
  ASSERT_FALSE(checkpoint.empty());
  const auto disk = on_disk();
  ASSERT_TRUE(disk.contains(0));
  EXPECT_EQ(disk.at(0).first, theirs.own_ik_ed);
  EXPECT_EQ(disk.at(0).second, checkpoint);
  auto ours = core::restore_channel(checkpoint.view());
  ASSERT_TRUE(ours.has_value());
  auto inviter_channel = establish_paired_channel(theirs);
  ASSERT_TRUE(inviter_channel.has_value());
  EXPECT_EQ(ours->pair_id, inviter_channel->pair_id);
  auto hello = core::channel_send(*ours, crypto::as_bytes("merhaba"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_TRUE(core::channel_receive(*inviter_channel, 0, hello->blob).has_value());
}

// The answer goes to the lowest reply index the relay takes, the contact
// to the lowest Empty slot; a stale hand-over of the sweep for that slot
// is dropped, others stay.
TEST_F(AcceptTask, TheAnswerTakesTheFirstFreeIndexAndTheContactTheFirstFreeSlot) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> taken;
    std::size_t contacts;
    std::optional<std::size_t> emptied;
    std::uint64_t index;
    std::size_t slot;
  };
  const Case cases[] = {
      {"index 0 taken", {0}, 0, std::nullopt, 1, 0},
      {"indices 0 to 6 taken, two contacts", {0, 1, 2, 3, 4, 5, 6}, 2, std::nullopt, 7, 2},
      {"a hole in the list", {}, 3, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case(c.contacts);
    if (c.emptied) {
      auto session = state().session->lock();
      ASSERT_TRUE(core::clear_contact_slot((*session)->account.contacts, *c.emptied));
    }
    for (std::uint8_t k : {std::uint8_t(c.slot), std::uint8_t(c.slot + 1)})
      state().deferred_checkpoints->lock()->emplace(
          k, app::DeferredCheckpoint{crypto::SecretBytes(crypto::as_bytes("alt")),
                                     crypto::SecretBytes(crypto::as_bytes("neu"))});
    const crypto::PrekeyBundle b = fresh_bundle();
    put_bundle(b);
    for (std::uint64_t i : c.taken) take_reply_index(i);

    accept_and_finish();

    const auto found = answers();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->first, c.index);
    const auto stored = contacts();
    ASSERT_TRUE(stored.contains(c.slot));
    EXPECT_EQ(stored.at(c.slot), b.ik_ed);
    EXPECT_EQ(on_disk().at(c.slot).first, b.ik_ed);
    const auto paired = app_.sink.named(app::event::paired);
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0].payload["contact"], c.slot);
    EXPECT_EQ(*state().active_chat->lock(), std::optional<std::uint8_t>(c.slot));
    auto deferred = state().deferred_checkpoints->lock();
    EXPECT_FALSE(deferred->contains(static_cast<std::uint8_t>(c.slot)));
    EXPECT_TRUE(deferred->contains(static_cast<std::uint8_t>(c.slot + 1)));
  }
}

// The bundle is read until it is there, at most 45 times with a pause
// after each miss; a bundle without expiry is answered however late.
TEST_F(AcceptTask, TheBundleIsReadUpToFortyFiveTimes) {
  struct Case {
    const char* name;
    std::optional<int> put_after_pause;  // none: never
    bool no_expiry;
    int pauses;
    bool pairs;
  };
  const Case cases[] = {
      {"there from the start", 0, false, 0, true},
      {"written after three misses", 3, false, 3, true},
      {"there for the 45th read", 44, false, 44, true},
      {"never there", std::nullopt, false, 45, false},
      {"no expiry, years later", 0, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    const crypto::PrekeyBundle b = c.no_expiry ? bundle(0) : fresh_bundle();
    if (c.no_expiry) now_ += 10ull * 365 * 24 * 3600;
    if (c.put_after_pause == 0) {
      put_bundle(b);
    } else if (c.put_after_pause) {
      on_pause_ = [&, n = *c.put_after_pause](int pause) {
        if (pause == n) put_bundle(b);
      };
    }
    accept_and_finish();
    now_ = 1'800'000'000;
    EXPECT_EQ(pauses_.load(), c.pauses);
    EXPECT_EQ(app_.sink.named(app::event::paired).size(), c.pairs ? 1u : 0u);
    EXPECT_EQ(contacts().size(), c.pairs ? 1u : 0u);
    EXPECT_EQ(answers().size(), c.pairs ? 1u : 0u);
    if (!c.pairs) {
      // Said directly, not kept for the next unlock.
      EXPECT_EQ(texts(app::event::error), std::vector<std::string>{std::string(kInviteNotFound)});
      EXPECT_TRUE(queued().empty());
    }
  }
}

// Bundles that cannot be answered, answers that find no place and a
// channel that cannot be built: each its own text, and nothing stored.
TEST_F(AcceptTask, AnInviteThatDoesNotPairSaysWhyAndStoresNothing) {
  ASSERT_EQ(kInviteLinkExpired.size(), 178u);
  struct Case {
    const char* name;
    std::function<crypto::PrekeyBundle(AcceptTask&)> bundle;
    std::vector<std::uint64_t> taken;
    std::string direct;  // raised at once, not kept
    std::string notice;  // through push_notice
    bool answered;
  };
  const auto signed_again = [](AcceptTask& t, crypto::PrekeyBundle b) {
    b.signature =
        crypto::ed25519_sign(t.inviter_.ik_ed.view(), crypto::prekey_bundle_signed_message(b));
    return b;
  };
  const Case cases[] = {
      {"expired a minute ago",
       [](AcceptTask& t) { return t.bundle(crypto::expiry_minutes(t.now_.load()) - 1); },
       {},
       std::string(kInviteLinkExpired),
       "",
       false},
      {"signature broken",
       [](AcceptTask& t) {
         auto b = t.fresh_bundle();
         b.signature[5] ^= 1;
         return b;
       },
       {},
       std::string(kInvalidInvitePrefix) + "BadSignature",
       "",
       false},
      {"reply window full",
       [](AcceptTask& t) { return t.fresh_bundle(); },
       {0, 1, 2, 3, 4, 5, 6, 7},
       "",
       std::string(kAnswerNotPlaced),
       false},
      {"the inviter's write key is no point",
       [&](AcceptTask& t) {
         auto b = t.fresh_bundle();
         b.wauth = crypto::Array<32>{};
         b.wauth[0] = 2;
         return signed_again(t, b);
       },
       {},
       "",
       std::string(kPairingRefusedPrefix) + std::string(kBadPeerWriteKey),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    put_bundle(c.bundle(*this));
    for (std::uint64_t i : c.taken) take_reply_index(i);
    accept_and_finish();

    std::vector<std::string> raised;
    if (!c.direct.empty()) raised.push_back(c.direct);
    if (!c.notice.empty()) raised.push_back(c.notice);
    EXPECT_EQ(texts(app::event::error), raised);
    EXPECT_EQ(queued(),
              c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    EXPECT_EQ(answers().size(), c.answered ? 1u : 0u);
    EXPECT_TRUE(contacts().empty());
    EXPECT_TRUE(on_disk().empty());
    EXPECT_TRUE(app_.sink.named(app::event::paired).empty());
    EXPECT_FALSE(state().live_chat->lock()->has_value());
  }
}

// The session locks at each stage of the task and the next unlock opens
// (maybe the decoy's): the task ends with its notice for the session it
// worked for, which therefore never reaches the page, and nothing of the
// pairing lands in the new session, in memory or on disk.
TEST_F(AcceptTask, ALockDuringTheTaskLeavesNothingInTheNextSession) {
  struct Case {
    const char* name;
    At at;
    bool expired;
    std::optional<std::string> notice;
    bool answered;
  };
  const Case cases[] = {
      {"while fetching", At::second_pause, false, std::string(kLockedWhileFetching), false},
      {"before the answer", At::bundle_found, false, std::string(kLockedBeforeAnswer), false},
      // The expiry is said directly, and not in the next session.
      {"before an expired bundle is answered", At::bundle_found, true, std::nullopt, false},
      {"after the answer", At::answer_written, false,
       std::string(kContactNotSavedPrefix) + std::string(kStoredWhileLocked), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    const std::uint64_t generation = state().session_generation->load();
    const crypto::PrekeyBundle b =
        c.expired ? bundle(crypto::expiry_minutes(now_.load()) - 1) : fresh_bundle();
    if (c.at == At::second_pause) {
      on_pause_ = [&](int n) {
        if (n == 2) lock_and_reopen();
      };
    } else {
      put_bundle(b);
      const std::string_view point =
          c.at == At::bundle_found ? kPointBundleFound : kPointAnswerWritten;
      on_point_ = [&, point](std::string_view p) {
        if (p == point) lock_and_reopen();
      };
    }
    accept_and_finish();

    std::vector<Handed> expected;
    if (c.notice) expected.push_back({*c.notice, generation});
    EXPECT_EQ(handed(), expected);
    EXPECT_TRUE(app_.sink.events().empty());
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(answers().size(), c.answered ? 1u : 0u);
    EXPECT_TRUE(contacts().empty());
    EXPECT_TRUE(on_disk().empty());
    EXPECT_FALSE(state().live_chat->lock()->has_value());
    EXPECT_FALSE(state().active_chat->lock()->has_value());
  }
}

// Another pairing fills the list while the answer is on its way: the
// answer stays on the relay, the user hears why the contact is missing,
// and the chat open meanwhile stays open as it was.
TEST_F(AcceptTask, AListThatFilledMeanwhileLeavesTheOpenChatAlone) {
  next_case(1);
  state().live_chat->lock()->emplace(
      app::LiveChat{0, 7, testing::ChatFixture::restored(stored_checkpoint(0))});
  *state().active_chat->lock() = 0;
  put_bundle(fresh_bundle());
  on_point_ = [&](std::string_view p) {
    if (p != kPointAnswerWritten) return;
    auto session = state().session->lock();
    for (std::size_t i = 1; i < core::kContactSlots; ++i)
      core::insert_contact((*session)->account.contacts,
                           testing::contact_with(std::nullopt, testing::tag_of(i)));
  };
  accept_and_finish();

  const std::string notice =
      std::string(kContactNotSavedPrefix) + std::string(kListFilledMeanwhile);
  EXPECT_EQ(texts(app::event::error), std::vector<std::string>{notice});
  EXPECT_EQ(queued(), std::vector<std::string>{notice});
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_TRUE(app_.sink.named(app::event::paired).empty());
  const auto stored = contacts();
  EXPECT_EQ(stored.size(), core::kContactSlots);
  for (const auto& [slot, key] : stored) EXPECT_EQ(key, filled(testing::tag_of(slot))) << slot;
  EXPECT_EQ(*state().active_chat->lock(), std::optional<std::uint8_t>(0));
  auto chat = state().live_chat->lock();
  ASSERT_TRUE(chat->has_value());
  EXPECT_EQ((*chat)->contact_index, 0);
  EXPECT_EQ((*chat)->generation, 7u);
}

// The vault cannot be written: the user hears it first, and the pairing
// still completes, since the inviter may already have stored this side.
TEST_F(AcceptTask, AVaultThatCannotBeWrittenStillCompletesThePairing) {
  next_case();
  const crypto::PrekeyBundle b = fresh_bundle();
  put_bundle(b);
  std::filesystem::create_directories(app_.tmp() / "roaming" / "vellmoran" / "keystore.bin.tmp" /
                                      "x");
  accept_and_finish();

  const auto events = app_.sink.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, app::event::log);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1].name, app::event::error);
  EXPECT_TRUE(events[1].payload.get<std::string>().starts_with(kContactNotSavedPrefix))
      << events[1].payload;
  EXPECT_EQ(events[2].name, app::event::paired);
  EXPECT_EQ(events[2].payload["contact"], 0);
  ASSERT_EQ(handed().size(), 1u);
  EXPECT_EQ(contacts().at(0), b.ik_ed);
  EXPECT_TRUE(on_disk().empty());
  EXPECT_EQ(*state().active_chat->lock(), std::optional<std::uint8_t>(0));
}

// A link that does not parse is refused before any relay is asked.
TEST_F(AcceptTask, ABadLinkNeverReachesTheRelay) {
  std::string l = link();
  l[20] = l[20] == 'a' ? 'b' : 'a';
  const auto answer = accept(l);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), std::string(kBadLinkPrefix) + "BadLink");
  EXPECT_FALSE(task_.joinable());
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_TRUE(app_.sink.events().empty());
}

// Both sides in one process, each its own application: A creates the
// invite and runs the inviter's task, B accepts the link; A approves. Both
// vaults are regions of one file (B's is the decoy region), so each side's
// save is seen on disk.
TEST_F(AcceptTask, TwoApplicationsPairAndBothKeepTheOtherWithOneSafetyNumber) {
  auto decoy = core::open_account_vault(vault_.file, crypto::as_bytes("decoy pw"), kMaster);
  ASSERT_TRUE(decoy && decoy->state);
  *state().session->lock() =
      testing::make_session(testing::account_named("", 0xDE), kMaster, decoy->password_key.view());
  testing::InviteWorld& a = inviter_app_;
  a.hooks_.solve = cheap_solve;
  a.hooks_.default_relay = std::string(core::kDefaultRelayOnion);
  a.unix_now_ = now_.load();
  a.start_tor_stand_in();
  *a.state().session->lock() =
      testing::make_session(testing::account_named("", 1), kMaster, vault_.unlock_key);

  auto created = a.create(900);
  ASSERT_TRUE(created.has_value()) << created.error();
  InviteTaskStart invite = std::move(a.started_.back());
  const std::uint8_t inviter_slot = invite.slot_index;
  InviteTaskHooks inviter_hooks = production_invite_task_hooks();
  std::atomic<std::int64_t> inviter_elapsed{0};
  inviter_hooks.timing = hooks_.timing;
  inviter_hooks.steady_now = [&] { return a.steady_now_ + inviter_elapsed.load() * 1ms; };
  inviter_hooks.sleep = [&](std::chrono::milliseconds d) {
    inviter_elapsed += d.count();
    std::this_thread::sleep_for(2ms);
  };
  inviter_hooks.draw_u16 = [] { return std::uint16_t{0}; };
  app::RecentNotices inviter_recent;
  inviter_hooks.notice = [&](app::Application& app, std::string text, app::NoticeScope scope) {
    app::detail::push_notice_at(app.events(), app.state(), inviter_recent, std::move(text), scope,
                                std::chrono::steady_clock::now());
  };
  std::thread inviter_task([&, invite = std::move(invite)]() mutable {
    run_invite_task(a.app_.app(), std::move(invite), inviter_hooks);
  });

  const auto accepted = accept(created->get<std::string>());
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  const auto request = a.app_.sink.wait_for(app::event::pair_request, 20s);
  task_.join();  // the invitee does not wait for the decision
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(pair_approve(a.state()).value(), nullptr);
  inviter_task.join();

  const auto b_paired = app_.sink.named(app::event::paired);
  const auto a_paired = a.app_.sink.named(app::event::paired);
  ASSERT_EQ(b_paired.size(), 1u);
  ASSERT_EQ(a_paired.size(), 1u);
  const std::string sas = b_paired[0].payload["sas"];
  EXPECT_EQ(request->payload["sas"], sas);  // what the inviter compared before approving
  EXPECT_EQ(a_paired[0].payload,
            (json{{"contact", inviter_slot}, {"sas", sas}, {"role", "davetçi"}}));
  EXPECT_EQ(b_paired[0].payload, (json{{"contact", 0}, {"sas", sas}, {"role", "davetli"}}));
  EXPECT_TRUE(app_.sink.named(app::event::error).empty());
  EXPECT_TRUE(a.app_.sink.named(app::event::error).empty());

  // Each vault region holds the other side, and the two checkpoints are
  // the two ends of one conversation.
  auto file = custody::load_keystore(kMaster);
  ASSERT_TRUE(file.has_value());
  const auto region = [&](const char* password) {
    auto opened = core::open_account_vault(file->view(), crypto::as_bytes(password), kMaster);
    EXPECT_TRUE(opened && opened->state);
    return std::move(*opened->state);
  };
  const core::AccountState a_disk = region("unlock pw");
  const core::AccountState b_disk = region("decoy pw");
  const core::Contact* b_in_a = core::contact_at(a_disk.contacts, inviter_slot);
  const core::Contact* a_in_b = core::contact_at(b_disk.contacts, 0);
  ASSERT_TRUE(b_in_a != nullptr && a_in_b != nullptr);
  auto a_end = core::restore_channel(b_in_a->checkpoint.view());
  auto b_end = core::restore_channel(a_in_b->checkpoint.view());
  ASSERT_TRUE(a_end && b_end);
  EXPECT_EQ(a_end->pair_id, b_end->pair_id);
  auto hello = core::channel_send(*b_end, crypto::as_bytes("merhaba"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(core::recv_slot_address(*a_end, 0)->address, hello->address);
  EXPECT_TRUE(core::channel_receive(*a_end, 0, hello->blob).has_value());
}

}  // namespace
}  // namespace qv::chat
