// Known-answer functions of relay addressing: address chains, effective
// slots, onion addresses and base32, onion rotations, write authorisation
// and the proof-of-work hashes.
#include "crypto/address.hpp"
#include "crypto/base32.hpp"
#include "crypto/pow.hpp"
#include "crypto/rotation.hpp"
#include "crypto/wauth.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

// Renders an optional value as hex, or as the literal "none" when it is empty, so an absent result
// still gives a comparable answer string.
template <typename T>
std::string hex_or_none(const std::optional<T>& v) {
  return v ? to_hex(*v) : "none";
}

// Spells a bool as "true" or "false" for the answer text.
std::string boolean(bool b) { return b ? "true" : "false"; }

// Each entry pairs a vector name with a lambda that reads named inputs, calls the function under
// test and flattens the result into one string, which is then compared with the known answer.
const VectorFunctions registered_addressing{
    {"derive_address_chains",
     [](const Inputs& in) {
       // Both chain keys are joined first then second, so the answer is 64 bytes of hex; swapping
       // the two would change the expected string.
       const auto [first, second] =
           derive_address_chains(in.array<32>("secret"), OwnIdentityKey(in.array<32>("a")),
                                 PeerIdentityKey(in.array<32>("b")));
       return to_hex(first.key()) + to_hex(second.key());
     }},
    {"address_leaf_at",
     [](const Inputs& in) {
       const AddressChain chain(in.array<32>("chain_key"), in.number("chain_index"));
       const auto leaf = address_leaf_at(chain, in.number("n"));
       // An empty leaf is reported as "none", so vectors can pin the case where no leaf exists for
       // n.
       return leaf ? to_hex(leaf->bytes()) : "none";
     }},
    {"effective_slot",
     [](const Inputs& in) {
       return to_hex(effective_slot(in.array<32>("slot"), in.array<32>("blinded_write_key")));
     }},
    {"onion_v3_address",
     [](const Inputs& in) { return onion_v3_address(in.array<32>("public_key")); }},
    {"is_valid_onion_v3",
     [](const Inputs& in) { return boolean(is_valid_onion_v3(in.text("text"))); }},
    {"base32_encode", [](const Inputs& in) { return base32_encode(in.bytes("bytes")); }},
    {"base32_decode",
     [](const Inputs& in) {
       const auto b = base32_decode(in.text("text"));
       return b ? to_hex(b->view()) : "none";
     }},
    {"new_onion_rotation",
     [](const Inputs& in) {
       const OnionRotation r =
           new_onion_rotation(in.array<32>("root"), in.bytes("context"), in.number("start_index"));
       // The rotation must start at the requested index; otherwise the answer is "wrong index"
       // instead of a key, so the vector fails visibly.
       if (r.index() != in.number("start_index")) return std::string("wrong index");
       return to_hex(r.key());
     }},
    {"onion_rotation_seed",
     [](const Inputs& in) {
       const OnionRotation r(in.array<32>("key"), in.number("index"));
       const auto seed = onion_rotation_seed(r, in.number("n"));
       return seed ? to_hex(seed->view()) : "none";
     }},
    {"wauth_key_from_seed",
     [](const Inputs& in) {
       const WriteAuthKey k = wauth_key_from_seed(in.array<32>("seed"));
       // The answer is the scalar followed by the nonce prefix, both taken from the one key built
       // from the seed.
       return to_hex(k.scalar()) + to_hex(k.nonce_prefix());
     }},
    {"wauth_public_key",
     [](const Inputs& in) {
       // The public key comes from the same seed-built key as in wauth_key_from_seed, so both
       // vectors can share one seed.
       return to_hex(wauth_public_key(wauth_key_from_seed(in.array<32>("seed"))));
     }},
    {"blind_public_key",
     [](const Inputs& in) {
       // A blinding that yields no key prints "none".
       return hex_or_none(blind_public_key(in.array<32>("public_key"), in.array<32>("blinding")));
     }},
    {"wauth_message_digest",
     [](const Inputs& in) {
       return to_hex(wauth_message_digest(in.array<32>("slot"), in.bytes("payload")));
     }},
    {"wauth_sign_blinded",
     [](const Inputs& in) {
       return to_hex(wauth_sign_blinded(wauth_key_from_seed(in.array<32>("seed")),
                                        in.array<32>("blinding"), in.bytes("message")));
     }},
    {"wauth_sign_blinded_with",
     [](const Inputs& in) {
       // This variant takes the scalar and nonce prefix directly instead of a seed, so vectors can
       // pin signing apart from key derivation.
       return to_hex(
           detail::wauth_sign_blinded_with(in.array<32>("scalar"), in.array<32>("nonce_prefix"),
                                           in.array<32>("blinding"), in.bytes("message")));
     }},
    {"pow_preimage",
     [](const Inputs& in) {
       return to_hex(pow_preimage(in.bytes("domain"), in.array<32>("slot"), in.bytes("payload")));
     }},
    {"pow_argon2_hash",
     [](const Inputs& in) {
       // counter is the proof-of-work attempt number, hashed together with the domain, slot and
       // payload.
       return to_hex(pow_argon2_hash(in.bytes("domain"), in.array<32>("slot"), in.bytes("payload"),
                                     in.number("counter")));
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
