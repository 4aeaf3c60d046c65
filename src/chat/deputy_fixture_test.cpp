// The deputy commands against the test relays: what each answers in every
// state it can meet, what the deputy's side reads from the relay, and what
// the vault holds afterwards.
#include "chat/deputy.hpp"

#include <gtest/gtest.h>

#include "chat/paired_relays_test_support.hpp"
#include "core/deputy_link.hpp"
#include "core/frame.hpp"
#include "custody/session_lock.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using json = nlohmann::json;

// A copy of one contact's deputy role and secret bytes, taken so tests can compare it after the
// lock is let go; the default (role None, empty secret) is what held and stored_on_disk answer
// when the slot holds no active contact.
struct Relation {
  core::DeputyRole role = core::DeputyRole::None;
  crypto::Bytes secret;
};

// The deputy commands run on a chat paired through the test relays; assign and wipe call the
// detail entry points with the fixture's seams_, so its relay choice and its point hook
// (on_point_) apply to the send.
class Deputy : public PairedChatFixture {
 protected:
  std::expected<json, std::string> assign(std::uint64_t i) {
    return detail::assign_deputy(app_.app(), i, seams_);
  }
  std::expected<json, std::string> wipe(std::uint64_t i) {
    return detail::send_wipe_to_appointer(app_.app(), i, seams_);
  }
  // The relation as the session holds it.
  Relation held(std::size_t i) {
    // The session is dereferenced without a check, so call held only while an account is unlocked.
    auto session = state_.session->lock();
    const core::Contact* c = core::contact_at((*session)->account.contacts, i);
    if (c == nullptr) return {};
    const auto v = c->deputy_secret.view();
    return {c->deputy_role, crypto::Bytes(v.begin(), v.end())};
  }
  // The relation as the vault on disk holds it.
  Relation stored_on_disk(std::size_t i) {
    // Reads the vault back from disk, so it shows only what a successful persist_session wrote and
    // can differ from held after a failed write.
    const core::AccountState account = disk_account();
    const core::Contact* c = core::contact_at(account.contacts, i);
    if (c == nullptr) return {};
    const auto v = c->deputy_secret.view();
    return {c->deputy_role, crypto::Bytes(v.begin(), v.end())};
  }
  // Arranges a relation in memory only (no write), with a secret of 32 copies of `fill`; the slot
  // must hold an active contact, since c is used unchecked.
  void set_relation(std::size_t i, core::DeputyRole role, std::uint8_t fill) {
    auto session = state_.session->lock();
    core::Contact* c = core::contact_at((*session)->account.contacts, i);
    c->deputy_role = role;
    c->deputy_secret = crypto::Secret<32>(crypto::View<32>(filled(fill)));
  }
};

// Each case's arrange changes the shared state and the next case starts from it: the pending slot
// stays reserved, chat 0 stays open for the role cases, and the last case locks.
TEST_F(Deputy, EveryCommandAnswersTheFirstCheckThatFails) {
  pair(2);
  const std::string chat0(kAssignNeedsOpenChat), wipe0(kWipeNeedsOpenChat), closed(kAccountClosed),
      none(kNoContact), not_deputy(kNotTheirDeputy);
  // A well-formed link from a fixed secret, so accept reaches its session checks in every case
  // instead of stopping at the parse.
  const std::string link = core::format_deputy_link(crypto::View<32>(filled(9)));
  struct Case {
    std::string state;
    std::function<void()> arrange;
    std::uint64_t index;
    // assign, create, accept, clear, wipe; "" for null
    std::array<std::string, 5> answers;
  };
  // Columns are assign, create, accept, clear and wipe; "link" means a link of kDeputyLinkSize
  // characters, "" means null.
  const std::vector<Case> cases = {
      {"unlocked, no chat open", [] {}, 0, {chat0, "link", "", "", wipe0}},
      {"index 24", [] {}, 24, {chat0, none, none, none, wipe0}},
      {"a pending slot",
       [&] {
         auto s = state_.session->lock();
         // pair(2) filled slots 0 and 1, so the reservation lands in 2: reserved but not active,
         // it answers kNoContact like an out-of-range index.
         ASSERT_EQ(core::reserve_contact_slot((*s)->account.contacts, crypto::new_invite_secrets()),
                   2u);
       },
       2,
       {chat0, none, none, none, wipe0}},
      {"the chat of another contact open",
       [&] { ASSERT_TRUE(open(1).has_value()); },
       0,
       {chat0, "link", "", "", wipe0}},
      {"its own chat open, role 0",
       [&] { ASSERT_TRUE(open(0).has_value()); },
       0,
       {"", "link", "", "", not_deputy}},
      {"its own chat open, role 1",
       [&] { set_relation(0, core::DeputyRole::ContactIsDeputy, 3); },
       0,
       {"", "link", "", "", not_deputy}},
      {"its own chat open, role 2",
       [&] { set_relation(0, core::DeputyRole::UserIsDeputy, 3); },
       0,
       {"", "link", "", "", ""}},
      {"locked", [&] { custody::lock_session(state_); }, 0, {chat0, closed, closed, closed, wipe0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    c.arrange();
    // Each command from the same state: the relation as it was before.
    std::optional<Relation> before;
    // No snapshot when locked or for index 24, where held would read a closed session or nothing.
    if (state_.session->lock()->has_value() && c.index < 24) before = held(c.index);
    // Puts the snapshot back after each command, so all five see the case's relation; without it,
    // clear in the role 2 case would leave None and wipe would answer kNotTheirDeputy instead of
    // null.
    const auto restore = [&] {
      if (!before) return;
      auto session = state_.session->lock();
      if (!session->has_value()) return;
      core::Contact* k = core::contact_at((*session)->account.contacts, c.index);
      if (k == nullptr) return;
      k->deputy_role = before->role;
      k->deputy_secret =
          crypto::Secret<32>(crypto::View<32>(std::span(before->secret).first<32>()));
    };
    // Same order as the answers array.
    const std::array<std::function<std::expected<json, std::string>()>, 5> run = {
        [&] { return assign(c.index); },
        [&] { return create_deputy_qr(state_, c.index); },
        [&] { return accept_deputy_qr(state_, c.index, link); },
        [&] { return clear_deputy(state_, c.index); },
        [&] { return wipe(c.index); },
    };
    for (std::size_t k = 0; k < run.size(); ++k) {
      SCOPED_TRACE(k);
      const auto r = run[k]();
      if (c.answers[k].empty()) {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, nullptr);
      } else if (c.answers[k] == "link") {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->get<std::string>().size(), core::kDeputyLinkSize);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.answers[k]);
      }
      restore();
    }
  }
}

TEST_F(Deputy, AssignSendsTheSecretToTheGatedContactAndKeepsIt) {
  pair(2);
  ASSERT_TRUE(open(0).has_value());
  ASSERT_EQ(assign(0).value(), nullptr);

  const Relation mine = held(0);
  EXPECT_EQ(mine.role, core::DeputyRole::ContactIsDeputy);
  // Thirty-two zero bytes would mean no secret was drawn.
  EXPECT_NE(mine.secret, crypto::Bytes(32, 0));
  const Relation disk = stored_on_disk(0);
  EXPECT_EQ(disk.role, core::DeputyRole::ContactIsDeputy);
  EXPECT_EQ(disk.secret, mine.secret);
  // The deputy reads the appointment with the same secret; nobody else got
  // anything.
  const auto frames = peer_reads(0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(
      frames[0],
      bytes_of(core::deputy_assign_frame(crypto::View<32>(std::span(mine.secret).first<32>()))));
  // The other paired contact neither receives a frame nor gets a relation.
  EXPECT_TRUE(peer_reads(1).empty());
  EXPECT_EQ(held(1).role, core::DeputyRole::None);

  // The wipe command it could send back would pass this side's check.
  {
    // A wipe frame carrying this secret would be taken as coming from the appointed deputy.
    auto session = state_.session->lock();
    EXPECT_TRUE(core::is_appointed_deputy_secret(*core::contact_at((*session)->account.contacts, 0),
                                                 mine.secret));
  }

  // A second appointment replaces the secret.
  ASSERT_EQ(assign(0).value(), nullptr);
  // The second assign draws a new secret and the deputy again reads one frame.
  EXPECT_NE(held(0).secret, mine.secret);
  EXPECT_EQ(peer_reads(0).size(), 1u);
}

// With the safety number not compared, sas_gate refuses before any secret is drawn or sent: no
// relay request, no relation, and no slot used on the channel.
TEST_F(Deputy, NothingLeavesBeforeTheSafetyNumberWasCompared) {
  pair(1, /*verified=*/false);
  ASSERT_TRUE(open(0).has_value());
  const auto r = assign(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kSafetyNumberNotCompared);
  EXPECT_EQ(relays_->requests(), 0u);
  EXPECT_EQ(held(0).role, core::DeputyRole::None);
  EXPECT_EQ((*state_.live_chat->lock())->channel.send_cursor, 0u);
}

TEST_F(Deputy, AFailedSendStoresNothing) {
  pair(1);
  ASSERT_TRUE(open(0).has_value());
  // Nothing stored in memory or on disk, because the relation is stored only after the send
  // succeeds.
  seams_.default_relay = std::nullopt;  // and no saved relay: no relay at all
  const auto r = assign(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kPairFirst);
  EXPECT_EQ(held(0).role, core::DeputyRole::None);
  EXPECT_EQ(stored_on_disk(0).role, core::DeputyRole::None);
}

TEST_F(Deputy, ALockAndAnotherUnlockDuringTheSendStoreNothingInTheNextAccount) {
  pair(1);
  ASSERT_TRUE(open(0).has_value());
  // At kPointSendOffer the frame has already gone out; clearing the hook first keeps it from
  // firing again during the new unlock.
  on_point_ = [&](std::string_view point) {
    if (point != kPointSendOffer) return;
    // The record is sealed and saved; the account locks and another one
    // opens with a contact in the same slot before the relation is stored.
    on_point_ = nullptr;
    custody::lock_session(state_);
    open_session(1);
  };
  const auto r = assign(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kAccountClosed);
  // held(0) now reads the newly opened session, whose contact 0 was left alone because the
  // generation changed since the gate.
  EXPECT_EQ(held(0).role, core::DeputyRole::None);
}

TEST_F(Deputy, TheWipeCommandCarriesTheSecretTheAppointerGave) {
  pair(1);
  ASSERT_TRUE(open(0).has_value());
  set_relation(0, core::DeputyRole::UserIsDeputy, 0x42);
  ASSERT_EQ(wipe(0).value(), nullptr);
  // The role and secret are unchanged, so both frames carry the same secret.
  ASSERT_EQ(wipe(0).value(), nullptr);  // nothing changes: it can be sent again
  const auto frames = peer_reads(0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], bytes_of(core::wipe_command_frame(crypto::View<32>(filled(0x42)))));
  EXPECT_EQ(held(0).role, core::DeputyRole::UserIsDeputy);
}

TEST_F(Deputy, TheQrRoadReplacesTheSecretAndTakesOnlyACanonicalLink) {
  pair(1);
  const std::string first = create_deputy_qr(state_, 0).value().get<std::string>();
  const std::string second = create_deputy_qr(state_, 0).value().get<std::string>();
  // Each create draws a new secret, and the last one replaces the first in the relation.
  EXPECT_NE(first, second);
  EXPECT_EQ(held(0).role, core::DeputyRole::ContactIsDeputy);
  auto parsed = core::parse_deputy_link(second);
  ASSERT_TRUE(parsed.has_value());
  const auto v = parsed->view();
  EXPECT_EQ(held(0).secret, crypto::Bytes(v.begin(), v.end()));
  EXPECT_EQ(stored_on_disk(0).secret, held(0).secret);
  EXPECT_EQ(relays_->requests(), 0u);  // nothing is sent

  // The deputy's side: the exact form only (white space around it is
  // fine).
  std::string upper = second;  // one letter of the secret in capitals (not a digit)
  // The search starts at 14, past the fixed prefix (the same cut the invite line makes), so only
  // the encoded secret is altered.
  const std::size_t letter = upper.find_first_of("abcdefghijklmnopqrstuvwxyz", 14);
  ASSERT_NE(letter, std::string::npos);
  upper[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[letter])));
  std::string last_bits = second;
  // Swapping the last character leaves the length and alphabet valid but makes the encoding
  // non-canonical.
  last_bits.back() = last_bits.back() == 'a' ? 'b' : 'r';  // low bits no longer zero
  const std::string invite = "vellmoran://i/" + second.substr(14);
  // Refused: a capital letter, a non-canonical tail, an invite prefix on the same body, 65 and 67
  // characters, and a relay address.
  for (const std::string& bad :
       {upper, last_bits, invite, second.substr(0, 65), second + "a", kSavedRelay}) {
    SCOPED_TRACE(bad);
    const auto r = accept_deputy_qr(state_, 0, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNotADeputyLink);
  }
  // None of the refusals touched the relation.
  EXPECT_EQ(held(0).role, core::DeputyRole::ContactIsDeputy);
  // White space around the link is accepted; taking the older link switches the role to
  // UserIsDeputy with that link's secret, replacing the one create stored.
  ASSERT_EQ(accept_deputy_qr(state_, 0, "  " + first + "\n").value(), nullptr);
  EXPECT_EQ(held(0).role, core::DeputyRole::UserIsDeputy);
  auto first_secret = core::parse_deputy_link(first);
  const auto fv = first_secret->view();
  EXPECT_EQ(stored_on_disk(0).secret, crypto::Bytes(fv.begin(), fv.end()));

  ASSERT_EQ(clear_deputy(state_, 0).value(), nullptr);
  EXPECT_EQ(stored_on_disk(0).role, core::DeputyRole::None);
  // Clearing also zeroes the secret written to disk.
  EXPECT_EQ(stored_on_disk(0).secret, crypto::Bytes(32, 0));
  ASSERT_EQ(clear_deputy(state_, 0).value(), nullptr);  // no relation: still saves
}

// create reports the write error, but memory keeps ContactIsDeputy while disk still has None; once
// the disk is mended, clear writes successfully.
TEST_F(Deputy, AFailedVaultWriteIsToldAndTheRelationStaysInMemory) {
  pair(1);
  break_the_disk();
  const auto r = create_deputy_qr(state_, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(held(0).role, core::DeputyRole::ContactIsDeputy);
  EXPECT_EQ(stored_on_disk(0).role, core::DeputyRole::None);
  mend_the_disk();
  ASSERT_EQ(clear_deputy(state_, 0).value(), nullptr);
}

}  // namespace
}  // namespace qv::chat
