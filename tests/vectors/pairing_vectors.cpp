// Known-answer functions of pairing: the inviter's secret set, bundles,
// links, the invite's slots and keys, answers and their opening, and the
// double ratchet's steps and messages.
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/ratchet.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

// A state that does not decode is an input error and throws instead of becoming the answer.
RatchetState state_in(const Inputs& in) {
  auto s = decode_ratchet_state(in.bytes("state"));
  if (!s) throw std::runtime_error("state does not decode");
  return std::move(*s);
}

// Turns an error enum into "error N" using its integer value; an enumerator whose value is 3 gives
// "error 3", so vectors pin error codes by number.
template <typename E>
std::string error_text(E e) {
  return "error " + std::to_string(static_cast<int>(e));
}

// The 193-byte record: state, then the six secrets in order.
Bytes secrets_bytes(const InviteSecrets& r) {
  // One state byte plus six 32-byte secrets, 1 + 6 × 32 = 193 bytes, in the same order that
  // secrets_in reads.
  ByteWriter w;
  w.u8(r.state).bytes(r.s).bytes(r.ik_ed).bytes(r.ik_x).bytes(r.spk).bytes(r.opk).bytes(r.wauth);
  return w.take();
}

InviteSecrets secrets_in(const Inputs& in) {
  const Bytes b = in.bytes("secrets");
  // The length is checked first, so the reader cannot run short of bytes.
  if (b.size() != 193) throw std::runtime_error("secrets are not 193 bytes");
  ByteReader r(b);
  InviteSecrets s;
  s.state = r.u8();
  // Reads the six secrets in the order secrets_bytes writes them.
  for (Secret<32>* f : {&s.s, &s.ik_ed, &s.ik_x, &s.spk, &s.opk, &s.wauth}) r.read_into(f->span());
  return s;
}

InviteResponse response_in(const Inputs& in) {
  // A response that does not decode throws.
  auto r = decode_invite_response(in.bytes("response"));
  if (!r) throw std::runtime_error("response does not decode");
  return std::move(*r);
}

// A slot answers with its slot bytes followed by its seal key.
std::string slot_hex(const InviteSlot& s) { return to_hex(s.slot) + to_hex(s.seal_key); }

const VectorFunctions registered_pairing{
    {"derive_inviter_secrets",
     [](const Inputs& in) {
       return to_hex(secrets_bytes(derive_inviter_secrets(in.array<32>("seed"))));
     }},
    {"build_prekey_bundle",
     [](const Inputs& in) {
       // expiry is narrowed to 32 bits.
       const PrekeyBundle b =
           build_prekey_bundle(secrets_in(in), static_cast<std::uint32_t>(in.number("expiry")));
       // What goes out must also read back and verify.
       const Bytes wire = encode_prekey_bundle(b);
       const auto back = decode_prekey_bundle(wire);
       // The bundle must decode back equal to itself and verify; otherwise the answer is "no round
       // trip" instead of the wire bytes.
       if (!back || *back != b || !verify_prekey_bundle(b)) return std::string("no round trip");
       return to_hex(wire);
     }},
    {"format_invite_link",
     [](const Inputs& in) {
       const Array<32> s = in.array<32>("link_secret");
       const std::string link = format_invite_link(s);
       const auto back = parse_invite_link(link);
       // The link must parse back to the same secret, compared as hex.
       if (!back || to_hex(*back) != to_hex(s)) return std::string("no round trip");
       return link;
     }},
    {"invite_bundle_leaf",
     [](const Inputs& in) { return slot_hex(invite_bundle_leaf(in.array<32>("link_secret"))); }},
    {"invite_response_leaf",
     [](const Inputs& in) {
       return slot_hex(
           invite_response_leaf(in.array<32>("link_secret"), in.number("answer_index")));
     }},
    {"invite_wauth_seed",
     [](const Inputs& in) { return to_hex(invite_wauth_seed(in.array<32>("link_secret"))); }},
    {"invite_wauth_blind",
     [](const Inputs& in) {
       return to_hex(invite_wauth_blind(in.array<32>("link_secret"), in.number("slot_index")));
     }},
    {"answer_prekey_bundle",
     [](const Inputs& in) {
       const auto bundle = decode_prekey_bundle(in.bytes("bundle"));
       // Here a bundle that does not decode becomes the error text, so vectors can pin decode
       // errors.
       if (!bundle) return error_text(bundle.error());
       // The time and all secrets come from the vector, so the answer is reproducible.
       const auto a = detail::answer_prekey_bundle_with(
           *bundle, in.number("now_unix_seconds"), in.array<32>("ik_ed_seed"),
           in.array<32>("ik_x_secret"), in.array<32>("ephemeral_secret"),
           in.array<32>("write_seed"));
       if (!a) return error_text(a.error());
       // The answer is the encoded response, then the X3DH secret, then the drop secret.
       return to_hex(encode_invite_response(a->response)) + to_hex(a->handshake.x3dh_secret) +
              to_hex(a->handshake.drop_secret);
     }},
    {"open_invite_response",
     [](const Inputs& in) {
       const auto x3dh = open_invite_response(secrets_in(in), response_in(in));
       // The X3DH secret as hex, or the error's number.
       return x3dh ? to_hex(*x3dh) : error_text(x3dh.error());
     }},
    {"pending_response_safety_number",
     [](const Inputs& in) {
       return pending_response_safety_number(secrets_in(in), response_in(in));
     }},
    {"invite_response_body_keys",
     [](const Inputs& in) {
       const InviteBodyKeys k = invite_response_body_keys(in.array<32>("x3dh_secret"));
       return to_hex(k.key) + to_hex(k.nonce);
     }},
    {"invite_drop_secret",
     [](const Inputs& in) { return to_hex(invite_drop_secret(in.array<32>("x3dh_secret"))); }},
    {"chain_key_step",
     [](const Inputs& in) {
       const ChainStep s = chain_key_step(in.array<32>("chain_key"));
       return to_hex(s.next_chain_key) + to_hex(s.message_key);
     }},
    {"ratchet_root_step",
     [](const Inputs& in) {
       const detail::RootStep r =
           detail::ratchet_root_step(in.array<32>("root_key"), in.array<32>("dh_output"));
       return to_hex(r.root_key) + to_hex(r.chain_key);
     }},
    {"ratchet_init_initiator",
     [](const Inputs& in) {
       return to_hex(encode_ratchet_state(
           detail::ratchet_init_initiator_with(X3dhSecret(in.array<32>("x3dh_secret")),
                                               PeerRatchetKey(in.array<32>("peer_ratchet_key")),
                                               OwnRatchetSecret(in.array<32>("own_secret")))));
     }},
    {"ratchet_init_responder",
     [](const Inputs& in) {
       return to_hex(encode_ratchet_state(
           ratchet_init_responder(X3dhSecret(in.array<32>("x3dh_secret")),
                                  OwnRatchetSecret(in.array<32>("own_ratchet_secret")))));
     }},
    {"ratchet_encrypt",
     [](const Inputs& in) {
       // ratchet_encrypt advances s; the re-encoded state is appended after the header and
       // ciphertext, so the state change is checked as well.
       RatchetState s = state_in(in);
       const auto m = ratchet_encrypt(s, in.bytes("ad"), in.bytes("plaintext"));
       if (!m) return error_text(m.error());
       return to_hex(encode_ratchet_header(m->header)) + to_hex(m->ciphertext) +
              to_hex(encode_ratchet_state(s));
     }},
    {"ratchet_decrypt",
     [](const Inputs& in) {
       RatchetState s = state_in(in);
       const auto header = decode_ratchet_header(in.bytes("header"));
       // A header that does not decode throws, because it is an input error.
       if (!header) throw std::runtime_error("header is not 40 bytes");
       const Array<32> next = in.array<32>("next_secret");
       // This variant takes the next secret as an input, so the resulting state is fixed by the
       // vector.
       const auto plain = detail::ratchet_decrypt_with(s, in.bytes("ad"), *header,
                                                       in.bytes("ciphertext"), Key32(next));
       if (!plain) return error_text(plain.error());
       // The plaintext is followed by the state that the decryption left behind.
       return to_hex(*plain) + to_hex(encode_ratchet_state(s));
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
