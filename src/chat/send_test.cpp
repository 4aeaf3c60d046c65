// The parts of sending that need no relay: the media type check, the
// sizes the page is told, and the relay list a send goes to.
#include <gtest/gtest.h>

#include "app/app_test_support.hpp"
#include "chat/send.hpp"
#include "core/frame.hpp"
#include "core/onion.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"

namespace qv::chat {
namespace {

crypto::Bytes with_head(std::initializer_list<std::uint8_t> head, std::size_t size) {
  crypto::Bytes b(size, 0x11);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

TEST(CheckMediaType, AcceptsOnlyWhatTheKindPromises) {
  const std::string not_audio(kNotAudio);
  struct Case {
    std::string name;
    std::uint8_t kind;
    crypto::Bytes bytes;
    std::string answer;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"JPEG start", 1, {0xFF, 0xD8, 0xFF}, ""},
      {"JPEG start, longer", 1, with_head({0xFF, 0xD8, 0xFF, 0xE0}, 5000), ""},
      {"JPEG start cut at two bytes", 1, {0xFF, 0xD8}, std::string(kNotJpeg)},
      {"third byte wrong", 1, {0xFF, 0xD8, 0xE0, 0xFF}, std::string(kNotJpeg)},
      {"audio bytes sent as a photo", 1, with_head({'O', 'g', 'g', 'S'}, 64),
       std::string(kNotJpeg)},
      {"MP4 audio", 2, with_head({0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '}, 64), ""},
      {"Ogg", 2, with_head({'O', 'g', 'g', 'S'}, 12), ""},
      {"WAV", 2, with_head({'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'}, 44), ""},
      {"MP3 frame sync", 2, with_head({0xFF, 0xFB}, 400), ""},
      {"Ogg head, only 11 bytes", 2, with_head({'O', 'g', 'g', 'S'}, 11), not_audio},
      {"a JPEG sent as audio", 2, with_head({0xFF, 0xD8, 0xFF}, 400), not_audio},
      {"kind 0", 0, {0xFF, 0xD8, 0xFF}, "bilinmeyen medya türü: 0"},
      {"kind 3", 3, {0xFF, 0xD8, 0xFF}, "bilinmeyen medya türü: 3"},
      {"kind 255", 255, with_head({'O', 'g', 'g', 'S'}, 12), "bilinmeyen medya türü: 255"},
  };
  for (const auto& c : cases) {
    const auto r = check_media_type(c.kind, c.bytes);
    if (c.answer.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.answer) << c.name;
    }
  }
}

// The page plans its pieces from these figures: they must be the ones the
// sending path cuts with.
TEST(MediaLimits, MatchTheCutsTheSendUses) {
  const auto limits = media_limits();
  EXPECT_EQ(limits, (nlohmann::json{{"maxBytes", 153600},
                                    {"mimeJpeg", 1},
                                    {"mimeAudio", 2},
                                    {"chunkData", 3974},
                                    {"grpChunkData", 2979}}));
  const crypto::Array<16> id{};
  const crypto::Bytes file(limits["maxBytes"].get<std::size_t>(), 0xAB);
  const auto pieces = core::chunk_media_direct(id, 1, file);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(pieces->size(), 39u);
  EXPECT_EQ((*pieces)[0].size(),
            core::kMediaChunkHeaderSize + limits["chunkData"].get<std::size_t>());
  const crypto::Bytes one_more(file.size() + 1, 0xAB);
  EXPECT_FALSE(core::chunk_media_direct(id, 1, one_more).has_value());
}

TEST(LoadRelayCandidates, DefaultFirstThenTheSavedRelayOnce) {
  app::testing::TestApp t;
  const std::string def = *core::normalize_onion_address(core::kDefaultRelayOnion);
  const std::string saved =
      crypto::onion_v3_address(crypto::sha256(crypto::as_bytes("saved relay"))) + ".onion";
  using List = std::vector<std::string>;
  struct Case {
    std::string name;
    std::optional<std::string_view> default_relay;
    std::optional<std::string> stored;
    std::optional<List> list;  // none: "önce eşleş"
  };
  const std::vector<Case> cases = {
      {"default and saved", core::kDefaultRelayOnion, saved, List{def, saved}},
      {"saved equal to the default", core::kDefaultRelayOnion, def, List{def}},
      {"saved not an address", std::nullopt, "relay.example", std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    *t.state().relay_addr->lock() = c.stored;
    const auto r = detail::load_relay_candidates(t.state(), c.default_relay);
    if (c.list) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.list) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), "önce eşleş") << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::chat
