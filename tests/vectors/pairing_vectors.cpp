// Known-answer functions of pairing: the double ratchet's steps and
// messages.
#include "crypto/ratchet.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

RatchetState state_in(const Inputs& in) {
  auto s = decode_ratchet_state(in.bytes("state"));
  if (!s) throw std::runtime_error("state does not decode");
  return std::move(*s);
}

std::string error_text(RatchetError e) { return "error " + std::to_string(static_cast<int>(e)); }

const VectorFunctions registered{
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
       return to_hex(encode_ratchet_state(detail::ratchet_init_initiator_with(
           in.array<32>("x3dh_secret"), in.array<32>("peer_ratchet_key"),
           in.array<32>("own_secret"))));
     }},
    {"ratchet_init_responder",
     [](const Inputs& in) {
       return to_hex(encode_ratchet_state(ratchet_init_responder(
           in.array<32>("x3dh_secret"), in.array<32>("own_ratchet_secret"))));
     }},
    {"ratchet_encrypt",
     [](const Inputs& in) {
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
       if (!header) throw std::runtime_error("header is not 40 bytes");
       const Array<32> next = in.array<32>("next_secret");
       const auto plain = detail::ratchet_decrypt_with(s, in.bytes("ad"), *header,
                                                       in.bytes("ciphertext"), Key32(next));
       if (!plain) return error_text(plain.error());
       return to_hex(*plain) + to_hex(encode_ratchet_state(s));
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
