/*
 * Implements the double-ratchet state machine. A sending chain and a receiving chain are each
 * stepped by HMAC to give one message key per message. The root key is re-derived by an X25519
 * ratchet step whenever a header shows a new peer ratchet key. Encryption advances the sending
 * chain in place, while decryption runs on a clone that is moved back only when the AEAD open
 * succeeds. Keys passed over while catching up go into a bounded list, and the state round-trips
 * through a fixed 179-byte form that omits that list and both counters.
 */
#include "crypto/ratchet.hpp"

#include <algorithm>
#include <limits>

#include "crypto/aead.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/x25519.hpp"
#include "platform/fatal.hpp"

namespace qv::crypto {
namespace {

// Used for the owner's counters, which stop at the maximum instead of wrapping back to 0.
void saturating_increment(std::uint32_t& v) {
  if (v != std::numeric_limits<std::uint32_t>::max()) ++v;
}

std::optional<Secret<32>> clone_optional(const std::optional<Secret<32>>& s) {
  if (!s) return std::nullopt;
  return s->clone();
}

// Reads a flag byte and the 32 bytes behind it; only a flag of exactly 1
// means present, and the bytes behind any other flag are ignored.
std::optional<Secret<32>> read_optional_key(ByteReader& r) {
  // The 32 key bytes are read whatever the flag says, so the reader is always left at the next
  // field.
  const bool present = r.u8() == 1;
  Secret<32> key;
  r.read_into(key.span());
  if (!present) return std::nullopt;
  return key;
}

}  // namespace

RatchetState::~RatchetState() { wipe_ratchet_state(*this); }

RatchetState RatchetState::clone() const {
  RatchetState c;
  c.root_key = root_key.clone();
  c.own_secret = own_secret.clone();
  c.remote_key = remote_key;
  c.sending_chain = clone_optional(sending_chain);
  c.receiving_chain = clone_optional(receiving_chain);
  c.ns = ns;
  c.nr = nr;
  c.pn = pn;
  // Reserving 65 matches skip_message_keys, which appends one entry before trimming the list back
  // to 64.
  c.skipped.reserve(kRatchetMaxSkippedKeys + 1);
  for (const SkippedKey& k : skipped) {
    c.skipped.push_back(SkippedKey{k.ratchet_key, k.n, k.message_key.clone()});
  }
  c.skipped_count = skipped_count;
  c.skipped_hits = skipped_hits;
  return c;
}

Array<kRatchetHeaderSize> encode_ratchet_header(const RatchetHeader& header) {
  Array<kRatchetHeaderSize> out;
  // The 40 bytes are 32 key bytes followed by PN and N as u32, and decode_ratchet_header reads
  // them in the same order.
  ByteWriter(out).bytes(header.ratchet_key).u32(header.pn).u32(header.n);
  return out;
}

std::optional<RatchetHeader> decode_ratchet_header(ByteView bytes) {
  if (bytes.size() != kRatchetHeaderSize) return std::nullopt;
  ByteReader r(bytes);
  RatchetHeader h;
  h.ratchet_key = r.array<32>();
  h.pn = r.u32();
  h.n = r.u32();
  if (!r.at_end()) return std::nullopt;
  return h;
}

ChainStep chain_key_step(Key32 chain_key) {
  static constexpr std::uint8_t kMessage = 0x01, kChain = 0x02;
  ChainStep s;
  // The message key and the next chain key are separate HMAC outputs of the same chain key under
  // the one-byte inputs 0x01 and 0x02.
  hmac_sha256(chain_key, {ByteView(&kMessage, 1)}, s.message_key.span());
  hmac_sha256(chain_key, {ByteView(&kChain, 1)}, s.next_chain_key.span());
  return s;
}

std::expected<SecretBytes, RatchetError> ratchet_message_crypt(Key32 message_key, ByteView ad,
                                                               const RatchetHeader& header,
                                                               ByteView input,
                                                               CryptDirection direction) {
  Secret<56> okm;  // key (32) ‖ nonce (24), wiped when it goes
  // With no salt, the 56 output bytes split into the AEAD key (bytes 0..31) and nonce (bytes
  // 32..55), so each message key gives its own nonce.
  hkdf_sha256_into({}, message_key, as_bytes(label::kDrMsg), okm.span());
  const Key32 key = okm.view().first<32>();
  const Nonce24 nonce = okm.view().subspan<32, 24>();

  // The header is appended after the caller's ad, so a changed ratchet key, PN or N makes the open
  // fail.
  const Array<kRatchetHeaderSize> h = encode_ratchet_header(header);
  Bytes full_ad;
  full_ad.reserve(ad.size() + h.size());
  full_ad.insert(full_ad.end(), ad.begin(), ad.end());
  full_ad.insert(full_ad.end(), h.begin(), h.end());

  if (direction == CryptDirection::Seal) {
    // The output is one tag longer than the input: 100 plaintext bytes seal to 116.
    SecretBytes sealed(input.size() + kAeadTagSize);
    aead_seal_into(key, nonce, input, full_ad, sealed.span());
    return sealed;
  }
  std::optional<SecretBytes> opened = aead_open(key, nonce, input, full_ad);
  if (!opened) return std::unexpected(RatchetError::Crypto);
  return std::move(*opened);
}

std::expected<void, RatchetError> skip_message_keys(RatchetState& state, std::uint32_t until) {
  // Without a receiving chain, `until` is ignored and nothing changes.
  if (!state.receiving_chain) return {};
  // Every skipped key records the remote key it belongs to; a receiving
  // chain without one cannot come from any operation here.
  if (!state.remote_key) fatal("ckr varsa dhr da vardır");
  // The subtraction runs only when until exceeds nr, so it cannot wrap. With nr = 10 and until =
  // 5000, 4990 keys would be passed, and the call is refused before anything changes.
  if (until > state.nr && until - state.nr > kRatchetMaxSkip) {
    return std::unexpected(RatchetError::TooManySkipped);
  }
  // With until = 100, keep_from is 36, so the keys of numbers 36..99 (64 of them) are listed. With
  // until = 30, keep_from is 0.
  const std::uint32_t keep_from = until >= kRatchetMaxSkippedKeys
                                      ? until - static_cast<std::uint32_t>(kRatchetMaxSkippedKeys)
                                      : 0;
  state.skipped.reserve(kRatchetMaxSkippedKeys + 1);
  while (state.nr < until) {
    ChainStep step = chain_key_step(*state.receiving_chain);
    *state.receiving_chain = std::move(step.next_chain_key);
    // Keys below keep_from are still derived so the chain moves forward, but they are dropped.
    if (state.nr >= keep_from) {
      state.skipped.push_back(SkippedKey{*state.remote_key, state.nr, std::move(step.message_key)});
      // Erasing moves the later entries down; each move wipes its source,
      // and the dropped entry's key is wiped by its destructor.
      if (state.skipped.size() > kRatchetMaxSkippedKeys) state.skipped.erase(state.skipped.begin());
    }
    ++state.nr;
    // Counts every derived key, whether it was kept or not.
    saturating_increment(state.skipped_count);
  }
  return {};
}

namespace detail {

RootStep ratchet_root_step(Key32 root_key, Key32 dh_output) {
  Secret<64> okm;
  // The root key is the salt and the DH output the input key material. The 64 bytes split into the
  // new root key (first 32) and the chain key (last 32).
  hkdf_sha256_into(root_key, dh_output, as_bytes(label::kDrRoot), okm.span());
  return RootStep{Secret<32>(okm.view().first<32>()), Secret<32>(okm.view().subspan<32, 32>())};
}

RatchetState ratchet_init_initiator_with(X3dhSecret x3dh_secret, PeerRatchetKey peer_ratchet_key,
                                         OwnRatchetSecret own_secret) {
  RatchetState s;
  s.own_secret = Secret<32>(own_secret.bytes());
  s.remote_key.emplace();
  std::ranges::copy(peer_ratchet_key.bytes(), s.remote_key->begin());
  // Not tested for zero here: the peer key came inside a signed bundle and
  // already took part in the X3DH, which refuses keys of small order.
  std::optional<Secret<32>> dh = x25519(s.own_secret, peer_ratchet_key.bytes());
  const Secret<32> dh_output = dh ? std::move(*dh) : Secret<32>{};
  // A responder's first decrypt runs the same root step: its own secret with this side's public
  // ratchet key gives the same DH output over the same root, so its receiving chain equals this
  // sending chain.
  RootStep r = ratchet_root_step(x3dh_secret.bytes(), dh_output);
  s.root_key = std::move(r.root_key);
  s.sending_chain = std::move(r.chain_key);
  return s;
}

std::expected<SecretBytes, RatchetError> ratchet_decrypt_with(RatchetState& state, ByteView ad,
                                                              const RatchetHeader& header,
                                                              ByteView ciphertext,
                                                              std::optional<Key32> next_secret) {
  // Every change goes to this clone, so each early return leaves `state` untouched.
  RatchetState copy = state.clone();
  std::expected<SecretBytes, RatchetError> opened = std::unexpected(RatchetError::Crypto);

  // A hit needs both the ratchet key and the number to match. It bypasses the chains, so nr and
  // both chain keys stay as they were.
  const auto hit = std::find_if(copy.skipped.begin(), copy.skipped.end(), [&](const SkippedKey& k) {
    return k.ratchet_key == header.ratchet_key && k.n == header.n;
  });
  if (hit != copy.skipped.end()) {
    const Secret<32> message_key = std::move(hit->message_key);
    // Removed from the copy, so once this open succeeds the same key cannot open another message.
    copy.skipped.erase(hit);
    saturating_increment(copy.skipped_hits);
    opened = ratchet_message_crypt(message_key, ad, header, ciphertext, CryptDirection::Open);
  } else {
    // Also taken when no remote key exists yet, as on a fresh responder's first message.
    if (!copy.remote_key || *copy.remote_key != header.ratchet_key) {
      // DH ratchet step: close the current receiving chain up to PN, then
      // derive the new receiving chain and a new sending chain.
      if (auto r = skip_message_keys(copy, header.pn); !r) return std::unexpected(r.error());
      // dh1 uses the old own secret to match the peer's sending chain. dh2 uses the fresh secret,
      // whose public key goes into this side's next headers.
      const std::optional<Secret<32>> dh1 = x25519(copy.own_secret, header.ratchet_key);
      if (!dh1) return std::unexpected(RatchetError::Crypto);
      Secret<32> fresh = next_secret ? Secret<32>(*next_secret) : Secret<32>::random();
      const std::optional<Secret<32>> dh2 = x25519(fresh, header.ratchet_key);
      if (!dh2) return std::unexpected(RatchetError::Crypto);
      // PN records how many messages went out on the chain being closed, before Ns restarts at 0.
      copy.pn = copy.ns;
      copy.ns = 0;
      copy.nr = 0;
      copy.remote_key = header.ratchet_key;
      // The receiving chain is derived first and the sending chain second, from the root that the
      // first step updated.
      RootStep recv = ratchet_root_step(copy.root_key, *dh1);
      copy.root_key = std::move(recv.root_key);
      copy.receiving_chain = std::move(recv.chain_key);
      RootStep send = ratchet_root_step(copy.root_key, *dh2);
      copy.root_key = std::move(send.root_key);
      copy.sending_chain = std::move(send.chain_key);
      copy.own_secret = std::move(fresh);  // the old secret is overwritten
    }
    // Catches up within the current chain. Nothing happens when header.n is at or below nr.
    if (auto r = skip_message_keys(copy, header.n); !r) return std::unexpected(r.error());
    if (!copy.receiving_chain) return std::unexpected(RatchetError::NoReceivingChain);
    ChainStep step = chain_key_step(*copy.receiving_chain);
    *copy.receiving_chain = std::move(step.next_chain_key);
    // For example, with nr = 3 and n = 5, keys 3 and 4 are listed, key 5 is used for this message,
    // and nr ends at 6.
    ++copy.nr;
    opened = ratchet_message_crypt(step.message_key, ad, header, ciphertext, CryptDirection::Open);
  }

  if (!opened) return std::unexpected(RatchetError::Crypto);  // the copy is wiped as it goes
  // Reached only after a successful open: the clone's chains, list and counters replace the
  // caller's state.
  state = std::move(copy);
  return opened;
}

void put_optional_key(ByteWriter& out, const std::optional<Secret<32>>& key) {
  if (key) {
    // Both branches write 33 bytes, which keeps every later stored field at a fixed offset.
    out.u8(1).bytes(key->view());
  } else {
    out.u8(0).fill(32, 0);
  }
}

void put_optional_key(ByteWriter& out, const std::optional<Array<32>>& key) {
  if (key) {
    out.u8(1).bytes(*key);
  } else {
    out.u8(0).fill(32, 0);
  }
}

}  // namespace detail

RatchetState ratchet_init_initiator(X3dhSecret x3dh_secret, PeerRatchetKey peer_ratchet_key) {
  // The own secret is drawn here, and the detail variant takes it as a parameter.
  const Secret<32> own = Secret<32>::random();
  return detail::ratchet_init_initiator_with(x3dh_secret, peer_ratchet_key, OwnRatchetSecret(own));
}

RatchetState ratchet_init_responder(X3dhSecret x3dh_secret, OwnRatchetSecret own_ratchet_secret) {
  RatchetState s;
  // With no remote key and no chains, the first decrypt always takes the DH-step branch.
  s.root_key = Secret<32>(x3dh_secret.bytes());
  s.own_secret = Secret<32>(own_ratchet_secret.bytes());
  return s;
}

std::expected<RatchetMessage, RatchetError> ratchet_encrypt(RatchetState& state, ByteView ad,
                                                            ByteView plaintext) {
  if (!state.sending_chain) return std::unexpected(RatchetError::NoSendingChain);
  // The chain advances and Ns increments before sealing, so the first message on a chain carries N
  // = 0.
  ChainStep step = chain_key_step(*state.sending_chain);
  *state.sending_chain = std::move(step.next_chain_key);
  RatchetMessage m;
  // The public key is recomputed from own_secret on every call.
  m.header = RatchetHeader{x25519_public(state.own_secret), state.pn, state.ns};
  ++state.ns;
  auto sealed =
      ratchet_message_crypt(step.message_key, ad, m.header, plaintext, CryptDirection::Seal);
  if (!sealed) return std::unexpected(sealed.error());
  // Copied out of the wiping holder into the message's plain byte buffer.
  m.ciphertext.assign(sealed->view().begin(), sealed->view().end());
  return m;
}

std::expected<SecretBytes, RatchetError> ratchet_decrypt(RatchetState& state, ByteView ad,
                                                         const RatchetHeader& header,
                                                         ByteView ciphertext) {
  return detail::ratchet_decrypt_with(state, ad, header, ciphertext, std::nullopt);
}

Secret<kRatchetStateSize> encode_ratchet_state(const RatchetState& state) {
  Secret<kRatchetStateSize> out;
  ByteWriter w(out.span());
  // The layout is root (32), own secret (32), three flagged keys of 33 each, Ns, Nr and PN (4
  // each) and a count (4): 64 + 99 + 12 + 4 = 179.
  w.bytes(state.root_key.view()).bytes(state.own_secret.view());
  detail::put_optional_key(w, state.remote_key);
  detail::put_optional_key(w, state.sending_chain);
  detail::put_optional_key(w, state.receiving_chain);
  w.u32(state.ns).u32(state.nr).u32(state.pn);
  w.u32(0);  // skipped keys are never stored
  return out;
}

std::optional<RatchetState> decode_ratchet_state(ByteView bytes) {
  // Only a lower bound, so longer input is accepted.
  if (bytes.size() < kRatchetStateSize) return std::nullopt;
  ByteReader r(bytes);
  RatchetState s;
  r.read_into(s.root_key.span());
  r.read_into(s.own_secret.span());
  // Same flag rule as read_optional_key, written out here because remote_key is a plain array, not
  // a Secret.
  const bool has_remote = r.u8() == 1;
  const Array<32> remote = r.array<32>();
  if (has_remote) s.remote_key = remote;
  s.sending_chain = read_optional_key(r);
  s.receiving_chain = read_optional_key(r);
  s.ns = r.u32();
  s.nr = r.u32();
  s.pn = r.u32();
  const std::uint32_t count = r.u32();
  // More than the list ever holds, or a receiving chain without the remote
  // key its skipped keys would be filed under, would only stop the process
  // later: refuse them here.
  if (count > kRatchetMaxSkippedKeys) return std::nullopt;
  // The product is at most 64 × 68 = 4352, because the count has already been checked.
  if (r.remaining() < kRatchetSkippedEntrySize * count) return std::nullopt;
  if (s.receiving_chain && !s.remote_key) return std::nullopt;
  s.skipped.reserve(kRatchetMaxSkippedKeys + 1);
  for (std::uint32_t i = 0; i < count; ++i) {
    SkippedKey k;
    k.ratchet_key = r.array<32>();
    k.n = r.u32();
    r.read_into(k.message_key.span());
    s.skipped.push_back(std::move(k));
  }
  if (!r.ok()) return std::nullopt;
  return s;
}

void wipe_ratchet_state(RatchetState& state) {
  state.root_key.wipe();
  if (state.sending_chain) state.sending_chain->wipe();
  if (state.receiving_chain) state.receiving_chain->wipe();
  state.sending_chain.reset();
  state.receiving_chain.reset();
  // Message keys are zeroed before clear() destroys the entries. The remote key, own secret,
  // message numbers and counters are not touched here.
  for (SkippedKey& k : state.skipped) k.message_key.wipe();
  state.skipped.clear();
}

}  // namespace qv::crypto
