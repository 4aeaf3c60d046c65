// Two whole instances write to each other after a pairing in the pairing
// world: the sender's safety-number gate, the text and media commands with
// the world's proof of work, and the receiver's open-chat loop turning
// the records it fetches into page events. Then a lock of the receiver while
// a message is on its way: the message belongs to the session that opens
// that chat again, never to the one unlocked in between.
//
// One pairing serves every step (a pairing costs two proofs of work, the
// inviter's polling and four accounts' Argon2id), so the steps run in one
// test, in the order a user would take them.
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat/open_chat_poll.hpp"
#include "chat/received_events.hpp"
#include "chat/send.hpp"
#include "platform/random.hpp"
#include "tests/headless/pairing_world.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using Answer = HeadlessInstance::Answer;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The media kinds of send_media.
constexpr int kPhoto = 1;
constexpr int kVoiceNote = 2;

Answer refused(std::string_view text) { return Answer(std::unexpected(std::string(text))); }

// `size` bytes of `head` followed by random bytes: a different file on
// every run, so a piece from anywhere else cannot pass for it.
Bytes file_starting_with(std::initializer_list<std::uint8_t> head, std::size_t size) {
  Bytes out(size);
  platform::random_bytes(out);
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

// A JPEG start (SOI, then an APP0 marker), larger than one piece can carry.
Bytes photo() { return file_starting_with({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F'}, 6000); }
// An Ogg page start: a voice note the receiver plays as audio/ogg.
Bytes voice_note() { return file_starting_with({'O', 'g', 'g', 'S', 0x00, 0x02}, 1500); }

// The bytes of a "data:{mime};base64,…" source, decoded with libsodium's
// decoder (not the program's encoder), or none when `src` is not of that
// form.
std::optional<Bytes> data_url_bytes(const Json& src, std::string_view mime) {
  if (!src.is_string()) return std::nullopt;
  const std::string text = src.get<std::string>();
  const std::string prefix = "data:" + std::string(mime) + ";base64,";
  if (!text.starts_with(prefix)) return std::nullopt;
  const std::string b64 = text.substr(prefix.size());
  Bytes out(b64.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// A "qv-message" of the open chat with contact 0.
Json line(std::string_view text) { return Json{{"index", 0}, {"text", std::string(text)}}; }

// A media event of contact 0: its kind, and the sent bytes under the type.
void expect_media(const Json& event, std::string_view kind, std::string_view mime,
                  const Bytes& sent) {
  EXPECT_EQ(event["index"], 0) << event.dump().substr(0, 200);
  EXPECT_EQ(event["kind"], kind);
  const auto got = data_url_bytes(event["src"], mime);
  ASSERT_TRUE(got.has_value()) << event["src"].dump().substr(0, 80);
  EXPECT_TRUE(*got == sent) << "the " << kind << " arrived with other bytes (" << got->size()
                            << " of " << sent.size() << ")";
}

// No event of these names has come (and stayed untaken) from `x`. The
// sync-loss warning is no fault here: a chat that opens nothing for 24
// rounds (about 50 s, which the proofs of work of a loaded machine under
// the sanitizers can fill) raises it by design.
void expect_none(WorldInstance& x, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    for (const Json& e : x->events_named(name)) {
      if (e == Json(chat::kSyncLostNotice)) continue;
      ADD_FAILURE() << x.name() << " raised " << name << ": " << e.dump().substr(0, 200);
    }
  }
}

constexpr std::string_view kFirst = "merhaba — ilk mesaj: şğüçöı İ 🔐";
constexpr std::string_view kAnswer = "aldım, hepsi geldi ✓";
constexpr std::string_view kWhileLocked = "kilitliyken yolda olan mesaj";

class MessagesE2E : public TwoPairedInstances {};

TEST_F(MessagesE2E, TextPhotoAndVoiceNoteArriveAnAnswerComesBackAndALockKeepsTheRestForItsSession) {
  PairingWorld& world = world_;
  WorldInstance& a = *a_;
  WorldInstance& b = *b_;
  const Paired& paired = paired_;

  // --- The gate: nothing leaves before A compared the safety number.
  const Bytes jpeg = photo();
  const Bytes ogg = voice_note();
  const std::size_t after_pairing = world.writes_received();
  EXPECT_EQ(a->call("send_message", {{"text", kFirst}}), refused(chat::kSafetyNumberNotCompared));
  EXPECT_EQ(a->call("send_media", {{"mime", kPhoto}, {"bytes", jpeg}}),
            refused(chat::kSafetyNumberNotCompared));
  EXPECT_EQ(world.writes_received(), after_pairing);
  EXPECT_EQ(a->call("mark_sas_verified", {{"index", 0}}), Answer(Json(nullptr)));

  // --- A writes; B, whose chat with A is open since the pairing, receives
  // through its receive loop.
  const auto text_start = WorldClock::now();
  EXPECT_EQ(a->call("send_message", {{"text", kFirst}}, kPowLimit), Answer(Json(nullptr)));
  const double text_answered = seconds_since(text_start);
  const TimedEvent text = await_event(b, "qv-message", kRoundsLimit, text_start);
  EXPECT_EQ(text.payload, line(kFirst));

  // Two pieces, so the receiver puts the photo together from two records.
  const auto photo_start = WorldClock::now();
  EXPECT_EQ(a->call("send_media", {{"mime", kPhoto}, {"bytes", jpeg}}, kPowLimit + kPowLimit),
            Answer(Json(2)));
  const double photo_answered = seconds_since(photo_start);
  const TimedEvent shown_photo = await_event(b, "qv-media", kRoundsLimit, photo_start);
  expect_media(shown_photo.payload, chat::kMediaKindImage, "image/jpeg", jpeg);

  const auto voice_start = WorldClock::now();
  EXPECT_EQ(a->call("send_media", {{"mime", kVoiceNote}, {"bytes", ogg}}, kPowLimit),
            Answer(Json(1)));
  const double voice_answered = seconds_since(voice_start);
  const TimedEvent shown_voice = await_event(b, "qv-media", kRoundsLimit, voice_start);
  expect_media(shown_voice.payload, chat::kMediaKindAudio, "audio/ogg", ogg);
  // One record for the text and one per piece: the refused sends left
  // nothing behind to go out later.
  EXPECT_EQ(world.writes_received(), after_pairing + 4);

  // --- B answers (its own gate first); A's loop receives.
  EXPECT_EQ(b->call("send_message", {{"text", kAnswer}}), refused(chat::kSafetyNumberNotCompared));
  EXPECT_EQ(b->call("mark_sas_verified", {{"index", 0}}), Answer(Json(nullptr)));
  const auto answer_start = WorldClock::now();
  EXPECT_EQ(b->call("send_message", {{"text", kAnswer}}, kPowLimit), Answer(Json(nullptr)));
  const double answer_answered = seconds_since(answer_start);
  const TimedEvent answer = await_event(a, "qv-message", kRoundsLimit, answer_start);
  EXPECT_EQ(answer.payload, line(kAnswer));

  // Every line arrived once and nothing went wrong on the way (a lost
  // message notice, a backup-only warning, a relay notice).
  for (WorldInstance* x : {&a, &b}) {
    expect_none(*x, {"qv-message", "qv-media", "qv-error"});
  }

  // --- B locks, and A's next text goes out while B is locked; the decoy's
  // session is opened in between. Nothing of the real account's chat
  // reaches it. (The lock comes first: with the world's cheap proof of work
  // a text sent before it could reach B's open chat before the lock does.)
  b.lock();
  EXPECT_EQ(a->call("send_message", {{"text", kWhileLocked}}, kPowLimit), Answer(Json(nullptr)));
  ASSERT_NO_FATAL_FAILURE(b.expect_opened(b.send_unlock("parola-b-sahte")));
  // The message is on the relay; three receive rounds would have found it
  // had the old chat stayed open.
  std::this_thread::sleep_for(7s);
  expect_none(b, {"qv-message", "qv-media", "qv-unread", "qv-error"});

  // The real account opens the chat again and gets the message there.
  b.lock();
  ASSERT_NO_FATAL_FAILURE(b.expect_opened(b.send_unlock("parola-b")));
  EXPECT_EQ(b->call("open_contact", {{"index", 0}}), Answer(Json(nullptr)));
  EXPECT_EQ(b->wait_event("qv-resumed")["index"], 0);
  const TimedEvent reopened = await_event(b, "qv-message", kRoundsLimit);
  EXPECT_EQ(reopened.payload, line(kWhileLocked));

  // From each send to its answer (the proof of work, the seal and vault
  // save, the relay write) / to the receiver's event.
  std::printf(
      "[ messages ] pairing %.1f s; send to answer / to the receiver's event: text %.1f / %.1f s, "
      "photo (2 pieces) %.1f / %.1f s, voice note %.1f / %.1f s, answer %.1f / %.1f s; after "
      "reopening the chat %.1f s\n",
      paired.secs, text_answered, text.secs, photo_answered, shown_photo.secs, voice_answered,
      shown_voice.secs, answer_answered, answer.secs, reopened.secs);
  end_cleanly({&a, &b});
}

}  // namespace
}  // namespace qv::testing
