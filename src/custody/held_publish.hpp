#pragma once
// A change of the administered group that reached the relay while its
// session ended (a lock during the writes): the members will read the new
// box, but the administrator's own record of it (the members' wrap chains
// of the new version, their contacts, the roster check) could not be stored,
// since the account was closed. Dropped, it would leave the stored record
// describing the roster before the change: once a sync applied the new box
// to the administrator's session, every later change would be refused
// ("yönetici zincir listesi roster ile uyuşmuyor") and the box would no
// longer be renewed.
//
// When a session of the same account is open as the publish finishes (the
// lock and the unlock both came during the writes), that session takes the
// change at once, as the session it was made in would have (the publish
// compares the open account's tag with its own: keys_of_account). Only
// when none is open then is the change held for its account: the record
// and the box's first three parts, sealed under a key of that account's
// secret and named by a tag of it. Nothing readable of the session stays
// behind the lock, and no other account can read or take it. The next
// unlock of the same account applies the box to its own session, stores
// the record and the anchor and saves the vault (adopt_held_change, from
// the rebuild of the groups in the hold that installs the session). The
// publish decides under the session lock, and the unlock installs and
// adopts in one hold of it, so a change is taken exactly once: by the open
// session or by the next unlock. A held change lives in memory only: it is
// lost when the process ends.

#include <array>
#include <cstdint>
#include <vector>

#include "app/app_state.hpp"
#include "core/account_state.hpp"
#include "core/anchors.hpp"
#include "core/group_control.hpp"
#include "core/group_session.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::custody {

// What names an account's held change and seals it, derived from the
// account secret.
struct HeldChangeKeys {
  crypto::Array<32> tag{};
  crypto::Secret<32> key;
};
HeldChangeKeys held_change_keys(crypto::Key32 account_secret);

// Whether `keys` are those of `account` (the tags compared in constant
// time): the open session is of the account a change was made in.
bool keys_of_account(const HeldChangeKeys& keys, const core::AccountState& account);

// Holds `record` and the own box `box` for the account of `keys`, in place
// of any change held for that account before. Takes held_changes (the
// publish calls it inside its hold of session, which finds no session of
// this account open).
void hold_published_change(app::AppState& state, const HeldChangeKeys& keys,
                           const core::AdminGroupRecord& record, const core::PendingBoxParts& box);

// At an unlock, with the session and the rebuilt group list held (in that
// order; takes held_changes inside them): takes the change held for this
// account, if any, applies its box to the group of its slot (a box that
// brings nothing new, or that the session cannot open, leaves the session
// as it is), stores the group's anchor from the session and the record
// (over the stored record of the same slot; refused when another slot's is
// stored) and saves the session. A failed save leaves the changes in the
// account in memory, where the next save takes them. True when a change
// was adopted.
bool adopt_held_change(app::AppState& state, app::Session& session,
                       std::vector<core::GroupSession>& groups);

}  // namespace qv::custody
