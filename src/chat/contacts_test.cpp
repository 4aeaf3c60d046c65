// The contact commands against a real vault on disk: what the list shows,
// what a name or a verified safety number leaves in the vault (and in
// memory when the vault cannot be written), and leaving the open chat.
#include "chat/contacts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "app/events.hpp"
#include "chat/chat_test_support.hpp"
#include "chat/open_chat.hpp"
#include "custody/session_lock.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using json = nlohmann::json;
using Result = std::expected<json, std::string>;

const std::string kTooLong21 = petname_too_long_text(21);

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class Contacts : public ChatFixture {
 protected:
  std::vector<std::uint8_t> keystore_file() { return file_bytes(env_.data_dir() / "keystore.bin"); }

  // A contact as the session holds it; null when the slot holds none.
  template <typename F>
  auto with_contact(std::size_t i, F f) {
    auto session = state_.session->lock();
    return f(core::contact_at((*session)->account.contacts, i));
  }
  std::string petname(std::size_t i) {
    return with_contact(i, [](const core::Contact* c) { return c ? c->petname : "<none>"; });
  }
  bool verified(std::size_t i) {
    return with_contact(i, [](const core::Contact* c) { return c && c->sas_verified; });
  }
  static std::string disk_petname(const core::AccountState& a, std::size_t i) {
    const core::Contact* c = core::contact_at(a.contacts, i);
    return c ? c->petname : "<none>";
  }
  static bool disk_verified(const core::AccountState& a, std::size_t i) {
    const core::Contact* c = core::contact_at(a.contacts, i);
    return c && c->sas_verified;
  }

  // Two contacts in slots 0 and 1, slot 2 pending (an invite under way).
  void open_with_pending() {
    open_session(2);
    auto session = state_.session->lock();
    ASSERT_EQ(
        core::reserve_contact_slot((*session)->account.contacts, crypto::new_invite_secrets()),
        std::optional<std::size_t>(2));
  }

  void open_chat_of(std::uint8_t index) {
    ASSERT_EQ(install_chat(state_, sink_, index, restored(stored(index)),
                           state_.session_generation->load(), true),
              Installed::installed);
  }
  void send_on_live(int n) {
    auto chat = state_.live_chat->lock();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(core::channel_send((*chat)->channel, crypto::as_bytes("mesaj")).has_value());
    }
  }
};

TEST_F(Contacts, TheListShowsEachActiveSlotInOrderWithItsFlagsAndRoles) {
  core::AccountState account = account_named("aaaa.onion", 1);
  auto add = [&](std::function<void(core::Contact&)> shape) {
    core::Contact c = contact_with(std::nullopt, 0x40);
    shape(c);
    ASSERT_TRUE(core::insert_contact(account.contacts, std::move(c)).has_value());
  };
  add([](core::Contact& c) {  // 0
    c.petname = "Ayşe";
    c.identity_key = filled(0xAB);
    core::Channel channel = sendable_channel();
    c.checkpoint = core::encode_channel_checkpoint(channel);
    c.confirmed = true;
    c.deputy_role = core::DeputyRole::ContactIsDeputy;
  });
  add([](core::Contact& c) {  // 1: no name, so the label is made from the key
    c.petname.clear();
    c.identity_key = filled(0x99);
    const std::uint8_t head[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    std::ranges::copy(head, c.identity_key.begin());
    c.sas_verified = true;
    c.deputy_role = core::DeputyRole::UserIsDeputy;
  });
  add([](core::Contact& c) { c.petname = "silinecek"; });                      // 2: cleared below
  core::reserve_contact_slot(account.contacts, crypto::new_invite_secrets());  // 3: pending
  add([](core::Contact& c) {                                                   // 4
    c.petname = " boşluklu ";
    c.identity_key = filled(0x01);
  });
  ASSERT_TRUE(core::clear_contact_slot(account.contacts, 2));
  install(std::move(account));

  const json expected = json::parse(R"([
    {"index":0,"label":"Ayşe","fingerprint":"abababababab","resumable":true,
     "confirmed":true,"sas_verified":false,"deputy":"they_can_wipe_me"},
    {"index":1,"label":"kişi-0a1b2c3d4e5f","fingerprint":"0a1b2c3d4e5f","resumable":false,
     "confirmed":false,"sas_verified":true,"deputy":"i_can_wipe_them"},
    {"index":4,"label":" boşluklu ","fingerprint":"010101010101","resumable":false,
     "confirmed":false,"sas_verified":false,"deputy":"none"}
  ])");
  EXPECT_EQ(list_contacts(state_), expected);

  // Nothing once the session is locked.
  custody::lock_session(state_);
  EXPECT_EQ(list_contacts(state_), json::array());
}

TEST_F(Contacts, SetPetnameCountsBytesStoresTheNameAsGivenAndRefusesInOrder) {
  struct Case {
    const char* what;
    std::uint64_t index;
    std::string name;
    bool locked;
    std::optional<std::string> refusal;  // none: accepted
  };
  const std::string sh10 = repeat("ş", 10);  // 20 bytes, 10 letters
  const std::vector<Case> cases = {
      {"20 bytes of two-byte letters", 1, sh10, false, std::nullopt},
      {"21 bytes: 11 letters", 1, sh10 + "a", false, kTooLong21},
      {"21 bytes: 6 letters", 1, repeat("😀", 5) + "a", false, kTooLong21},
      {"a long name is refused before the session is looked at", 1, sh10 + "a", true, kTooLong21},
      {"kept as given, blanks and all", 0, "  Ali  ", false, std::nullopt},
      {"empty is allowed", 0, "", false, std::nullopt},
      {"no session", 0, "Ali", true, std::string(kAccountClosed)},
      {"a pending slot", 2, "Ali", false, std::string(kNoContact)},
      {"past the table", 24, "Ali", false, std::string(kNoContact)},
      {"an index that would alias slot 0", std::uint64_t{1} << 32, "Ali", false,
       std::string(kNoContact)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    custody::lock_session(state_);
    if (!c.locked) open_with_pending();
    const auto file_before = keystore_file();
    const auto answer = set_petname(state_, c.index, c.name);
    if (c.refusal) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *c.refusal);
      EXPECT_EQ(keystore_file(), file_before);
      if (!c.locked) {
        EXPECT_EQ(petname(0), "kişi " + std::to_string(tag_of(0)));
        EXPECT_EQ(petname(1), "kişi " + std::to_string(tag_of(1)));
      }
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, json(nullptr));
      EXPECT_EQ(petname(c.index), c.name);
      EXPECT_EQ(disk_petname(disk_account(), c.index), c.name);
    }
  }
  // The 21-byte refusal says how long the name was, against 20.
  EXPECT_TRUE(kTooLong21.starts_with("ad çok uzun (21 bayt) — en çok 20 bayt.")) << kTooLong21;

  // An empty name lists the contact under its fingerprint.
  ASSERT_TRUE(set_petname(state_, 0, "").has_value());
  EXPECT_EQ(list_contacts(state_)[0]["label"], "kişi-" + repeat("10", 6));
}

TEST_F(Contacts, AFailedVaultWriteOfANameLeavesTheOldNameInMemoryAndOnDisk) {
  open_session(1);
  ASSERT_TRUE(set_petname(state_, 0, "eski").has_value());
  break_the_disk();
  const auto answer = set_petname(state_, 0, "yeni");
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(petname(0), "eski");
  EXPECT_EQ(list_contacts(state_)[0]["label"], "eski");
  mend_the_disk();
  EXPECT_EQ(disk_petname(disk_account(), 0), "eski");
  // A later write of anything keeps the old name: memory never held the
  // new one afterwards.
  ASSERT_TRUE(mark_sas_verified(state_, 0).has_value());
  EXPECT_EQ(disk_petname(disk_account(), 0), "eski");
}

TEST_F(Contacts, MarkSasVerifiedRefusesInOrderAndChangesNothingThen) {
  struct Case {
    const char* what;
    std::uint64_t index;
    bool locked;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"no session", 0, true, kAccountClosed},
      {"a pending slot", 2, false, kNoContact},
      {"past the table", 24, false, kNoContact},
      {"an index that would alias slot 0", std::uint64_t{1} << 32, false, kNoContact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    custody::lock_session(state_);
    if (!c.locked) open_with_pending();
    const auto file_before = keystore_file();
    const auto answer = mark_sas_verified(state_, c.index);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.refusal);
    EXPECT_EQ(keystore_file(), file_before);
    if (!c.locked) {
      EXPECT_FALSE(verified(0));
      EXPECT_FALSE(verified(1));
    }
  }
}

TEST_F(Contacts, TheVerifiedFlagIsWrittenOnceAndTheVaultKeepsIt) {
  open_session(2);
  // The contact marked need not be the open chat's.
  open_chat_of(0);
  const auto untouched = keystore_file();
  ASSERT_EQ(mark_sas_verified(state_, 1), Result(json(nullptr)));
  const auto after_first = keystore_file();
  EXPECT_NE(after_first, untouched);
  EXPECT_TRUE(verified(1));
  EXPECT_FALSE(verified(0));

  // Marking it again writes nothing at all.
  ASSERT_EQ(mark_sas_verified(state_, 1), Result(json(nullptr)));
  EXPECT_EQ(keystore_file(), after_first);

  // What the next unlock reads: the flag for contact 1 only.
  const core::AccountState back = disk_account();
  EXPECT_TRUE(disk_verified(back, 1));
  EXPECT_FALSE(disk_verified(back, 0));
  EXPECT_EQ(list_contacts(state_)[1]["sas_verified"], true);
}

TEST_F(Contacts, AVerifiedFlagTheVaultMissedIsWrittenByTheNextSave) {
  open_session(1);
  open_chat_of(0);
  break_the_disk();
  const auto answer = mark_sas_verified(state_, 0);
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().empty());
  // The number was compared: the flag stays in memory, and the next save of
  // the account (here the open chat's) carries it to the vault.
  EXPECT_TRUE(verified(0));
  mend_the_disk();
  EXPECT_FALSE(disk_verified(disk_account(), 0));
  ASSERT_TRUE(persist_channel(state_, sink_));
  EXPECT_TRUE(disk_verified(disk_account(), 0));
}

TEST_F(Contacts, CloseContactSavesTheOpenChatBeforeDroppingItAndCanBeReopened) {
  start_tor();
  open_session(2);
  // With no chat open: nothing written, nothing raised.
  const auto file_before = keystore_file();
  EXPECT_EQ(close_contact(state_, sink_), json(nullptr));
  EXPECT_EQ(keystore_file(), file_before);

  open_chat_of(1);
  send_on_live(2);
  EXPECT_EQ(close_contact(state_, sink_), json(nullptr));
  EXPECT_FALSE(live().has_value());
  EXPECT_FALSE(state_.active_chat->lock()->has_value());
  EXPECT_EQ(restored(on_disk(1)).send_cursor, 2u);
  EXPECT_EQ(list_contacts(state_)[1]["resumable"], true);

  // Twice in a row: the second finds no chat and writes nothing.
  const auto after_close = keystore_file();
  EXPECT_EQ(close_contact(state_, sink_), json(nullptr));
  EXPECT_EQ(keystore_file(), after_close);
  EXPECT_TRUE(sink_.events().empty());

  // Reopened, the chat goes on from where it was left.
  ASSERT_TRUE(detail::open_contact(state_, sink_, 1, {{}, core::kDefaultRelayOnion}).has_value());
  EXPECT_EQ(live()->send_cursor, 2u);
}

TEST_F(Contacts, CloseContactWhoseSaveFailsWarnsAndStillCloses) {
  open_session(1);
  open_chat_of(0);
  send_on_live(1);
  break_the_disk();
  EXPECT_EQ(close_contact(state_, sink_), json(nullptr));
  EXPECT_FALSE(live().has_value());
  EXPECT_FALSE(state_.active_chat->lock()->has_value());
  const auto errors = sink_.named(app::event::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].payload.get<std::string>().starts_with(kChatNotSaved));
  // The state that was sealed with is kept in memory, so the next write of
  // the account stores it: the dropped channel's key is never reused.
  EXPECT_EQ(restored(stored(0)).send_cursor, 1u);
  mend_the_disk();
  ASSERT_TRUE(set_petname(state_, 0, "x").has_value());
  EXPECT_EQ(restored(on_disk(0)).send_cursor, 1u);
}

}  // namespace
}  // namespace qv::chat
