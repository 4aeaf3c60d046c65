// The unlock, its back-off and attempt counting, the wipe limit, the gate
// and the group rebuild, against a real data folder with cheap Argon2id, a
// clock the test moves and key stores of the test's own.
#include "custody/unlock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "core/anchors.hpp"
#include "core/channel.hpp"
#include "core/slots.hpp"
#include "crypto/vault.hpp"
#include "crypto/x25519.hpp"
#include "custody/door_test_support.hpp"
#include "custody/persist.hpp"
#include "custody/session_lock.hpp"
#include "tests/fixtures/group_world.hpp"

namespace qv::custody {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

TEST(UnlockWaitSecs, Table) {
  struct Case {
    std::uint32_t failures;
    std::uint64_t last, now, wait;
  };
  const std::uint64_t t = 1'800'000'000;
  const Case cases[] = {
      {0, t, t, 0},
      {2, t, t, 0},
      {2, 0, 0, 0},
      {3, t, t, 5},
      {3, t, t + 2, 3},
      {3, t, t + 4, 1},
      {3, t, t + 5, 0},
      {3, t, t + 100000, 0},
      {4, t, t, 15},
      {5, t, t, 30},
      {6, t, t, 60},
      {7, t, t, 180},
      {7, t, t + 179, 1},
      {8, t, t, 300},
      {9, t, t + 1, 299},
      {kMaxU32, t, t, 300},
      // The clock went back: the whole wait, however far back.
      {3, t, t - 1, 5},
      {8, t, t - 100000, 300},
      {4, t, 0, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " " + std::to_string(c.last) + " " +
                 std::to_string(c.now));
    core::AttemptsRecord r;
    r.failures = c.failures;
    r.last_failure = c.last;
    EXPECT_EQ(unlock_wait_secs(r, c.now), c.wait);
  }
}

class Unlock : public DoorFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create().has_value());
    lock_session(state_);
  }
  // A wrong password's answer, which is always a text.
  std::string wrong(std::string_view pw = "yanlış") {
    const Result r = unlock(pw);
    EXPECT_FALSE(r.has_value());
    return r ? std::string("(opened)") : r.error();
  }
  bool account_on_disk() { return fs::exists(file("keystore.bin")); }
};

TEST_F(Unlock, BackOffCountsEveryWrongPasswordAndTheRightOneStillOpens) {
  EXPECT_EQ(wrong(), kWrongPassword);
  EXPECT_EQ(wrong(), kWrongPassword);
  EXPECT_EQ(wrong(), kWrongPassword);
  EXPECT_EQ(gate(), (json{{"waitSecs", 5}, {"failures", 3}, {"wipeAfter", 0}, {"remaining", 0}}));

  // During the wait a wrong password is answered with the wait text and
  // counted all the same: the new count's whole wait starts now.
  clock_ += 2;
  EXPECT_EQ(gate().at("waitSecs"), 3);
  EXPECT_EQ(wrong(), wait_text(15, 4));
  EXPECT_EQ(record().failures, 4u);
  EXPECT_EQ(record().last_failure, clock_.load());
  EXPECT_EQ(gate().at("waitSecs"), 15);

  // The right password during the wait opens and resets the count.
  clock_ += 1;
  const Result r = unlock(kRealPw);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at("status"), "ok");
  EXPECT_EQ(record(), core::AttemptsRecord{});
  EXPECT_EQ(gate(), (json{{"waitSecs", 0}, {"failures", 0}, {"wipeAfter", 0}, {"remaining", 0}}));

  // The limit reached during a wait wipes.
  ASSERT_TRUE(set_limit(5).has_value());
  lock_session(state_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wrong(), kWrongPassword);
  EXPECT_EQ(gate(), (json{{"waitSecs", 5}, {"failures", 3}, {"wipeAfter", 5}, {"remaining", 2}}));
  clock_ += 1;
  EXPECT_EQ(wrong(), wait_text(15, 4));
  EXPECT_EQ(gate().at("remaining"), 1);
  clock_ += 1;
  const Result wiped = unlock("yanlış");
  ASSERT_TRUE(wiped.has_value()) << wiped.error();
  EXPECT_EQ(*wiped, (json{{"status", "wiped"}, {"relay", ""}, {"notices", {kLimitWiped}}}));
  EXPECT_FALSE(fs::exists(env_.data_dir()));
  EXPECT_EQ(status(), "new");
}

TEST_F(Unlock, TheWaitSlowsNoRightPassword) {
  put_record(8, 0, clock_);
  for (std::string_view pw : {kDecoyPw, kRealPw}) {
    const Result r = unlock(pw);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->at("status"), "ok");
    put_record(8, 0, clock_);
  }
  lock_session(state_);
  const Result w = unlock(kWipePw);
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->at("status"), "wiped");
}

TEST_F(Unlock, TheLimitWipesAtTheCountThatReachesIt) {
  put_record(4, 5, clock_ - 1000);
  EXPECT_EQ(gate().at("remaining"), 1);
  *state_.relay_addr->lock() = "x";
  app::queue_notice(state_, "eski uyarı", app::NoticeScope::machine());
  const Result r = unlock("yanlış");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at("status"), "wiped");
  EXPECT_EQ(r->at("relay"), "");
  EXPECT_EQ(r->at("notices"), json::array({kLimitWiped}));
  EXPECT_FALSE(fs::exists(file("keystore.bin")));
  EXPECT_FALSE(fs::exists(file("master.bin")));
  EXPECT_FALSE(fs::exists(file("attempts.bin")));
  EXPECT_TRUE(keyring_.keys.empty());
  EXPECT_EQ(status(), "new");
  // The queue went with the account.
  EXPECT_TRUE(state_.notice_queue->lock()->empty());
  EXPECT_FALSE(state_.relay_addr->lock()->has_value());
}

TEST_F(Unlock, ALimitAtOrBelowTheCountWipesOnlyAtTheNextWrongPassword) {
  put_record(7, 0, clock_ - 1000);
  ASSERT_TRUE(unlock(kRealPw).has_value());
  put_record(7, 3, clock_ - 1000);
  EXPECT_EQ(gate().at("remaining"), 0);
  lock_session(state_);
  EXPECT_TRUE(account_on_disk());
  const Result r = unlock("yanlış");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at("status"), "wiped");
}

TEST_F(Unlock, ACounterThatCannotBeWrittenRefusesWithTheLimitOn) {
  put_record(1, 5, clock_ - 1000);
  // A folder where the atomic writer puts its temporary file: the record
  // still reads, every write of it fails (as root too).
  fs::create_directories(file("attempts.bin.tmp") / "busy");
  for (int i = 0; i < 6; ++i) {
    const std::string text = wrong();
    EXPECT_TRUE(text.starts_with("Deneme sayacı diske yazılamadı (")) << text;
    EXPECT_NE(text.find("REDDEDİLDİ"), std::string::npos);
  }
  EXPECT_TRUE(account_on_disk());
  EXPECT_EQ(record().failures, 1u);
  EXPECT_EQ(status(), "exists");
}

TEST_F(Unlock, ACounterThatCannotBeWrittenWithoutALimitIsAWarningAtTheNextUnlock) {
  fs::create_directories(file("attempts.bin") / "busy");
  EXPECT_EQ(wrong(), kWrongPassword);
  const Result r = unlock(kRealPw);
  ASSERT_TRUE(r.has_value()) << r.error();
  const json& notices = r->at("notices");
  ASSERT_EQ(notices.size(), 3u) << notices.dump();
  // The folder in the record's place cannot be read either: said once.
  EXPECT_EQ(notices[0],
            attempts_unreadable_notice(file("attempts.bin").string() + ": Is a directory"));
  const std::string unwritten = notices[1];
  EXPECT_TRUE(unwritten.starts_with("⚠️ Deneme sayacı diske yazılamadı (")) << unwritten;
  EXPECT_NE(unwritten.find("bu oturumda" + std::string(18, ' ') + "çalışmayabilir."),
            std::string::npos);
  // The reset after the right password could not be written either.
  EXPECT_TRUE(notices[2].get<std::string>().starts_with("⚠️ Deneme sayacı SIFIRLANAMADI ("));
  // Each shown once.
  lock_session(state_);
  const Result again = unlock(kRealPw);
  ASSERT_TRUE(again.has_value());
  // This unlock's own warnings: the record still unreadable, the reset.
  EXPECT_EQ(again->at("notices").size(), 2u) << again->at("notices").dump();
}

TEST_F(Unlock, ARecordThatCannotBeReadTurnsTheLimitOffAloud) {
  const Path record_file = file("attempts.bin");
  const Path outside = env_.tmp() / "attempts-copy.bin";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string why;
  };
  const Case cases[] = {
      {"damaged bytes",
       [&] { std::ofstream(record_file, std::ios::trunc) << std::string(90, 'x'); },
       "maske çözülemedi"},
      {"a FIFO in its place",
       [&] {
         fs::remove(record_file);
         ASSERT_EQ(::mkfifo(record_file.c_str(), 0600), 0);
       },
       record_file.string() + " bir dosya değil"},
      {"a link to a record elsewhere",
       [&] {
         fs::copy_file(record_file, outside, fs::copy_options::overwrite_existing);
         fs::remove(record_file);
         fs::create_symlink(outside, record_file);
       },
       record_file.string() + " bir sembolik bağlantı (izlenmez)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four wrong passwords of five: the next would wipe, were the record read.
    put_record(4, 5, clock_ - 1000);
    c.damage();
    // The rule holds: no record, no limit, no wait.
    EXPECT_EQ(gate(), (json{{"waitSecs", 0}, {"failures", 0}, {"wipeAfter", 0}, {"remaining", 0}}));
    EXPECT_EQ(wrong(), kWrongPassword);
    EXPECT_TRUE(account_on_disk());
    // ... but not silently: the next unlock says the limit is off.
    const Result r = unlock(kRealPw);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->at("notices"), json::array({attempts_unreadable_notice(c.why)}));
    lock_session(state_);
  }
  // A record that was simply never written is no cause for a warning.
  fs::remove(record_file);
  const Result r = unlock(kRealPw);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at("notices"), json::array());
  EXPECT_EQ(attempts_unreadable_notice("x"),
            "⚠️ Deneme kaydı (attempts.bin) okunamadı (x). Yanlış-şifre sayacı sıfırdan "
            "başladı "
            "ve imha sınırı, yeniden ayarlanana kadar KAPALI; bir sınır kullanıyorsan onu yeniden "
            "seç.");
}

TEST_F(Unlock, KdfAndCorruptAreNotCountedAndTheTopCountStays) {
  const crypto::Secret<32> m = master();
  // A vault whose one region holds no account, and the same file with
  // parameters no derivation accepts.
  const crypto::VaultRegion region{crypto::as_bytes("bozuk"), m.view(),
                                   crypto::as_bytes("not a snapshot")};
  auto made = crypto::create_vault(std::span(&region, 1), kCheapVault);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(save_keystore(crypto::encode_vault_file(made->vault), m.view()).has_value());
  put_record(3, 0, clock_ - 1000);
  const std::string corrupt = wrong("bozuk");
  EXPECT_EQ(corrupt, kRegionCorrupt);
  EXPECT_EQ(record().failures, 3u);

  crypto::AccountVault bad = made->vault;
  bad.params.t = 0;
  ASSERT_TRUE(save_keystore(crypto::encode_vault_file(bad), m.view()).has_value());
  EXPECT_EQ(wrong("bozuk"), kKdfFailed);
  EXPECT_EQ(wrong("herhangi"), kKdfFailed);
  EXPECT_EQ(record().failures, 3u);

  // A file that is no vault: damaged, not counted.
  ASSERT_TRUE(save_keystore(crypto::as_bytes("kısa"), m.view()).has_value());
  EXPECT_EQ(wrong(), kKeystoreDamaged);
  EXPECT_EQ(record().failures, 3u);

  // Missing keystore.bin and master.bin: their texts, not counted.
  fs::remove(file("keystore.bin"));
  EXPECT_EQ(wrong(), kKeystoreMissing);
  EXPECT_EQ(record().failures, 3u);
}

TEST_F(Unlock, TheTopCountStaysAtTheTop) {
  put_record(kMaxU32, 0, clock_ - 1000);
  EXPECT_EQ(wrong(), kWrongPassword);
  EXPECT_EQ(record().failures, kMaxU32);
  EXPECT_EQ(record().last_failure, clock_.load());
}

TEST_F(Unlock, NothingIsCountedWithoutTheMasterKey) {
  put_record(2, 0, clock_ - 1000);
  keyring_.mode = FakeKeyStore::Mode::cannot_ask;
  EXPECT_TRUE(wrong().starts_with(kKeyringUnavailable));
  EXPECT_EQ(gate(), (json{{"waitSecs", 0}, {"failures", 0}, {"wipeAfter", 0}, {"remaining", 0}}));
  keyring_.mode = FakeKeyStore::Mode::works;
  EXPECT_EQ(record().failures, 2u);
}

TEST_F(Unlock, WipeLimitNeedsAnOpenSession) {
  const Result locked = set_limit(5);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), kUnlockFirst);
  EXPECT_EQ(gate().at("wipeAfter"), 0);

  put_record(2, 0, 1234);
  ASSERT_TRUE(unlock(kRealPw).has_value());
  put_record(2, 0, 1234);
  ASSERT_TRUE(set_limit(10).has_value());
  EXPECT_EQ(record().failures, 2u);
  EXPECT_EQ(record().last_failure, 1234u);
  EXPECT_EQ(gate(), (json{{"waitSecs", 0}, {"failures", 2}, {"wipeAfter", 10}, {"remaining", 8}}));
  ASSERT_TRUE(set_limit(0).has_value());
  EXPECT_EQ(gate(), (json{{"waitSecs", 0}, {"failures", 2}, {"wipeAfter", 0}, {"remaining", 0}}));
}

TEST_F(Unlock, OpeningInstallsTheSessionAndHandsOverTheNotices) {
  app::queue_notice(state_, "kilitliyken gelen uyarı", app::NoticeScope::machine());
  const std::uint64_t tick = 41;
  state_.activity->tick.store(tick);
  const Result r = unlock(kRealPw);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at("notices"), json::array({"kilitliyken gelen uyarı"}));
  EXPECT_TRUE(state_.notice_queue->lock()->empty());
  EXPECT_TRUE(session_open());
  EXPECT_TRUE(state_.receive_loops_started->load());
  EXPECT_TRUE(state_.activity->touched.load());
  EXPECT_EQ(state_.activity->last_activity.load(), tick);
}

// The checkpoint of a channel whose peer write key is `peer_write_key`, or
// one set up before write authorisation when none is given.
core::ChannelCheckpoint checkpoint_with(std::optional<crypto::Key32> peer_write_key) {
  const auto r = [] { return crypto::Secret<32>::random(); };
  core::Channel channel = core::open_channel_as_initiator(
      crypto::X3dhSecret(r()), crypto::PeerRatchetKey(crypto::x25519_public(r())), r(),
      crypto::OwnIdentityKey(r()), crypto::PeerIdentityKey(r()));
  if (peer_write_key) {
    auto with = core::attach_peer_write_key(std::move(channel), core::OwnWriteSeed(r()),
                                            core::PeerWriteKey(*peer_write_key));
    EXPECT_TRUE(with.has_value());
    channel = std::move(*with);
  }
  return core::encode_channel_checkpoint(channel);
}

core::Contact contact_with(core::ChannelCheckpoint checkpoint) {
  core::Contact c;
  c.petname = "yönetici";
  c.checkpoint = std::move(checkpoint);
  return c;
}

TEST_F(Unlock, GroupsAreRebuiltAndAnOldChannelIsReported) {
  // The user administers one group (slot 1, generation 2 of the group
  // world) and belongs to one administered through a contact's channel;
  // a third group's administrator set up the channel before write
  // authorisation.
  qv::testing::GroupWorld own(3, 0);
  qv::testing::GroupWorld joined(3, 4);
  core::AccountState account = core::new_account_state(own.admin_account.view());
  account.group_generations[own.slot] = own.generation;
  account.groups.push_back(core::group_anchor_from_session(own.admin));

  const auto member_index = core::insert_contact(
      account.contacts, contact_with(checkpoint_with(crypto::Key32(joined.admin.group_key))));
  const auto old_index = core::insert_contact(account.contacts, contact_with(checkpoint_with({})));
  ASSERT_TRUE(member_index && old_index);
  core::GroupSession member = joined.member_session(0);
  member.slot_number = 2;
  member.admin_contact = static_cast<std::uint8_t>(*member_index);
  account.groups.push_back(core::group_anchor_from_session(member));
  core::GroupSession old = joined.member_session(0);
  old.slot_number = 3;
  old.admin_contact = static_cast<std::uint8_t>(*old_index);
  account.groups.push_back(core::group_anchor_from_session(old));

  const crypto::Secret<32> m = master();
  TestVault vault = make_vault(account, m.view());
  ASSERT_TRUE(save_keystore(vault.file, m.view()).has_value());

  const Result r = unlock("unlock pw");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at("notices"), json::array({groups_not_loaded_notice(1)}));
  EXPECT_EQ(groups_not_loaded_notice(1),
            "1 grup açılamadı: yöneticisiyle kanal eski biçimde kurulmuş." + std::string(22, ' ') +
                "O kişiyle yeniden eşleşmen gerekiyor.");
  {
    auto groups = state_.group_sessions->lock();
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[0].slot_number, own.slot);
    EXPECT_EQ((*groups)[0].group_key, own.admin.group_key);
    EXPECT_EQ((*groups)[0].group_id, own.admin.group_id);
    EXPECT_EQ((*groups)[1].slot_number, 2);
    EXPECT_EQ((*groups)[1].group_key, joined.admin.group_key);
    EXPECT_EQ((*groups)[1].epoch, joined.members[0].joined);
  }
  // Rebuilding again replaces, never appends; without a session nothing.
  EXPECT_EQ(load_all_groups(state_), 1u);
  EXPECT_EQ(state_.group_sessions->lock()->size(), 2u);
  lock_session(state_);
  EXPECT_EQ(load_all_groups(state_), 0u);
  EXPECT_TRUE(state_.group_sessions->lock()->empty());
}

TEST_F(Unlock, AnOldSnapshotIsRewrittenAtUnlock) {
  // A version-2 snapshot: secret and no contacts.
  crypto::Bytes v2(34, 0x5A);
  v2.front() = 2;  // version
  v2.back() = 0;   // no contacts
  const crypto::Secret<32> m = master();
  const crypto::VaultRegion region{crypto::as_bytes("eski"), m.view(), v2};
  auto made = crypto::create_vault(std::span(&region, 1), kCheapVault);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(save_keystore(crypto::encode_vault_file(made->vault), m.view()).has_value());

  const Result r = unlock("eski");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at("notices"), json::array());
  // The region now holds the current snapshot.
  auto plain = load_keystore(m.view());
  ASSERT_TRUE(plain.has_value());
  auto vault = crypto::parse_vault_file(plain->view());
  ASSERT_TRUE(vault.has_value());
  auto opened = crypto::open_vault(*vault, crypto::as_bytes("eski"), m.view());
  ASSERT_TRUE(opened.has_value() && opened->plaintext.has_value());
  EXPECT_EQ((*opened->plaintext)[0], core::kSnapshotVersion);
}

}  // namespace
}  // namespace qv::custody
