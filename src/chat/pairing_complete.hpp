#pragma once
// The end of a pairing, the same on both sides: the finished handshake
// becomes the pair's channel, and that channel becomes the open chat.
//
// The inviter's task calls both with the role "davetçi", the invitee's with
// "davetli". Storing the new contact in its slot and persisting the vault
// are the calling task's work, done before complete_pairing; the task reads
// the session's generation when it starts and hands it in, so that nothing
// of a pairing reaches a later session (which may be the decoy's).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "chat/chat_checkpoint.hpp"
#include "core/channel.hpp"
#include "core/slots.hpp"
#include "crypto/invite_response.hpp"

namespace qv::chat {

inline constexpr std::string_view kBadPeerWriteKey =
    "karşı tarafın yazma anahtarı geçersiz — eşleşme kabul edilmedi";
inline constexpr std::string_view kPairedAfterLock =
    "Eşleşme, oturum kilitlendikten sonra tamamlandı ve KABUL EDİLMEDİ. Karşı taraf seni eklemiş "
    "olabilir; ona ULAŞAMAZSIN. Yeni bir davet oluşturup baştan eşleşin.";
inline constexpr std::string_view kRoleInviter = "davetçi";
inline constexpr std::string_view kRoleInvitee = "davetli";

// establish_paired_channel: the invitee (initiator) opens the channel
// towards the inviter's signed prekey and can send at once; the inviter
// (responder) starts from its own signed-prekey secret and cannot send
// until the invitee's first message has opened. Both derive the address
// chains from the drop secret and the two identity keys, and the same pair
// id. Write authorisation is then switched on with the peer's write key
// and our own seed; a peer key that is no valid write key answers
// kBadPeerWriteKey (the channel's keys are wiped).
std::expected<core::Channel, std::string> establish_paired_channel(
    const crypto::PairingHandshake& handshake);

// The contact a completed pairing stores, on either side: the channel's
// checkpoint and the peer's two identity keys; no petname, no deputy, and
// neither the confirmed nor the safety-number flag set. Both pairing tasks
// and the decoy account's contacts are made by this one function, so that
// a decoy contact holds exactly what a real pairing leaves.
core::Contact paired_contact(core::Channel& channel, const crypto::PairingHandshake& handshake);

// complete_pairing: makes the new contact's channel the open chat.
//  1. When the session of generation `session` is no longer open, the
//     channel is dropped and kPairedAfterLock goes to push_notice under that
//     session (so once the session has locked it is dropped too: the next
//     unlock may be the decoy's); nothing else happens.
//  2. install_chat for `contact_index` (the chat open until now is saved,
//     never dropped unsaved); a session lock meanwhile ends it as in 1.
//  3. "qv-paired" {contact: contact_index, sas, role}, unless the session
//     has ended.
//  4. persist_channel (it reports its own failure).
//  5. claim_receive_loops.
void complete_pairing(app::AppState& state, app::EventSink& events, std::uint8_t contact_index,
                      core::Channel channel, const std::string& safety_number,
                      std::string_view role, std::uint64_t session, const ChatHooks& hooks = {});

}  // namespace qv::chat
