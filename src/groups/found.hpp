#pragma once
// Founding a group: the user becomes the administrator of a new group
// whose only member is the user, and its first control box goes to the
// group's relay.
//
// The group enters the vault only once the relay has accepted every write
// of the plan and the administrator has opened its own box again.
//
// Every founding moves the chosen slot's creation counter on before any key
// is derived, so a group founded again in the same slot never reuses its
// predecessor's keys; the counter reaches the vault with the next save,
// also when the founding fails.
//
// Locks: the session is held only to check the account, choose the slot,
// move the counter and copy the account secret, and again to store; the
// plan's twelve proofs of work run with no cell lock held. Before the new
// group is placed in memory the session is checked again: the same session,
// no administered group, the slot still free and its counter still the one
// the keys were made from. Overlapping foundings wait for each other.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

inline constexpr std::string_view kOneAdminGroup =
    "aynı anda yalnız BİR grubun yöneticisi olunabilir (kasa boşluğu)";
inline constexpr std::string_view kGroupSlotsFull = "grup tavanı dolu";
inline constexpr std::string_view kFoundRefused =
    "kutu yayımlanamadı — grup KURULMADI (relay reddetti)";
inline constexpr std::string_view kFoundErrorPrefix = "kutu yayımlanamadı: ";
inline constexpr std::string_view kFoundLostFromMemory = "grup RAM'den düştü — tekrar dene";
inline constexpr std::string_view kFoundOwnBoxUnreadable =
    "kutu yayımlandı ama YÖNETİCİ kendi kutusunu açamadı — grup kurulmadı sayılmalı, tekrar dene";
inline constexpr std::string_view kFoundSessionLocked = "oturum kilitlendi — grup kaydedilemedi";

// The slot a new group takes: the smallest of 0 to 3 that no anchor
// carries, or none.
std::optional<std::uint8_t> free_founding_slot(const core::AccountState& account);

// group_create: the new group's slot number as a JSON number, or the
// sentence for the page. In order: "önce relay adresini kaydet", "önce
// hesabını aç", kOneAdminGroup, kGroupSlotsFull, "RNG", the protocol
// sentence of make_server_protocol_error; kFoundSessionLocked when the
// session ended (or another opened) while the plan was built; then the
// writes: kFoundRefused, kFoundErrorPrefix and a job's error text, a failed
// job's description (each takes the group out of memory again);
// kFoundLostFromMemory; kFoundOwnBoxUnreadable; kFoundSessionLocked; the
// save's error text. On success "qv-log" "grup kuruldu (yerel indeks {})".
std::expected<nlohmann::json, std::string> group_create(app::AppState& state,
                                                        app::EventSink& events,
                                                        const GroupRelay& relay);

}  // namespace qv::groups
