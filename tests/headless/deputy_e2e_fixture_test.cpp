// Two whole instances after a pairing in the pairing world: A appoints B as
// deputy over the open chat, B's receive loop takes the appointment, B
// orders the wipe, and A's receive loop verifies it and destroys A's data;
// and, after another pairing, A deletes B with a farewell that B's loop
// shows. Each story needs its own pairing (a wiped or deleted contact has
// no channel left), so each is one test.
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "chat/contacts.hpp"
#include "chat/deputy.hpp"
#include "chat/frame_dispatch.hpp"
#include "chat/send.hpp"
#include "custody/remote_wipe.hpp"
#include "tests/headless/pairing_world.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using Answer = HeadlessInstance::Answer;

Answer refused(std::string_view text) { return Answer(std::unexpected(std::string(text))); }
Json line(std::string_view text) { return Json{{"index", 0}, {"text", std::string(text)}}; }

// The deputy field of contact 0 in the instance's list.
std::string deputy_of(WorldInstance& x) {
  const auto list = x->call("list_contacts");
  if (!list || !list->is_array() || list->empty()) return "(no contact)";
  return (*list)[0].value("deputy", std::string("(none)"));
}

class DeputyE2E : public TwoPairedInstances {};

TEST_F(DeputyE2E, AAppointsBOverTheOpenChatAndBWipesA) {
  PairingWorld& world = world_;
  WorldInstance& a = *a_;
  WorldInstance& b = *b_;

  // Nothing leaves before A compared the safety number; B is nobody's
  // deputy yet, so it cannot order anything.
  const std::size_t after_pairing = world.writes_received();
  EXPECT_EQ(a->call("assign_deputy", {{"index", 0}}), refused(chat::kSafetyNumberNotCompared));
  EXPECT_EQ(b->call("send_wipe_to_appointer", {{"index", 0}}), refused(chat::kNotTheirDeputy));
  EXPECT_EQ(world.writes_received(), after_pairing);

  EXPECT_EQ(a->call("mark_sas_verified", {{"index", 0}}), Answer(Json(nullptr)));
  EXPECT_EQ(a->call("assign_deputy", {{"index", 0}}, kPowLimit), Answer(Json(nullptr)));
  EXPECT_EQ(deputy_of(a), chat::kDeputyTheyCanWipeMe);
  EXPECT_EQ(b->wait_event("qv-message", kRoundsLimit), line(chat::kAppointedUsDeputy));
  EXPECT_EQ(deputy_of(b), chat::kDeputyICanWipeThem);
  ASSERT_TRUE(std::filesystem::exists(a->data_dir() / "keystore.bin"));

  EXPECT_EQ(b->call("send_wipe_to_appointer", {{"index", 0}}, kPowLimit), Answer(Json(nullptr)));
  const Json wiped = a->wait_event("qv-deputy-wiped", kRoundsLimit);
  ASSERT_TRUE(wiped.is_array()) << wiped.dump();
  ASSERT_FALSE(wiped.empty());
  EXPECT_EQ(wiped[0], std::string(custody::kRemoteWipeDone)) << wiped.dump();
  EXPECT_FALSE(std::filesystem::exists(a->data_dir()));
  // No account is open and none is left to open.
  EXPECT_EQ(a->call("list_contacts"), Answer(Json::array()));
  EXPECT_EQ(a->call("send_message", {{"text", "hâlâ burada mıyım?"}}), refused(chat::kNoOpenChat));
  EXPECT_EQ(a->call("keystore_status"), Answer(Json("new")));
  end_cleanly({&a, &b});
}

TEST_F(DeputyE2E, ADeletionWithAFarewellReachesTheOtherSide) {
  WorldInstance& a = *a_;
  WorldInstance& b = *b_;

  // The farewell passes no safety-number gate: telling someone they were
  // removed needs no comparison.
  EXPECT_EQ(a->call("delete_contact", {{"index", 0}, {"notify", true}}, kPowLimit),
            Answer(Json(nullptr)));
  EXPECT_EQ(a->call("list_contacts"), Answer(Json::array()));
  EXPECT_EQ(b->wait_event("qv-message", kRoundsLimit), line(chat::kContactRemovedUs));
  // B keeps A until it deletes A too, silently.
  EXPECT_EQ(deputy_of(b), chat::kDeputyNone);
  EXPECT_EQ(b->call("delete_contact", {{"index", 0}, {"notify", false}}), Answer(Json(nullptr)));
  EXPECT_EQ(b->call("list_contacts"), Answer(Json::array()));
  end_cleanly({&a, &b});
}

}  // namespace
}  // namespace qv::testing
