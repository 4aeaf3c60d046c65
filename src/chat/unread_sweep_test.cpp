// The background unread sweep on real pairs of channels, with the relays
// answered from memory: the shape of every sweep's fetch and its labels,
// the rotation over many contacts, a closed chat's text kept until the chat
// is opened, the running miss count and its saves, what each frame does in
// a closed chat, the wipe, and a lock in the middle of a sweep.
#include "chat/unread_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "app/events.hpp"
#include "chat/chat_test_support.hpp"
#include "chat/open_chat.hpp"
#include "chat/receive_test_support.hpp"
#include "core/frame.hpp"
#include "custody/persist.hpp"
#include "custody/remote_wipe.hpp"
#include "custody/session_lock.hpp"
#include "platform/files.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kSweepRelay(core::kDefaultRelayOnion);

class Sweep : public ChatFixture {
 public:
  void SetUp() override {
    ChatFixture::SetUp();
    seams_.batch_get = relays_.batch_get();
    seams_.fetch_one = relays_.fetch_one();
    seams_.default_relay = kSweepRelay;
    seams_.pause = [](std::chrono::milliseconds, std::stop_token stop) {
      std::this_thread::sleep_for(1ms);
      return !stop.stop_requested();
    };
    seams_.notice = [this](app::Application& app, std::string text, app::NoticeScope scope) {
      app::detail::push_notice_at(app.events(), app.state(), *recent_, std::move(text), scope,
                                  app::RecentNotices::Clock::now());
    };
  }

  // A session whose slots 0 to n−1 hold our side of a fresh pairing each;
  // peers_[i] is the other side.
  void open_with_peers(std::size_t n) {
    core::AccountState account = account_named("aaaa.onion", 1);
    peers_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      Handshakes h = pairing_handshakes();
      auto peer = establish_paired_channel(h.invitee);
      auto ours = establish_paired_channel(h.inviter);
      ASSERT_TRUE(peer && ours);
      core::insert_contact(account.contacts,
                           contact_with(core::encode_channel_checkpoint(*ours), tag_of(i)));
      peers_.push_back(std::move(*peer));
    }
    session_ = install(std::move(account));
    ASSERT_TRUE(custody::persist_session(**state_.session->lock()).has_value());
  }

  void peer_sends(std::size_t i, crypto::ByteView frame) {
    auto record = core::channel_send(peers_[i], frame);
    ASSERT_TRUE(record.has_value());
    relays_.put(*record);
  }
  void peer_says(std::size_t i, std::string_view text) {
    peer_sends(i, core::text_frame(text).view());
  }

  bool sweep() { return detail::run_unread_sweep_round(app_.app(), seams_, sweep_number_); }

  // The window of 6 of the contact's stored channel.
  std::vector<core::SlotAddress> stored_window(std::size_t i) {
    return core::recv_window_addresses(restored(stored(i)), 6);
  }

  crypto::Bytes vault_bytes() {
    auto bytes = platform::read_file(env_.data_dir() / "keystore.bin", 1 << 20);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::move(*bytes) : crypto::Bytes{};
  }

  std::vector<std::string> unread(std::uint8_t i) {
    std::vector<std::string> out;
    auto u = state_.unread_texts->lock();
    if (auto it = u->find(i); it != u->end()) {
      for (const auto& l : it->second) out.push_back(l.text);
    }
    return out;
  }

  std::optional<std::uint32_t> running_misses(std::uint8_t i) {
    auto m = state_.sweep_misses->lock();
    auto it = m->find(i);
    if (it == m->end()) return std::nullopt;
    return it->second.misses;
  }

  // The unread counts raised, by contact index (the last one of each).
  std::map<std::uint8_t, std::uint64_t> unread_events() {
    std::map<std::uint8_t, std::uint64_t> out;
    for (const auto& e : sink_.named("qv-unread")) {
      out[e.payload["index"].get<std::uint8_t>()] = e.payload["count"].get<std::uint64_t>();
    }
    return out;
  }

  std::vector<std::string> texts(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : sink_.named(name)) {
      out.push_back(e.payload.is_string() ? e.payload.get<std::string>()
                                          : e.payload.value("text", std::string()));
    }
    return out;
  }

  std::uint64_t session_ = 0;
  std::uint64_t sweep_number_ = 0;
  std::vector<core::Channel> peers_;
  MemoryRelays relays_;
  std::unique_ptr<app::RecentNotices> recent_ = std::make_unique<app::RecentNotices>();
  detail::PollSeams seams_;
};

TEST(SweepTags, CoverAddressesTakeTheLabelOfAContactByTheirFirstByte) {
  core::Channel a = sendable_channel();
  core::Channel b = sendable_channel();
  std::vector<SweptContact> contacts;
  contacts.push_back({3, std::move(a), {}, {}, {}, 0});
  contacts.push_back({12, std::move(b), {}, {}, {}, 0});
  contacts[0].pairs = core::recv_window_addresses(contacts[0].channel, 6);
  contacts[1].pairs = core::recv_window_addresses(contacts[1].channel, 6);

  const std::vector<std::string> names = cover_key_names(contacts);
  EXPECT_EQ(names, (std::vector<std::string>{"k3", "k12"}));
  const TagMap tags = cover_address_map(contacts);
  EXPECT_EQ(tags.size(), 12u);
  for (const auto& c : contacts) {
    for (const auto& p : c.pairs) {
      EXPECT_EQ(isolation_tag_for_address(tags, names, p.address), isolation_tag(c.index));
    }
  }
  relay::Address cover{};
  for (std::uint8_t first : {0, 1, 2, 255}) {
    cover[0] = first;
    EXPECT_EQ(isolation_tag_for_address(tags, names, cover), names[first % 2]);
  }
}

TEST(SweepTags, TheMissWindowIsTheOpenChats) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 6}, {3, 6}, {4, 12}, {7, 12}, {8, 24}, {11, 24}, {12, 48}, {4294967295u, 48}};
  for (const auto& [m, w] : cases) EXPECT_EQ(miss_window(m), w) << m;
}

// Two closed chats with no misses: 6 window addresses each, no probe; the
// sweep asks for those 12 among 64, each under its contact's label, and
// nothing of the open chat.
TEST_F(Sweep, TwoClosedChatsAskForTwelveRealAddressesAmongSixtyFour) {
  open_with_peers(3);
  *state_.active_chat->lock() = 2;
  std::map<relay::Address, std::string> real;
  for (std::uint8_t i : {0, 1}) {
    for (const auto& p : stored_window(i)) real[p.address] = isolation_tag(i);
  }
  ASSERT_EQ(real.size(), 12u);
  std::set<relay::Address> open_chat;
  for (const auto& p : stored_window(2)) open_chat.insert(p.address);

  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "address by address" : "batch GET");
    relays_.batch_down = fallback;
    const std::size_t batches_before = relays_.batches().size();
    const std::size_t singles_before = relays_.singles().size();
    ASSERT_TRUE(sweep());

    std::map<relay::Address, std::string> asked;
    const auto batches = relays_.batches();
    // One batch GET per label and batch (the labels in text order).
    std::vector<std::string> labels_of_batch;
    std::size_t in_batches = 0;
    for (std::size_t i = batches_before; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].host, kSweepRelay);
      EXPECT_TRUE(batches[i].label == "k0" || batches[i].label == "k1") << batches[i].label;
      in_batches += batches[i].addresses.size();
      for (const auto& a : batches[i].addresses) asked[a] = batches[i].label;
    }
    EXPECT_EQ(in_batches, 64u);
    if (fallback) {
      const auto singles = relays_.singles();
      const auto labels = relays_.single_labels();
      ASSERT_EQ(singles.size() - singles_before, 64u);
      asked.clear();
      for (std::size_t i = singles_before; i < singles.size(); ++i) asked[singles[i]] = labels[i];
    }
    EXPECT_EQ(asked.size(), 64u);
    for (const auto& [address, label] : real) {
      ASSERT_TRUE(asked.contains(address));
      EXPECT_EQ(asked[address], label);
    }
    for (const auto& a : open_chat) EXPECT_FALSE(asked.contains(a));
  }
  EXPECT_TRUE(sink_.events().empty());
}

// Twenty-four closed chats need 144 addresses: a window of 64 rotates
// through them, and three sweeps have asked for every one.
TEST_F(Sweep, TwentyFourContactsAreAllReadWithinThreeSweeps) {
  open_with_peers(24);
  std::set<relay::Address> real;
  for (std::uint8_t i = 0; i < 24; ++i) {
    for (const auto& p : stored_window(i)) real.insert(p.address);
  }
  ASSERT_EQ(real.size(), 144u);
  std::set<relay::Address> seen;
  for (int n = 0; n < 3; ++n) {
    const std::size_t before = relays_.batches().size();
    ASSERT_TRUE(sweep());
    const auto batches = relays_.batches();
    std::set<relay::Address> asked;
    for (std::size_t i = before; i < batches.size(); ++i) {
      asked.insert(batches[i].addresses.begin(), batches[i].addresses.end());
    }
    EXPECT_EQ(asked.size(), 64u);
    for (const auto& a : asked) {
      if (real.contains(a)) seen.insert(a);
    }
  }
  EXPECT_EQ(seen, real);
}

// A text in a closed chat: no "qv-message", the line waits, the hand-over
// holds the newer state and the vault is not touched; opening the chat
// delivers the line and saves the newer state.
TEST_F(Sweep, AClosedChatsTextWaitsUntilTheChatIsOpened) {
  open_with_peers(2);
  peer_says(0, "merhaba");
  const crypto::Bytes vault_before = vault_bytes();
  const crypto::SecretBytes base = stored(0);

  ASSERT_TRUE(sweep());
  EXPECT_TRUE(sink_.named("qv-message").empty());
  EXPECT_EQ(unread(0), std::vector<std::string>{"merhaba"});
  EXPECT_EQ(unread_events(), (std::map<std::uint8_t, std::uint64_t>{{0, 1}, {1, 0}}));
  EXPECT_EQ(texts("qv-error"), std::vector<std::string>{unread_notice(1)});
  EXPECT_EQ(vault_bytes(), vault_before);
  crypto::SecretBytes newer;
  {
    auto deferred = state_.deferred_checkpoints->lock();
    ASSERT_TRUE(deferred->contains(0));
    EXPECT_TRUE(deferred->at(0).base == base);
    EXPECT_EQ(restored(deferred->at(0).newer).recv_cursor, 1u);
    newer = deferred->at(0).newer.clone();
    EXPECT_FALSE(deferred->contains(1));
  }
  {
    auto s = state_.session->lock();
    EXPECT_TRUE(core::contact_at((*s)->account.contacts, 0)->confirmed);
  }

  // The next sweep starts after the line: nothing new, nothing raised.
  sink_.clear();
  ASSERT_TRUE(sweep());
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(unread(0), std::vector<std::string>{"merhaba"});
  EXPECT_EQ(vault_bytes(), vault_before);

  start_tor();
  auto opened = detail::open_contact(state_, sink_, 0, {{}, kSweepRelay});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto messages = sink_.named("qv-message");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].payload, (nlohmann::json{{"index", 0}, {"text", "merhaba"}}));
  EXPECT_TRUE(unread(0).empty());
  EXPECT_NE(vault_bytes(), vault_before);
  EXPECT_EQ(restored(on_disk(0)).recv_cursor, 1u);
}

// The running miss count: one more per empty sweep, kept in memory, and the
// stored checkpoint (and the vault) written only when the window changes;
// from four misses on, one gap probe whose distance moves with the sweep.
TEST_F(Sweep, TheMissCountGrowsAcrossSweepsAndSavesAtItsThresholds) {
  open_with_peers(1);
  const core::Channel start = restored(stored(0));
  for (std::uint32_t n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    const crypto::Bytes before = vault_bytes();
    const std::size_t batches_before = relays_.batches().size();
    ASSERT_TRUE(sweep());
    EXPECT_EQ(running_misses(0), n);
    const bool saved = n == 4 || n == 8;
    EXPECT_EQ(vault_bytes() != before, saved);
    EXPECT_EQ(restored(stored(0)).empty_rounds, n < 4 ? 0u : n < 8 ? 4u : 8u);
    if (saved) {
      EXPECT_EQ(restored(on_disk(0)).empty_rounds, n);
    }

    // The sweep started with n − 1 misses: a probe from 4 on.
    std::set<relay::Address> asked;
    const auto batches = relays_.batches();
    for (std::size_t i = batches_before; i < batches.size(); ++i) {
      asked.insert(batches[i].addresses.begin(), batches[i].addresses.end());
    }
    for (std::size_t k = 0; k < 7; ++k) {
      const auto probe = core::recv_slot_address(start, core::kProbeOffsets[k]);
      ASSERT_TRUE(probe.has_value());
      EXPECT_EQ(asked.contains(probe->address), n - 1 >= 4 && k == n % 7) << k;
    }
  }
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(Sweep, SilenceFromTwentyThreeToTwentyFourSavesAndAddsTheSyncLossLine) {
  open_with_peers(1);
  state_.sweep_misses->lock()->emplace(0, app::SweepMissCount{stored(0), 23});
  const crypto::Bytes before = vault_bytes();
  ASSERT_TRUE(sweep());
  EXPECT_EQ(running_misses(0), 24u);
  EXPECT_NE(vault_bytes(), before);
  EXPECT_EQ(restored(on_disk(0)).empty_rounds, 24u);
  EXPECT_EQ(unread(0), std::vector<std::string>{std::string(kClosedChatSyncLost)});
  // A warning, not a message: nothing counts it as unread.
  EXPECT_TRUE(unread_events().empty());

  // 24 to 25: no save, no new line, nothing raised.
  sink_.clear();
  const crypto::Bytes at_24 = vault_bytes();
  ASSERT_TRUE(sweep());
  EXPECT_EQ(running_misses(0), 25u);
  EXPECT_EQ(vault_bytes(), at_24);
  EXPECT_EQ(unread(0).size(), 1u);
  EXPECT_TRUE(sink_.events().empty());

  // A relay that cannot be read is not silence: the count stays.
  relays_.batch_down = relays_.singles_down = true;
  ASSERT_TRUE(sweep());
  EXPECT_EQ(running_misses(0), 25u);
  EXPECT_EQ(vault_bytes(), at_24);

  // A count taken on another stored checkpoint does not hold: the stored
  // one counts again from its own value.
  relays_.batch_down = relays_.singles_down = false;
  {
    auto misses = state_.sweep_misses->lock();
    misses->at(0) = app::SweepMissCount{crypto::SecretBytes(crypto::Bytes(8, 1)), 40};
  }
  ASSERT_TRUE(sweep());
  EXPECT_EQ(running_misses(0), 25u);  // 24 stored, one more
}

// A closed chat that stays silent for a minute of sweeps (about 27 at two
// seconds each) gets the sync-loss warning line when it crosses 24 misses,
// shown when the chat is opened; but a warning is not a message: no unread
// count, no "yeni mesaj" notice, at any sweep.
TEST_F(Sweep, AnIdleClosedChatClaimsNoNewMessage) {
  open_with_peers(1);
  for (int n = 1; n <= 30; ++n) ASSERT_TRUE(sweep());
  EXPECT_EQ(running_misses(0), 30u);
  EXPECT_EQ(unread(0), std::vector<std::string>{std::string(kClosedChatSyncLost)});
  EXPECT_TRUE(sink_.named("qv-unread").empty());
  for (const std::string& t : texts("qv-error"))
    EXPECT_EQ(t.find("yeni mesaj"), std::string::npos) << t;
  EXPECT_TRUE(state_.notice_queue->lock()->empty());

  // A text after the silence counts as one, the warning beside it as none.
  peer_says(0, "buradayım");
  ASSERT_TRUE(sweep());
  EXPECT_EQ(unread_events(), (std::map<std::uint8_t, std::uint64_t>{{0, 1}}));
  EXPECT_EQ(texts("qv-error"), std::vector<std::string>{unread_notice(1)});

  start_tor();
  ASSERT_TRUE(detail::open_contact(state_, sink_, 0, {{}, kSweepRelay}).has_value());
  EXPECT_EQ(texts("qv-message"),
            (std::vector<std::string>{std::string(kClosedChatSyncLost), "buradayım"}));
}

// What each frame does in a closed chat: its line, whether the walk goes on
// past it (a later text arrives), and whether the chat counts as read.
TEST_F(Sweep, EachFrameOfAClosedChat) {
  const crypto::Array<32> key = filled(0x42);
  const crypto::Array<32> group = filled(0x51);
  const std::string after = "sonraki";
  const struct Case {
    const char* what;
    crypto::SecretBytes frame;
    std::vector<std::string> lines;  // the frame's own lines, then `after` when the walk goes on
    bool goes_on;
  } cases[] = {
      {"text", core::text_frame("selam"), {"selam"}, true},
      {"ill-formed text",
       crypto::SecretBytes(crypto::Bytes{0, 'a', 0xFF}),
       {"a\xEF\xBF\xBD"},
       true},
      {"contact removed", core::contact_removed_frame(), {std::string(kContactRemovedUs)}, true},
      {"member left", core::group_notice_frame(2), {std::string(kMemberLeft)}, true},
      {"join request",
       core::group_join_request_frame(group),
       {std::string(kJoinRequestLine)},
       true},
      {"join request too short", crypto::SecretBytes(crypto::Bytes{4, 0, 1}), {}, true},
      {"deputy appointment",
       core::deputy_assign_frame(crypto::Key32(key)),
       {std::string(kAppointedUsDeputy)},
       true},
      {"membership change", core::membership_change_frame(), {}, true},
      {"group removal of no group", core::group_removed_frame(group), {}, true},
      {"admission", core::group_admission_frame(1, 2, crypto::Key32(key), std::nullopt), {}, false},
      {"group control alone", crypto::SecretBytes(crypto::Bytes{4}), {}, false},
      {"group control kind 4", crypto::SecretBytes(crypto::Bytes{4, 4, 0}), {}, false},
      {"unknown tag", crypto::SecretBytes(crypto::Bytes{9, 1, 2}), {}, false},
      {"empty frame", crypto::SecretBytes(), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    custody::lock_session(state_);
    open_with_peers(1);
    sink_.clear();
    peer_sends(0, c.frame.view());
    peer_says(0, after);
    ASSERT_TRUE(sweep());
    std::vector<std::string> expected = c.lines;
    if (c.goes_on) expected.push_back(after);
    EXPECT_EQ(unread(0), expected);
    const bool read = !expected.empty() || c.goes_on;
    EXPECT_EQ(state_.deferred_checkpoints->lock()->contains(0), read);
    EXPECT_EQ(texts("qv-join-req").size(), std::string(c.what) == "join request" ? 1u : 0u);
    // An admission waits for the open chat: no group comes from a sweep.
    EXPECT_TRUE(sink_.named("qv-groups-changed").empty());
    EXPECT_TRUE(state_.group_sessions->lock()->empty());
    if (std::string(c.what) == "deputy appointment") {
      auto s = state_.session->lock();
      const core::Contact* contact = core::contact_at((*s)->account.contacts, 0);
      EXPECT_EQ(contact->deputy_role, core::DeputyRole::UserIsDeputy);
    }
    if (!c.goes_on) {
      // Held up there on every sweep, with nothing repeated.
      sink_.clear();
      ASSERT_TRUE(sweep());
      EXPECT_EQ(unread(0), expected);
      EXPECT_TRUE(sink_.named("qv-unread").empty());
    }
  }
}

// A record the relay lost shows as a gap line, once, with the record that
// is read after it; a record the walk stops at brings no line, however
// often it is opened again.
TEST_F(Sweep, AGapLineComesOnceWithTheRecordThatIsRead) {
  const auto lost = [&](std::size_t i) {
    ASSERT_TRUE(core::channel_send(peers_[i], core::text_frame("kayıp").view()).has_value());
  };
  open_with_peers(2);
  lost(0);
  peer_sends(0, crypto::SecretBytes(crypto::Bytes{9}).view());
  lost(1);
  peer_sends(1, core::membership_change_frame().view());
  peer_says(1, "sonra");
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(sweep());
    EXPECT_TRUE(unread(0).empty());
    EXPECT_EQ(unread(1), (std::vector<std::string>{core::undelivered_notice(1), "sonra"}));
  }
}

// The open chat is the open chat loop's: a text for it stays on the relay
// for that loop, and none of its addresses is asked for here.
TEST_F(Sweep, TheOpenChatIsNeverSwept) {
  open_with_peers(1);
  peer_says(0, "açık sohbete");
  *state_.active_chat->lock() = 0;
  ASSERT_TRUE(sweep());
  EXPECT_TRUE(relays_.batches().empty());
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_TRUE(state_.unread_texts->lock()->empty());
}

// A wipe command from the contact the user appointed as deputy ends the
// sweep: the remote wipe runs, "qv-deputy-wiped" carries its lines, and no
// count or notice follows.
TEST_F(Sweep, AVerifiedWipeCommandEndsTheSweep) {
  const crypto::Array<32> secret = filled(0x77);
  custody::lock_session(state_);
  open_with_peers(2);
  {
    auto s = state_.session->lock();
    core::Contact* c = core::contact_at((*s)->account.contacts, 0);
    c->deputy_role = core::DeputyRole::ContactIsDeputy;
    c->deputy_secret = crypto::Secret<32>(crypto::View<32>(secret));
  }
  peer_says(1, "diğerinden");
  peer_says(0, "önce");
  peer_sends(0, core::wipe_command_frame(crypto::Key32(secret)).view());
  int wipes = 0;
  seams_.remote_wipe = [&](app::AppState& state) {
    ++wipes;
    custody::lock_session(state);
    return std::vector<std::string>{"silindi"};
  };
  sink_.clear();
  ASSERT_TRUE(sweep());
  EXPECT_EQ(wipes, 1);
  const auto wiped = sink_.named("qv-deputy-wiped");
  ASSERT_EQ(wiped.size(), 1u);
  EXPECT_EQ(wiped[0].payload, nlohmann::json::array({"silindi"}));
  EXPECT_TRUE(sink_.named("qv-unread").empty());
  EXPECT_TRUE(sink_.named("qv-error").empty());
  EXPECT_TRUE(unread(1).empty());
}

// The same through the real remote wipe (only the key stores are the
// test's own): a command with a wrong secret wipes nothing; the right one
// destroys the data folder, ends the session and empties the warnings.
TEST_F(Sweep, AVerifiedWipeCommandThroughTheSweepDestroysTheData) {
  const crypto::Array<32> secret = filled(0x77);
  custody::testing::FakeKeyStore keyring, file;
  const platform::KeyStores stores{keyring, file};
  seams_.remote_wipe = [&](app::AppState& state) {
    custody::detail::WipeHooks hooks;
    hooks.key_stores = &stores;
    return custody::detail::apply_remote_wipe(state, hooks, std::chrono::milliseconds(100));
  };
  custody::lock_session(state_);
  open_with_peers(2);
  {
    auto s = state_.session->lock();
    core::Contact* c = core::contact_at((*s)->account.contacts, 0);
    c->deputy_role = core::DeputyRole::ContactIsDeputy;
    c->deputy_secret = crypto::Secret<32>(crypto::View<32>(secret));
  }
  crypto::Array<32> flipped = secret;
  flipped[0] ^= 0x80;
  peer_sends(0, core::wipe_command_frame(crypto::Key32(flipped)).view());
  ASSERT_TRUE(sweep());
  EXPECT_TRUE(std::filesystem::exists(env_.data_dir() / "keystore.bin"));
  EXPECT_TRUE(state_.session->lock()->has_value());
  EXPECT_TRUE(sink_.named("qv-deputy-wiped").empty());

  app::queue_notice(state_, "bu oturumun uyarısı",
                    app::NoticeScope::of_session(state_.session_generation->load()));
  peer_sends(0, core::wipe_command_frame(crypto::Key32(secret)).view());
  sink_.clear();
  ASSERT_TRUE(sweep());
  EXPECT_FALSE(std::filesystem::exists(env_.data_dir()));
  EXPECT_FALSE(state_.session->lock()->has_value());
  EXPECT_TRUE(state_.notice_queue->lock()->empty());
  const auto wiped = sink_.named("qv-deputy-wiped");
  ASSERT_EQ(wiped.size(), 1u);
  EXPECT_EQ(wiped[0].payload, nlohmann::json::array({custody::kRemoteWipeDone}));
  EXPECT_TRUE(sink_.named("qv-unread").empty());
}

// A lock while a sweep waits for the relay, and an unlock (of another
// account) before the answer comes: nothing of the old sweep reaches the
// new session (no line, hand-over, miss count, event or notice), and the
// vault is not touched.
TEST_F(Sweep, ALockDuringASweepLeavesNothingForTheNextSession) {
  open_with_peers(2);
  peer_says(0, "eski oturumun mesajı");
  state_.sweep_misses->lock()->emplace(1, app::SweepMissCount{stored(1), 3});  // would save
  relays_.hold_answers();
  std::mutex m;
  std::condition_variable_any cv;
  int sweeps_done = 0;
  seams_.pause = [&](std::chrono::milliseconds, std::stop_token stop) {
    std::unique_lock l(m);
    ++sweeps_done;
    cv.notify_all();
    cv.wait(l, stop, [] { return false; });
    return false;
  };
  std::jthread loop = detail::unread_sweep_thread(app_.app(), seams_);
  ASSERT_TRUE(relays_.wait_held(10s));

  custody::lock_session(state_);
  open_with_peers(2);  // the next session's own contacts in the same slots
  const crypto::Bytes vault_before = vault_bytes();
  sink_.clear();

  relays_.release();
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return sweeps_done == 1; }));
  }
  loop.request_stop();
  loop.join();

  EXPECT_TRUE(sink_.events().empty());
  EXPECT_TRUE(state_.unread_texts->lock()->empty());
  EXPECT_TRUE(state_.deferred_checkpoints->lock()->empty());
  EXPECT_TRUE(state_.sweep_misses->lock()->empty());
  EXPECT_EQ(vault_bytes(), vault_before);
  EXPECT_TRUE(app::take_notices(state_).empty());
}

// The loop itself: with no session it fetches nothing; once one is open,
// a closed chat's text is counted within the first sweep.
TEST_F(Sweep, TheLoopIdlesWhileLockedAndCountsOnceUnlocked) {
  std::jthread loop = detail::unread_sweep_thread(app_.app(), seams_);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(relays_.batches().empty());
  open_with_peers(1);
  peer_says(0, "selam");
  const auto got = sink_.wait_for("qv-unread", 10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, (nlohmann::json{{"index", 0}, {"count", 1}}));
  loop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace qv::chat
