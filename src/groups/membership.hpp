#pragma once
// The administrator's membership change: every change to a group's roster
// (admitting, renaming, removing, disbanding, names) goes through
// admin_membership_change with one change step.
//
// The roster of the next version is built on copies: its version one
// higher, its previous digest the current roster's. The change step edits
// the copies (the roster, one wrap chain and one contact byte per member);
// the members that left are found by their keys and their wrap seeds for
// the new version go into the box as evictions. Nothing stored changes
// before publish_group_box runs, and a refusal leaves everything as it
// was.
//
// Locks: the inputs are copied under the session's lock (the group
// sessions' inside it), then released; the change step, the plan and its
// proofs of work run with no lock held. Before publishing, the session's
// lock is taken again and the administrator record checked unchanged
// (same session, roster check, epoch and period): a change published
// meanwhile wins, and this one answers kRecordChangedMeanwhile.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "core/anchors.hpp"
#include "core/group_control.hpp"
#include "crypto/roster.hpp"
#include "crypto/rotation.hpp"
#include "groups/group_relay.hpp"

namespace qv::groups {

inline constexpr std::string_view kRosterNotHeld = "roster elde değil — önce grubu eşitle";
inline constexpr std::string_view kChainsDisagree =
    "yönetici zincir listesi roster ile uyuşmuyor — güvenlik gereği iş yapılmadı";
inline constexpr std::string_view kSeedNotDerived =
    "üye halkası türetilemedi — üyelik değişimi YAPILMADI";
inline constexpr std::string_view kGroupNotInMemory = "grup RAM'de bulunamadı";
inline constexpr std::string_view kServerNotUpgraded =
    "sunucu henüz yeni protokole geçmedi — üyelik değişimi yayımlanamaz";
// Answered by the commands (admit, rename, remove, disband, own name); the
// poll tick's name change, which keeps its request and tries again on the
// next tick, shows no text.
inline constexpr std::string_view kRecordChangedMeanwhile =
    "grup kaydı bu arada değişti — değişikliği yeniden dene";

// The working copies a change step edits. The three lists hold one entry
// per member of `roster`, in roster order, before and after the step; the
// roster's member names are empty or one per member.
struct MembershipDraft {
  crypto::Roster roster;                      // the next version's roster
  std::vector<crypto::OnionRotation> chains;  // each member's wrap chain
  std::vector<std::uint8_t> contacts;         // each member's contact byte
  std::uint64_t version = 0;                  // roster.version
};

// A change step: edits the draft, or refuses with its own sentence (then
// nothing is stored).
using ChangeStep = std::function<std::expected<void, std::string>(MembershipDraft& draft)>;

// Steps on copies, with no lock: the consistency check (kChainsDisagree),
// the next roster, the wrap seeds of the new version (kSeedNotDerived), the
// contact bytes, the change step, and the seeds of the members that left,
// in old roster order. The plan's input without its new secret.
std::expected<core::GroupPlanInput, std::string> draft_membership(
    const core::AdminGroupRecord& record, const crypto::Roster& roster, const ChangeStep& step);

// One change of the administered group at a time, from reading the record
// to storing the next one: admin_membership_change and the retry of a kept
// plan hold it throughout (two changes built on one record would publish
// the same addresses, and the second would be refused or store a record
// that no longer matches the roster). Held across proofs of work and relay
// writes; no cell lock is taken before it.
std::mutex& membership_gate();

// admin_membership_change for group slot `slot`: success, or in order:
// kOpenAccountFirst; kNotGroupAdmin; kRosterNotHeld; kChainsDisagree (member
// count other than the chain count, or a roster check that differs);
// kSeedNotDerived; the step's sentence; kRng; kGroupNotInMemory;
// kServerNotUpgraded; kRecordChangedMeanwhile; publish_group_box's answer.
// An empty stored contact list becomes one 0xFE byte per member.
std::expected<void, std::string> admin_membership_change(app::AppState& state,
                                                         const GroupRelay& relay, std::uint8_t slot,
                                                         const ChangeStep& step);

// The position of `key` among the roster's member keys, or none.
std::optional<std::size_t> member_position(const crypto::Roster& roster, crypto::View<32> key);

}  // namespace qv::groups
