// Commands of the chat and the groups as the page reaches them: through
// the command table, and the inline readers the table answers with.
#include <gtest/gtest.h>

#include <string>

#include "chat/chat_test_support.hpp"
#include "chat/contacts.hpp"
#include "chat/open_chat.hpp"
#include "custody/session_lock.hpp"
#include "groups/found.hpp"
#include "groups/group_test_support.hpp"
#include "groups/group_texts.hpp"
#include "groups/poll_tick.hpp"
#include "groups/sync.hpp"
#include "main/dispatch_test_support.hpp"
#include "main/inline_commands.hpp"

namespace qv::app {
namespace {

using json = nlohmann::json;
using testing::call_async;

class ChatThroughTheTable : public chat::testing::ChatFixture {
 protected:
  // A contact as the session holds it; null when the slot holds none.
  const core::Contact* contact(std::size_t i) {
    auto session = state_.session->lock();
    return core::contact_at((*session)->account.contacts, i);
  }
};

TEST_F(ChatThroughTheTable, TheContactCommandsAreReachedThroughThePage) {
  open_session(2);
  ASSERT_EQ(chat::install_chat(state_, sink_, 0, restored(stored(0)),
                               state_.session_generation->load(), true),
            chat::Installed::installed);

  // The list as the page reads it is the contacts' own; nothing once locked.
  const json listed = chat::list_contacts(state_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(call_async(app_.app(), "list_contacts", json::object()), CommandResult(listed));

  EXPECT_EQ(call_async(app_.app(), "set_petname", {{"index", 1}, {"name", "Zeynep"}}),
            CommandResult(json(nullptr)));
  EXPECT_EQ(contact(1)->petname, "Zeynep");
  std::string too_long;
  for (int i = 0; i < 11; ++i) too_long += "ş";
  EXPECT_EQ(call_async(app_.app(), "set_petname", {{"index", 1}, {"name", too_long}}),
            CommandResult(std::unexpected(chat::petname_too_long_text(22))));
  EXPECT_EQ(call_async(app_.app(), "mark_sas_verified", {{"index", 1}}),
            CommandResult(json(nullptr)));
  EXPECT_TRUE(contact(1)->sas_verified);
  EXPECT_EQ(call_async(app_.app(), "close_contact", json::object()), CommandResult(json(nullptr)));
  EXPECT_FALSE(live().has_value());

  custody::lock_session(state_);
  EXPECT_EQ(call_async(app_.app(), "list_contacts", json::object()), CommandResult(json::array()));
}

TEST(ChatCommandWiring, OpenContactIsWiredIntoTheTable) {
  testing::TestApp t;
  const CommandResult r = call_async(t.app(), "open_contact", json{{"index", 0}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), chat::kChatNeedsTor);
}

// While a founding's writes go out the new group is neither listed, nor
// named by the poll tick for a sync, nor synced: it has no secret yet and
// its box is not all on the relay. Once founded it is all three.
class FoundingSeenFromThePage : public groups::testing::GroupsFixture {
 protected:
  void SetUp() override {
    GroupsFixture::SetUp();
    open_session(0);
  }
};

TEST_F(FoundingSeenFromThePage, AGroupBeingFoundedIsNotListedTickedOrSynced) {
  groups::GroupRelay r = relay();
  auto put = r.put;
  std::size_t n = 0;
  json listed_meanwhile;
  std::expected<json, std::string> tick_meanwhile, sync_meanwhile;
  r.put = [&, put](const std::string& h, const core::RelayWriteHeader& hd, const crypto::Bytes& b,
                   const std::string& l) {
    if (n++ == 5) {
      listed_meanwhile = group_list(state_);
      tick_meanwhile = groups::group_poll_tick(state_, sink_, relay());
      sync_meanwhile = groups::group_sync(state_, sink_, relay(), 0);
    }
    return put(h, hd, b, l);
  };
  ASSERT_EQ(groups::group_create(state_, sink_, r), json(0));
  EXPECT_EQ(listed_meanwhile, json::array());
  ASSERT_TRUE(tick_meanwhile.has_value()) << tick_meanwhile.error();
  EXPECT_EQ((*tick_meanwhile)["syncTarget"], json(nullptr));
  EXPECT_EQ((*tick_meanwhile)["cover"], json(true));
  EXPECT_EQ(sync_meanwhile, std::unexpected(std::string(groups::kGroupNotFound)));
  EXPECT_TRUE(sink_.named("qv-error").empty());

  const json listed = group_list(state_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["unlocked"], json(true));
  EXPECT_EQ(groups::group_sync(state_, sink_, relay(), 0), json({{"status", "current"}}));
}

}  // namespace
}  // namespace qv::app
