/*
 * Seals an administrator's group change under keys derived from the account secret, so that a
 * later unlock of the same account can apply it. encode_held and decode_held turn the record and
 * the box into one flat byte layout and back. hold_published_change seals that layout and files it
 * under the account's tag in the shared held_changes list. adopt_held_change finds the entry by
 * the same tag, removes it, opens it, applies the box to the matching group and stores the record.
 * The open and the decode succeed only when both steps use keys derived from the same account
 * secret.
 */
#include "custody/held_publish.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "crypto/hkdf.hpp"
#include "crypto/sealing.hpp"
#include "custody/persist.hpp"

namespace qv::custody {
namespace {

constexpr std::string_view kHeldTagInfo = "qv/held-change/tag/v1";
constexpr std::string_view kHeldKeyInfo = "qv/held-change/key/v1";
constexpr std::size_t kSeedSize = 8 + 32;

// The record and the box, as held: slot, wrap index, box period, roster
// check, the member chains (index, key), the control secret when present,
// the member contacts, then the box's period, epoch and parts.
std::size_t held_size(const core::AdminGroupRecord& r, const core::PendingBoxParts& box) {
  // Each member chain adds 8 + 32 bytes, each contact 1 and each part kReplicaSize; with 2 chains,
  // a control secret, 3 contacts and 3 parts this is 156 + 3 * kReplicaSize.
  return 1 + 8 + 8 + 4 + 1 + kSeedSize * r.member_wrap_seeds.size() + 1 + (r.ctrl_secret ? 32 : 0) +
         1 + r.member_contacts.size() + 8 + 8 + 1 + crypto::kReplicaSize * box.parts.size();
}

crypto::SecretBytes encode_held(const core::AdminGroupRecord& r, const core::PendingBoxParts& box) {
  // The buffer is sized exactly, so the writes below fill it with no slack, and decode_held's
  // at_end check holds only for this layout.
  crypto::SecretBytes out(held_size(r, box));
  crypto::ByteWriter w(out.span());
  w.u8(r.slot_number).u64(r.wrap_index).u64(r.box_period).u32(r.roster_check);
  w.u8(static_cast<std::uint8_t>(r.member_wrap_seeds.size()));
  for (const crypto::OnionRotation& seed : r.member_wrap_seeds)
    w.u64(seed.index()).bytes(seed.key());
  w.u8(r.ctrl_secret ? 1 : 0);
  if (r.ctrl_secret) w.bytes(r.ctrl_secret->view());
  w.u8(static_cast<std::uint8_t>(r.member_contacts.size()));
  for (std::uint8_t c : r.member_contacts) w.u8(c);
  w.u64(box.period).u64(box.epoch).u8(static_cast<std::uint8_t>(box.parts.size()));
  for (const crypto::SealedReplica& p : box.parts) w.bytes(p);
  return out;
}

// The decoded pair: the record to store and the box to apply to the session of its slot.
struct HeldContent {
  core::AdminGroupRecord record;
  core::PendingBoxParts box;
};

// Only ever reads what encode_held wrote and the seal authenticated.
std::optional<HeldContent> decode_held(crypto::ByteView bytes) {
  crypto::ByteReader r(bytes);
  HeldContent h;
  h.record.slot_number = r.u8();
  h.record.wrap_index = r.u64();
  h.record.box_period = r.u64();
  h.record.roster_check = r.u32();
  const std::uint8_t seeds = r.u8();
  // The ok() test stops the loop at the first short read, so a truncated input cannot produce a
  // run of empty chains.
  for (std::uint8_t i = 0; i < seeds && r.ok(); ++i) {
    const std::uint64_t index = r.u64();
    // A chain key: read into a block that wipes itself, never a plain copy.
    crypto::Secret<32> key;
    r.read_into(key.span());
    h.record.member_wrap_seeds.emplace_back(key.view(), index);
  }
  // A flag of 1 means a 32-byte secret follows; any other value is read as no secret.
  if (r.u8() == 1) {
    crypto::Secret<32> secret;
    r.read_into(secret.span());
    h.record.ctrl_secret = std::move(secret);
  }
  const std::uint8_t contacts = r.u8();
  const crypto::ByteView refs = r.bytes(contacts);
  h.record.member_contacts.assign(refs.begin(), refs.end());
  h.box.period = r.u64();
  h.box.epoch = r.u64();
  const std::uint8_t parts = r.u8();
  for (std::uint8_t i = 0; i < parts && r.ok(); ++i)
    h.box.parts.push_back(r.array<crypto::kReplicaSize>());
  // Both a short read and leftover bytes reject the whole input, so a partly decoded record is
  // never returned.
  if (!r.ok() || !r.at_end()) return std::nullopt;
  return h;
}

}  // namespace

// Both values are expanded from the same secret under different info strings, so knowing the tag
// does not give the key.
HeldChangeKeys held_change_keys(crypto::Key32 account_secret) {
  HeldChangeKeys k;
  const crypto::Secret<32> tag =
      crypto::hkdf_expand_key<32>(account_secret, crypto::as_bytes(kHeldTagInfo));
  // The tag is copied out of its wiping block into a plain array because it is kept in the clear
  // as the name of the held entry.
  std::copy(tag.view().begin(), tag.view().end(), k.tag.begin());
  k.key = crypto::hkdf_expand_key<32>(account_secret, crypto::as_bytes(kHeldKeyInfo));
  return k;
}

bool keys_of_account(const HeldChangeKeys& keys, const core::AccountState& account) {
  // Only the tags are compared, because both tag and key are derived from the one account secret.
  const HeldChangeKeys own = held_change_keys(account.account_secret.view());
  return crypto::ct_equal(own.tag, keys.tag);
}

void hold_published_change(app::AppState& state, const HeldChangeKeys& keys,
                           const core::AdminGroupRecord& record, const core::PendingBoxParts& box) {
  const crypto::SecretBytes plain = encode_held(record, box);
  app::HeldChange held;
  std::copy(keys.tag.begin(), keys.tag.end(), held.account_tag.begin());
  // The same tag is passed again when small_open runs in adopt_held_change; the plaintext buffer
  // wipes itself when it leaves scope.
  held.sealed = crypto::small_seal(keys.key.view(), keys.tag, plain.view());
  auto changes = state.held_changes->lock();
  // Removing any entry under this tag before the push keeps at most one held change per account,
  // and the newest one wins.
  std::erase_if(*changes,
                [&](const app::HeldChange& c) { return c.account_tag == held.account_tag; });
  changes->push_back(std::move(held));
}

bool adopt_held_change(app::AppState& state, app::Session& session,
                       std::vector<core::GroupSession>& groups) {
  core::AccountState& account = session.account;
  const HeldChangeKeys keys = held_change_keys(account.account_secret.view());
  std::optional<app::HeldChange> held;
  {
    auto changes = state.held_changes->lock();
    auto it = std::find_if(changes->begin(), changes->end(), [&](const app::HeldChange& c) {
      return std::ranges::equal(c.account_tag, keys.tag);
    });
    // An account with nothing held returns false without touching the session or the disk.
    if (it == changes->end()) return false;
    held = std::move(*it);
    // The entry is removed while the list is still locked, before opening, so a change is taken
    // only once; if the open or the decode then fails, it is gone for good.
    changes->erase(it);
  }
  const std::optional<crypto::SecretBytes> plain =
      crypto::small_open(keys.key.view(), keys.tag, held->sealed);
  if (!plain) return false;
  std::optional<HeldContent> content = decode_held(plain->view());
  if (!content) return false;

  const std::uint8_t slot = content->record.slot_number;
  for (core::GroupSession& g : groups) {
    if (g.slot_number != slot) continue;
    // The parts are passed as views into content, which outlives the call.
    std::vector<crypto::ByteView> parts(content->box.parts.begin(), content->box.parts.end());
    const core::BoxResult r =
        core::apply_group_control_box(g, content->box.period, content->box.epoch, parts);
    // The anchor is refreshed unless the box could not be read, broke the chain or was behind; any
    // other outcome leaves a session state worth anchoring.
    if (r.outcome != core::BoxOutcome::Unreadable && r.outcome != core::BoxOutcome::ChainBroken &&
        r.outcome != core::BoxOutcome::RotationBehind)
      (void)core::upsert_group_anchor(account, core::group_anchor_from_session(g));
    // Only the first group with this slot is handled.
    break;
  }
  (void)core::upsert_admin_group(account, std::move(content->record));
  (void)custody::persist_session(session);
  return true;
}

}  // namespace qv::custody
