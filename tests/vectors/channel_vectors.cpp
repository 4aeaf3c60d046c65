// Known-answer functions of the one-to-one channel and its relay writes.
#include "core/wire.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

const VectorFunctions registered{
    {"pow_relay_write",
     [](const Inputs& in) {
       core::RelayRecord record;
       record.blob = in.array<kReplicaSize>("blob");
       record.slot = in.array<32>("slot");
       record.address = in.array<32>("address");
       record.write_proof = in.optional_array<kWriteAuthProofSize>("write_proof");
       const auto header = core::pow_relay_write(record);
       if (!header) return std::string("none");
       ByteWriter out;
       out.u8(header->kind)
           .bytes(header->signature)
           .bytes(header->write_key)
           .u64(header->work)
           .bytes(header->slot);
       return to_hex(out.view());
     }},
    {"invite_write_address",
     [](const Inputs& in) {
       return to_hex(core::invite_write_address(in.array<32>("link_secret"), in.number("index"),
                                                in.array<32>("slot")));
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
