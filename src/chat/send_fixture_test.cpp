// Sending on the open chat against test relays behind the SOCKS5 fixture:
// what the peer's own channel reads from the relay, what the vault holds
// before and after, each relay outcome, the safety-number gate, media
// pieces, and chats switched or locked in the middle of a send.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "app/events.hpp"
#include "chat/chat_test_support.hpp"
#include "chat/open_chat.hpp"
#include "chat/paired_relays_test_support.hpp"
#include "chat/relay_test_support.hpp"
#include "chat/send.hpp"
#include "core/frame.hpp"
#include "core/onion.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "crypto/pow.hpp"
#include "custody/persist.hpp"
#include "custody/session_lock.hpp"
#include "relay/connection.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using qv::testing::RelayStep;
using qv::testing::SocksProxy;
using qv::testing::TestRelay;
using qv::testing::TestRelayOptions;

using testing::cheap_solve;

// Not forwarded by the proxy: every stream to them is refused (rep=4).
const std::string kNowhereA = onion_of("nowhere a");
const std::string kNowhereB = onion_of("nowhere b");
const std::string kUnreachable = "gönderilemedi — SOCKS CONNECT reddi rep=4";

// A relay's answers: the default relay is forwarded to relay_a, the saved
// one to relay_b.
enum class Answer { accept, refuse, unreachable };

class Send : public PairedChatFixture {
 protected:
  void SetUp() override {
    PairedChatFixture::SetUp();
    seams_.solve = [this](crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
      ++solves_;
      return cheap_solve(d, s, p);
    };
    seams_.hooks = {[this](std::string_view point) {
      if (point == kPointSendOffer) ++offers_;
      if (on_point_) on_point_(point);
    }};
  }

  // Contacts 0 to n−1 from real pairings (see PairedChatFixture::pair), with
  // contact 0's chat open.
  void pair(std::size_t n, bool verified = true) {
    PairedChatFixture::pair(n, verified);
    ASSERT_TRUE(open(0).has_value());
  }

  std::expected<nlohmann::json, std::string> text(std::string_view t) {
    return detail::send_message(app_.app(), t, seams_);
  }
  std::expected<nlohmann::json, std::string> media(std::uint8_t kind, const crypto::Bytes& b) {
    return detail::send_media(app_.app(), kind, b, seams_);
  }

  std::uint64_t cursor_on_disk(std::size_t i) { return restored(on_disk(i)).send_cursor; }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto& e : sink_.named(app::event::error)) out.push_back(e.payload.get<std::string>());
    return out;
  }

  std::atomic<int> solves_{0}, offers_{0};
};

// A JPEG-looking file of n bytes whose content differs per position.
crypto::Bytes jpeg_of(std::size_t n) {
  crypto::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::uint8_t magic[3] = {0xFF, 0xD8, 0xFF};
  for (std::size_t i = 0; i < std::min<std::size_t>(3, n); ++i) b[i] = magic[i];
  return b;
}

TEST_F(Send, ATextReachesThePeerUnchangedAfterItsStateIsOnDisk) {
  pair(1);
  ASSERT_EQ(cursor_on_disk(0), 0u);
  std::uint64_t cursor_when_offered = 0;
  on_point_ = [&](std::string_view p) {
    if (p == kPointSendOffer) cursor_when_offered = cursor_on_disk(0);
  };
  EXPECT_EQ(text("merhaba, nasılsın?").value(), nullptr);
  EXPECT_EQ(cursor_when_offered, 1u);       // saved before the record left
  EXPECT_EQ(text("   ").value(), nullptr);  // blanks only go out as they are

  const auto frames = peer_reads(0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], bytes_of(core::text_frame("merhaba, nasılsın?")));
  EXPECT_EQ(frames[1], bytes_of(core::text_frame("   ")));
  EXPECT_EQ(cursor_on_disk(0), 2u);
  // Both relays got each record, every stream labelled with the contact.
  EXPECT_EQ(relays_->requests(), 2u);
  state_.relay_addr->lock()->emplace(kSavedRelay);
  EXPECT_EQ(text("ikinci relay").value(), nullptr);
  EXPECT_EQ(relays_->b.requests().size(), 1u);
  EXPECT_EQ(peer_reads(0, relays_->b).size(), 1u);
  for (const auto& r : relays_->proxy.records()) {
    EXPECT_EQ(r.user, relay::socks_user_name("qv-put", "k0"));
  }
  EXPECT_TRUE(errors().empty());
}

// Every refusal that comes before the seal: nothing reaches a relay and
// the channel does not move.
TEST_F(Send, RefusalsBeforeTheSealLeaveTheChannelAndTheRelaysAlone) {
  pair(1);
  struct Case {
    std::string name;
    std::function<std::expected<nlohmann::json, std::string>()> run;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"empty text", [&] { return text(""); }, "boş mesaj"},
      {"empty media", [&] { return media(1, {}); }, "boş medya"},
      {"not a JPEG",
       [&] {
         return media(1, {0xFF, 0xD8, 0xE0, 0x00});
       },
       std::string(kNotJpeg)},
      {"unknown kind", [&] { return media(3, jpeg_of(100)); }, "bilinmeyen medya türü: 3"},
      {"too large", [&] { return media(1, jpeg_of(153601)); }, "medya reddedildi: TooLarge"},
      {"a text too long for one record",
       [&] { return text(std::string(core::kMaxFrameSize, 'x')); },
       "mühürleme hatası: ChannelError::Seal"},
      {"no relay (text)",
       [&] {
         seams_.default_relay = std::nullopt;
         return text("x");
       },
       "önce eşleş"},
      {"no relay (media)", [&] { return media(1, jpeg_of(10)); }, "önce eşleş"},
  };
  const auto before = on_disk(0);
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.answer) << c.name;
    EXPECT_EQ(live()->send_cursor, 0u) << c.name;
  }
  EXPECT_TRUE(on_disk(0) == before);
  EXPECT_EQ(relays_->requests(), 0u);
  EXPECT_EQ(solves_.load(), 0);
}

TEST_F(Send, AnInvitersChannelCannotSendFirstAndStaysAsItWas) {
  core::AccountState account = custody::testing::account_named("aaaa.onion", 1);
  auto inviter = establish_paired_channel(pairing_handshakes().inviter);
  ASSERT_TRUE(inviter.has_value());
  core::Contact c = contact_with(core::encode_channel_checkpoint(*inviter), tag_of(0));
  c.sas_verified = true;
  core::insert_contact(account.contacts, std::move(c));
  install(std::move(account));
  ASSERT_TRUE(custody::persist_session(**state_.session->lock()).has_value());
  ASSERT_TRUE(open(0).has_value());
  const auto before = on_disk(0);

  EXPECT_EQ(text("ilk").error(), std::string(kNoSendChainYet));
  EXPECT_TRUE(stored(0) == before);
  EXPECT_TRUE(on_disk(0) == before);
  EXPECT_EQ(relays_->requests(), 0u);
}

// Default relay × saved relay, each accepting, refusing or unreachable:
// the answer, the backup-only warning, and how often the record was
// offered (its proof of work always made once).
TEST_F(Send, EachRelayOutcomeGivesItsAnswerWarningAndAttempts) {
  pair(1);
  using enum Answer;
  struct Case {
    Answer first, second;
    std::string answer;  // empty: success
    bool warning;
    int offers;
  };
  const std::string all_refused = "gönderilemedi — " + core::rejected_writes_notice(8);
  const std::vector<Case> cases = {
      {accept, accept, "", false, 1},
      {accept, refuse, "", false, 1},
      {accept, unreachable, "", false, 1},
      {refuse, accept, "", true, 1},
      {unreachable, accept, "", true, 1},
      {refuse, refuse, all_refused, false, 8},
      {refuse, unreachable, kUnreachable, false, 1},
      {unreachable, refuse, kUnreachable, false, 1},
      {unreachable, unreachable, kUnreachable, false, 1},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(int(c.first)) + "/" + std::to_string(int(c.second));
    fresh_relays();
    RelayStep refusal;
    refusal.result = 0x01;
    for (std::uint32_t i = 0; i < kPublishAttempts; ++i) {
      if (c.first == refuse) relays_->a.push_step(refusal);
      if (c.second == refuse) relays_->b.push_step(refusal);
    }
    seams_.default_relay = c.first == unreachable ? kNowhereA : core::kDefaultRelayOnion;
    state_.relay_addr->lock()->emplace(c.second == unreachable ? kNowhereB : kSavedRelay);
    sink_.clear();
    solves_ = 0;
    offers_ = 0;

    auto r = text("durum " + name);
    if (c.answer.empty()) {
      EXPECT_TRUE(r.has_value()) << name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(r.error(), c.answer) << name;
    }
    EXPECT_EQ(errors(), c.warning ? std::vector<std::string>{std::string(kBackupOnly)}
                                  : std::vector<std::string>{})
        << name;
    EXPECT_EQ(offers_.load(), c.offers) << name;
    EXPECT_EQ(solves_.load(), 1) << name;
    const std::size_t reachable = (c.first != unreachable) + (c.second != unreachable);
    EXPECT_EQ(relays_->requests(), reachable * static_cast<std::size_t>(c.offers)) << name;
  }
  // Each failed send spent its slot: the next one seals the next.
  EXPECT_EQ(cursor_on_disk(0), cases.size());

  // With no relay saved, the default relay alone; its acceptance is
  // success without a warning.
  fresh_relays();
  seams_.default_relay = core::kDefaultRelayOnion;
  state_.relay_addr->lock()->reset();
  sink_.clear();
  EXPECT_EQ(text("yalnız varsayılan").value(), nullptr);
  EXPECT_EQ(relays_->a.requests().size(), 1u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(Send, AFailedSaveSendsNothingAndARestartSealsTheNextUnpublishedSlot) {
  pair(1);
  ASSERT_EQ(text("bir").value(), nullptr);
  break_the_disk();
  EXPECT_EQ(text("iki").error(), std::string(kSealNotSaved));
  EXPECT_EQ(relays_->requests(), 1u);  // only the first record
  EXPECT_EQ(solves_.load(), 1);
  const auto warnings = errors();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(kChatNotSaved)) << warnings[0];
  EXPECT_EQ(cursor_on_disk(0), 1u);

  // Restart: the session and the chat come back from the vault, whose
  // state is the one after the first record; the unpublished one's slot
  // is sealed again, with a key that never left the machine.
  mend_the_disk();
  custody::lock_session(state_);
  install(disk_account());  // what the next unlock reads
  ASSERT_TRUE(open(0).has_value());
  EXPECT_EQ(live()->send_cursor, 1u);
  ASSERT_EQ(text("iki, yeniden").value(), nullptr);
  EXPECT_EQ(cursor_on_disk(0), 2u);
  const auto frames = peer_reads(0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], bytes_of(core::text_frame("bir")));
  EXPECT_EQ(frames[1], bytes_of(core::text_frame("iki, yeniden")));
}

TEST_F(Send, TwoConcurrentSendsTakeTwoSlotsAndTheVaultKeepsTheNewerState) {
  pair(1);
  std::expected<nlohmann::json, std::string> first, second;
  {
    std::jthread a([&] { first = text("birinci"); });
    std::jthread b([&] { second = text("ikinci"); });
  }
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(cursor_on_disk(0), 2u);
  EXPECT_TRUE(on_disk(0) == stored(0));
  const auto frames = peer_reads(0);
  ASSERT_EQ(frames.size(), 2u);  // two slots, both readable in order
  EXPECT_NE(frames[0], frames[1]);
}

// The safety-number gate, through both sending commands: nothing is sealed
// or sent before it passes.
TEST_F(Send, TheGateDecidesBeforeAnythingIsSealed) {
  pair(3, /*verified=*/false);
  {
    auto s = state_.session->lock();
    core::contact_at((*s)->account.contacts, 2)->sas_verified = true;
    ASSERT_TRUE(core::reserve_contact_slot((*s)->account.contacts, crypto::new_invite_secrets())
                    .has_value());  // slot 3 pending
  }
  const auto plant = [&](std::uint8_t index) {
    *state_.live_chat->lock() =
        app::LiveChat{index, std::uint64_t{900} + index, sendable_channel()};
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string answer;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"no chat", [&] { state_.live_chat->lock()->reset(); }, std::string(kNoOpenChat)},
      {"unverified", [&] { ASSERT_TRUE(open(1).has_value()); },
       std::string(kSafetyNumberNotCompared)},
      {"index 24", [&] { plant(24); }, "kişi yok"},
      {"pending", [&] { plant(3); }, "kişi yok"},
      {"verified", [&] { ASSERT_TRUE(open(2).has_value()); }, ""},
      {"locked",
       [&] {
         plant(2);
         state_.session->lock()->reset();
       },
       "hesap kapalı"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto gate = sas_gate(state_);
    const auto sent_text = text("kapı");
    const auto sent_media = media(1, jpeg_of(100));
    if (c.answer.empty()) {
      ASSERT_TRUE(gate.has_value()) << c.name;
      EXPECT_EQ(gate->index, live()->index) << c.name;
      EXPECT_EQ(gate->generation, live()->generation) << c.name;
      EXPECT_TRUE(sent_text.has_value()) << c.name;
      EXPECT_EQ(sent_media.value(), 1) << c.name;
      EXPECT_EQ(relays_->requests(), 2u) << c.name;  // one record each, default relay only
      fresh_relays();
    } else {
      EXPECT_EQ(gate.error(), c.answer) << c.name;
      EXPECT_EQ(sent_text.error(), c.answer) << c.name;
      EXPECT_EQ(sent_media.error(), c.answer) << c.name;
      EXPECT_EQ(relays_->requests(), 0u) << c.name;
      if (auto l = live()) {
        EXPECT_EQ(l->send_cursor, 0u) << c.name;
      }
    }
  }
}

TEST_F(Send, MediaGoesInPiecesThatThePeerPutsBackTogether) {
  pair(1);
  struct Case {
    std::size_t size;
    std::uint8_t kind;
    std::size_t pieces;
  };
  crypto::Bytes audio_head = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '};
  for (const auto& c :
       std::vector<Case>{{3974, 1, 1}, {3975, 1, 2}, {153600, 1, 39}, {5000, 2, 2}}) {
    crypto::Bytes file = jpeg_of(c.size);
    if (c.kind == 2) std::copy(audio_head.begin(), audio_head.end(), file.begin());
    auto r = media(c.kind, file);
    ASSERT_TRUE(r.has_value()) << c.size << ": " << r.error();
    EXPECT_EQ(r->get<std::size_t>(), c.pieces) << c.size;

    crypto::Bytes joined;
    const auto frames = peer_reads(0);
    ASSERT_EQ(frames.size(), c.pieces) << c.size;
    std::optional<crypto::Array<16>> id;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      ASSERT_EQ(frames[k][0], static_cast<std::uint8_t>(core::FrameTag::MediaChunk));
      const auto chunk = core::parse_media_chunk(crypto::ByteView(frames[k]).subspan(1));
      ASSERT_TRUE(chunk.has_value()) << c.size << " piece " << k;
      EXPECT_EQ(chunk->index, k);
      EXPECT_EQ(chunk->count, c.pieces);
      EXPECT_EQ(chunk->kind, c.kind);
      if (!id) id = chunk->media_id;
      EXPECT_EQ(chunk->media_id, *id);
      joined.insert(joined.end(), chunk->data.begin(), chunk->data.end());
    }
    EXPECT_EQ(joined, file) << c.size;
  }
  EXPECT_EQ(cursor_on_disk(0), 1u + 2u + 39u + 2u);
}

// A switch or a lock after the first piece (or before a text's seal): the
// rest is refused, nothing is sealed for the contact now open, and the
// answer says how many pieces went.
TEST_F(Send, ASwitchOrALockMidSendStopsItAndSaysWhatWent) {
  pair(2);
  enum class Then { lock, switch_to_other, reopen_same };
  struct Case {
    std::string name;
    std::string_view point;
    Then then;
    bool is_media;
    std::string answer;
  };
  const std::string switched = std::string(kChatChanged);
  using enum Then;
  const std::vector<Case> cases = {
      {"text, switch", kPointSendGated, switch_to_other, false, switched},
      // The same contact, but a chat opened after the command began.
      {"text, closed and reopened", kPointSendGated, reopen_same, false, switched},
      {"text, lock", kPointSendGated, lock, false, "önce eşleş"},
      {"media, switch", kPointSendPublished, switch_to_other, true,
       std::string(kMediaCut) + " (1/2 parça gitti) — " + switched},
      {"media, lock", kPointSendPublished, lock, true,
       std::string(kMediaCutByLock) + " (1/2 parça gitti) — önce eşleş"},
  };
  for (const auto& c : cases) {
    if (!state_.session->lock()->has_value()) {
      pair(2);
    } else {
      ASSERT_TRUE(open(0).has_value());
    }
    const std::size_t peer = peers_.size() - 2;  // contact 0 of the latest pairing
    const auto other_before = stored(1);
    const auto sent_before = peers_[peer].recv_cursor;
    bool done = false;
    on_point_ = [&](std::string_view p) {
      if (p != c.point || done) return;
      done = true;
      if (c.then == lock) {
        custody::lock_session(state_);
      } else if (c.then == reopen_same) {
        ASSERT_TRUE(persist_channel(state_, sink_));
        state_.live_chat->lock()->reset();
        ASSERT_TRUE(open(0).has_value());
      } else {
        ASSERT_TRUE(open(1).has_value());
      }
    };
    auto r = c.is_media ? media(1, jpeg_of(3975)) : text("yarıda");
    on_point_ = nullptr;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.answer) << c.name;
    EXPECT_EQ(peer_reads(peer).size(), c.is_media ? 1u : 0u) << c.name;
    EXPECT_EQ(peers_[peer].recv_cursor, sent_before + (c.is_media ? 1u : 0u)) << c.name;
    if (c.then == reopen_same) {
      EXPECT_EQ(live()->send_cursor, 0u) << c.name;
    } else if (c.then == switch_to_other) {
      EXPECT_EQ(live()->index, 1) << c.name;
      EXPECT_EQ(live()->send_cursor, 0u) << c.name;  // nothing sealed for contact 1
      EXPECT_TRUE(stored(1) == other_before) << c.name;
      EXPECT_EQ(peer_reads(peer + 1).size(), 0u) << c.name;
    } else {
      EXPECT_FALSE(live().has_value()) << c.name;
    }
  }
}

// A session lock and the next unlock (here a decoy with a contact in the
// same slot) while a seal waits to be saved: the channel is not written
// into the new session, and nothing is published.
TEST_F(Send, ALockAndUnlockDuringTheSaveKeepTheChannelOutOfTheNextSession) {
  pair(1);
  core::AccountState decoy = custody::testing::account_named("bbbb.onion", 2);
  core::Channel strangers_channel = sendable_channel();
  core::Contact stranger = contact_with(core::encode_channel_checkpoint(strangers_channel), 0x77);
  const crypto::SecretBytes strangers_checkpoint = stranger.checkpoint.clone();
  core::insert_contact(decoy.contacts, std::move(stranger));
  bool unlocked_again = false;
  on_point_ = [&](std::string_view p) {
    if (p != kPointSaveEncoded || unlocked_again) return;
    unlocked_again = true;
    custody::lock_session(state_);
    install(std::move(decoy));
  };
  EXPECT_EQ(text("eski oturumdan").error(), std::string(kSealNotSaved));
  EXPECT_TRUE(stored(0) == strangers_checkpoint);
  EXPECT_EQ(relays_->requests(), 0u);
  EXPECT_FALSE(live().has_value());  // emptied when the send let go of it
}

}  // namespace
}  // namespace qv::chat
