// Known-answer functions of the account snapshot.
//
// The state of an encoding entry is given field by field: "slots" lists the
// contact slots from index 0 ("empty", "pending" or "active" with the
// contact's fields; the slots after the list are Empty), "groups" the
// anchors in list order, "admin_group" none or one administrator record.
// A decoded state is shown as its version-17 snapshot, the indices of its
// Active slots and its legacy flag.
#include <string>
#include <vector>

#include "core/account_state.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

using nlohmann::json;

// A missing or non-string field throws from json's at or get, and a string that is not hex throws
// here, so a malformed entry stops the vector run instead of turning into empty bytes.
Bytes hex_field(const json& record, const char* name) {
  auto b = from_hex(record.at(name).get<std::string>());
  if (!b) throw std::runtime_error(std::string("not hex: ") + name);
  return *b;
}

// The length must match N exactly. For example, 31 bytes of hex for Array<32> throws "wrong
// length" rather than leaving the last byte unset.
template <std::size_t N>
Array<N> array_field(const json& record, const char* name) {
  const Bytes b = hex_field(record, name);
  if (b.size() != N) throw std::runtime_error(std::string("wrong length: ") + name);
  Array<N> a;
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// The secret goes through array_field, so it gets the same hex and length checks before it is
// wrapped.
template <std::size_t N>
Secret<N> secret_field(const json& record, const char* name) {
  const Array<N> a = array_field<N>(record, name);
  return Secret<N>(View<N>(a));
}

// Every field is read with at, so a contact that lacks any one of them throws. Nothing has a
// default.
core::Contact contact_from(const json& c) {
  core::Contact contact;
  contact.petname = c.at("petname").get<std::string>();
  contact.checkpoint = core::ChannelCheckpoint(hex_field(c, "checkpoint"));
  contact.identity_key = array_field<32>(c, "identity_key");
  contact.dh_key = array_field<32>(c, "dh_key");
  contact.deputy_secret = secret_field<32>(c, "deputy_secret");
  contact.confirmed = c.at("confirmed").get<bool>();
  contact.sas_verified = c.at("sas_verified").get<bool>();
  contact.deputy_role = static_cast<core::DeputyRole>(c.at("deputy_role").get<std::uint8_t>());
  return contact;
}

// Fills the slots in index order, each taking the lowest Empty one; an
// Empty slot is held by a stand-in until the rest are placed.
void place_slots(core::ContactTable& table, const json& slots) {
  if (slots.size() > core::kContactSlots) throw std::runtime_error("more than 24 slots");
  std::vector<std::size_t> holes;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::string kind = slots[i].at("state").get<std::string>();
    std::optional<std::size_t> at;
    if (kind == "active") {
      at = core::insert_contact(table, contact_from(slots[i]));
    } else if (kind == "pending") {
      at = core::reserve_contact_slot(table, InviteSecrets{});
    } else if (kind == "empty") {
      at = core::insert_contact(table, core::Contact{});
      holes.push_back(i);
    } else {
      throw std::runtime_error("unknown slot state: " + kind);
    }
    // A table that refuses an insert yields no index, which also differs from i. That case is
    // reported as "landed elsewhere".
    if (at != i) throw std::runtime_error("slot " + std::to_string(i) + " landed elsewhere");
  }
  // Holes are cleared only once every listed slot is placed. Clearing them earlier would let a
  // later entry take the freed index.
  for (const std::size_t i : holes) core::clear_contact_slot(table, i);
}

// The wrap seed key and index build the anchor's rotation first. The remaining fields are copied
// over one by one.
core::GroupAnchor anchor_from(const json& a) {
  core::GroupAnchor anchor(OnionRotation(array_field<32>(a, "wrap_seed_key"),
                                         a.at("wrap_seed_index").get<std::uint64_t>()));
  anchor.send_counters = a.at("send_counters").get<std::array<std::uint64_t, 2>>();
  anchor.inbox_cursors = a.at("inbox_cursors").get<std::array<std::uint64_t, 2>>();
  anchor.chain_value = a.at("chain_value").get<std::uint64_t>();
  anchor.slot_number = a.at("slot_number").get<std::uint8_t>();
  anchor.admin_contact = a.at("admin_contact").get<std::uint8_t>();
  anchor.control_header.version = a.at("control_version").get<std::uint8_t>();
  anchor.control_header.control_key = secret_field<32>(a, "control_key");
  return anchor;
}

// A null ctrl_secret leaves the record's ctrl_secret as default-constructed. Any other value must
// be 32 bytes of hex.
core::AdminGroupRecord admin_from(const json& r) {
  core::AdminGroupRecord record;
  for (const json& seed : r.at("member_wrap_seeds")) {
    record.member_wrap_seeds.emplace_back(array_field<32>(seed, "key"),
                                          seed.at("index").get<std::uint64_t>());
  }
  record.member_contacts = r.at("member_contacts").get<std::vector<std::uint8_t>>();
  record.wrap_index = r.at("wrap_index").get<std::uint64_t>();
  record.box_period = r.at("box_period").get<std::uint64_t>();
  record.roster_check = r.at("roster_check").get<std::uint32_t>();
  if (!r.at("ctrl_secret").is_null()) record.ctrl_secret = secret_field<32>(r, "ctrl_secret");
  record.slot_number = r.at("slot_number").get<std::uint8_t>();
  return record;
}

// The state is built in a fixed order: secret, relay, slots, then each group anchor in list order,
// then each administrator record. If an upsert is refused, the entry throws rather than silently
// dropping data. The group_generations field is assigned last and directly.
core::AccountState state_from(const json& s) {
  core::AccountState state = core::new_account_state(array_field<32>(s, "account_secret"));
  core::set_relay_address(state, s.at("relay").get<std::string>());
  place_slots(state.contacts, s.at("slots"));
  for (const json& a : s.at("groups")) {
    if (!core::upsert_group_anchor(state, anchor_from(a)))
      throw std::runtime_error("anchor refused");
  }
  for (const json& r : s.at("admin_group")) {
    if (!core::upsert_admin_group(state, admin_from(r))) throw std::runtime_error("record refused");
  }
  state.group_generations = s.at("group_generations").get<std::array<std::uint32_t, 4>>();
  return state;
}

// Active slots are listed as ascending indices. For example, Active slots 0 and 3 give
// "active=0,3", and a table with no Active slot gives "active=" with nothing after it.
std::string shown(const core::AccountState& state) {
  std::string active;
  for (std::size_t i = 0; i < core::kContactSlots; ++i) {
    if (!state.contacts[i].active()) continue;
    if (!active.empty()) active += ',';
    active += std::to_string(i);
  }
  return to_hex(core::encode_account_snapshot(state).view()) + " active=" + active +
         " legacy=" + (state.legacy_snapshot ? "1" : "0");
}

const VectorFunctions registered_account{
    {"encode_account_snapshot",
     [](const Inputs& in) {
       return to_hex(core::encode_account_snapshot(state_from(in.object("state"))).view());
     }},
    {"decode_account_snapshot",
     [](const Inputs& in) {
       // A snapshot that does not decode is answered with the string "none". A decoded one is
       // answered as its re-encoding together with its Active indices and legacy flag.
       const auto state = core::decode_account_snapshot(in.bytes("snapshot"));
       return state ? shown(*state) : std::string("none");
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
