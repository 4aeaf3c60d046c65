// Known-answer functions of the primitives, the sealed blobs, X3DH and the
// safety number.
#include "crypto/aead.hpp"
#include "crypto/argon2.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/safety.hpp"
#include "crypto/sealing.hpp"
#include "crypto/x3dh.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

// Turns an optional raw array into an optional Key32, so an absent one-time prekey input is passed
// on as nullopt.
std::optional<Key32> opt_view(const std::optional<Array<32>>& a) {
  if (!a) return std::nullopt;
  return Key32(*a);
}

// Prints an optional secret as hex, or "none" when it is empty.
std::string hex_or_none(const std::optional<Secret<32>>& s) {
  return s ? to_hex(s->view()) : "none";
}

const VectorFunctions registered_foundation{
    {"hkdf_expand",
     [](const Inputs& in) {
       return to_hex(hkdf_expand(in.array<32>("prk"), in.bytes("info"), in.number("length")));
     }},
    {"hkdf_sha256",
     [](const Inputs& in) {
       return to_hex(
           hkdf_sha256(in.bytes("salt"), in.bytes("ikm"), in.bytes("info"), in.number("length")));
     }},
    {"aead_seal",
     [](const Inputs& in) {
       return to_hex(aead_seal(in.array<32>("key"), in.array<24>("nonce"), in.bytes("plaintext"),
                               in.bytes("ad")));
     }},
    {"seal_replica",
     [](const Inputs& in) {
       // The nonce and fill come from the vector, so the sealed blob is reproducible; a failed
       // seal prints "error".
       const auto blob = detail::seal_replica_with(in.array<32>("key"), in.array<32>("slot"),
                                                   in.number("counter"), in.bytes("data"),
                                                   in.array<24>("nonce"), in.bytes("fill"));
       return blob ? to_hex(*blob) : "error";
     }},
    {"small_seal",
     [](const Inputs& in) {
       return to_hex(detail::small_seal_with(in.array<32>("key"), in.bytes("ad"),
                                             in.bytes("plaintext"), in.array<24>("nonce")));
     }},
    {"x3dh_initiate",
     [](const Inputs& in) {
       // their_opk may be absent and is then passed as nullopt; a failed agreement prints "none".
       return hex_or_none(x3dh_initiate(in.array<32>("ik_secret"), in.array<32>("ek_secret"),
                                        in.array<32>("their_ik"), in.array<32>("their_spk"),
                                        opt_view(in.optional_array<32>("their_opk"))));
     }},
    {"x3dh_respond",
     [](const Inputs& in) {
       // opk_secret is optional on this side as well, in the same way as their_opk.
       return hex_or_none(x3dh_respond(in.array<32>("ik_secret"), in.array<32>("spk_secret"),
                                       opt_view(in.optional_array<32>("opk_secret")),
                                       in.array<32>("their_ik"), in.array<32>("their_ek")));
     }},
    {"safety_number",
     [](const Inputs& in) { return safety_number(in.array<64>("a"), in.array<64>("b")); }},
    {"argon2id",
     [](const Inputs& in) {
       Array<32> out{};
       // m, t and p are narrowed to 32 bits, so input values above that range would be truncated.
       const Argon2Params p{static_cast<std::uint32_t>(in.number("m")),
                            static_cast<std::uint32_t>(in.number("t")),
                            static_cast<std::uint32_t>(in.number("p"))};
       const Bytes password = in.bytes("password"), salt = in.bytes("salt");
       // A failing argon2id answers "error" before the reference is run.
       if (!argon2id(password, salt, p, out)) return std::string("error");
       // The reference library must give the same bytes on every path.
       Array<32> ref{};
       // The reference runs on the same password, salt and parameters; a failure or any byte
       // difference answers "backends disagree", so a passing vector shows both give the known
       // answer.
       if (!detail::argon2id_reference(password, salt, p, ref) || ref != out) {
         return std::string("backends disagree");
       }
       return to_hex(out);
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
