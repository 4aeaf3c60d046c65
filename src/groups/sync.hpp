#pragma once
// Group sync: brings one group up to date with the control box its
// administrator keeps on the relay, and first renews, once per 72-hour
// period, the box of the group the user administers.
//
// Every sync reads exactly 64 addresses in two batches, the real part
// addresses of up to four candidate boxes hidden among cover addresses, so
// the relay cannot tell which addresses belong to the group. Candidates
// are tried newest first: (current period, next epoch), (current, epoch),
// (previous, next epoch), (previous, epoch). The first box that applies
// ends the search; a box without the user's wrap never does; a box that
// breaks the chain ends it at once.
//
// The refresh's proofs of work run with no cell lock held: the record,
// roster and secret are copied under the locks, the plan is built and
// written, and the record is stored only when the stored one is still the
// one it was built from (same roster check, epoch and period).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

inline constexpr std::string_view kSyncSessionLocked = "oturum kilitlendi";
inline constexpr std::string_view kBoxUnreadable = "kutu okunamadı";
inline constexpr std::string_view kRefreshed = "grup kontrol kutusu tazelendi (TTL yenilendi)";
inline constexpr std::string_view kRemovedFromGroup = "Bu gruptan çıkarıldın.";

// group_sync: {"status", ["epoch"], ["members"]} or the sentence for the
// page ("önce relay adresini kaydet", "grup bulunamadı", "oturum
// kilitlendi", a fetch error, "kutu okunamadı", a save's error text).
// The refresh never fails the command: it raises "qv-log" or "qv-error".
std::expected<nlohmann::json, std::string> group_sync(app::AppState& state, app::EventSink& events,
                                                      const GroupRelay& relay, std::uint8_t index);

}  // namespace qv::groups
