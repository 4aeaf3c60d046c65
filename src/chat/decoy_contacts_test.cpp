// The decoy account's contacts: made as pairings make them, never named.
#include "chat/decoy_contacts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "chat/contacts.hpp"
#include "core/channel.hpp"
#include "crypto/bytes.hpp"
#include "custody/door_test_support.hpp"
#include "custody/session_lock.hpp"

namespace qv::chat {
namespace {

constexpr std::uint64_t kDecoyNow = 1'800'000'000;

TEST(DecoyContacts, ThreeToFiveAreDrawnEachEquallyOften) {
  std::map<std::size_t, int> seen;
  for (int i = 0; i < 600; ++i) ++seen[decoy_contact_count()];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [count, times] : seen) {
    SCOPED_TRACE(count);
    EXPECT_GE(count, kDecoyContactsMin);
    EXPECT_LE(count, kDecoyContactsMax);
    // 200 expected; far outside is a biased draw.
    EXPECT_GT(times, 120);
    EXPECT_LT(times, 280);
  }
}

TEST(DecoyContacts, EachIsAFreshComparedPairingWithNoNameThatCanBeWrittenTo) {
  std::set<crypto::Array<32>> identities;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto contact = unanswered_contact(kDecoyNow);
    ASSERT_TRUE(contact.has_value()) << contact.error();
    EXPECT_TRUE(contact->petname.empty());
    EXPECT_FALSE(contact->confirmed);
    // Compared, as the user marks a number compared at pairing: the list
    // shows no warning for it and its chat is open for writing.
    EXPECT_TRUE(contact->sas_verified);
    EXPECT_EQ(contact->deputy_role, core::DeputyRole::None);
    EXPECT_TRUE(identities.insert(contact->identity_key).second);
    EXPECT_NE(contact->dh_key, crypto::Array<32>{});

    auto channel = core::restore_channel(contact->checkpoint.view());
    ASSERT_TRUE(channel.has_value());
    EXPECT_TRUE(channel->write_auth);
    // The side that can write before the other side has: a message seals
    // at the channel's first slot, as on a chat just paired.
    EXPECT_EQ(channel->send_cursor, 0u);
    auto sent = core::channel_send(*channel, crypto::as_bytes("merhaba"));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(channel->send_cursor, 1u);
  }
}

TEST(DecoyContacts, TheyFillTheLowestEmptySlotsAndStopWhenTheTableIsFull) {
  core::AccountState account = core::new_account_state(crypto::Array<32>{});
  const std::size_t added = add_decoy_contacts(account, kDecoyNow);
  EXPECT_GE(added, kDecoyContactsMin);
  EXPECT_LE(added, kDecoyContactsMax);
  for (std::size_t i = 0; i < core::kContactSlots; ++i) {
    EXPECT_EQ(account.contacts[i].active(), i < added) << i;
  }
  // A full table takes no more, and nothing is lost or overwritten.
  while (add_decoy_contacts(account, kDecoyNow) > 0) {
  }
  for (const core::ContactSlot& slot : account.contacts) EXPECT_TRUE(slot.active());
}

// Account creation with the decoy's contacts given as the command table
// gives them.
using custody::testing::kDecoyPw;
using custody::testing::kRealPw;
using custody::testing::Result;
using json = nlohmann::json;

class DecoyCreation : public custody::testing::DoorFixture {
 protected:
  DecoyCreation() { hooks_.fill_decoy = add_decoy_contacts; }
};

TEST_F(DecoyCreation, TheDecoyOpensWithAFewUnnamedContactsThatNeverWrote) {
  ASSERT_TRUE(create().has_value());
  // The real account is made empty, as before.
  EXPECT_EQ(list_contacts(state_), json::array());
  custody::lock_session(state_);

  const Result decoy = unlock(kDecoyPw);
  ASSERT_TRUE(decoy.has_value()) << decoy.error();
  const json listed = list_contacts(state_);
  ASSERT_TRUE(listed.is_array());
  EXPECT_GE(listed.size(), kDecoyContactsMin);
  EXPECT_LE(listed.size(), kDecoyContactsMax);
  std::set<std::string> fingerprints;
  for (const json& c : listed) {
    SCOPED_TRACE(c.dump());
    // Unnamed, like a contact the user never gave a name.
    EXPECT_EQ(c.at("label"),
              std::string(kUnnamedContactPrefix) + c.at("fingerprint").get<std::string>());
    EXPECT_EQ(c.at("resumable"), true);
    // Nothing of theirs was ever opened; their numbers were compared.
    EXPECT_EQ(c.at("confirmed"), false);
    EXPECT_EQ(c.at("sas_verified"), true);
    EXPECT_EQ(c.at("deputy"), kDeputyNone);
    fingerprints.insert(c.at("fingerprint").get<std::string>());
  }
  EXPECT_EQ(fingerprints.size(), listed.size());  // each its own identity
  {
    // Channels as pairings leave them: write authorisation on, nothing
    // received or sent yet on any of them.
    auto s = state_.session->lock();
    for (const core::ContactSlot& slot : (*s)->account.contacts) {
      if (!slot.active()) continue;
      auto channel = core::restore_channel(slot.contact()->checkpoint.view());
      ASSERT_TRUE(channel.has_value());
      EXPECT_TRUE(channel->write_auth);
      EXPECT_EQ(channel->recv_cursor, 0u);
      EXPECT_EQ(channel->send_cursor, 0u);
    }
  }
  custody::lock_session(state_);

  // The real account is still empty.
  ASSERT_TRUE(unlock(kRealPw).has_value());
  EXPECT_EQ(list_contacts(state_), json::array());
}

}  // namespace
}  // namespace qv::chat
