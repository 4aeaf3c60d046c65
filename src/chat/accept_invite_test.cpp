// accept_invite's checks and what it hands its task, without a relay: the
// task starter records instead of running.
#include "chat/accept_invite.hpp"

#include <gtest/gtest.h>

#include "app/events.hpp"
#include "chat/invite_test_support.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "crypto/invite.hpp"
#include "custody/session_lock.hpp"

namespace qv::chat {
namespace {

using json = nlohmann::json;
using custody::testing::filled;

const std::string kLink = crypto::format_invite_link(filled(5));

class AcceptInvite : public testing::InviteFixture {
 protected:
  AcceptInvite() {
    accept_hooks_.default_relay = std::nullopt;
    accept_hooks_.start_task = [this](app::Application&, AcceptTaskStart start) {
      accepted_.push_back(std::move(start));
    };
  }

  std::expected<json, std::string> accept(std::string_view link) {
    return detail::accept_invite(app_.app(), link, accept_hooks_);
  }
  void fill_contacts(std::size_t n) {
    auto session = state().session->lock();
    for (std::size_t i = 0; i < n; ++i) {
      core::Contact c;
      c.identity_key = filled(static_cast<std::uint8_t>(0x40 + i));
      ASSERT_TRUE(core::insert_contact((*session)->account.contacts, std::move(c)).has_value());
    }
  }

  AcceptHooks accept_hooks_;
  std::vector<AcceptTaskStart> accepted_;
};

// Each refusal in its place of the order: a later check's failure never
// hides an earlier one, and nothing is started or logged.
TEST_F(AcceptInvite, ChecksRefuseInTheirOrderAndStartNothing) {
  std::string broken_check = kLink;
  broken_check.back() = broken_check.back() == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    bool tor;
    bool session;
    std::size_t contacts;
    bool relay;
    std::string link;
    std::string error;
  };
  const std::string bad_link = std::string(kBadLinkPrefix) + "BadLink";
  const Case cases[] = {
      {"no tor, no session, bad link", false, false, 0, false, "x", std::string(kStartTorFirst)},
      {"no session", true, false, 0, true, "x", std::string(kOpenAccountFirst)},
      {"list full, no relay, bad link", true, true, 24, false, "x", std::string(kContactsFull)},
      {"no relay, bad link", true, true, 23, false, "x", std::string(kSaveRelayFirst)},
      {"not a link", true, true, 0, true, "vellmoran://x/", bad_link},
      {"wrong check value", true, true, 0, true, broken_check, bad_link},
      {"space inside", true, true, 0, true, kLink.substr(0, 30) + " " + kLink.substr(30), bad_link},
      {"only space", true, true, 0, true, " \n\t", bad_link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state().tor_cell.lock()->reset();
    state().session->lock()->reset();
    state().relay_addr->lock()->reset();
    if (c.tor) start_tor_stand_in();
    if (c.session) {
      open_session();
      fill_contacts(c.contacts);
    }
    if (c.relay) state().relay_addr->lock()->emplace("saved.onion");
    app_.sink.clear();

    const auto answer = accept(c.link);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_TRUE(accepted_.empty());
    EXPECT_TRUE(app_.sink.events().empty());
  }
}

// The link is taken as pasted or scanned: white space of any script at
// either end is not part of it.
TEST_F(AcceptInvite, WhiteSpaceAroundTheLinkIsNotPartOfIt) {
  start_tor_stand_in();
  open_session();
  state().relay_addr->lock()->emplace("saved.onion");
  for (const std::string& pasted :
       {kLink, "  " + kLink + "\n", "\t" + kLink + "\r\n", "\xC2\xA0" + kLink + "\xE3\x80\x80",
        "\xE2\x80\xA8\xE2\x80\x89" + kLink + "\xC2\x85 "}) {
    SCOPED_TRACE(pasted);
    accepted_.clear();
    app_.sink.clear();
    const auto answer = accept(pasted);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, nullptr);
    ASSERT_EQ(accepted_.size(), 1u);
    EXPECT_EQ(accepted_[0].link_secret, crypto::Secret<32>(filled(5)));
    EXPECT_EQ(accepted_[0].relay, "saved.onion");
    EXPECT_EQ(accepted_[0].session_generation, state().session_generation->load());
    EXPECT_EQ(app_.sink.named(app::event::log).size(), 1u);
    EXPECT_EQ(app_.sink.named(app::event::log)[0].payload, kInviteFetching);
  }
}

// The relay is chosen as the inviter's side chooses it, so both meet at
// the same relay: the built-in default when it normalises, else the saved
// one as it is.
TEST_F(AcceptInvite, TheRelayIsTheDefaultWhenItNormalisesElseTheSavedOne) {
  start_tor_stand_in();
  open_session();
  struct Case {
    std::optional<std::string> default_relay;
    std::optional<std::string> saved;
    std::string expected;
  };
  const std::string normalised = *core::normalize_onion_address(core::kDefaultRelayOnion);
  const Case cases[] = {
      {std::string(core::kDefaultRelayOnion), "saved.onion", normalised},
      {std::string(core::kDefaultRelayOnion), std::nullopt, normalised},
      {"not an onion address", "saved.onion", "saved.onion"},
      {std::nullopt, "saved.onion", "saved.onion"},
  };
  for (const Case& c : cases) {
    accepted_.clear();
    accept_hooks_.default_relay = c.default_relay;
    if (c.saved)
      state().relay_addr->lock()->emplace(*c.saved);
    else
      state().relay_addr->lock()->reset();
    ASSERT_TRUE(accept(kLink).has_value());
    ASSERT_EQ(accepted_.size(), 1u);
    EXPECT_EQ(accepted_[0].relay, c.expected);
  }
}

TEST(TrimUnicodeSpace, OnlyWhiteSpaceAtEitherEndGoes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\xC2\xA0\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xE2\x80\xA9\xE3\x80\x80y\xC2\x85", "y"},
      // Not white space: a zero-width space, a letter with its second byte
      // like a space's, a lone continuation byte.
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},
      {"\xC3\xA0z", "\xC3\xA0z"},
      {"\xA0z\x85", "\xA0z\x85"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::trim_unicode_space(c.in), c.out) << c.in;
}

TEST_F(AcceptInvite, ASessionCountsAsLockedOnceItsGenerationHasPassed) {
  const std::uint64_t first = state().session_generation->load();
  EXPECT_TRUE(is_session_locked(state(), first));  // none open
  open_session();
  EXPECT_FALSE(is_session_locked(state(), first));
  custody::lock_session(state());
  EXPECT_TRUE(is_session_locked(state(), first));
  open_session("", 9);  // the next unlock, maybe the decoy's
  EXPECT_TRUE(is_session_locked(state(), first));
  EXPECT_FALSE(is_session_locked(state(), state().session_generation->load()));
}

}  // namespace
}  // namespace qv::chat
