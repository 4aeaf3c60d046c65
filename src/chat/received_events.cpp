/*
 * Builds the page payloads for received lines and media, and the cell operations a received frame
 * triggers on join requests, name-change requests, deputy secrets and group lookups. Each cell
 * operation takes its cell's lock and then compares session_generation with the caller's session,
 * so work for an ended session changes nothing. queue_name_change releases group_sessions before
 * taking name_change_requests, so the two locks are never held together. Media bytes become data
 * URLs through base64_encode, with sizes in whole KiB.
 */
#include "chat/received_events.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "app/events.hpp"
#include "core/anchors.hpp"
#include "core/frame.hpp"
#include "core/slots.hpp"

namespace qv::chat {

using json = nlohmann::json;

std::string hex_byte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // High nibble first: 0xA7 gives "a7".
  return {kDigits[b >> 4], kDigits[b & 0x0F]};
}

json mesaj_yuku(std::optional<std::uint8_t> index, std::string_view text) {
  return json{{"index", index ? json(*index) : json(nullptr)}, {"text", std::string(text)}};
}

std::string base64_encode(crypto::ByteView bytes) {
  // The encoded length counts the terminating zero: 3 bytes give room 5, four characters plus the
  // zero.
  const std::size_t room = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(room, '\0');
  sodium_bin2base64(out.data(), room, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Dropping the zero leaves exactly the Base64 text, 4 characters for 3 bytes.
  out.resize(room - 1);  // the terminating zero
  return out;
}

void emit_media(app::EventSink& events, std::optional<std::uint8_t> index,
                crypto::SecretBytes bytes, std::uint8_t kind) {
  // Integer division rounds down: 2047 bytes show as "1", anything under 1024 as "0".
  const std::string kb = std::to_string(bytes.size() / 1024);
  const json who = index ? json(*index) : json(nullptr);
  if (kind == core::kMediaPhoto) {
    events.emit(app::event::media,
                json{{"index", who},
                     {"kind", kMediaKindImage},
                     {"src", "data:image/jpeg;base64," + base64_encode(bytes.view())},
                     {"note", "fotoğraf · " + kb + " KB"}});
  } else if (kind == core::kMediaAudio) {
    // Audio whose type cannot be sniffed raises an error line instead of a media event.
    if (const auto mime = core::sniff_audio_mime(bytes.view())) {
      events.emit(
          app::event::media,
          json{{"index", who},
               {"kind", kMediaKindAudio},
               {"src", "data:" + std::string(*mime) + ";base64," + base64_encode(bytes.view())},
               {"note", "ses kaydı · " + kb + " KB · ⚠️ hoparlörden çalar"}});
    } else {
      events.emit(app::event::error,
                  kb + " KB'lik bir ses kaydı geldi ama biçimi tanınmadı, çalınmadı");
    }
  } else {
    // The unknown kind is shown in hex, so kind 42 reads "0x2a".
    events.emit(app::event::error, kb + " KB'lik bilinmeyen tipte (0x" + hex_byte(kind) +
                                       ") bir medya geldi ve gösterilmedi");
  }
}

void drop_join_requests_from(std::vector<app::JoinRequest>& requests, std::uint64_t contact) {
  std::erase_if(requests, [&](const app::JoinRequest& r) { return r.contact_index == contact; });
}

void drop_name_change_request(std::vector<app::NameChangeRequest>& requests, std::uint64_t contact,
                              crypto::View<32> group_id) {
  std::erase_if(requests, [&](const app::NameChangeRequest& r) {
    // Both the contact and the group must match, so the contact's requests for other groups stay.
    return r.contact_index == contact && std::ranges::equal(r.group_id, group_id);
  });
}

bool is_admin_of_group(std::span<const core::GroupSession> groups, crypto::View<32> group_id) {
  return std::ranges::any_of(groups, [&](const core::GroupSession& g) {
    // Only groups whose administrator is the user themself count.
    return g.admin_contact == core::kContactRefSelf && std::ranges::equal(g.group_id, group_id);
  });
}

namespace {

// Read under the lock of the cell about to be changed: the session lock
// moves the generation before it empties any session cell, so a change
// made under that cell's lock after this check is still emptied by it.
bool session_open(const app::AppState& state, std::uint64_t session) {
  return state.session_generation->load() == session;
}

}  // namespace

bool queue_join_request(app::AppState& state, std::uint64_t session, std::uint8_t contact,
                        crypto::View<32> key) {
  auto requests = state.join_requests->lock();
  if (!session_open(state, session)) return false;
  // Replacing rather than appending keeps at most one join request per contact.
  drop_join_requests_from(*requests, contact);
  app::JoinRequest request;
  request.contact_index = contact;
  std::ranges::copy(key, request.key.begin());
  requests->push_back(request);
  return true;
}

bool queue_name_change(app::AppState& state, std::uint64_t session, std::uint8_t contact,
                       const core::MemberName& name) {
  bool admin = false;
  {
    auto groups = state.group_sessions->lock();
    admin = is_admin_of_group(*groups, name.group_id);
  }
  if (!admin) return false;
  auto requests = state.name_change_requests->lock();
  // The session is checked again under this lock, since the admin check held a different one.
  if (!session_open(state, session)) return false;
  drop_name_change_request(*requests, contact, name.group_id);
  requests->push_back({name.group_id, contact, name.name});
  return true;
}

bool store_deputy_appointment(app::AppState& state, std::uint64_t session, std::uint8_t contact,
                              crypto::View<32> secret) {
  auto s = state.session->lock();
  // The session cell must still hold an account and be the same session before anything is stored.
  if (!s->has_value() || !session_open(state, session)) return false;
  core::Contact* c = core::contact_at((*s)->account.contacts, contact);
  // contact_at gives null for a slot that is not active, and nothing is stored then.
  if (c == nullptr) return false;
  c->deputy_role = core::DeputyRole::UserIsDeputy;
  c->deputy_secret = crypto::Secret<32>(secret);
  return true;
}

bool is_verified_wipe(app::AppState& state, std::uint64_t session, std::uint8_t contact,
                      crypto::ByteView secret) {
  auto s = state.session->lock();
  if (!s->has_value() || !session_open(state, session)) return false;
  const core::Contact* c = core::contact_at((*s)->account.contacts, contact);
  // True only for an existing contact whose appointed deputy secret matches the given bytes.
  return c != nullptr && core::is_appointed_deputy_secret(*c, secret);
}

std::optional<std::uint8_t> removed_group_slot(app::AppState& state, std::uint8_t contact,
                                               crypto::ByteView group_id) {
  // Unlike the cell operations, this lookup takes no session and answers the first matching
  // group's slot.
  auto groups = state.group_sessions->lock();
  for (const core::GroupSession& g : *groups) {
    // Matches groups administered by this contact, not by the user.
    if (g.admin_contact == contact && std::ranges::equal(g.group_id, group_id)) {
      return g.slot_number;
    }
  }
  return std::nullopt;
}

}  // namespace qv::chat
