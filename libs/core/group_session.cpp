/*
 * Builds, restores and tears down a member's GroupSession and derives values from it. A session
 * starts fresh through new_group_session, or through new_admin_group_session, which derives the
 * group key from a write-auth seed and then applies the control header. A session can also start
 * from a stored GroupAnchor, and group_anchor_from_session writes back the fields a reload reads.
 * The control id follows the header version through control_id_for, and apply_control_epoch never
 * lowers that version. Roster helpers find the member's own index by public key and derive
 * pairwise keys with other members.
 */
#include "core/group_session.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "crypto/groupkeys.hpp"
#include "crypto/groupmsg.hpp"
#include "crypto/sodium.hpp"
#include "crypto/wauth.hpp"
#include "platform/random.hpp"

namespace qv::core {

using crypto::Key32;

// Hashes the pair with libsodium's keyed short hash. The key is drawn at random once per process,
// so hash values differ between runs.
std::size_t SeenPairHash::operator()(
    const std::pair<std::uint8_t, std::uint64_t>& p) const noexcept {
  // As a function-local static, the key is initialised once; sodium is set up before the random
  // draw.
  static const std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key = [] {
    crypto::ensure_sodium();
    return platform::random_array<crypto_shorthash_KEYBYTES>();
  }();
  std::array<std::uint8_t, 9> in{};
  in[0] = p.first;
  // The input is 9 bytes: the sender byte, then the counter little-endian.
  for (std::size_t i = 0; i < 8; ++i) in[1 + i] = static_cast<std::uint8_t>(p.second >> (8 * i));
  std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), in.data(), in.size(), key.data());
  std::uint64_t h = 0;
  // The first 8 output bytes are read little-endian into the result.
  for (std::size_t i = 0; i < 8; ++i) h |= std::uint64_t{out[i]} << (8 * i);
  return static_cast<std::size_t>(h);
}

SeenSet new_seen_set() { return SeenSet{}; }

void clear_seen_set(SeenSet& set) {
  set.latest.fill(std::nullopt);
  set.pairs.clear();
}

crypto::Secret<32> control_id_for(const ControlHeader& header, Key32 group_id) {
  // Version 2 and above derive the id from the control key; lower versions use the group id
  // itself.
  if (header.version >= 2) return crypto::ctrl_id_v2(header.control_key);
  return crypto::Secret<32>(group_id);
}

GroupSession new_group_session(std::uint8_t slot_number, std::uint8_t admin_contact,
                               Key32 group_key, Key32 wrap_root, std::uint64_t epoch,
                               Key32 account_secret) {
  GroupSession session(crypto::new_group_wrap_rotation(wrap_root, epoch));
  session.slot_number = slot_number;
  session.admin_contact = admin_contact;
  std::copy(group_key.begin(), group_key.end(), session.group_key.begin());
  session.group_id = crypto::group_id(group_key);
  session.member_secret = crypto::group_identity_secret(account_secret, session.group_id);
  session.member_public = crypto::group_identity_public(account_secret, session.group_id);
  session.epoch = epoch;
  // Starts as the pre-version-2 id; apply_control_epoch replaces it when a newer header arrives.
  session.control_id = crypto::Secret<32>(session.group_id);
  session.seen_epoch = epoch;
  return session;
}

GroupSession new_admin_group_session(std::uint8_t slot_number, Key32 account_secret,
                                     std::uint32_t generation, Key32 wrap_root, std::uint64_t epoch,
                                     const ControlHeader& header) {
  crypto::Array<32> group_key{};
  {
    // The write key lives only inside this block and is wiped at its end, leaving just its public
    // key as the group key.
    const crypto::WriteAuthKey write_key = crypto::wauth_key_from_seed(
        crypto::group_wauth_seed(account_secret, slot_number, generation));
    group_key = crypto::wauth_public_key(write_key);
  }  // the write key wipes itself here
  GroupSession session =
      new_group_session(slot_number, kContactRefSelf, group_key, wrap_root, epoch, account_secret);
  apply_control_epoch(session, header);
  return session;
}

GroupSession load_group_session(const GroupAnchor& anchor, Key32 group_key, Key32 account_secret) {
  // The epoch is taken from the stored wrap seed's index, and the seen epoch matches it.
  GroupSession session(crypto::OnionRotation(anchor.wrap_seed.key(), anchor.wrap_seed.index()));
  session.slot_number = anchor.slot_number;
  session.admin_contact = anchor.admin_contact;
  std::copy(group_key.begin(), group_key.end(), session.group_key.begin());
  session.group_id = crypto::group_id(group_key);
  session.member_secret = crypto::group_identity_secret(account_secret, session.group_id);
  session.member_public = crypto::group_identity_public(account_secret, session.group_id);
  session.epoch = anchor.wrap_seed.index();
  session.control_header.version = anchor.control_header.version;
  session.control_header.control_key = anchor.control_header.control_key.clone();
  // The control id is not stored in the anchor; it is recomputed from the restored header version
  // and key.
  session.control_id = control_id_for(session.control_header, session.group_id);
  session.chain_value = anchor.chain_value;
  session.send_counters = anchor.send_counters;
  session.inbox_cursors = anchor.inbox_cursors;
  session.seen_epoch = session.epoch;
  return session;
}

GroupAnchor group_anchor_from_session(const GroupSession& session) {
  GroupAnchor anchor(crypto::OnionRotation(session.wrap_seed.key(), session.wrap_seed.index()));
  anchor.send_counters = session.send_counters;
  anchor.inbox_cursors = session.inbox_cursors;
  anchor.chain_value = session.chain_value;
  anchor.slot_number = session.slot_number;
  anchor.admin_contact = session.admin_contact;
  anchor.control_header.version = session.control_header.version;
  anchor.control_header.control_key = session.control_header.control_key.clone();
  return anchor;
}

void apply_control_epoch(GroupSession& session, const ControlHeader& header) {
  if (header.version == kControlVersionNone) return;
  // A header with an older version is ignored, while an equal version replaces the key and
  // recomputes the id.
  if (header.version < session.control_header.version) return;
  session.control_header.version = header.version;
  session.control_header.control_key = header.control_key.clone();
  session.control_id = control_id_for(session.control_header, session.group_id);
}

std::optional<std::uint8_t> my_roster_index(const GroupSession& session) {
  if (!session.roster) return std::nullopt;
  const auto index = crypto::roster_index_of(*session.roster, session.member_public);
  // Positions that do not fit a uint8_t are treated like absence from the roster.
  if (!index || *index > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
  return static_cast<std::uint8_t>(*index);
}

std::optional<crypto::Secret<32>> roster_member_key(const GroupSession& session, std::uint8_t n) {
  const auto own = my_roster_index(session);
  // No key is derived with oneself or past the roster's end. Having an own index implies that
  // roster is set here.
  if (!own || n == *own || n >= session.roster->keys.size()) return std::nullopt;
  return crypto::x25519_shared(session.member_secret, session.roster->keys[n]);
}

std::uint64_t total_gaps(const GroupSession& session) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  for (const auto& [sender, skipped] : session.gaps) {
    // Each sender adds at most 256, and the sum saturates at the uint64 maximum; for example, gaps
    // of 300 and 10 add up to 266.
    const std::uint64_t part = std::min<std::uint64_t>(skipped, 256);
    sum = (sum > kMax - part) ? kMax : sum + part;
  }
  return sum;
}

void drop_group_session(GroupSession& session) {
  // The group secret is wiped before reset, so its bytes are cleared before the optional drops it.
  if (session.group_secret) {
    session.group_secret->wipe();
    session.group_secret.reset();
  }
  session.roster.reset();
  // Pending media pieces are wiped and dropped is zeroed, while next_seq keeps its value.
  clear_media_assembler(session.media);
  session.membership_changing = false;
}

}  // namespace qv::core
