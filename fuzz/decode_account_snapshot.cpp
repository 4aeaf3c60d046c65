// The snapshot is the plaintext of a vault region: it comes from our own
// file, but a damaged or old file must never crash the unlock. Whatever
// decodes must keep the account's rules (contacts in slots 0 to n−1, short
// valid names, known roles, at most four anchors on distinct slot numbers 0
// to 3), and its encoding must decode again to a state that encodes to the
// same bytes.
#include <cstdlib>

#include "core/account_state.hpp"
#include "fuzz_check.hpp"

using namespace qv;

namespace {

using qv::fuzz::check;

void check_rules(const core::AccountState& s) {
  bool seen_empty = false;
  for (const auto& slot : s.contacts) {
    check(!slot.pending());
    if (slot.empty()) {
      seen_empty = true;
      continue;
    }
    check(!seen_empty);
    const core::Contact& c = *slot.contact();
    check(c.petname.size() <= core::kMaxPetnameSize && core::is_valid_utf8(c.petname));
    const auto role = static_cast<unsigned>(c.deputy_role);
    check(role <= 2);
  }
  check(s.groups.size() <= core::kGroupSlots);
  bool used[core::kGroupSlots] = {};
  for (const auto& a : s.groups) {
    check(a.slot_number <= core::kMaxGroupSlotNumber && !used[a.slot_number]);
    used[a.slot_number] = true;
    check(a.control_header.version <= core::kControlVersionMax);
  }
  if (s.admin_group) {
    check(s.admin_group->slot_number <= core::kMaxGroupSlotNumber);
    check(s.admin_group->member_wrap_seeds.size() <= core::kMaxGroupMembers);
    check(s.admin_group->member_contacts.size() <= core::kMaxGroupMembers);
  }
  check(core::is_valid_utf8(s.relay));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = core::decode_account_snapshot({data, size});
  if (!state) return 0;
  check_rules(*state);
  const crypto::SecretBytes first = core::encode_account_snapshot(*state);
  const auto again = core::decode_account_snapshot(first.view());
  check(again.has_value());
  check_rules(*again);
  check(!again->legacy_snapshot);
  const crypto::SecretBytes second = core::encode_account_snapshot(*again);
  check(first == second);
  return 0;
}
