#pragma once
// Posting a text or a media file to a group: each text and each media
// piece is sealed into one envelope for the current members, its advanced
// send counter saved in the vault, then paid for with a proof of work and
// appended to the group's inbox on the group's relay.
//
// Seal → save → append, always: the envelope leaves only once the counter
// that sealed it is on disk, so a restart can never seal another envelope
// under the same counter. A failed save, or a session locked before the
// save, sends nothing. The seal runs under the session and group locks
// without its proof of work; the proof is searched with no lock held.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "crypto/bytes.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

inline constexpr std::string_view kEmptyText = "boş mesaj";
inline constexpr std::string_view kEmptyMedia = "boş medya";
inline constexpr std::string_view kGroupTextRefused =
    "relay grup mesajını reddetti (kota ya da PoW) — GÖNDERİLMEDİ";

// group_send: null, or in order "boş mesaj", "önce relay adresini kaydet",
// "grup bulunamadı" (also while no session is open), a refusal sentence of
// group_send_refusal_text (nothing advanced for an over-long text), the
// save's error text (nothing appended), the job's failure description,
// "grup mesajı gitmedi — {}", kGroupTextRefused.
std::expected<nlohmann::json, std::string> group_send(app::AppState& state, const GroupRelay& relay,
                                                      std::uint8_t index, std::string_view text);

// group_send_media: the number of pieces appended, or in order "boş
// medya", check_media_type's sentence, "önce relay adresini kaydet",
// "grup bulunamadı", the refusal sentence of cutting (2: too large, 4: no
// media id); then per piece "medya YARIDA KALDI — karşı taraf bunu
// göremeyecek ({i}/{n} parça) — oturum kilitli" when the session the send
// began in has ended (every piece goes only to that session's group, never
// to a group another unlock put in the slot), "grup bulunamadı", a
// refusal sentence, the
// save's error text, the job's failure description, "medya YARIDA KALDI —
// karşı taraf bunu göremeyecek ({i}/{n} parça) — {e}" or "relay medya
// parçasını reddetti (kota ya da PoW) — {n} parçanın tamamı GİTMEDİ ({i}
// gitti)", i being the pieces accepted before.
std::expected<nlohmann::json, std::string> group_send_media(app::AppState& state,
                                                            const GroupRelay& relay,
                                                            std::uint8_t index, std::uint8_t mime,
                                                            crypto::ByteView bytes);

}  // namespace qv::groups
