/*
 * Builds the headers that authorise relay writes. Each path ends in header_of, which fills the
 * header from a proof and runs the solver over the effective slot under the key-value
 * proof-of-work domain. pow_relay_write uses a channel record's stored proof, while
 * authorize_relay_write first signs with the invite key blinded for one index.
 * invite_write_address reaches the same effective slot from the public key alone.
 */
#include "core/wire.hpp"

#include <algorithm>

#include "crypto/address.hpp"
#include "crypto/invite.hpp"
#include "crypto/labels.hpp"
#include "platform/fatal.hpp"

namespace qv::core {

using crypto::Array;
using crypto::ByteView;
using crypto::Key32;
using crypto::View;

namespace {

RelayWriteHeader header_of(const crypto::WriteAuthProof& proof, View<32> slot, ByteView payload,
                           const PowSolver& solve) {
  RelayWriteHeader header;
  // The proof is laid out as A′ ‖ R ‖ s: its first 32 bytes are the key and the next 64 the
  // signature.
  std::copy_n(proof.begin(), 32, header.write_key.begin());
  std::copy_n(proof.begin() + 32, 64, header.signature.begin());
  std::copy(slot.begin(), slot.end(), header.slot.begin());
  // The work is over the effective slot, not the slot the header carries, because that is the
  // address the relay stores under.
  const Array<32> address = crypto::effective_slot(slot, header.write_key);
  header.work = solve(crypto::as_bytes(crypto::label::kPowKv), address, payload);
  return header;
}

}  // namespace

std::optional<RelayWriteHeader> pow_relay_write(const RelayRecord& record, const PowSolver& solve) {
  // No proof means no header, and the solver is never called.
  if (!record.write_proof) return std::nullopt;
  return header_of(*record.write_proof, record.slot, record.blob, solve);
}

RelayWriteHeader authorize_relay_write(Key32 link_secret, std::uint64_t index, View<32> slot,
                                       ByteView payload, const PowSolver& solve) {
  // The key comes from link_secret alone and the blinding also from index, so each index signs
  // under a different A′.
  const crypto::WriteAuthKey key =
      crypto::wauth_key_from_seed(crypto::invite_wauth_seed(link_secret));
  const crypto::Secret<32> blinding = crypto::invite_wauth_blind(link_secret, index);
  const crypto::WriteAuthProof proof =
      crypto::wauth_sign_blinded(key, blinding, crypto::wauth_message_digest(slot, payload));
  return header_of(proof, slot, payload, solve);
}

Array<32> invite_write_address(Key32 link_secret, std::uint64_t index, View<32> slot) {
  const Array<32> public_key =
      crypto::wauth_public_key(crypto::wauth_key_from_seed(crypto::invite_wauth_seed(link_secret)));
  const auto blinded =
      crypto::blind_public_key(public_key, crypto::invite_wauth_blind(link_secret, index));
  // Blinding a key derived here is expected to succeed; if it fails, the program stops instead of
  // returning an address.
  if (!blinded) qv::fatal("kendi türettiğimiz anahtar geçerlidir");
  return crypto::effective_slot(slot, *blinded);
}

// The count goes in front of a fixed text that is the same for any n, 0 included.
std::string rejected_writes_notice(std::uint32_t n) {
  return std::to_string(n) +
         " ardışık yazım REDDEDİLDİ. Relay doluluk orakülünü kapatmak için tek bir jenerik ret "
         "döndürür, bu yüzden sebebi SÖYLEYEMİYORUZ. Üç ihtimal, olasılık sırasıyla: (1) Bu "
         "adreslere başkası yazmış (gerçek doluluk) — o kişiyle yeniden eşleşmek gerekebilir. (2) "
         "Relay farklı bir tel sürümü ya da PoW modu bekliyor. (3) Relay dolu ya da yazım hızı "
         "tavanında (operatör kotası) — biraz sonra yeniden dene; sürerse relay operatörüne söyle.";
}

}  // namespace qv::core
