// Known-answer functions of the group keys, the roster, the control box and
// the group envelope.
#include <stdexcept>

#include "crypto/groupctl.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/groupmsg.hpp"
#include "crypto/roster.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

// Reads a number input that must fit in one byte; 255 passes, while 256 throws with the input's
// name, so out-of-range inputs fail loudly instead of wrapping.
std::uint8_t byte(const Inputs& in, const char* name) {
  const std::uint64_t v = in.number(name);
  if (v > 0xFF) throw std::runtime_error(std::string("not a byte: ") + name);
  return static_cast<std::uint8_t>(v);
}

// A concatenation of 32-byte values, split.
std::vector<Array<32>> keys32(const Inputs& in, const char* name) {
  const Bytes all = in.bytes(name);
  // Input that is not a whole number of 32-byte keys throws; an empty input gives an empty list.
  if (all.size() % 32 != 0) throw std::runtime_error(std::string("not whole keys: ") + name);
  std::vector<Array<32>> out(all.size() / 32);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::copy_n(all.begin() + 32 * i, 32, out[i].begin());
  }
  return out;
}

// Wraps each 32-byte piece as a Secret<32>, keeping the input order.
std::vector<Secret<32>> secrets32(const Inputs& in, const char* name) {
  std::vector<Secret<32>> out;
  for (const auto& k : keys32(in, name)) out.emplace_back(k);
  return out;
}

// Builds a roster from the inputs keys, group_name, member_names, version and prev_digest; the
// roster digest, roster encoding and control box vectors all read these same names.
Roster roster_of(const Inputs& in) {
  Roster r;
  r.keys = keys32(in, "keys");
  r.group_name = in.text("group_name");
  r.member_names = in.texts("member_names");
  r.version = in.number("version");
  r.prev_digest = in.array<32>("prev_digest");
  return r;
}

// Hex of a secret's bytes, taken through its view.
template <std::size_t N>
std::string hex(const Secret<N>& s) {
  return to_hex(s.view());
}

const VectorFunctions registered_groups{
    // Group key derivations.
    {"group_wauth_seed",
     [](const Inputs& in) {
       // slot must fit in a byte and generation is narrowed to 32 bits.
       return hex(group_wauth_seed(in.array<32>("account_secret"), byte(in, "slot"),
                                   static_cast<std::uint32_t>(in.number("generation"))));
     }},
    {"ctrl_secret_v2",
     [](const Inputs& in) { return hex(ctrl_secret_v2(in.array<32>("write_seed"))); }},
    {"ctrl_secret_v3",
     [](const Inputs& in) {
       // The secret for new_epoch mixes the control secret with the group secret.
       return hex(ctrl_secret_v3(in.array<32>("control_secret"), in.array<32>("group_secret"),
                                 in.number("new_epoch")));
     }},
    {"ctrl_mac_key_v1",
     [](const Inputs& in) { return hex(ctrl_mac_key_v1(in.array<32>("write_seed"))); }},
    {"ctrl_mac_key_v2",
     [](const Inputs& in) { return hex(ctrl_mac_key_v2(in.array<32>("control_secret"))); }},
    {"ctrl_id_v2",
     [](const Inputs& in) { return hex(ctrl_id_v2(in.array<32>("control_secret"))); }},
    {"group_id",
     [](const Inputs& in) { return to_hex(group_id(in.array<32>("group_write_public"))); }},
    {"group_identity_secret",
     [](const Inputs& in) {
       return hex(group_identity_secret(in.array<32>("account_secret"), in.array<32>("group_id")));
     }},
    {"group_identity_public",
     [](const Inputs& in) {
       return to_hex(
           group_identity_public(in.array<32>("account_secret"), in.array<32>("group_id")));
     }},
    {"group_ns_key",
     [](const Inputs& in) { return to_hex(group_ns_key(in.array<32>("group_secret"))); }},
    {"group_ns_media_key",
     [](const Inputs& in) { return to_hex(group_ns_media_key(in.array<32>("group_secret"))); }},
    {"group_ns_cover",
     [](const Inputs& in) {
       // selector must fit in a byte; period is passed on as given.
       return to_hex(
           group_ns_cover(in.array<32>("key"), byte(in, "selector"), in.number("period")));
     }},
    {"group_cover_since",
     [](const Inputs& in) {
       // group_cover_since returns a number, so the answer is decimal text.
       return std::to_string(
           group_cover_since(in.array<32>("key"), byte(in, "selector"), in.number("period")));
     }},

    // Roster.
    {"roster_digest", [](const Inputs& in) { return to_hex(roster_digest(roster_of(in))); }},
    {"encode_roster_plaintext",
     [](const Inputs& in) {
       // The fill of kRosterPlainSize bytes supplies the padding, so the encoding is reproducible;
       // failure prints "error".
       const auto plain =
           detail::encode_roster_plaintext_with(roster_of(in), in.array<kRosterPlainSize>("fill"));
       return plain ? to_hex(*plain) : "error";
     }},

    // Control box.
    {"control_part_key",
     [](const Inputs& in) {
       // lbl is passed as text together with period, epoch and the part byte.
       return hex(control_part_key(in.array<32>("control_id"), in.text("lbl"), in.number("period"),
                                   in.number("epoch"), byte(in, "part")));
     }},
    {"control_part_slot",
     [](const Inputs& in) {
       // Unlike control_part_key, the slot takes no label.
       return to_hex(control_part_slot(in.array<32>("control_id"), in.number("period"),
                                       in.number("epoch"), byte(in, "part")));
     }},
    {"roster_key",
     [](const Inputs& in) {
       return hex(roster_key(in.array<32>("group_secret"), in.array<32>("control_id"),
                             in.number("period"), in.number("epoch")));
     }},
    {"member_wrap_key",
     [](const Inputs& in) {
       return hex(member_wrap_key(in.array<32>("wrap_seed"), in.array<32>("roster_digest"),
                                  in.number("epoch"), in.number("period")));
     }},
    {"evict_wrap_key",
     [](const Inputs& in) {
       return hex(evict_wrap_key(in.array<32>("wrap_seed"), in.array<32>("roster_digest"),
                                 in.number("epoch"), in.number("period")));
     }},
    {"control_mac",
     [](const Inputs& in) {
       return to_hex(control_mac(in.array<32>("mac_key"), in.array<32>("control_id"),
                                 in.number("period"), in.number("epoch"),
                                 in.array<32>("roster_digest"), in.array<32>("wraps_digest")));
     }},
    {"build_control_box",
     [](const Inputs& in) {
       // The three lists are member wrap seeds, member values and evicted wrap seeds, each a run
       // of 32-byte secrets kept in input order.
       ControlWraps wraps{secrets32(in, "member_wrap_seeds"), secrets32(in, "member_values"),
                          secrets32(in, "evicted_wrap_seeds")};
       const Bytes wrap_fill = in.bytes("wrap_fill");
       const Bytes roster_fill = in.bytes("roster_fill");
       const Bytes nonces = in.bytes("part_nonces");
       const std::array<Bytes, 3> part_fills{in.bytes("part_fill_0"), in.bytes("part_fill_1"),
                                             in.bytes("part_fill_2")};
       // part_nonces must hold three 24-byte nonces, 3 × 24 = 72 bytes; any other length throws
       // before the copy below reads them.
       if (nonces.size() != 72) throw std::runtime_error("part_nonces");
       detail::ControlBoxFill fill;
       fill.wrap_fill = wrap_fill;
       fill.roster_fill = roster_fill;
       // Part k takes nonce bytes 24k to 24k+23 and its own fill; for example, part 2 gets bytes
       // 48 to 71 and part_fill_2.
       for (std::size_t k = 0; k < 3; ++k) {
         std::copy_n(nonces.begin() + 24 * k, 24, fill.part_nonces[k].begin());
         fill.part_fills[k] = part_fills[k];
       }
       // Every random input is fixed by fill, so the box is reproducible; failure prints "error".
       const auto box = detail::build_control_box_with(
           in.array<32>("control_id"), in.number("period"), roster_of(in), in.array<32>("mac_key"),
           wraps, in.array<32>("group_secret"), fill);
       if (!box) return std::string("error");
       std::string out;
       // The answer joins the hex of every part in the order they appear in box->parts.
       for (const auto& part : box->parts) out += to_hex(part);
       return out;
     }},

    // Group envelope.
    {"group_sender_key",
     [](const Inputs& in) {
       // sender_index must fit in a byte; counter selects the sender's key.
       return hex(group_sender_key(in.array<32>("group_secret"), byte(in, "sender_index"),
                                   in.number("counter")));
     }},
    {"group_msg_seal_key",
     [](const Inputs& in) {
       return hex(group_msg_seal_key(in.array<32>("group_secret"), in.array<32>("namespace_key")));
     }},
    {"group_auth_salt",
     [](const Inputs& in) {
       return to_hex(group_auth_salt(in.array<32>("group_id"), in.number("epoch")));
     }},
    {"x25519_shared",
     [](const Inputs& in) {
       const auto s = x25519_shared(in.array<32>("secret"), in.array<32>("their_public"));
       // An agreement that yields no secret prints "none".
       return s ? hex(*s) : "none";
     }},
    {"group_auth_key",
     [](const Inputs& in) {
       return hex(group_auth_key(in.array<32>("auth_salt"), in.array<32>("shared"),
                                 in.array<32>("sender_public"), in.array<32>("recipient_public"),
                                 byte(in, "sender_index"), byte(in, "recipient_index"),
                                 in.number("counter")));
     }},
    {"group_recipient_tag",
     [](const Inputs& in) {
       return to_hex(group_recipient_tag(in.array<32>("auth_key"), in.array<32>("group_id"),
                                         in.array<32>("namespace_key"), in.array<24>("nonce"),
                                         in.array<kGroupHeaderSize>("header"),
                                         in.bytes("inner_ciphertext")));
     }},
    {"is_valid_x25519_public",
     [](const Inputs& in) {
       // The answer is the check's result spelled as "true" or "false".
       return std::string(is_valid_x25519_public(in.array<32>("key")) ? "true" : "false");
     }},
    {"seal_group_envelope",
     [](const Inputs& in) {
       // media counts as true for any nonzero input; own_index must fit in a byte.
       const GroupMessageContext ctx = new_group_message_context(
           keys32(in, "member_keys"), in.array<32>("group_id"), in.array<32>("group_secret"),
           in.number("media") != 0, in.number("epoch"), in.array<32>("member_secret"),
           byte(in, "own_index"));
       // The same group_secret goes into both the context and the seal; the nonce and tag_fill fix
       // the random parts, so the envelope is reproducible.
       const auto env = detail::seal_group_envelope_with(
           ctx, in.array<32>("group_secret"), in.number("counter"), in.bytes("text"),
           in.array<24>("nonce"), in.array<kGroupTagAreaSize>("tag_fill"));
       return env ? to_hex(*env) : "error";
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
