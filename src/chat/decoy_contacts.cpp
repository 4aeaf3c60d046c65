#include "chat/decoy_contacts.hpp"

#include <array>
#include <utility>

#include "chat/pairing_complete.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "platform/random.hpp"

namespace qv::chat {
namespace {

// A uniform draw below `bound` (at most 256) from one random byte at a
// time, with the bytes that would favour low values thrown back.
std::size_t decoy_draw_below(std::size_t bound) {
  const std::size_t usable = 256 - 256 % bound;
  for (;;) {
    std::array<std::uint8_t, 1> b{};
    platform::random_bytes(b);
    if (b[0] < usable) return b[0] % bound;
  }
}

}  // namespace

std::size_t decoy_contact_count() {
  return kDecoyContactsMin + decoy_draw_below(kDecoyContactsMax - kDecoyContactsMin + 1);
}

std::expected<core::Contact, std::string> unanswered_contact(std::uint64_t now_unix_seconds) {
  // Both ends of a pairing, as two installations would run it; the
  // inviter's end is the throwaway peer, whose secrets (the invite's and
  // its completed handshake's) are wiped when they go out of scope here.
  crypto::InviteSecrets invite = crypto::new_invite_secrets();
  const crypto::PrekeyBundle bundle = crypto::build_prekey_bundle(invite, 0);
  auto accepted = crypto::answer_prekey_bundle(bundle, now_unix_seconds);
  if (!accepted) {
    return std::unexpected("davet yanıtlanamadı: " +
                           std::string(crypto::invite_error_name(accepted.error())));
  }
  auto completed = crypto::complete_invite(invite, accepted->response);
  if (!completed) {
    return std::unexpected("davet tamamlanamadı: " +
                           std::string(crypto::invite_error_name(completed.error())));
  }
  // The invitee's side: it can write at once, so what the user sends
  // leaves for the relay as on any paired chat (the inviter's side could
  // not write until a first message came, and none ever will).
  const crypto::PairingHandshake& ours = accepted->handshake;
  auto channel = establish_paired_channel(ours);
  if (!channel) return std::unexpected(std::move(channel.error()));

  core::Contact contact = paired_contact(*channel, ours);
  // What mark_sas_verified leaves once the user has compared the number
  // shown at pairing: a contact whose number was never compared says so in
  // the list and closes its chat, a state only a pairing left unfinished
  // by the user reaches.
  contact.sas_verified = true;
  return contact;
}

std::size_t add_decoy_contacts(core::AccountState& account, std::uint64_t now_unix_seconds) {
  const std::size_t wanted = decoy_contact_count();
  std::size_t added = 0;
  for (std::size_t i = 0; i < wanted; ++i) {
    auto contact = unanswered_contact(now_unix_seconds);
    if (!contact) continue;
    if (!core::insert_contact(account.contacts, std::move(*contact))) break;
    ++added;
  }
  return added;
}

}  // namespace qv::chat
