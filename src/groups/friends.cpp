/*
 * Pairs two group members as contacts through the group's message inbox. group_friend_request
 * builds and seals a request record for one member; group_friend_accept opens a queued request,
 * stores the requester as a contact and seals the answer; group_friend_reject forgets a queued
 * request. During a poll tick, take_friend_record sorts opened records into requests and answers,
 * complete_friend_answers turns answers into contacts while the session is held, and
 * finish_friend_intake stores the requests and opens the completed chats afterwards. Where both
 * locks are held, the session lock is taken before the group list, and a session generation read
 * early lets later steps notice a session that was locked or replaced in between.
 */
#include "groups/friends.hpp"

#include <algorithm>
#include <utility>

#include "chat/pairing_complete.hpp"
#include "core/anchors.hpp"
#include "core/frame.hpp"
#include "core/slots.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "custody/persist.hpp"
#include "groups/group_post.hpp"
#include "groups/group_texts.hpp"
#include "platform/random.hpp"

namespace qv::groups {
namespace {

using nlohmann::json;
using Result = std::expected<json, std::string>;

// Wraps a refusal text as the error side of the shared result type.
Result refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Linear search by slot number; the returned pointer into the vector is only usable while the
// caller keeps the group list locked.
core::GroupSession* find_group(std::vector<core::GroupSession>& groups, std::uint8_t slot) {
  auto it = std::find_if(groups.begin(), groups.end(),
                         [&](const core::GroupSession& g) { return g.slot_number == slot; });
  return it == groups.end() ? nullptr : &*it;
}

// The user's name for a contact made through the group.
std::string petname_for(std::string_view roster_name, std::uint8_t member) {
  // An empty roster name falls back to a numbered label, e.g. member 3 gets the label ending in 3;
  // either name goes through core::set_truncated_name into out.
  std::string out;
  if (roster_name.empty())
    core::set_truncated_name(out, "grup üyesi " + std::to_string(member));
  else
    core::set_truncated_name(out, roster_name);
  return out;
}

// How a member is named in the tick's items.
std::string member_label(std::string_view roster_name, std::uint8_t member) {
  // Unlike petname_for, the label is not passed through set_truncated_name, and its fallback is
  // shorter.
  return roster_name.empty() ? "üye " + std::to_string(member) : std::string(roster_name);
}

// True when any occupied slot already holds this identity key; empty slots give a null contact and
// are skipped.
bool is_active_contact(const core::ContactTable& contacts, const crypto::Array<32>& identity) {
  return std::any_of(contacts.begin(), contacts.end(), [&](const core::ContactSlot& s) {
    const core::Contact* c = s.contact();
    return c != nullptr && c->identity_key == identity;
  });
}

// Maps a failed completion to the text of the warning item; an invite error uses the invite's own
// error name, and any unlisted kind falls back to kBadMemberKey.
std::string friend_failure_text(const core::FriendFailure& f) {
  switch (f.error) {
    case core::FriendError::Unreadable:
      return "yanıt açılamadı";
    case core::FriendError::Malformed:
      return "yanıt bozuk";
    case core::FriendError::NotThisRequest:
      return "yanıt bu isteğe ait değil";
    case core::FriendError::AlreadyContact:
      return std::string(kAlreadyContact);
    case core::FriendError::Invite:
      return std::string(crypto::invite_error_name(f.invite));
    default:
      return std::string(kBadMemberKey);
  }
}

// Takes the peer keys from the handshake and encodes a checkpoint from the channel here, before
// complete_pairing later takes the channel by move.
core::Contact new_contact(std::string_view roster_name, std::uint8_t member, core::Channel& channel,
                          const crypto::PairingHandshake& h) {
  core::Contact c;
  c.petname = petname_for(roster_name, member);
  c.checkpoint = core::encode_channel_checkpoint(channel);
  c.identity_key = h.peer_ik_ed;
  c.dh_key = h.peer_ik_x;
  return c;
}

}  // namespace

// With two names, index 1 gives the second name and index 2 gives an empty string; callers apply
// value_or, so a missing roster also reads as an empty name.
std::optional<std::string> roster_name_at(const std::optional<crypto::Roster>& roster,
                                          std::uint8_t index) {
  if (!roster) return std::nullopt;
  if (index >= roster->member_names.size()) return std::string();
  return roster->member_names[index];
}

// erase_if removes every match, so duplicate entries for one member in one group all go.
void drop_friend_request(std::vector<app::FriendRequest>& requests, std::uint8_t slot,
                         std::uint8_t from) {
  std::erase_if(requests, [&](const app::FriendRequest& r) {
    return r.group_slot == slot && r.from_index == from;
  });
}

Result group_friend_request(app::AppState& state, const GroupRelay& relay, std::uint8_t index,
                            std::uint8_t member) {
  // The relay host is resolved before any lock is taken, so a missing relay address is refused
  // first.
  const std::optional<std::string> host = group_relay_host(state, relay.default_relay);
  if (!host) return refuse(kSaveRelayFirst);

  // The request, its seal and the saved counter in one hold of the
  // session, then the group list (the order of the locks).
  UnpaidPost post;
  {
    // The session stays locked until the vault write ends, so the saved anchor matches the counter
    // that sealed the record.
    auto session = state.session->lock();
    if (!session->has_value()) return refuse(kSessionLocked);
    core::AccountState& account = (*session)->account;
    // Not reserved: only that the contact could be stored when it comes.
    if (!core::has_free_contact_slot(account.contacts)) return refuse(kContactsFull);
    std::optional<core::GroupAnchor> anchor;
    {
      auto groups = state.group_sessions->lock();
      core::GroupSession* g = find_group(*groups, index);
      if (g == nullptr) return refuse(kGroupNotFound);
      // Each error kind of friend_pair maps to one refusal text; any unlisted kind falls back to
      // kBadMemberKey.
      auto pair = core::friend_pair(*g, member);
      if (!pair) {
        switch (pair.error().error) {
          case core::FriendError::NotMember:
            return refuse(kNotAMember);
          case core::FriendError::OwnIndex:
            return refuse(kNotYourself);
          case core::FriendError::NoSuchMember:
            return refuse(kNoSuchMember);
          default:
            return refuse(kBadMemberKey);
        }
      }
      // Eight random bytes read as a u64 give the request id; a failed draw refuses before
      // anything is sealed.
      crypto::Array<8> nonce{};
      if (auto drawn = platform::try_random_bytes(nonce); !drawn)
        return refuse("rastgele: " + drawn.error());
      const std::uint64_t request_id = crypto::ByteReader(nonce).u64();
      const crypto::SecretBytes record =
          core::build_friend_request(*pair, account.account_secret.view(), request_id, relay.now());
      auto sealed =
          core::seal_group_message(*g, core::kGroupMessages, record.view(), seal_without_work);
      if (!sealed) return refuse(group_send_refusal_text(sealed.error()));
      post = UnpaidPost{sealed->inbox, sealed->envelope};
      anchor.emplace(core::group_anchor_from_session(*g));
    }
    (void)core::upsert_group_anchor(account, std::move(*anchor));
    // A failed save refuses before pay_and_append, so no record reaches the relay under a counter
    // the vault does not hold.
    if (auto saved = custody::persist_session(**session); !saved) return refuse(saved.error());
  }

  // Runs with no lock held; the result nests three checks: the job's failure, the append's failure
  // text, then the relay's accepted flag.
  auto done = pay_and_append(relay, *host, index, post);
  if (!done) return refuse(done.error().description);
  if (!*done) return refuse("istek gitmedi — " + done->error());
  if (!(*done)->accepted) return refuse(kRequestRefused);
  return json(nullptr);
}

Result group_friend_accept(app::AppState& state, app::EventSink& events, const GroupRelay& relay,
                           std::uint8_t index, std::uint8_t from) {
  const std::optional<std::string> host = group_relay_host(state, relay.default_relay);
  if (!host) return refuse(kSaveRelayFirst);

  // The session the contact goes into: a lock and the next unlock (maybe
  // the decoy's) must not receive it.
  std::uint64_t generation = 0;
  {
    // The generation is read while the session is locked, so it names the session present then; it
    // is compared again before the contact is stored.
    auto session = state.session->lock();
    generation = state.session_generation->load();
  }

  std::uint64_t request_id = 0;
  std::vector<std::uint8_t> packet;
  {
    // The request is copied out and the lock released; it stays queued until the save succeeds, so
    // every earlier refusal leaves it for a retry.
    auto requests = state.friend_requests->lock();
    auto it = std::find_if(requests->begin(), requests->end(), [&](const app::FriendRequest& r) {
      return r.group_slot == index && r.from_index == from;
    });
    if (it == requests->end()) return refuse(kNoSuchRequest);
    request_id = it->request_id;
    packet = it->packet;
  }

  std::optional<core::FriendPair> pair;
  std::string name;
  {
    // Only the pair and the roster name leave this block; the group pointer is not used after the
    // lock is released.
    auto groups = state.group_sessions->lock();
    core::GroupSession* g = find_group(*groups, index);
    if (g == nullptr) return refuse(kGroupNotFound);
    auto p = core::friend_pair(*g, from);
    if (!p) {
      if (p.error().error == core::FriendError::NotMember) return refuse(kNotAMember);
      return refuse(kBadMemberKeySync);
    }
    pair.emplace(std::move(*p));
    name = roster_name_at(g->roster, from).value_or(std::string());
  }

  // The cryptography, with no lock held.
  auto bundle = core::open_friend_request(*pair, request_id, packet);
  // Only Unreadable maps to kRequestUnreadable; any other error kind is reported as malformed.
  if (!bundle) {
    return refuse(bundle.error().error == core::FriendError::Unreadable ? kRequestUnreadable
                                                                        : kRequestMalformed);
  }
  // Checks the bundle against the relay's clock and yields both the handshake and the response
  // carried in the answer.
  auto accepted = crypto::answer_prekey_bundle(*bundle, relay.now());
  if (!accepted) return refuse(crypto::invite_error_name(accepted.error()));
  auto channel = chat::establish_paired_channel(accepted->handshake);
  if (!channel) return refuse(channel.error());
  const crypto::SecretBytes record =
      core::build_friend_acceptance(*pair, request_id, accepted->response);

  // The contact, the answer's seal and the vault in one hold of the
  // session: a failure takes the contact out again, so that a retry of
  // the request (still queued) cannot make it twice.
  std::uint8_t slot = 0;
  UnpaidPost post;
  {
    auto session = state.session->lock();
    // Refuses when the session was locked or replaced during the cryptography, even if a session
    // is present again.
    if (!session->has_value() || state.session_generation->load() != generation)
      return refuse(kSessionLocked);
    core::AccountState& account = (*session)->account;
    // Checked by identity key, so a request read again and accepted again adds no second contact.
    if (is_active_contact(account.contacts, accepted->handshake.peer_ik_ed))
      return refuse(kAlreadyContact);
    const auto inserted = core::insert_contact(
        account.contacts, new_contact(name, from, *channel, accepted->handshake));
    if (!inserted) return refuse(kContactsFull);
    slot = static_cast<std::uint8_t>(*inserted);
    // Each failure after insertion goes through take_out, which clears the new slot so the contact
    // does not stay in memory.
    const auto take_out = [&](std::string text) {
      (void)core::clear_contact_slot(account.contacts, slot);
      return refuse(text);
    };

    std::optional<core::GroupAnchor> anchor;
    {
      auto groups = state.group_sessions->lock();
      core::GroupSession* g = find_group(*groups, index);
      // The group can be gone by now, because the list was unlocked while the cryptography ran.
      if (g == nullptr) return take_out(std::string(kGroupNotFound));
      auto sealed =
          core::seal_group_message(*g, core::kGroupMessages, record.view(), seal_without_work);
      if (!sealed) return take_out(group_send_refusal_text(sealed.error()));
      post = UnpaidPost{sealed->inbox, sealed->envelope};
      anchor.emplace(core::group_anchor_from_session(*g));
    }
    (void)core::upsert_group_anchor(account, std::move(*anchor));
    if (auto saved = custody::persist_session(**session); !saved) {
      // The vault was not written: neither the contact nor the counter
      // left memory. The group's counter stays advanced, which only skips
      // one number.
      return take_out(saved.error());
    }
    // A hand-over the sweep left for a contact that used to sit in this
    // slot belongs to another channel.
    state.deferred_checkpoints->lock()->erase(slot);
  }

  {
    // Dropped only after the save succeeded; from here on the contact exists whatever the relay
    // answers.
    auto requests = state.friend_requests->lock();
    drop_friend_request(*requests, index, from);
  }

  auto done = pay_and_append(relay, *host, index, post);

  // The contact is saved whatever the relay answered: its chat opens with
  // the safety number to compare, as after an invite.
  chat::complete_pairing(state, events, slot, std::move(*channel),
                         accepted->handshake.safety_number, chat::kRoleInvitee, generation);

  // These refusals come after the pairing opened, so they report an answer not delivered while the
  // contact is already stored; success returns the new slot.
  if (!done) return refuse(done.error().description);
  if (!*done) return refuse("kişi eklendi ama yanıt gitmedi — " + done->error());
  if (!(*done)->accepted) return refuse(kAnswerRefused);
  return json(slot);
}

// Touches only the request list; the session and the vault are not locked.
json group_friend_reject(app::AppState& state, std::uint8_t index, std::uint8_t from) {
  auto requests = state.friend_requests->lock();
  drop_friend_request(*requests, index, from);
  return json(nullptr);
}

// Layout read here: byte 0 the kind, byte 1 the addressee's roster index, bytes 2 to 9 the request
// id, the rest the packet; a 9-byte record is refused before any field is read.
bool take_friend_record(const core::GroupSession& g, const core::InboxMessage& m,
                        FriendIntake& intake, json& messages) {
  const crypto::ByteView p = m.plaintext.view();
  if (p.size() < 10) return false;
  const auto own = core::my_roster_index(g);
  // False without an own roster index, for a record addressed to another index, and for the user's
  // own post coming back in its poll.
  if (!own || p[1] != *own || m.sender == *own) return false;
  const std::uint64_t request_id = crypto::ByteReader(p.subspan(2, 8)).u64();

  // Any kind byte other than kFriendRequest falls through to the answer branch.
  if (p[0] == core::kFriendRequest) {
    // Only collected here; finish_friend_intake puts the requests into the shared list after the
    // tick.
    intake.requests.push_back(app::FriendRequest{
        g.slot_number, m.sender, request_id, std::vector<std::uint8_t>(p.begin() + 10, p.end())});
    const std::string who =
        member_label(roster_name_at(g.roster, m.sender).value_or(std::string()), m.sender);
    json item = json::object();
    item["senderIdx"] = m.sender;
    item["friendReq"] = m.sender;
    item["n"] = m.counter;
    item["gaps"] = m.gap;
    item["text"] =
        "👥 " + who +
        " seni arkadaş olarak eklemek istiyor — Üyeler bölümünden kabul et ya da reddet.";
    messages.push_back(std::move(item));
    return true;
  }

  // An answer: the sender must have a roster entry and a pairwise key.
  auto pair = core::friend_pair(g, m.sender);
  // An answer from a sender with no pairwise material gives false and no item.
  if (!pair) return false;
  intake.answers.push_back(
      FriendAnswer{std::move(*pair), request_id, std::vector<std::uint8_t>(p.begin() + 10, p.end()),
                   roster_name_at(g.roster, m.sender).value_or(std::string()), m.counter, m.gap});
  return true;
}

void complete_friend_answers(core::AccountState& account, std::vector<FriendAnswer>& answers,
                             std::vector<FriendDone>& done, json& messages) {
  // Each answer gives exactly one item, success or warning, so the items added equal the answers
  // passed in.
  for (FriendAnswer& a : answers) {
    const std::uint8_t sender = a.pair.peer_index;
    std::optional<std::string> failure;
    // The contact table goes in so the completion can report a peer that is already a contact, the
    // AlreadyContact case of friend_failure_text.
    auto completed = core::complete_friend_acceptance(a.pair, account.account_secret.view(),
                                                      a.request_id, a.packet, account.contacts);
    if (!completed) {
      failure = friend_failure_text(completed.error());
    } else {
      auto channel = chat::establish_paired_channel(completed->handshake);
      if (!channel) {
        failure = channel.error();
      } else {
        const auto inserted = core::insert_contact(
            account.contacts, new_contact(a.name, sender, *channel, completed->handshake));
        if (!inserted)
          failure = std::string(kContactsFull);
        else
          done.push_back(FriendDone{static_cast<std::uint8_t>(*inserted), std::move(*channel),
                                    completed->handshake.safety_number});
      }
    }
    json item = json::object();
    item["senderIdx"] = sender;
    item["friendDone"] = sender;
    item["n"] = a.counter;
    item["gaps"] = a.gap;
    item["text"] = failure ? "⚠ arkadaş yanıtı tamamlanamadı (" + *failure + ")."
                           : "✓ " + member_label(a.name, sender) +
                                 " arkadaş isteğini kabul etti — artık kişilerinde.";
    messages.push_back(std::move(item));
  }
}

void finish_friend_intake(app::AppState& state, app::EventSink& events,
                          std::vector<app::FriendRequest> requests, std::vector<FriendDone> done,
                          std::uint64_t generation) {
  bool same_session = false;
  {
    auto session = state.session->lock();
    // One check decides whether the requests are stored; the completed pairings below check again
    // each time, since each takes the session lock anew.
    same_session = session->has_value() && state.session_generation->load() == generation;
  }
  // A request of a session that has ended is not kept for the next one
  // (the lock empties the list; this tick may come after it).
  if (same_session && !requests.empty()) {
    auto list = state.friend_requests->lock();
    for (app::FriendRequest& r : requests) {
      // Dropping first lets a member's newer request replace its older ones in the same group,
      // e.g. ids 111 then 222 from member 1 leave only 222.
      drop_friend_request(*list, r.group_slot, r.from_index);
      list->push_back(std::move(r));
    }
  }
  for (FriendDone& d : done) {
    {
      auto session = state.session->lock();
      // The deferred checkpoint for this slot is erased only in the same session; complete_pairing
      // runs in either case, with the generation passed on.
      if (session->has_value() && state.session_generation->load() == generation)
        state.deferred_checkpoints->lock()->erase(d.contact);
    }
    chat::complete_pairing(state, events, d.contact, std::move(d.channel), d.safety_number,
                           chat::kRoleInviter, generation);
  }
}

}  // namespace qv::groups
