/*
 * Seals replica data into fixed-size AEAD blobs, and also provides a small nonce-prefixed seal. A
 * replica plaintext is a 4-byte length, the data and fill up to a fixed size, so every blob has
 * one size whatever the data. The AEAD key is derived from the caller's key, and the slot and
 * counter are bound as associated data. Opening tries the version-2 form with its stored nonce,
 * then the version-1 form, whose nonce is derived from the key and counter. The detail functions
 * take the nonce and fill from the caller, giving deterministic output.
 */
#include "crypto/sealing.hpp"

#include <algorithm>

#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "platform/fatal.hpp"
#include "platform/random.hpp"

namespace qv::crypto {
namespace {

constexpr std::uint8_t kVersion1 = 0x01;
constexpr std::uint8_t kVersion2 = 0x02;

// The version byte, the slot and the 8-byte counter. A blob opened under another version, slot or
// counter fails authentication.
Array<41> replica_ad(std::uint8_t version, Slot slot, std::uint64_t counter) {
  Array<41> ad;
  ByteWriter(ad).u8(version).bytes(slot).u64(counter);
  return ad;
}

// Writes L ‖ data over the start of a plaintext buffer whose tail already
// holds the fill.
void put_length_and_data(std::span<std::uint8_t> plain, ByteView data) {
  // Writes only 4 + data bytes, leaving the fill behind them untouched.
  ByteWriter(plain.first(4 + data.size())).u32(static_cast<std::uint32_t>(data.size())).bytes(data);
}

std::expected<SealedReplica, SealError> seal_plaintext(Key32 key, Slot slot,
                                                       std::uint64_t counter, ByteView plain,
                                                       Nonce24 nonce) {
  const Secret<32> rk = replica_key(key);
  SealedReplica blob;
  // The blob is the nonce followed by the ciphertext with its tag.
  std::copy(nonce.begin(), nonce.end(), blob.begin());
  aead_seal_into(rk, nonce, plain, replica_ad(kVersion2, slot, counter),
                 std::span(blob).subspan(kAeadNonceSize));
  return blob;
}

// Checks the length field of an opened plaintext and cuts the data out.
std::expected<SecretBytes, SealError> take_data(SecretBytes plain, std::size_t expected_size) {
  // Each form has one plaintext size; any other size is refused before the length is read.
  if (plain.size() != expected_size) return std::unexpected(SealError::Malformed);
  ByteReader r(plain);
  // Read as 32 bits but held in 64, so the comparison below cannot overflow.
  const std::uint64_t len = r.u32();
  // Compared in 64 bits against what follows the field: no L can wrap.
  if (len > r.remaining()) return std::unexpected(SealError::Malformed);
  return SecretBytes(r.bytes(static_cast<std::size_t>(len)));
}

}  // namespace

Secret<32> replica_key(Key32 key) {
  Array<25> info;
  ByteWriter(info).str(label::kReplicaKey).u8(0);
  return hkdf_expand_key<32>(key, info);
}

std::expected<SealedReplica, SealError> seal_replica(Key32 key, Slot slot, std::uint64_t counter,
                                                     ByteView data) {
  // Over-long data is refused before any random bytes are drawn.
  if (data.size() > kReplicaMaxData) return std::unexpected(SealError::TooLong);
  // The whole buffer is drawn first, so the bytes behind the data are random.
  SecretBytes plain(kReplicaPlainSize);
  platform::random_bytes(plain.span());
  put_length_and_data(plain.span(), data);
  const Array<24> nonce = platform::random_array<24>();
  return seal_plaintext(key, slot, counter, plain, nonce);
}

std::expected<SecretBytes, SealError> open_replica(Key32 key, Slot slot, std::uint64_t counter,
                                                   ByteView blob) {
  if (blob.size() != kReplicaSize) return std::unexpected(SealError::BadBlobSize);
  const Secret<32> rk = replica_key(key);

  const Nonce24 stored_nonce = blob.first<kAeadNonceSize>();
  // Version 2 is tried first. If it authenticates but its length field is bad, Malformed is
  // returned and version 1 is not tried.
  if (auto plain = aead_open(rk, stored_nonce, blob.subspan(kAeadNonceSize),
                             replica_ad(kVersion2, slot, counter))) {
    return take_data(std::move(*plain), kReplicaPlainSize);
  }

  // Version 1 stored no nonce. It is derived from the caller's key (not the replica key) and the
  // counter, and the whole blob is the ciphertext.
  Array<35> nonce_info;
  ByteWriter(nonce_info).str(label::kReplicaNonce).u8(0).u64(counter);
  const Secret<24> v1_nonce = hkdf_expand_key<24>(key, nonce_info);
  if (auto plain = aead_open(rk, v1_nonce, blob, replica_ad(kVersion1, slot, counter))) {
    return take_data(std::move(*plain), kReplicaV1PlainSize);
  }
  // Neither form authenticated.
  return std::unexpected(SealError::Aead);
}

Bytes small_seal(Key32 key, ByteView ad, ByteView plaintext) {
  Array<32> drawn = platform::random_array<32>();
  // Only the first 24 of the 32 drawn bytes are the nonce; all 32 are wiped afterwards.
  Bytes out = detail::small_seal_with(key, ad, plaintext, std::span(drawn).first<24>());
  wipe(drawn);
  return out;
}

std::optional<SecretBytes> small_open(Key32 key, ByteView ad, ByteView sealed) {
  // Anything shorter than nonce plus tag cannot hold a seal.
  if (sealed.size() < kSmallSealOverhead) return std::nullopt;
  return aead_open(key, sealed.first<kAeadNonceSize>(), sealed.subspan(kAeadNonceSize), ad);
}

namespace detail {

std::expected<SealedReplica, SealError> seal_replica_with(Key32 key, Slot slot,
                                                          std::uint64_t counter, ByteView data,
                                                          Nonce24 nonce, ByteView fill) {
  if (data.size() > kReplicaMaxData) return std::unexpected(SealError::TooLong);
  // The fill must cover exactly the bytes after the data; any other length ends the process
  // through fatal.
  if (fill.size() != kReplicaMaxData - data.size()) fatal("mühür dolgusu boyu");
  SecretBytes plain(kReplicaPlainSize);
  std::copy(fill.begin(), fill.end(), plain.data() + 4 + data.size());
  put_length_and_data(plain.span(), data);
  return seal_plaintext(key, slot, counter, plain, nonce);
}

Bytes small_seal_with(Key32 key, ByteView ad, ByteView plaintext, Nonce24 nonce) {
  // Output layout is nonce ‖ ciphertext ‖ tag.
  Bytes out(kAeadNonceSize + plaintext.size() + kAeadTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  aead_seal_into(key, nonce, plaintext, ad, std::span(out).subspan(kAeadNonceSize));
  return out;
}

}  // namespace detail
}  // namespace qv::crypto
