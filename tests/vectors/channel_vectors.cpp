// Known-answer functions of the one-to-one channel and its relay writes.
#include "core/channel.hpp"
#include "core/wire.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

const VectorFunctions registered_channel{
    // The record (blob, slot, address, proof) and the checkpoint written
    // after the send.
    {"channel_send",
     [](const Inputs& in) {
       // Rebuilds the channel from its serialised form; an encoding that does not restore gives
       // the answer "restore failed" instead of throwing.
       auto channel = core::restore_channel(in.bytes("channel"));
       if (!channel) return std::string("restore failed");
       const Bytes nonce = in.bytes("nonce");
       // A nonce of the wrong length is a mistake in the vector itself, so it throws, unlike send
       // errors, which become the answer.
       if (nonce.size() != kAeadNonceSize) throw std::runtime_error("nonce length");
       // The nonce and fill are fixed by the vector, so the send is reproducible; the send also
       // changes the channel.
       const auto record = core::detail::channel_send_with(
           *channel, in.bytes("frame"), Nonce24(nonce.data(), kAeadNonceSize), in.bytes("fill"));
       // A failed send answers with the error's string name.
       if (!record) return std::string(core::to_string(record.error()));
       std::string out = to_hex(record->blob) + to_hex(record->slot) + to_hex(record->address);
       // The proof is appended only when present, so a record without one gives a shorter answer.
       if (record->write_proof) out += to_hex(*record->write_proof);
       // The checkpoint is encoded after the send, so it captures the channel state that the send
       // left behind.
       return out + to_hex(core::encode_channel_checkpoint(*channel).view());
     }},
    {"pow_relay_write",
     [](const Inputs& in) {
       core::RelayRecord record;
       record.blob = in.array<kReplicaSize>("blob");
       record.slot = in.array<32>("slot");
       record.address = in.array<32>("address");
       record.write_proof = in.optional_array<kWriteAuthProofSize>("write_proof");
       const auto header = core::pow_relay_write(record);
       // No header gives the answer "none".
       if (!header) return std::string("none");
       ByteWriter out;
       // Fields are written as the kind byte, signature, write key, 64-bit work, then slot; the
       // expected hex depends on this order.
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
