#pragma once
// Two members of one group who are not contacts pair through the group:
// the requester posts a friend request (a signed invite bundle sealed for
// the addressee alone) as a group message, the addressee's poll tick
// queues it, the addressee accepts it (group_friend_accept answers with an
// invite response, sealed for the requester alone, and stores the
// requester as a contact) or rejects it, and the requester's poll tick
// completes the pairing from the answer. The requester keeps nothing while
// it waits: the request's secrets are derived again from the account
// secret, the group, the addressee's roster key and the request id.
//
// Either side ends like an invite's pairing: the new contact's chat opens
// and "qv-paired" {contact, sas, role} carries the safety number to
// compare (the requester completes as "davetçi", the acceptor as
// "davetli"); nothing can be sent to the contact before it was compared.
//
// Seal → save → append: a friend record is appended only after the counter
// that sealed it, and on acceptance the new contact, are in the vault. The
// seal runs under the session and group locks without its proof of work.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "core/account_state.hpp"
#include "core/channel.hpp"
#include "core/group_friend.hpp"
#include "core/group_inbox.hpp"
#include "core/group_session.hpp"
#include "crypto/roster.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

inline constexpr std::string_view kContactsFull = "kişi listen dolu";
inline constexpr std::string_view kNotAMember = "bu grupta üye değilsin";
inline constexpr std::string_view kNotYourself = "kendini ekleyemezsin";
inline constexpr std::string_view kNoSuchMember = "üye bulunamadı — önce grubu eşitle";
inline constexpr std::string_view kBadMemberKey = "üye anahtarı geçersiz";
inline constexpr std::string_view kBadMemberKeySync = "üye anahtarı geçersiz — önce grubu eşitle";
inline constexpr std::string_view kRequestRefused =
    "relay isteği reddetti (kota ya da PoW) — GÖNDERİLMEDİ";
inline constexpr std::string_view kNoSuchRequest = "böyle bir istek yok (süresi dolmuş olabilir)";
inline constexpr std::string_view kRequestUnreadable = "istek açılamadı (bozuk ya da bana değil)";
inline constexpr std::string_view kRequestMalformed = "istek paketi bozuk";
inline constexpr std::string_view kAlreadyContact = "bu kişi zaten kişilerinde";
inline constexpr std::string_view kAnswerRefused =
    "kişi eklendi ama yanıt relay'e gitmedi (kota/PoW) — karşı taraf seni göremeyecek";

// The name at `index` in the roster's member names: empty at or past the
// end of the list, none without a roster.
std::optional<std::string> roster_name_at(const std::optional<crypto::Roster>& roster,
                                          std::uint8_t index);

// Removes every request of group slot `slot` from member `from`; the
// others keep their order.
void drop_friend_request(std::vector<app::FriendRequest>& requests, std::uint8_t slot,
                         std::uint8_t from);

// group_friend_request: null, or in order "önce relay adresini kaydet",
// "oturum kilitli", "kişi listen dolu", "grup bulunamadı", "bu grupta üye
// değilsin", "kendini ekleyemezsin", "üye bulunamadı — önce grubu eşitle",
// "üye anahtarı geçersiz", "rastgele: {}", a refusal sentence of
// group_send_refusal_text, the save's error text (nothing appended), the
// job's failure description, "istek gitmedi — {}", kRequestRefused.
std::expected<nlohmann::json, std::string> group_friend_request(app::AppState& state,
                                                                const GroupRelay& relay,
                                                                std::uint8_t index,
                                                                std::uint8_t member);

// group_friend_accept: the new contact's slot (0 to 23), or in order "önce
// relay adresini kaydet", kNoSuchRequest, "grup bulunamadı", "bu grupta üye
// değilsin", "üye anahtarı geçersiz — önce grubu eşitle",
// kRequestUnreadable, kRequestMalformed, the name of the invite refusal
// ("Expired", ...), the channel's refusal, "oturum kilitli", kAlreadyContact,
// "kişi listen dolu"; then "grup bulunamadı", a refusal sentence of the seal
// or the save's error text, each with the contact taken out again and the
// request kept; then (the contact saved, the request dropped, "qv-paired"
// raised) the job's failure description, "kişi eklendi ama yanıt gitmedi —
// {}" or kAnswerRefused.
std::expected<nlohmann::json, std::string> group_friend_accept(app::AppState& state,
                                                               app::EventSink& events,
                                                               const GroupRelay& relay,
                                                               std::uint8_t index,
                                                               std::uint8_t from);

// group_friend_reject: forgets the requests of that member in that group
// slot (there may be none); null. Nothing is sent or saved.
nlohmann::json group_friend_reject(app::AppState& state, std::uint8_t index, std::uint8_t from);

// ------------------------------------------------------------ in the tick

// An answer to one of the user's requests, found while the tick held the
// group list and completed later under the session.
struct FriendAnswer {
  core::FriendPair pair;
  std::uint64_t request_id = 0;
  std::vector<std::uint8_t> packet;
  std::string name;  // the sender's roster name, empty when none
  std::uint64_t counter = 0;
  std::uint64_t gap = 0;
};

// A pairing completed in the tick: the new contact's slot, its channel and
// the safety number, announced once the tick has saved and let go.
struct FriendDone {
  std::uint8_t contact = 0;
  core::Channel channel;
  std::string safety_number;
};

// What one tick collected from the friend records of the polled group.
struct FriendIntake {
  std::vector<app::FriendRequest> requests;
  std::vector<FriendAnswer> answers;
};

// One opened message of kind 8 or 9 of the polled group `g`: a request
// addressed to the user (byte 1 its own index, sent by someone else, at
// least 10 bytes) becomes a candidate and a notice item in `messages`; an
// answer that qualifies likewise (and from a member with a pairwise key)
// becomes a FriendAnswer. False for a record that counts as dropped.
bool take_friend_record(const core::GroupSession& g, const core::InboxMessage& m,
                        FriendIntake& intake, nlohmann::json& messages);

// Completes the answers in order, with the session held: each adds a
// contact (and a FriendDone) or not, and an item with "friendDone" to
// `messages` either way.
void complete_friend_answers(core::AccountState& account, std::vector<FriendAnswer>& answers,
                             std::vector<FriendDone>& done, nlohmann::json& messages);

// After the tick: the candidates stored (each replacing the earlier
// requests of its member in its group), and each completed pairing opened
// and announced in session `generation`.
void finish_friend_intake(app::AppState& state, app::EventSink& events,
                          std::vector<app::FriendRequest> requests, std::vector<FriendDone> done,
                          std::uint64_t generation);

}  // namespace qv::groups
