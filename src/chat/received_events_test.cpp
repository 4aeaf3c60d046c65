// The payloads of received text and media, and the request lists' upkeep.
#include "chat/received_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_test_support.hpp"
#include "core/frame.hpp"

namespace qv::chat {
namespace {

using json = nlohmann::json;

TEST(ReceivedEvents, Base64IsTheStandardAlphabetPadded) {
  // RFC 4648, section 10, and the two characters that differ from the URL
  // alphabet.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(crypto::as_bytes(in)), out) << out;
}

TEST(ReceivedEvents, AMessageNamesItsContactOrNull) {
  EXPECT_EQ(mesaj_yuku(7, "selam"), (json{{"index", 7}, {"text", "selam"}}));
  EXPECT_EQ(mesaj_yuku(std::nullopt, "selam"), (json{{"index", nullptr}, {"text", "selam"}}));
}

TEST(ReceivedEvents, AVoiceNoteCarriesTheTypeItWasRecognisedAs) {
  app::testing::RecordingSink sink;
  crypto::Bytes ogg(5000, 0x11);
  const std::string magic = "OggS";
  std::copy(magic.begin(), magic.end(), ogg.begin());
  emit_media(sink, 4, crypto::SecretBytes(ogg), core::kMediaAudio);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "qv-media");
  EXPECT_EQ(events[0].payload,
            (json{{"index", 4},
                  {"kind", "audio"},
                  {"src", "data:audio/ogg;base64," + base64_encode(ogg)},
                  {"note", "ses kaydı · 4 KB · ⚠️ hoparlörden çalar"}}));
}

TEST(ReceivedEvents, DroppingARequestKeepsTheOthersInOrder) {
  const crypto::Array<32> g1 = [] {
    crypto::Array<32> a{};
    a[0] = 1;
    return a;
  }();
  const crypto::Array<32> g2{};
  std::vector<app::JoinRequest> joins = {{1, {}}, {2, {}}, {1, {}}, {3, {}}};
  drop_join_requests_from(joins, 1);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0].contact_index, 2u);
  EXPECT_EQ(joins[1].contact_index, 3u);

  std::vector<app::NameChangeRequest> names = {
      {g1, 1, "a"}, {g2, 1, "b"}, {g1, 2, "c"}, {g1, 1, "d"}};
  drop_name_change_request(names, 1, g1);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "b");
  EXPECT_EQ(names[1].name, "c");
}

}  // namespace
}  // namespace qv::chat
