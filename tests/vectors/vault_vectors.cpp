// Known-answer functions of the account vault and the keystore mask.
#include "crypto/mask.hpp"
#include "crypto/vault.hpp"
#include "vectors/vector_registry.hpp"

namespace qv::crypto::vectors {
namespace {

// Prints optional secret bytes as hex, or "none" when they are empty.
std::string hex_or_none(const std::optional<SecretBytes>& s) { return s ? to_hex(*s) : "none"; }

const VectorFunctions registered_vault{
    {"vault_region_keys",
     [](const Inputs& in) {
       return to_hex(vault_region_keys(in.array<16>("salt"), in.array<32>("password_key"),
                                       in.array<32>("device_key"), in.number("slot_index"))
                         .view());
     }},
    {"seal_vault_slot",
     [](const Inputs& in) {
       // The nonce and fill come from the vector, so the sealed slot is reproducible; failure
       // prints "error".
       const auto slot = detail::seal_vault_slot_with(
           in.array<16>("salt"), in.array<32>("password_key"), in.array<32>("device_key"),
           in.number("slot_index"), in.bytes("data"), in.array<24>("nonce"), in.bytes("fill"));
       return slot ? to_hex(*slot) : "error";
     }},
    {"open_vault_slot",
     [](const Inputs& in) {
       // A vault with this salt and this slot in its place; the other slots
       // stay zero.
       AccountVault vault;
       vault.salt = in.array<16>("salt");
       // The same index selects where the slot bytes go and which slot is opened.
       const std::size_t index = in.number("slot_index");
       const auto slot = in.array<kVaultSlotSize>("slot");
       // Copies all kVaultSlotSize bytes into the vault's slot at index.
       std::copy(slot.begin(), slot.end(), vault.slot(index).begin());
       // A slot that does not open with these keys prints "none".
       return hex_or_none(
           open_vault_slot(vault, in.array<32>("password_key"), in.array<32>("device_key"), index));
     }},
    {"mask_keystore",
     [](const Inputs& in) {
       // The nonce and padding come from the vector, so the masked output is reproducible.
       return to_hex(detail::mask_keystore_with(in.bytes("data"), in.array<32>("master_key"),
                                                in.array<24>("nonce"), in.bytes("padding")));
     }},
    {"unmask_keystore",
     [](const Inputs& in) {
       // Masked data that does not unmask with this key prints "none".
       return hex_or_none(unmask_keystore(in.bytes("masked"), in.array<32>("master_key")));
     }},
};

}  // namespace
}  // namespace qv::crypto::vectors
