/*
 * Turns a finished pairing handshake into the pair's channel and stored contact, and makes that
 * channel the open chat. establish_paired_channel opens the channel in the role the handshake's
 * initiator flag picks, then attaches the write keys. paired_contact takes the channel's
 * checkpoint along with the peer's identity keys. complete_pairing takes the session generation
 * read when the pairing started and checks it both before the install and inside install_chat.
 * Only while that session holds does it install, announce, save and claim the receive loops;
 * otherwise one kPairedAfterLock notice replaces all of it.
 */
#include "chat/pairing_complete.hpp"

#include <chrono>
#include <utility>

#include "app/events.hpp"
#include "app/notices.hpp"
#include "chat/open_chat.hpp"

namespace qv::chat {

std::expected<core::Channel, std::string> establish_paired_channel(
    const crypto::PairingHandshake& h) {
  // The invitee side opens as initiator with the peer's ratchet key, the inviter side as responder
  // with its own ratchet secret; both take the same drop secret and the same two identity keys.
  core::Channel channel =
      h.initiator
          ? core::open_channel_as_initiator(crypto::X3dhSecret(h.x3dh_secret),
                                            crypto::PeerRatchetKey(h.ratchet_key), h.drop_secret,
                                            crypto::OwnIdentityKey(h.own_ik_ed),
                                            crypto::PeerIdentityKey(h.peer_ik_ed))
          : core::open_channel_as_responder(crypto::X3dhSecret(h.x3dh_secret),
                                            crypto::OwnRatchetSecret(h.ratchet_key), h.drop_secret,
                                            crypto::OwnIdentityKey(h.own_ik_ed),
                                            crypto::PeerIdentityKey(h.peer_ik_ed));
  // The channel is moved into attach_peer_write_key, so on failure nothing usable is left and only
  // the error string comes back.
  auto attached =
      core::attach_peer_write_key(std::move(channel), core::OwnWriteSeed(h.own_write_seed),
                                  core::PeerWriteKey(h.peer_write_key));
  if (!attached) return std::unexpected(std::string(kBadPeerWriteKey));
  return std::move(*attached);
}

core::Contact paired_contact(core::Channel& channel, const crypto::PairingHandshake& h) {
  core::Contact contact;
  contact.checkpoint = core::encode_channel_checkpoint(channel);
  contact.identity_key = h.peer_ik_ed;
  contact.dh_key = h.peer_ik_x;
  return contact;
}

namespace {

// The notice is scoped to the pairing's own session and stamped with the current time.
void pairing_after_lock(app::AppState& state, app::EventSink& events, std::uint64_t session) {
  app::detail::push_notice_at(events, state, app::recent_notices(), std::string(kPairedAfterLock),
                              app::NoticeScope::of_session(session),
                              app::RecentNotices::Clock::now());
}

}  // namespace

void complete_pairing(app::AppState& state, app::EventSink& events, std::uint8_t contact_index,
                      core::Channel channel, const std::string& safety_number,
                      std::string_view role, std::uint64_t session, const ChatHooks& hooks) {
  // A session that is open but of another generation counts as closed, so a pairing never lands in
  // a session started after it.
  bool open = false;
  {
    auto s = state.session->lock();
    open = s->has_value() && state.session_generation->load() == session;
  }
  if (!open) {
    pairing_after_lock(state, events, session);
    return;
  }
  // install_chat checks the session again under its own locks; session_ended takes the same path
  // as the check above.
  if (install_chat(state, events, contact_index, std::move(channel), session,
                   /*keep_open=*/false, hooks) == Installed::session_ended) {
    pairing_after_lock(state, events, session);
    return;
  }
  // The paired event goes out through raise_in_session with this session's scope, so it is not
  // emitted once that session has ended.
  app::raise_in_session(state, app::NoticeScope::of_session(session), [&] {
    events.emit(app::event::paired,
                nlohmann::json{{"contact", contact_index}, {"sas", safety_number}, {"role", role}});
  });
  // The result is ignored because persist_channel reports its own failure to the sink.
  persist_channel(state, events, hooks);
  // Called last, and the result is ignored: claim_receive_loops starts the loops only for its
  // first caller.
  claim_receive_loops(state);
}

}  // namespace qv::chat
