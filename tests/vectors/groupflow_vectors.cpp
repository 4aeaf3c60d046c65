// Known-answer functions of the group friend keys.
#include "core/group_friend.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

const VectorFunctions registered_groupflow{
    {"derive_friend_key",
     [](const Inputs& in) {
       const Bytes label = in.bytes("label");
       // The answer is the key derived for index n from this salt, key and label, as hex.
       return to_hex(
           core::derive_friend_key(in.array<32>("salt"), in.array<32>("key"), in.number("n"), label)
               .view());
     }},
    {"derive_friend_seed",
     [](const Inputs& in) {
       // The seed depends on both 32-byte values a and b, together with the salt and index n.
       return to_hex(core::derive_friend_seed(in.array<32>("salt"), in.array<32>("a"),
                                              in.array<32>("b"), in.number("n"))
                         .view());
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
