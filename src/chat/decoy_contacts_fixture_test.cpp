// The decoy account's contacts beside a contact of a real pairing whose
// number was compared and who has not written: listed alike, opened alike,
// and a text to either leaves for the test relay behind the SOCKS5 fixture.
#include <gtest/gtest.h>

#include <vector>

#include "app/events.hpp"
#include "chat/contacts.hpp"
#include "chat/decoy_contacts.hpp"
#include "chat/paired_relays_test_support.hpp"
#include "chat/send.hpp"
#include "core/frame.hpp"
#include "custody/persist.hpp"

namespace qv::chat {
namespace {

using json = nlohmann::json;
using OpenOrSend = std::expected<json, std::string>;
using namespace testing;

class DecoyChat : public PairedChatFixture {
 protected:
  // Slot 0: a real pairing on the side that may write first, its number
  // marked compared through the page's command, nothing received. Slots 1
  // on: the decoy's contacts, added as account creation adds them.
  void SetUp() override {
    PairedChatFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(pair(1, /*verified=*/false));
    ASSERT_EQ(mark_sas_verified(state_, 0).value(), nullptr);
    auto session = state_.session->lock();
    decoys_ = add_decoy_contacts((*session)->account, kNow);
    ASSERT_GE(decoys_, kDecoyContactsMin);
    ASSERT_TRUE(custody::persist_session(**session).has_value());
  }

  json entry(std::size_t i) {
    for (const json& c : list_contacts(state_))
      if (c.at("index") == i) return c;
    ADD_FAILURE() << "no entry for " << i;
    return json();
  }

  std::size_t decoys_ = 0;
};

// What the page reads from a list entry to draw its warnings and to decide
// how its chat opens; label and fingerprint are the contact's own.
json page_view(const json& entry) {
  return {{"resumable", entry.at("resumable")},
          {"confirmed", entry.at("confirmed")},
          {"sas_verified", entry.at("sas_verified")},
          {"deputy", entry.at("deputy")}};
}

TEST_F(DecoyChat, EachIsListedOpenedAndWrittenToAsARealComparedContactThatHasNotWritten) {
  const json real = page_view(entry(0));
  ASSERT_EQ(real.at("sas_verified"), true);
  for (std::size_t i = 0; i <= decoys_; ++i) {
    SCOPED_TRACE(i);
    const json listed = entry(i);
    EXPECT_EQ(page_view(listed), real);

    // Opening: null, the resume event for this contact and nothing else.
    sink_.clear();
    const OpenOrSend opened = open(i);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, nullptr);
    const auto resumed = sink_.named(app::event::resumed);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].payload, (json{{"index", i}, {"fp", listed.at("fingerprint")}}));
    EXPECT_TRUE(sink_.named(app::event::error).empty());
    EXPECT_TRUE(sink_.named(app::event::message).empty());

    // A text passes the gate, and its record lands on the default relay at
    // the address this contact's channel names for its first message.
    core::Channel ahead = restored(stored(i));
    const auto expected_at = core::channel_send(ahead, crypto::as_bytes("x"));
    ASSERT_TRUE(expected_at.has_value());
    EXPECT_FALSE(relays_->a.stored(expected_at->address).has_value());
    const OpenOrSend sent = detail::send_message(app_.app(), "orada mısın?", seams_);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(*sent, nullptr);
    EXPECT_TRUE(relays_->a.stored(expected_at->address).has_value());
    EXPECT_EQ(restored(on_disk(i)).send_cursor, 1u);
    EXPECT_TRUE(sink_.named(app::event::error).empty());
  }
  // The real pairing's peer reads what was sent to it, as a check that the
  // relay took each record as a message of the pair.
  const auto frames = peer_reads(0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], bytes_of(core::text_frame("orada mısın?")));
}

}  // namespace
}  // namespace qv::chat
