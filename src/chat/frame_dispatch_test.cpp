// The open chat's frame dispatch: every frame tag at its length boundaries
// with the events and queues it leaves, and the walk over a round's window
// on a real pair of channels.
#include "chat/frame_dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/events.hpp"
#include "chat/chat_test_support.hpp"
#include "chat/open_chat.hpp"
#include "chat/received_events.hpp"
#include "core/frame.hpp"
#include "core/group_inbox.hpp"
#include "core/group_session.hpp"
#include "custody/session_lock.hpp"

namespace qv::chat {
namespace {

using namespace testing;
using json = nlohmann::json;
using detail::FrameAction;

// Every round, event payload and queued request in these cases belongs to this contact index, and
// the payload checks compare against it.
constexpr std::uint8_t kContact = 2;

// Builds `head` followed by `zeros` copies of `fill`; for example, bytes_of({4, 1}, 40) is 42
// bytes (4, 1, then forty zeros), which is the admission frame that parse_group_admission refuses.
crypto::Bytes bytes_of(std::initializer_list<std::uint8_t> head, std::size_t zeros = 0,
                       std::uint8_t fill = 0) {
  crypto::Bytes out(head);
  out.insert(out.end(), zeros, fill);
  return out;
}

// Used to put a tag in front of a 32-byte key or secret; for example, {4, 0} followed by 32 bytes
// gives m = 34, the only length a join request is taken at.
crypto::Bytes concat(crypto::ByteView a, crypto::ByteView b) {
  crypto::Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A media chunk frame: tag 2, media id, index, count, kind, `data`.
crypto::Bytes media(std::uint16_t index, std::uint16_t count, std::uint8_t kind,
                    crypto::ByteView data, std::uint8_t id = 0x4D) {
  // Only the first 16 of the 32 filled bytes become the media id. The header is 1 tag + 16 id + 2
  // index + 2 count + 1 kind = 22 bytes, so m = 22 + data size: 1 data byte gives the lower bound
  // 23, and 3974 gives the upper bound 3996.
  const crypto::Array<32> id_bytes = filled(id);
  crypto::ByteWriter w;
  w.u8(2).bytes(crypto::ByteView(id_bytes).first(16)).u16(index).u16(count).u8(kind).bytes(data);
  return w.take();
}

// Fills all n bytes with one value; the photo test overwrites them with a position pattern so that
// a wrong reassembly order shows up in the base64 comparison.
crypto::Bytes data_of(std::size_t n, std::uint8_t fill = 0xD7) { return crypto::Bytes(n, fill); }

// Turns a frame built as SecretBytes into plain Bytes, so it can be held in a Case and passed as a
// ByteView.
crypto::Bytes from_secret(const crypto::SecretBytes& s) {
  return crypto::Bytes(s.view().begin(), s.view().end());
}

// One raised event as the sink records it; a case's list is compared against the sink in raise
// order.
struct Expected {
  std::string name;
  json payload;
};

// The "qv-message" payload that mesaj_yuku builds for kContact, in the same form the handler
// raises.
json message_of(std::string_view text) { return mesaj_yuku(kContact, text); }

class FrameDispatch : public ChatFixture {
 public:
  void SetUp() override {
    ChatFixture::SetUp();
    // Keeps the generation of the session just opened, so round() names an open session; a round
    // of any other generation raises and queues nothing.
    session_ = open_session(3);
  }

  // The chat generation is left at 0 because handle() calls the step-8 handler directly, and that
  // handler checks only the contact and the session; the live-chat generation is compared only by
  // the window walk.
  RoundChat round() const { return {kContact, 0, session_}; }

  FrameAction handle(crypto::ByteView frame, const DispatchHooks& hooks = {}) {
    // Without hooks, an admission goes to the application's own accept_group_admission.
    return detail::handle_open_chat_frame(state_, sink_, round(), frame, hooks);
  }

  core::Contact& contact() {
    // Depends on an open session holding contact kContact, because both the session optional and
    // the looked-up pointer are dereferenced without a check.
    auto session = state_.session->lock();
    return *core::contact_at((*session)->account.contacts, kContact);
  }

  // A group in memory with `admin` as its administrator (255: the user).
  crypto::Array<32> hold_group(std::uint8_t slot, std::uint8_t admin, std::uint8_t seed) {
    // The three seeds seed, seed+1 and seed+2 make each held group's id differ from the others.
    // The group is pushed to group_sessions so that member-name and removal frames can find it by
    // id.
    core::GroupSession g =
        core::new_group_session(slot, admin, filled(seed), filled(seed + 1), 0, filled(seed + 2));
    const crypto::Array<32> id = g.group_id;
    state_.group_sessions->lock()->push_back(std::move(g));
    return id;
  }

  std::uint64_t session_ = 0;
};

TEST_F(FrameDispatch, EachTagAndLengthBoundaryRaisesAndQueuesWhatItShould) {
  const crypto::Array<32> key = filled(0x6B);
  const crypto::Array<32> secret = filled(0x5E);
  struct Case {
    const char* what;
    std::function<crypto::Bytes(FrameDispatch&)> frame;
    std::vector<Expected> events;
    FrameAction action = FrameAction::handled;
    std::function<void(FrameDispatch&)> prepare = {};
    std::function<void(FrameDispatch&)> check = {};
  };
  // Frames that need a held group are built by their own lambdas at run time instead, because the
  // loop clears group_sessions before each case.
  const auto fixed = [](crypto::Bytes b) { return [b](FrameDispatch&) { return b; }; };
  const auto no_join_request = [](FrameDispatch& t) {
    EXPECT_TRUE(t.state_.join_requests->lock()->empty());
  };
  const auto no_piece_kept = [](FrameDispatch& t) {
    EXPECT_TRUE(t.state_.partial_media->lock()->assembler.pending.empty());
  };
  const auto piece_kept = [](FrameDispatch& t) {
    auto m = t.state_.partial_media->lock();
    ASSERT_EQ(m->assembler.pending.size(), 1u);
    EXPECT_EQ(m->assembler.pending.begin()->first.first, kContact);
  };
  const auto role_unchanged = [](FrameDispatch& t) {
    EXPECT_EQ(t.contact().deputy_role, core::DeputyRole::None);
  };
  // Makes the contact the user's deputy holding `secret`, which a wipe command needs before it can
  // yield FrameAction::wipe.
  const auto appoint = [secret](FrameDispatch& t) {
    t.contact().deputy_role = core::DeputyRole::ContactIsDeputy;
    t.contact().deputy_secret = crypto::Secret<32>(crypto::View<32>(secret));
  };
  const std::string bad_piece(kBadMediaPiece);
  const std::vector<Case> cases = {
      {"text", fixed(from_secret(core::text_frame("merhaba ✓"))),
       {{"qv-message", message_of("merhaba ✓")}}},
      {"text that is not UTF-8", fixed(bytes_of({0, 'a', 0xC3, 'b', 0xFF})),
       {{"qv-message", message_of("a\xEF\xBF\xBD" "b\xEF\xBF\xBD")}}},
      {"empty text", fixed(bytes_of({0})), {{"qv-message", message_of("")}}},
      {"empty plaintext counts as tag ff", fixed({}),
       {{"qv-error", unsupported_frame_notice(0xFF)}}},
      {"unknown tag 08", fixed(bytes_of({8, 1, 2})),
       {{"qv-error",
         "karşı taraf bu sürümde desteklenmeyen bir mesaj tipi gönderdi (0x08) ve gösterilemedi"}}},
      {"unknown tag fe", fixed(bytes_of({0xFE})), {{"qv-error", unsupported_frame_notice(0xFE)}}},
      {"membership change is ignored", fixed(bytes_of({6, 1})), {}},
      {"contact removed us", fixed(bytes_of({3})), {{"qv-message", message_of(kContactRemovedUs)}}},

      {"wipe from a contact not appointed", fixed(concat(bytes_of({1}), secret)), {}},
      {"wipe from the deputy with its secret", fixed(concat(bytes_of({1}), secret)), {},
       FrameAction::wipe, appoint},
      {"wipe from the deputy with another secret", fixed(concat(bytes_of({1}), filled(1))), {},
       FrameAction::handled, appoint},
      {"wipe from the deputy with a secret one byte long",
       fixed(concat(concat(bytes_of({1}), secret), bytes_of({0}))), {}, FrameAction::handled,
       appoint},

      {"media m 22: no data", fixed(media(0, 2, 1, {})), {{"qv-error", bad_piece}}, {}, {},
       no_piece_kept},
      {"media m 23: one byte", fixed(media(0, 2, 1, data_of(1))),
       {{"qv-log", "medya parçası alınıyor (tip 1)..."}}, {}, {}, piece_kept},
      {"media m 3996: a full piece", fixed(media(0, 2, 2, data_of(3974))),
       {{"qv-log", "medya parçası alınıyor (tip 2)..."}}, {}, {}, piece_kept},
      {"media m 3997: one byte too many", fixed(media(0, 2, 1, data_of(3975))),
       {{"qv-error", bad_piece}}, {}, {}, no_piece_kept},
      {"media count 53", fixed(media(52, 53, 1, data_of(5))),
       {{"qv-log", "medya parçası alınıyor (tip 1)..."}}, {}, {}, piece_kept},
      {"media count 54", fixed(media(0, 54, 1, data_of(5))), {{"qv-error", bad_piece}}, {}, {},
       no_piece_kept},
      {"media index equal to count", fixed(media(2, 2, 1, data_of(5))), {{"qv-error", bad_piece}},
       {}, {}, no_piece_kept},
      {"single-piece photo", fixed(media(0, 1, 1, data_of(2048, 0xFF))),
       {{"qv-media",
         json{{"index", kContact},
              {"kind", "image"},
              {"src", "data:image/jpeg;base64," + base64_encode(data_of(2048, 0xFF))},
              {"note", "fotoğraf · 2 KB"}}}},
       {}, {}, no_piece_kept},
      {"single-piece voice note of no known type", fixed(media(0, 1, 2, data_of(3000))),
       {{"qv-error", "2 KB'lik bir ses kaydı geldi ama biçimi tanınmadı, çalınmadı"}}},
      {"single-piece media of an unknown kind", fixed(media(0, 1, 0x0C, data_of(1023))),
       {{"qv-error", "0 KB'lik bilinmeyen tipte (0x0c) bir medya geldi ve gösterilmedi"}}},

      {"group control m 1", fixed(bytes_of({4})), {}},
      {"join request m 34", fixed(concat(bytes_of({4, 0}), key)),
       {{"qv-join-req", "Bu kişi gruba katılmak istiyor."}}, {}, {},
       [key](FrameDispatch& t) {
         // The 34-byte join request leaves exactly one entry, owned by the round's contact and
         // carrying the 32 bytes after the two leading bytes as its key.
         auto q = t.state_.join_requests->lock();
         ASSERT_EQ(q->size(), 1u);
         EXPECT_EQ((*q)[0].contact_index, kContact);
         EXPECT_EQ((*q)[0].key, key);
       }},
      {"join request m 33", fixed(concat(bytes_of({4, 0}), crypto::ByteView(key).first(31))), {},
       {}, {}, no_join_request},
      {"join request m 35", fixed(concat(concat(bytes_of({4, 0}), key), bytes_of({0}))), {}, {},
       {}, no_join_request},
      {"admission that does not parse", fixed(bytes_of({4, 1}, 40)),
       {{"qv-error", std::string(kBadAdmission)}}},
      {"member left", fixed(bytes_of({4, 2, 1})), {{"qv-message", message_of(kMemberLeft)}}},
      {"member name for a group the user does not administer",
       [](FrameDispatch& t) {
         // The administrator is kContact, not kContactRefSelf, so the user does not administer
         // this group and the name frame leaves no request.
         const auto id = t.hold_group(0, kContact, 0x30);
         return from_secret(core::member_name_frame(id, "Ayşe"));
       },
       {}, {}, {},
       [](FrameDispatch& t) { EXPECT_TRUE(t.state_.name_change_requests->lock()->empty()); }},
      {"member name for the user's group",
       [](FrameDispatch& t) {
         // With kContactRefSelf as administrator the user runs slot 1, so the name is queued under
         // (kContact, this group) and announced.
         const auto id = t.hold_group(1, core::kContactRefSelf, 0x40);
         return from_secret(core::member_name_frame(id, "Ayşe"));
       },
       {{"qv-message",
         message_of("✎ Bu kişi grup içi adını \"Ayşe\" olarak bildirdi — bir sonraki grup "
                    "turunda yayımlanır.")}},
       {}, {},
       [](FrameDispatch& t) {
         auto q = t.state_.name_change_requests->lock();
         ASSERT_EQ(q->size(), 1u);
         EXPECT_EQ((*q)[0].contact_index, kContact);
         EXPECT_EQ((*q)[0].name, "Ayşe");
       }},
      {"group control sub-kind 4", fixed(bytes_of({4, 4}, 32)), {}},

      {"deputy appointment m 33", fixed(concat(bytes_of({5}), secret)),
       {{"qv-message", message_of(kAppointedUsDeputy)}}, {}, {},
       [secret](FrameDispatch& t) {
         // m = 33: the role flips to UserIsDeputy, and the 32 bytes after the tag become the
         // stored secret.
         EXPECT_EQ(t.contact().deputy_role, core::DeputyRole::UserIsDeputy);
         EXPECT_TRUE(std::ranges::equal(t.contact().deputy_secret.view(), secret));
       }},
      {"deputy appointment m 34", fixed(concat(concat(bytes_of({5}), secret), bytes_of({0}))), {},
       {}, {}, role_unchanged},
      {"deputy appointment m 32", fixed(concat(bytes_of({5}), crypto::ByteView(secret).first(31))),
       {}, {}, {}, role_unchanged},

      {"removal from a group this contact administers",
       [](FrameDispatch& t) {
         // The sender administers the group with this id, so removal raises
         // group_removed_notice(3) for slot 3. The frame is 1 + 32 = 33 bytes, the only length
         // taken.
         const auto id = t.hold_group(3, kContact, 0x50);
         return concat(bytes_of({7}), id);
       },
       {{"qv-message", message_of(core::group_removed_notice(3))}}},
      {"removal from a group someone else administers",
       [](FrameDispatch& t) {
         // Administrator 1 is not the sender (kContact = 2), so the removal is ignored.
         const auto id = t.hold_group(3, 1, 0x50);
         return concat(bytes_of({7}), id);
       },
       {}},
      {"removal m 34",
       [](FrameDispatch& t) {
         // The group matches, but the trailing byte makes m = 34, so nothing is raised.
         const auto id = t.hold_group(3, kContact, 0x50);
         return concat(concat(bytes_of({7}), id), bytes_of({0}));
       },
       {}},
  };
  // Each case starts from cleared events, queues, groups and partial media, with no deputy role,
  // so no case sees what an earlier one left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.clear();
    state_.join_requests->lock()->clear();
    state_.name_change_requests->lock()->clear();
    state_.group_sessions->lock()->clear();
    *state_.partial_media->lock() = {};
    // Without this reset, the deputy role set by `appoint` would carry over into the next case.
    contact().deputy_role = core::DeputyRole::None;
    if (c.prepare) c.prepare(*this);
    // The frame is built after the reset and prepare, so groups held by the frame lambda survive
    // into the handler call.
    const crypto::Bytes frame = c.frame(*this);
    EXPECT_EQ(handle(frame), c.action);
    const auto events = sink_.events();
    // The count is asserted first so that the indexed comparisons below stay in range.
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].name, c.events[i].name);
      EXPECT_EQ(events[i].payload, c.events[i].payload);
    }
    if (c.check) c.check(*this);
  }
}

TEST_F(FrameDispatch, AnAdmissionTakenByTheGroupSideIsLoggedThenListed) {
  std::optional<std::uint8_t> asked_for;
  std::uint64_t epoch = 0;
  DispatchHooks hooks;
  // Records what the handler is called with; the frame built from (1, 7, …) must reach it with the
  // round's contact and epoch 7.
  hooks.accept_admission = [&](app::AppState&, std::optional<std::uint8_t> contact,
                               core::GroupAdmission a) -> std::expected<std::uint8_t, std::string> {
    asked_for = contact;
    epoch = a.epoch;
    // Slot 2 must come out as admitted_notice(2) on "qv-log", followed by a "qv-groups-changed"
    // event with a null payload, in that order.
    return 2;
  };
  handle(from_secret(core::group_admission_frame(1, 7, filled(3), std::nullopt)), hooks);
  EXPECT_EQ(asked_for, kContact);
  EXPECT_EQ(epoch, 7u);
  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "qv-log");
  EXPECT_EQ(events[0].payload, "👥 Gruba alındın (yerel indeks 2) — listede görünür.");
  EXPECT_EQ(events[1].name, "qv-groups-changed");
  EXPECT_TRUE(events[1].payload.is_null());

  sink_.clear();
  hooks.accept_admission = [](app::AppState&, std::optional<std::uint8_t>,
                              core::GroupAdmission) -> std::expected<std::uint8_t, std::string> {
    // A refusal sentence is raised once, as "qv-error" with kAdmissionFailedPrefix in front of it.
    return std::unexpected("grup tavanı dolu");
  };
  handle(from_secret(core::group_admission_frame(1, 7, filled(3), std::nullopt)), hooks);
  ASSERT_EQ(sink_.events().size(), 1u);
  EXPECT_EQ(sink_.events()[0].payload, "gruba alınma İŞLENEMEDİ: grup tavanı dolu");

  // One already taken, read again: nothing to say.
  sink_.clear();
  hooks.accept_admission = [](app::AppState&, std::optional<std::uint8_t>,
                              core::GroupAdmission) -> std::expected<std::uint8_t, std::string> {
    // This one refusal sentence is kept silent, so an admission that is read a second time raises
    // nothing.
    return std::unexpected(std::string(app::kAdmissionAlreadyTaken));
  };
  handle(from_secret(core::group_admission_frame(1, 7, filled(3), std::nullopt)), hooks);
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(FrameDispatch, ALaterRequestOfTheSameSenderReplacesItsEarlierOne) {
  {
    auto q = state_.join_requests->lock();
    // kContact's earlier request sits between two other senders' requests, so the test checks both
    // what is removed and where the new entry goes.
    q->push_back({0, filled(0xA0)});
    q->push_back({kContact, filled(0xA1)});
    q->push_back({1, filled(0xA2)});
  }
  handle(concat(bytes_of({4, 0}), filled(0xA3)));
  {
    auto q = state_.join_requests->lock();
    // The old kContact entry is gone and the new one is appended at the end, while the other
    // senders keep their relative order (0, then 1).
    ASSERT_EQ(q->size(), 3u);
    EXPECT_EQ((*q)[0].contact_index, 0u);
    EXPECT_EQ((*q)[1].contact_index, 1u);
    EXPECT_EQ((*q)[2].contact_index, kContact);
    EXPECT_EQ((*q)[2].key, filled(0xA3));
  }

  const auto mine = hold_group(0, core::kContactRefSelf, 0x10);
  const auto other = hold_group(1, core::kContactRefSelf, 0x20);
  // Replacement is keyed by (contact, group): "İki" for `mine` removes "Bir" and is appended after
  // "Öteki", which belongs to the other group and stays.
  handle(from_secret(core::member_name_frame(mine, "Bir")));
  handle(from_secret(core::member_name_frame(other, "Öteki")));
  handle(from_secret(core::member_name_frame(mine, "İki")));
  auto q = state_.name_change_requests->lock();
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ((*q)[0].name, "Öteki");
  EXPECT_EQ((*q)[1].name, "İki");
  EXPECT_EQ((*q)[1].group_id, mine);
}

TEST_F(FrameDispatch, APhotoInThreePiecesIsShownOnceWhole) {
  // 3974 * 2 + 100 = 8048 bytes, sent as pieces of 3974, 3974 and 100. 8048 / 1024 rounds down to
  // 7, hence the note "7 KB"; the cases above show the same truncation: 2048 and 3000 give 2, and
  // 1023 gives 0.
  crypto::Bytes photo = data_of(3974 * 2 + 100);
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i * 7);
  const crypto::ByteView all(photo);
  // Out of order: the media completes with whichever piece comes last.
  handle(media(2, 3, 1, all.subspan(2 * 3974)));
  handle(media(0, 3, 1, all.first(3974)));
  handle(media(1, 3, 1, all.subspan(3974, 3974)));
  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "qv-log");
  EXPECT_EQ(events[1].name, "qv-log");
  EXPECT_EQ(events[2].name, "qv-media");
  EXPECT_EQ(events[2].payload["src"], "data:image/jpeg;base64," + base64_encode(photo));
  EXPECT_EQ(events[2].payload["note"], "fotoğraf · 7 KB");
  EXPECT_TRUE(state_.partial_media->lock()->assembler.pending.empty());
}

// Each of ids 1, 2 and 3 sends only piece 0 of 2, so none completes. The third pushes out id 1,
// and the dropped count of 1 is reported and reset in the same handling.
TEST_F(FrameDispatch, UnfinishedMediaPushedOutOfTheBufferAreReportedOnce) {
  // A sender keeps at most two unfinished media: the third pushes the first
  // out.
  for (std::uint8_t id = 1; id <= 3; ++id) handle(media(0, 2, 1, data_of(10), id));
  auto errors = sink_.named("qv-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload,
            "⚠ 1 yarım medya tampon taştığı için düştü — karşı taraftan tekrar istemen gerekir");
  EXPECT_EQ(state_.partial_media->lock()->assembler.dropped, 0u);
  sink_.clear();
  // Finishing id 3, which is still held, completes it. No second drop notice follows because the
  // count was reset to 0.
  handle(media(1, 2, 1, data_of(10), 3));
  EXPECT_TRUE(sink_.named("qv-error").empty());
  EXPECT_EQ(sink_.named("qv-media").size(), 1u);
}

TEST_F(FrameDispatch, AFrameOfAnEndedSessionLeavesNoTraceInTheNext) {
  // The old round keeps the generation of the session it was read under. After the lock and the
  // reopen, the open session has another generation, which the ASSERT_NE checks.
  const RoundChat old = round();
  custody::lock_session(state_);
  const std::uint64_t next = open_session(3);
  ASSERT_NE(next, old.session);
  for (const crypto::Bytes& frame :
       {from_secret(core::text_frame("eski")), concat(bytes_of({4, 0}), filled(1)),
        media(0, 2, 1, data_of(9)), media(0, 1, 1, data_of(9)), concat(bytes_of({5}), filled(2)),
        bytes_of({9})}) {
    // Text, a join request, a partial piece, a whole piece, a deputy appointment and unknown tag 9
    // each leave no event, queue entry, buffered piece or role change for the new session.
    detail::handle_open_chat_frame(state_, sink_, old, frame, {});
  }
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_TRUE(state_.join_requests->lock()->empty());
  EXPECT_TRUE(state_.partial_media->lock()->assembler.pending.empty());
  EXPECT_EQ(contact().deputy_role, core::DeputyRole::None);
}

// The walk over a round's window, on a real pair: the peer seals, our
// channel is the open chat of contact 2.
class FrameWalk : public FrameDispatch {
 public:
  void SetUp() override {
    FrameDispatch::SetUp();
    fresh_pair();
  }

  // A new pair, ours installed as contact 2's open chat (in a new session
  // when the last one was locked); nothing sent yet.
  void fresh_pair() {
    // A case that locked the session leaves none open; a new one is opened and session_ updated,
    // so chat_ below names the session the chat is installed in.
    if (!state_.session->lock()->has_value()) session_ = open_session(3);
    records_.clear();
    Handshakes h = pairing_handshakes();
    auto peer = establish_paired_channel(h.invitee);
    // The peer takes the invitee side and ours the inviter side. The receive window of 6 addresses
    // is taken from ours before it is moved into install_chat.
    auto ours = establish_paired_channel(h.inviter);
    ASSERT_TRUE(peer && ours);
    peer_.emplace(std::move(*peer));
    window_ = core::recv_window_addresses(*ours, 6);
    ASSERT_EQ(install_chat(state_, sink_, kContact, std::move(*ours), session_, false),
              Installed::installed);
    // Keeps the generation of the live chat just installed; a later reinstall of the same contact
    // gets another generation, and the walk then stops at step 5.
    chat_ = {kContact, live()->generation, session_};
    // Clears whatever the install raised, so the checks see only the walk's events.
    sink_.clear();
  }

  // Seals `frame` at the peer's next index; its blob goes to records_.
  void peer_sends(crypto::ByteView frame) {
    auto record = core::channel_send(*peer_, frame);
    ASSERT_TRUE(record.has_value());
    // The peer's n-th send must land at window entry n, which is what lets records_[i] serve as
    // the fetch of window_[i].
    ASSERT_EQ(record->address, window_[records_.size()].address);
    records_.push_back(record->blob);
  }
  void peer_says(std::string_view text) { peer_sends(core::text_frame(text).view()); }

  // The slot of window entry i as fetched: the peer's record there.
  void fetched(RoundMap& map, std::size_t i) const {
    // Adds the peer's record i to the slot of window entry i, the way one relay's answer would
    // arrive.
    map[window_[i].address].records.push_back(records_.at(i));
  }

  DispatchOutcome walk(const RoundMap& map, DispatchMode mode,
                       std::optional<std::uint64_t> last = std::nullopt) {
    // Runs with the default hooks, so admissions would go to the application's own handler.
    return dispatch_open_chat_frames(state_, sink_, chat_, last, window_, map, mode);
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // Collects the "text" of each "qv-message" in raise order, including undelivered notices.
    for (const auto& e : sink_.named("qv-message")) out.push_back(e.payload["text"]);
    return out;
  }

  std::optional<core::Channel> peer_;
  std::vector<core::SlotAddress> window_;
  std::vector<relay::Blob> records_;
  RoundChat chat_;
};

relay::Blob noise() {
  relay::Blob b{};
  // A fixed byte pattern that no channel opens. Each call returns the same blob.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

TEST_F(FrameWalk, LaterWavesGoOnFromTheLastOpenedIndexAndPassOverEmptySlots) {
  for (const char* t : {"bir", "iki", "üç", "dört", "beş"}) peer_says(t);

  RoundMap first;
  fetched(first, 0);
  fetched(first, 1);
  // Only entries 0 and 1 are in the map, so first-wave mode stops at entry 2 without an error, and
  // last_opened is 1.
  const DispatchOutcome a = walk(first, DispatchMode::first_wave);
  EXPECT_EQ(texts(), (std::vector<std::string>{"bir", "iki"}));
  EXPECT_EQ(a.last_opened, 1u);
  EXPECT_TRUE(a.opened);
  EXPECT_FALSE(a.relay_error);
  for (const auto& e : sink_.named("qv-message")) EXPECT_EQ(e.payload["index"], kContact);

  // The round's map after the next wave: slot 3 came back empty (the
  // record at index 3 never reached the relay), slot 5 holds noise.
  sink_.clear();
  RoundMap round = first;
  fetched(round, 2);
  round[window_[3].address] = FetchedSlot{};
  fetched(round, 4);
  round[window_[5].address].records.push_back(noise());
  // The final walk skips 0 and 1. It opens 2, passes over the empty and not-failed slot 3, and
  // opens 4, which takes a gap of 1 and raises undelivered_notice(1) before "beş". Noise at 5
  // opens nothing and has no failure, so last_opened ends at 4.
  const DispatchOutcome b = walk(round, DispatchMode::final, a.last_opened);
  EXPECT_EQ(texts(), (std::vector<std::string>{"üç", core::undelivered_notice(1), "beş"}));
  EXPECT_EQ(b.last_opened, 4u);
  EXPECT_TRUE(b.opened);
  EXPECT_FALSE(b.relay_error);
  EXPECT_FALSE(b.wipe);
}

TEST_F(FrameWalk, ASlotThatCouldNotBeReadStopsTheWalkAndOnlyTheFinalDispatchSaysSo) {
  peer_says("bir");
  peer_says("iki");
  struct Case {
    const char* what;
    std::function<void(RoundMap&)> slot0;
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"missing from the map", [](RoundMap&) {}, true},
      {"no records and a relay failed",
       [this](RoundMap& m) { m[window_[0].address].relay_failed = true; }, true},
      {"noise from one relay while another failed",
       [this](RoundMap& m) {
         // Records were fetched, but none opens, and the failed flag makes the slot unreadable, as
         // with an empty failed slot.
         m[window_[0].address] = FetchedSlot{{noise()}, true};
       },
       true},
      {"noise and no failure", [this](RoundMap& m) { m[window_[0].address].records = {noise()}; },
       false},
  };
  for (const Case& c : cases) {
    // Both modes run on the same channel in sequence. In the readable case, the first-wave run has
    // already consumed record 1, so the final run opens nothing even though last_opened is none.
    for (const DispatchMode mode : {DispatchMode::first_wave, DispatchMode::final}) {
      SCOPED_TRACE(std::string(c.what) + (mode == DispatchMode::final ? " final" : " first"));
      RoundMap map;
      c.slot0(map);
      fetched(map, 1);
      // Later entries are present and empty, so only slot 0 decides the outcome.
      for (std::size_t i = 2; i < window_.size(); ++i) map[window_[i].address] = FetchedSlot{};
      sink_.clear();
      const DispatchOutcome out = walk(map, mode);
      if (c.unreadable) {
        EXPECT_TRUE(sink_.events().empty());
        EXPECT_FALSE(out.opened);
        EXPECT_FALSE(out.last_opened);
        if (mode == DispatchMode::final) {
          EXPECT_EQ(out.relay_error, std::string(kRelayUnreachable));
        } else {
          EXPECT_FALSE(out.relay_error);
        }
      } else if (mode == DispatchMode::first_wave) {
        EXPECT_EQ(texts(), (std::vector<std::string>{core::undelivered_notice(1), "iki"}));
        EXPECT_EQ(out.last_opened, 1u);
        EXPECT_FALSE(out.relay_error);
      } else {
        // Already opened by the first-wave walk above: the record does not
        // open twice, and nothing is raised again.
        EXPECT_TRUE(sink_.events().empty());
        EXPECT_FALSE(out.relay_error);
      }
    }
  }
}

TEST_F(FrameWalk, ASwitchedChatOrAnEndedSessionStopsTheWalkWithNothingRaised) {
  struct Case {
    const char* what;
    std::function<void(FrameWalk&)> change;
  };
  const std::vector<Case> cases = {
      {"another chat opened", [](FrameWalk& t) { *t.state_.active_chat->lock() = 0; }},
      {"the same contact's chat installed again",
       [](FrameWalk& t) {
         // The same contact gets a new live chat with another generation, so step 5 refuses to
         // open on it.
         install_chat(t.state_, t.sink_, kContact, sendable_channel(), t.session_, false);
       }},
      {"the session locked", [](FrameWalk& t) { custody::lock_session(t.state_); }},
      {"the session locked while the chat was busy",
       [](FrameWalk& t) {
         // The lock found the live chat held and left it to its holder.
         t.state_.live_chat->empty_on_release();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each change ends or replaces the chat and the session, so every case needs its own pair.
    fresh_pair();
    peer_says("bir");
    c.change(*this);
    sink_.clear();
    RoundMap map;
    fetched(map, 0);
    const DispatchOutcome out = walk(map, DispatchMode::final);
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_FALSE(out.opened);
    EXPECT_FALSE(out.relay_error);
  }
}

TEST_F(FrameWalk, AVerifiedWipeCommandEndsTheWalkAtOnce) {
  const crypto::Array<32> secret = filled(0x77);
  // The contact is made the user's deputy with secret 0x77, so the wipe frame at index 1 verifies.
  contact().deputy_role = core::DeputyRole::ContactIsDeputy;
  contact().deputy_secret = crypto::Secret<32>(crypto::View<32>(secret));
  peer_says("önce");
  peer_sends(core::wipe_command_frame(crypto::Key32(secret)).view());
  peer_says("sonra");
  RoundMap map;
  for (std::size_t i = 0; i < 3; ++i) fetched(map, i);
  const DispatchOutcome out = walk(map, DispatchMode::final);
  EXPECT_TRUE(out.wipe);
  // The wipe does not move last_opened, which stays at 0 ("önce"); "sonra" at index 2 is never
  // opened.
  EXPECT_EQ(out.last_opened, 0u);
  EXPECT_EQ(texts(), std::vector<std::string>{"önce"});
}

}  // namespace
}  // namespace qv::chat
