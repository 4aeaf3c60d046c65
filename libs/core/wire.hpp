#pragma once
// Relay write headers: what authorises one write into a relay slot.
//
// A relay accepts a write only when the writer proves that it holds the
// write key bound to the slot (a blinded Ed25519 signature over the slot and
// the blob) and that it paid for the write with the memory-hard proof of
// work, computed over the effective slot
//
//   address = SHA-256("vellmoran/v1/eff-slot" ‖ slot ‖ A′)
//
// (A′ the blinded write key) under the domain "vellmoran/v1/pow/kv". The
// header carries the slot as it is; the relay stores the blob under the
// effective slot, which is also where readers fetch it.
//
// The proof of work takes about a second or two and runs on the caller's
// thread; every function that needs one takes the solver as a parameter
// whose default is the production search, so tests of the surrounding flows
// can pass a cheap one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/pow.hpp"
#include "crypto/sealing.hpp"
#include "crypto/wauth.hpp"

namespace qv::core {

// One channel message sealed into one relay slot (built by channel_send).
struct RelayRecord {
  crypto::SealedReplica blob{};
  crypto::Array<32> slot{};  // the leaf slot address of the send index
  // Where the record lives on the relay and where the peer fetches it: the
  // effective slot of `slot` and A′ with write authorisation, else `slot`.
  crypto::Array<32> address{};
  // A′ ‖ R ‖ s; present when the channel has write authorisation.
  std::optional<crypto::WriteAuthProof> write_proof;
};

// The only kind built here: an authorised write (sent as a PutV1).
inline constexpr std::uint8_t kAuthorizedWrite = 1;

struct RelayWriteHeader {
  std::uint8_t kind = kAuthorizedWrite;
  crypto::Array<64> signature{};  // R ‖ s
  crypto::Array<32> write_key{};  // A′, the blinded write public key
  std::uint64_t work = 0;         // the proof-of-work counter
  crypto::Array<32> slot{};       // the slot the proof was made for, sent as is
};

// The proof-of-work search: the smallest counter that passes for this
// domain, address and payload.
using PowSolver = std::function<std::uint64_t(crypto::ByteView domain, crypto::View<32> slot,
                                              crypto::ByteView payload)>;

// The header of a channel record: its signature and A′, and the work over
// effective_slot(record.slot, A′) and the blob. None when the record has no
// write proof (a channel set up without write authorisation cannot be
// written to a relay any more).
std::optional<RelayWriteHeader> pow_relay_write(const RelayRecord& record,
                                                const PowSolver& solve = crypto::solve_pow);

// The header of an invite write (the bundle, or an answer), signed with the
// invite's write key blinded for slot index `index`:
//   seed = HKDF-Expand(s, "vellmoran/v1/inv-wauth-seed", 32)
//   β    = HKDF-Expand(s, "vellmoran/v1/inv-wauth-blind" ‖ index (u64), 32)
// with the work over the effective slot and the payload. The seed, key and
// blinding value are wiped.
RelayWriteHeader authorize_relay_write(crypto::Key32 link_secret, std::uint64_t index,
                                       crypto::View<32> slot, crypto::ByteView payload,
                                       const PowSolver& solve = crypto::solve_pow);

// The relay address at which authorize_relay_write(s, index, slot, …)
// lands, computed from the public write key alone, so the other side of an
// invite can read it.
crypto::Array<32> invite_write_address(crypto::Key32 link_secret, std::uint64_t index,
                                       crypto::View<32> slot);

// The warning shown after `n` consecutive refused writes.
std::string rejected_writes_notice(std::uint32_t n);

}  // namespace qv::core
