// The open chat's receive loop on a real pair of channels, with the relays
// answered from memory: the window and its probes, the shape of every
// round's fetch, when the checkpoint is saved and what is said, the wipe,
// and a lock in the middle of a round.
#include "chat/open_chat_poll.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "chat/chat_test_support.hpp"
#include "chat/contacts.hpp"
#include "chat/open_chat.hpp"
#include "chat/poll_timing.hpp"
#include "chat/receive_test_support.hpp"
#include "core/frame.hpp"
#include "custody/remote_wipe.hpp"
#include "custody/session_lock.hpp"
#include "app/events.hpp"
#include "platform/files.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Contact index of every chat the fixture installs; the round's batch label is "k" followed by it
// ("k1"), and qv-message events carry it as "index".
constexpr std::uint8_t kPollContact = 1;
// Given to the seams as the default relay, so every batch the round sends is expected on this
// host.
const std::string kRelay(core::kDefaultRelayOnion);

// Each test gets an open session, a paired channel installed as the open chat, a peer channel kept
// in memory to write records, relays answered from MemoryRelays, a near-instant pause, and notices
// pushed through the fixture's own repeat table.
class PollRound : public ChatFixture {
 public:
  void SetUp() override {
    ChatFixture::SetUp();
    // Kept so pair() installs the chat into this session and tests can scope notices to it; a test
    // that reopens a session overwrites it.
    session_ = open_session(3);
    pair();
    seams_.batch_get = relays_.batch_get();
    seams_.fetch_one = relays_.fetch_one();
    seams_.default_relay = kRelay;
    // Sleeps 1 ms instead of the 1700 to 2300 ms pause, and answers false once stop is requested,
    // so a loop thread ends between rounds when asked.
    seams_.pause = [](std::chrono::milliseconds, std::stop_token stop) {
      std::this_thread::sleep_for(1ms);
      return !stop.stop_requested();
    };
    // Goes through push_notice_at with *recent_ read at call time, so replacing recent_ resets the
    // once-a-minute limit between table cases.
    seams_.notice = [this](app::Application& app, std::string text, app::NoticeScope scope) {
      app::detail::push_notice_at(app.events(), app.state(), *recent_, std::move(text), scope,
                                  app::RecentNotices::Clock::now());
    };
  }

  // A new pair; ours becomes the open chat of the contact in the open session.
  void pair() {
    Handshakes h = pairing_handshakes();
    // The invitee side stays with the test as the peer that writes records; the inviter side
    // becomes our open chat.
    auto peer = establish_paired_channel(h.invitee);
    auto ours = establish_paired_channel(h.inviter);
    ASSERT_TRUE(peer && ours);
    peer_.emplace(std::move(*peer));
    ASSERT_EQ(install_chat(state_, sink_, kPollContact, std::move(*ours), session_, false),
              Installed::installed);
    // Drops the events raised by installing, so tests see only what a round raises.
    sink_.clear();
  }

  void peer_says(std::string_view text) { peer_sends(core::text_frame(text).view()); }
  void peer_sends(crypto::ByteView frame) {
    // Advances the peer's send cursor; putting the record on the relays places it at the slot our
    // receive window will ask for.
    auto record = core::channel_send(*peer_, frame);
    ASSERT_TRUE(record.has_value());
    relays_.put(*record);
  }

  // Writes the miss count under the live chat's lock; it is the count that sizes the window and
  // that the round raises or resets.
  void set_misses(std::uint32_t m) { (*state_.live_chat->lock())->channel.empty_rounds = m; }
  std::uint32_t misses() { return (*state_.live_chat->lock())->channel.empty_rounds; }
  std::vector<core::SlotAddress> window() {
    return receive_round_window((*state_.live_chat->lock())->channel);
  }

  // The round number also feeds the cover plan; tests that run several rounds pass rising numbers.
  void round(std::uint64_t n = 1) { detail::run_open_chat_round(app_.app(), seams_, n); }

  // Reads the saved vault whole, up to 1 MiB; comparing it before and after a round shows whether
  // the round saved a checkpoint.
  crypto::Bytes vault_bytes() {
    auto bytes = platform::read_file(env_.data_dir() / "keystore.bin", 1 << 20);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::move(*bytes) : crypto::Bytes{};
  }

  std::vector<std::string> named(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : sink_.named(name)) {
      // qv-error payloads are plain strings, while qv-message payloads are objects with a "text"
      // field; both end up as text.
      out.push_back(e.payload.is_string() ? e.payload.get<std::string>()
                                          : e.payload.value("text", std::string()));
    }
    return out;
  }

  std::uint64_t session_ = 0;
  std::optional<core::Channel> peer_;
  MemoryRelays relays_;
  // Held by pointer so a case can swap in a fresh table while the notice lambda keeps reading
  // through this member.
  std::unique_ptr<app::RecentNotices> recent_ = std::make_unique<app::RecentNotices>();
  detail::PollSeams seams_;
};

// Width steps with the miss count: 6 for 0 to 3, 12 for 4 to 7, 24 for 8 to 11, and 48 from 12 up,
// including the largest uint32 with no overflow. Probes are added from 4 misses on, so 12 misses
// give 48 + 7 = 55 slots, the most a window holds.
TEST(ReceiveWindow, WidthFollowsTheMissCountAndProbesStartAtFourMisses) {
  core::Channel channel = sendable_channel();
  channel.recv_cursor = 1000;
  const struct {
    std::uint32_t misses;
    std::size_t width;
    bool probes;
  } cases[] = {{0, 6, false},  {3, 6, false},  {4, 12, true},
               {7, 12, true},  {8, 24, true},  {11, 24, true},
               {12, 48, true}, {24, 48, true}, {4294967295u, 48, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.misses);
    channel.empty_rounds = c.misses;
    const std::vector<core::SlotAddress> w = receive_round_window(channel);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 0; i < c.width; ++i) expected.push_back(1000 + i);
    if (c.probes) {
      // Seven probes at powers of two from 64 to 4096 past the cursor, appended after the
      // contiguous run in this order.
      for (std::uint64_t o : {64, 128, 256, 512, 1024, 2048, 4096}) expected.push_back(1000 + o);
    }
    ASSERT_EQ(w.size(), expected.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i].index, expected[i]);
      // Each address must equal the channel's own slot address for that index, so the window names
      // real slots and not only indices.
      EXPECT_EQ(w[i].address, core::recv_slot_address(channel, expected[i])->address);
    }
  }
}

TEST(ReceiveWindow, PauseLiesBetween1700And2300Milliseconds) {
  // Worked values of (r · 601) >> 16: 0x8000 gives 19693568 >> 16 = 300, so 2000 ms; 0xFFFF gives
  // 39386535 >> 16 = 600, so 2300 ms.
  EXPECT_EQ(round_pause(0), 1700ms);
  EXPECT_EQ(round_pause(0x8000), 2000ms);
  EXPECT_EQ(round_pause(0xFFFF), 2300ms);
}

// Real slot counts 6, 19 (12 + 7) and 55 (48 + 7) all fit inside the same two batches of 32. The
// remaining addresses are cover, so the fetch has the same shape whatever the window.
TEST_F(PollRound, EveryRoundAsksForSixtyFourAddressesWithEveryRealOneAmongThem) {
  const struct {
    std::uint32_t misses;
    bool batch_down;
    std::size_t real;
  } cases[] = {{0, false, 6}, {4, false, 19}, {12, false, 55}, {12, true, 55}};
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.misses << (c.batch_down ? " fallback" : ""));
    set_misses(c.misses);
    // With batch_down the two batch calls are still made and recorded, and then each batch's 32
    // addresses are read one by one.
    relays_.batch_down = c.batch_down;
    const std::size_t batches_before = relays_.batches().size();
    const std::size_t singles_before = relays_.singles().size();
    const std::vector<core::SlotAddress> real = window();
    ASSERT_EQ(real.size(), c.real);
    round(++n);

    const auto batches = relays_.batches();
    ASSERT_EQ(batches.size() - batches_before, 2u);
    std::set<relay::Address> asked;
    for (std::size_t i = batches_before; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].host, kRelay);
      EXPECT_EQ(batches[i].label, "k1");
      ASSERT_EQ(batches[i].addresses.size(), 32u);
      asked.insert(batches[i].addresses.begin(), batches[i].addresses.end());
    }
    // The two batches together hold 64 distinct addresses.
    EXPECT_EQ(asked.size(), 64u);
    for (const auto& r : real) EXPECT_TRUE(asked.contains(r.address));

    // The fallback reads the same 64 addresses one by one, eight at a time.
    const auto singles = relays_.singles();
    const std::set<relay::Address> single_set(singles.begin() + singles_before, singles.end());
    // A fallback is four waves of 8 for each of the two batches: 64 singles in 8 waves, against 2
    // waves when the batches answer.
    EXPECT_EQ(singles.size() - singles_before, c.batch_down ? 64u : 0u);
    if (c.batch_down) {
      EXPECT_EQ(single_set, asked);
    }

    const auto timing = *state_.poll_timing_cell->lock();
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(timing->get_count, 64u);
    EXPECT_EQ(timing->wave_count, c.batch_down ? 8u : 2u);
    ASSERT_TRUE(timing->cursor_wave.has_value());
    EXPECT_LE(*timing->cursor_wave, c.batch_down ? 8u : 2u);
  }
}

// Saves happen only on a window width change (3 to 4 goes from 6 to 12 wide; 5 to 6 stays at 12),
// on crossing 24 misses, or on a delivery. Lost is announced on every round at 24 or more. A relay
// error leaves the count and says only the paused notice.
TEST_F(PollRound, TheCheckpointIsSavedWhenTheWindowOrTheLostStateChanges) {
  const std::string lost(kSyncLostNotice);
  const std::string paused = relay_paused_notice(kRelayUnreachable);
  const struct Case {
    const char* what;
    std::uint32_t before;
    std::uint32_t after;
    bool saved;
    std::vector<std::string> notices;
    bool relay_down = false;
    const char* text = nullptr;
  } cases[] = {
      {"3 to 4 widens the window", 3, 4, true, {}},
      {"5 to 6 changes nothing worth a save", 5, 6, false, {}},
      {"23 to 24 crosses into lost", 23, 24, true, {lost}},
      {"24 to 25 stays lost", 24, 25, false, {lost}},
      {"a relay error leaves the count", 7, 7, false, {paused}, true},
      {"a relay error does not count as lost", 23, 23, false, {paused}, true},
      {"a message resets the count", 30, 0, true, {}, false, "merhaba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pair per case, so no cursor, record or count carries over from the previous case.
    pair();
    // Without a fresh table, the lost notice of the "stays lost" case would fall inside the
    // once-a-minute limit set by the case before it.
    recent_ = std::make_unique<app::RecentNotices>();
    if (c.text) peer_says(c.text);
    set_misses(c.before);
    relays_.batch_down = relays_.singles_down = c.relay_down;
    {
      auto s = state_.session->lock();
      // Cleared first, so the check after the round shows that only a round that opened something
      // confirms the contact.
      core::contact_at((*s)->account.contacts, kPollContact)->confirmed = false;
    }
    // Saves the current state as the baseline; any later difference in the vault can only come
    // from the round.
    ASSERT_TRUE(persist_channel(state_, sink_));
    const crypto::Bytes vault_before = vault_bytes();

    round();

    EXPECT_EQ(misses(), c.after);
    EXPECT_EQ(vault_bytes() != vault_before, c.saved);
    if (c.saved) {
      EXPECT_EQ(restored(on_disk(kPollContact)).empty_rounds, c.after);
    }
    EXPECT_EQ(named("qv-error"), c.notices);
    const std::vector<std::string> texts =
        c.text ? std::vector<std::string>{c.text} : std::vector<std::string>{};
    EXPECT_EQ(named("qv-message"), texts);
    {
      auto s = state_.session->lock();
      EXPECT_EQ(core::contact_at((*s)->account.contacts, kPollContact)->confirmed, c.text != nullptr);
    }
  }
}

// With a session open but no chat, the round gets past the session check, finds no window, and
// still records a timing with zero gets, zero waves and no cursor wave.
TEST_F(PollRound, WithoutAnOpenChatOrSessionNothingIsFetched) {
  // No chat open: nothing goes to the network, the round is still timed.
  state_.live_chat->lock()->reset();
  state_.active_chat->lock()->reset();
  round();
  EXPECT_TRUE(relays_.batches().empty());
  auto timing = *state_.poll_timing_cell->lock();
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->get_count, 0u);
  EXPECT_EQ(timing->wave_count, 0u);
  EXPECT_FALSE(timing->cursor_wave.has_value());

  // A chat open while no session is: no cover plan, no fetch, no timing.
  pair();
  // Cleared so that an empty cell afterwards proves this round recorded no timing.
  state_.poll_timing_cell->lock()->reset();
  state_.session->lock()->reset();
  round();
  EXPECT_TRUE(relays_.batches().empty());
  EXPECT_FALSE(state_.poll_timing_cell->lock()->has_value());
  EXPECT_TRUE(sink_.events().empty());
}

// Frames dispatched before the wipe command are delivered; the round stops at the wipe, so the
// later text is not delivered and the vault is not saved.
TEST_F(PollRound, AVerifiedWipeCommandRunsTheWipeAndEndsTheRound) {
  const crypto::Array<32> secret = filled(0x77);
  {
    auto s = state_.session->lock();
    core::Contact* c = core::contact_at((*s)->account.contacts, kPollContact);
    c->deputy_role = core::DeputyRole::ContactIsDeputy;
    // The deputy secret the command must carry to pass verification; the command below is built
    // from the same bytes.
    c->deputy_secret = crypto::Secret<32>(crypto::View<32>(secret));
  }
  peer_says("önce");
  peer_sends(core::wipe_command_frame(crypto::Key32(secret)).view());
  peer_says("sonra");
  int wipes = 0;
  seams_.remote_wipe = [&](app::AppState& state) {
    ++wipes;
    // The stub ends the session, as the step-6 flow expects of a wipe; the round must still stop
    // without touching the checkpoint.
    custody::lock_session(state);
    return std::vector<std::string>{"silindi"};
  };
  const crypto::Bytes vault_before = vault_bytes();
  round();
  EXPECT_EQ(wipes, 1);
  EXPECT_EQ(named("qv-message"), std::vector<std::string>{"önce"});
  const auto wiped = sink_.named("qv-deputy-wiped");
  ASSERT_EQ(wiped.size(), 1u);
  EXPECT_EQ(wiped[0].payload, nlohmann::json::array({"silindi"}));
  EXPECT_EQ(vault_bytes(), vault_before);
}

// A lock while a round waits for the relay, and an unlock (of another
// account) before the answer comes: the old round's message, its miss
// count, its warnings, its checkpoint and its timing all stay out of the
// new session.
TEST_F(PollRound, ALockDuringARoundLeavesNothingForTheNextSession) {
  // With misses at 23 and a message waiting, an unhindered round would deliver, cross into lost,
  // raise the notice and save; the test shows none of it reaches the new session.
  peer_says("eski oturumun mesajı");
  set_misses(23);  // the round would cross into lost and save
  // Answers are held so the round stays inside its fetch; wait_held confirms it got there before
  // the lock.
  relays_.hold_answers();
  std::mutex m;
  std::condition_variable_any cv;
  int rounds_done = 0;
  // Counts finished rounds, then blocks until stop is requested and answers false, so the thread
  // runs exactly one round.
  seams_.pause = [&](std::chrono::milliseconds, std::stop_token stop) {
    std::unique_lock l(m);
    ++rounds_done;
    cv.notify_all();
    // The predicate never holds, so only a stop request ends this wait.
    cv.wait(l, stop, [] { return false; });
    return false;
  };
  std::jthread loop = detail::open_chat_poll_thread(app_.app(), seams_);
  ASSERT_TRUE(relays_.wait_held(10s));

  custody::lock_session(state_);
  session_ = open_session(3);
  // Same contact index, other session: the old round must tell the two chats apart by session and
  // generation, not by index.
  pair();  // the new session's own chat with the same contact index
  set_misses(5);
  ASSERT_TRUE(persist_channel(state_, sink_));
  const crypto::Bytes vault_before = vault_bytes();
  sink_.clear();

  // The held round now resumes into a world where its session has ended.
  relays_.release();
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return rounds_done == 1; }));
  }
  loop.request_stop();
  loop.join();

  // No event, an untouched count, an unchanged vault, no timing and no queued notice: all results
  // of the old round are dropped.
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(misses(), 5u);
  EXPECT_EQ(vault_bytes(), vault_before);
  EXPECT_FALSE(state_.poll_timing_cell->lock()->has_value());
  EXPECT_TRUE(app::take_notices(state_).empty());
}

// The loop itself: rounds follow one another until the application stops
// it, and a message reaches the page within the first round.
TEST_F(PollRound, TheLoopDeliversAndStopsWhenAsked) {
  peer_says("selam");
  std::jthread loop = detail::open_chat_poll_thread(app_.app(), seams_);
  const auto got = sink_.wait_for("qv-message", 10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload["text"], "selam");
  EXPECT_EQ(got->payload["index"], kPollContact);
  loop.request_stop();
  loop.join();
  // After several rounds the message has arrived exactly once; later rounds do not deliver the
  // same record again.
  EXPECT_EQ(named("qv-message"), std::vector<std::string>{"selam"});
}

// The remote wipe through the open chat's round, with the production wipe
// (only the key stores are the test's own): a command that does not pass
// every check wipes nothing and raises nothing; the one that does destroys
// the data folder, ends the session, empties the warnings and tells the
// page what happened.
class RemoteWipeRound : public PollRound {
 public:
  void SetUp() override {
    PollRound::SetUp();
    // Uses the production wipe with fake key stores.
    seams_.remote_wipe = [this](app::AppState& state) {
      custody::detail::WipeHooks hooks;
      hooks.key_stores = &stores_;
      return custody::detail::apply_remote_wipe(state, hooks, 100ms);
    };
    // Gives the wipe a file to destroy and gives data_intact a file to check.
    ASSERT_TRUE(
        platform::write_private_file(env_.data_dir() / "master.bin", crypto::Bytes(74, 0x5A)));
  }
  void appoint(core::DeputyRole role) {
    auto s = state_.session->lock();
    core::Contact* c = core::contact_at((*s)->account.contacts, kPollContact);
    c->deputy_role = role;
    c->deputy_secret = crypto::Secret<32>(crypto::View<32>(secret_));
  }
  bool data_intact() {
    return std::filesystem::exists(env_.data_dir() / "master.bin") &&
           std::filesystem::exists(env_.data_dir() / "keystore.bin");
  }

  const crypto::Array<32> secret_ = filled(0x77);
  custody::testing::FakeKeyStore keyring_, file_;
  const platform::KeyStores stores_{keyring_, file_};
};

TEST_F(RemoteWipeRound, ACommandThatFailsAnyCheckWipesNothing) {
  // Builds the frame by hand (tag byte, then raw payload), so payloads of the wrong length can be
  // sent, which wipe_command_frame does not build.
  const auto command = [](crypto::ByteView payload) {
    crypto::Bytes f(1 + payload.size());
    f[0] = static_cast<std::uint8_t>(core::FrameTag::WipeCommand);
    std::copy(payload.begin(), payload.end(), f.begin() + 1);
    return f;
  };
  crypto::Array<32> flipped = secret_;
  flipped[17] ^= 0x01;
  const crypto::Bytes longer = [&] {
    crypto::Bytes b(secret_.begin(), secret_.end());
    b.push_back(0x00);
    return b;
  }();
  const struct {
    std::string name;
    core::DeputyRole role;
    crypto::Bytes frame;
    bool chat_open;
  } cases[] = {
      {"the user is the contact's deputy (role 2)", core::DeputyRole::UserIsDeputy,
       command(secret_), true},
      {"no relation", core::DeputyRole::None, command(secret_), true},
      {"one byte flipped", core::DeputyRole::ContactIsDeputy, command(flipped), true},
      {"31 bytes", core::DeputyRole::ContactIsDeputy, command(crypto::ByteView(secret_).first(31)),
       true},
      {"33 bytes", core::DeputyRole::ContactIsDeputy, command(longer), true},
      {"no chat open", core::DeputyRole::ContactIsDeputy, command(secret_), false},
  };
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair();
    appoint(c.role);
    peer_sends(c.frame);
    peer_says("sonra");
    if (!c.chat_open) {
      ASSERT_EQ(close_contact(state_, sink_), nullptr);
    }
    sink_.clear();
    round(++n);
    EXPECT_TRUE(data_intact());
    EXPECT_TRUE(state_.session->lock()->has_value());
    EXPECT_TRUE(sink_.named("qv-deputy-wiped").empty());
    // The frames after the command are handled as ever.
    EXPECT_EQ(named("qv-message"),
              c.chat_open ? std::vector<std::string>{"sonra"} : std::vector<std::string>{});
  }
}

TEST_F(RemoteWipeRound, AVerifiedCommandDestroysTheDataAndEndsTheSession) {
  appoint(core::DeputyRole::ContactIsDeputy);
  app::queue_notice(state_, "bu oturumun uyarısı", app::NoticeScope::of_session(session_));
  // A machine-scoped notice is queued too; the wipe empties the whole queue, not only this
  // session's notices.
  app::queue_notice(state_, "makinenin uyarısı", app::NoticeScope::machine());
  peer_sends(core::wipe_command_frame(crypto::Key32(secret_)).view());
  peer_says("imhadan sonra");
  round();

  EXPECT_FALSE(std::filesystem::exists(env_.data_dir()));
  EXPECT_FALSE(state_.session->lock()->has_value());
  EXPECT_FALSE(state_.live_chat->lock()->has_value());  // the wiped contact's keys
  EXPECT_TRUE(state_.notice_queue->lock()->empty());
  const auto wiped = sink_.named("qv-deputy-wiped");
  ASSERT_EQ(wiped.size(), 1u);
  EXPECT_EQ(wiped[0].payload, nlohmann::json::array({custody::kRemoteWipeDone}));
  // The text sent after the verified command is not acted on.
  EXPECT_TRUE(named("qv-message").empty());  // nothing after the command is acted on

  // The loop idles afterwards: no session, no fetch.
  const std::size_t batches = relays_.batches().size();
  // With the session gone the round stops at the session check, so no batch is added.
  round(2);
  EXPECT_EQ(relays_.batches().size(), batches);
}

TEST_F(RemoteWipeRound, SomethingLeftOnDiskIsToldFirst) {
  appoint(core::DeputyRole::ContactIsDeputy);
  // A folder with content where bridges.txt should be: it cannot go as a
  // file.
  std::filesystem::create_directories(env_.data_dir() / "bridges.txt");
  ASSERT_TRUE(platform::write_private_file(env_.data_dir() / "bridges.txt" / "inside",
                                           crypto::Bytes(3, 1)));
  peer_sends(core::wipe_command_frame(crypto::Key32(secret_)).view());
  round();

  const auto wiped = sink_.named("qv-deputy-wiped");
  ASSERT_EQ(wiped.size(), 1u);
  const auto lines = wiped[0].payload.get<std::vector<std::string>>();
  // Two lines: kRemoteWipeIncomplete first, then a line holding the marker text and the path left
  // behind.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], custody::kRemoteWipeIncomplete);
  EXPECT_NE(lines[1].find("TAMAMLANAMADI"), std::string::npos);
  EXPECT_NE(lines[1].find("bridges.txt"), std::string::npos);
  // The rest of the wipe still runs: master.bin is removed and the session ends even though the
  // wipe is incomplete.
  EXPECT_FALSE(std::filesystem::exists(env_.data_dir() / "master.bin"));
  EXPECT_FALSE(state_.session->lock()->has_value());
}

}  // namespace
}  // namespace qv::chat
