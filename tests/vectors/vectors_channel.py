"""Known answers of the one-to-one channel and its relay writes.

Written from the formats alone, on the primitives of make_crypto_vectors.py and
the Edwards25519, write-key and proof-of-work helpers of vectors_addressing.py;
nothing here calls the C++.

- pow_relay_write: the header of a sealed record with a write proof
  A' || R || s: kind 1, signature R || s, write key A', and the smallest counter
  c from 0 with SHA-256(pre || c) of at least 22 leading zero bits and
  Argon2id(SHA-256("vellmoran/v1/pow/kv" || blob || c), salt = address,
  64 MiB, 3 passes, 1 lane) of at least one, where
  address = SHA-256("vellmoran/v1/eff-slot" || slot || A') and
  pre = SHA-256("vellmoran/v1/pow/pre" || "vellmoran/v1/pow/kv" || address || blob).
- invite_write_address: the effective slot of the invite's write key blinded
  for an index: seed = HKDF-Expand(s, "vellmoran/v1/inv-wauth-seed", 32),
  blinding = HKDF-Expand(s, "vellmoran/v1/inv-wauth-blind" || index (u64), 32).
- channel_send: a channel read from its checkpoint seals a frame: ratchet
  encryption with the pair id as associated data (the ratchet code of
  vectors_pairing.py), the leaf of the send cursor (slot, blob key, blinding),
  the message header || ciphertext sealed for (slot, cursor) with the given
  nonce and fill, and with write authorisation the blinded proof over
  (slot, blob) and the effective slot. The answer is the record
  (blob || slot || address || proof) followed by the checkpoint written
  afterwards, which first moves both chains up to their cursors.

Checkpoint: L (u32) || ratchet state (L) || send base (u64) || send key ||
recv base (u64) || recv key || send cursor (u64) || recv cursor (u64) ||
n (u16) || pair id (n) || flag [|| own write seed || peer write key] ||
empty rounds (u32); a checkpoint may end after the pair id or after the
write-authorisation fields.
"""

import hashlib
import importlib.util
import os
import struct

POW_KV = b"vellmoran/v1/pow/kv"
PREFILTER_BITS = 22


def _sibling(name):
    here = os.path.dirname(os.path.abspath(__file__))
    loader = importlib.util.spec_from_file_location(name, os.path.join(here, name + ".py"))
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    return module


addressing = _sibling("vectors_addressing")
pairing = _sibling("vectors_pairing")


def leading_zero_bits(b):
    n = 0
    for byte in b:
        if byte:
            return n + 8 - byte.bit_length()
        n += 8
    return n


def solve_pow(domain, address, payload):
    """The smallest counter passing the filter and the Argon2id test."""
    absorbed = hashlib.sha256(addressing.pow_preimage(domain, address, payload))
    counter = 0
    while True:
        h = absorbed.copy()
        h.update(struct.pack("<Q", counter))
        if leading_zero_bits(h.digest()) >= PREFILTER_BITS:
            if leading_zero_bits(addressing.pow_argon2_hash(domain, address, payload, counter)) >= 1:
                return counter
        counter += 1


def pow_record(base, tag):
    """A record as a channel with write authorisation seals it."""
    blob, slot = base.rb(f"pow-record/{tag}/blob", 4096), base.rb(f"pow-record/{tag}/slot", 32)
    scalar, prefix = addressing.wauth_key_from_seed(base, base.rb(f"pow-record/{tag}/seed", 32))
    proof = addressing.wauth_sign_blinded_with(scalar, prefix, base.rb(f"pow-record/{tag}/blind", 32),
                                               addressing.wauth_message_digest(slot, blob))
    address = addressing.effective_slot(slot, proof[:32])
    return {"blob": blob, "slot": slot, "address": address, "write_proof": proof}


def pow_relay_write(record):
    a_blinded, signature = record["write_proof"][:32], record["write_proof"][32:]
    address = addressing.effective_slot(record["slot"], a_blinded)
    work = solve_pow(POW_KV, address, record["blob"])
    return bytes([1]) + signature + a_blinded + struct.pack("<Q", work) + record["slot"]


def invite_write_address(base, link_secret, index, slot):
    seed = base.hkdf_expand(link_secret, b"vellmoran/v1/inv-wauth-seed", 32)
    blinding = base.hkdf_expand(link_secret, b"vellmoran/v1/inv-wauth-blind" + struct.pack("<Q", index), 32)
    scalar, _ = addressing.wauth_key_from_seed(base, seed)
    return addressing.effective_slot(slot, addressing.blind_public_key(addressing.wauth_public_key(scalar), blinding))


# ---------------------------------------------------------------- channel

def decode_ratchet(b):
    assert len(b) == 179

    def opt(at):
        return b[at + 1:at + 33] if b[at] == 1 else None
    ns, nr, pn, skipped = struct.unpack("<IIII", b[163:179])
    assert skipped == 0
    return pairing.Ratchet(b[0:32], b[32:64], dhr=opt(64), cks=opt(97), ckr=opt(130), ns=ns, nr=nr, pn=pn)


def decode_checkpoint(b):
    (length,) = struct.unpack_from("<I", b, 0)
    ch = {"ratchet": decode_ratchet(b[4:4 + length])}
    p = 4 + length
    ch["send_base"], ch["send_key"] = struct.unpack_from("<Q", b, p)[0], b[p + 8:p + 40]
    ch["recv_base"], ch["recv_key"] = struct.unpack_from("<Q", b, p + 40)[0], b[p + 48:p + 80]
    ch["send_cursor"], ch["recv_cursor"], n = struct.unpack_from("<QQH", b, p + 80)
    q = p + 98 + n
    ch["pair_id"] = b[p + 98:q]
    ch["write_auth"] = len(b) > q and b[q] == 1
    assert len(b) == q or b[q] in (0, 1)
    rest = q + (65 if ch["write_auth"] else 1)
    if ch["write_auth"]:
        ch["own_write_seed"], ch["peer_write_key"] = b[q + 1:q + 33], b[q + 33:q + 65]
        assert addressing.accepted_write_key(ch["peer_write_key"]) is not None
    ch["empty_rounds"] = struct.unpack_from("<I", b, rest)[0] if len(b) >= rest + 4 else 0
    return ch


def step_chain(base, key, steps):
    return addressing.step(base, key, b"vellmoran/v1/addr-chain/next", steps)


def encode_as_stored(ch, short=False):
    """The checkpoint bytes of a channel as it stands (stored bytes may have
    bases below their cursors); `short` ends them after the pair id, the
    oldest form."""
    state = ch["ratchet"].encode()
    out = (struct.pack("<I", len(state)) + state + struct.pack("<Q", ch["send_base"]) + ch["send_key"]
           + struct.pack("<Q", ch["recv_base"]) + ch["recv_key"]
           + struct.pack("<QQH", ch["send_cursor"], ch["recv_cursor"], len(ch["pair_id"])) + ch["pair_id"])
    if short:
        return out
    if ch["write_auth"]:
        out += b"\x01" + ch["own_write_seed"] + ch["peer_write_key"]
    else:
        out += b"\x00"
    return out + struct.pack("<I", ch["empty_rounds"])


def encode_checkpoint(base, ch):
    """The checkpoint as written: both chains move up to their cursors first."""
    for side in ("send", "recv"):
        assert ch[f"{side}_base"] <= ch[f"{side}_cursor"]
        ch[f"{side}_key"] = step_chain(base, ch[f"{side}_key"], ch[f"{side}_cursor"] - ch[f"{side}_base"])
        ch[f"{side}_base"] = ch[f"{side}_cursor"]
    return encode_as_stored(ch)


def channel_send(base, channel, frame, nonce, fill):
    ch = decode_checkpoint(channel)
    assert len(frame) <= 3996 and len(fill) == 4052 - 56 - len(frame)
    header, ct = pairing.encrypt(base, ch["ratchet"], ch["pair_id"], frame)
    cursor = ch["send_cursor"]
    leaf = addressing.address_leaf_at(base, ch["send_key"], ch["send_base"], cursor)
    slot, blob_key, blinding = leaf[:32], leaf[32:64], leaf[64:]
    blob = base.seal_replica(blob_key, slot, cursor, header + ct, nonce, fill)
    proof, address = b"", slot
    if ch["write_auth"]:
        scalar, prefix = addressing.wauth_key_from_seed(base, ch["own_write_seed"])
        proof = addressing.wauth_sign_blinded_with(scalar, prefix, blinding,
                                                   addressing.wauth_message_digest(slot, blob))
        address = addressing.effective_slot(slot, proof[:32])
    ch["send_cursor"] = cursor + 1
    return blob + slot + address + proof + encode_checkpoint(base, ch)


def sample_channel(base, tag, write_auth, send_base, send_cursor, recv_base, recv_cursor, sent_before):
    """A channel of a pairing's invitee, a few messages into the talk."""
    rb = base.rb
    spk = rb(f"channel/{tag}/peer-spk", 32)
    ratchet = pairing.init_initiator(base, rb(f"channel/{tag}/x3dh", 32), base.x25519_public(spk),
                                     rb(f"channel/{tag}/own-ratchet", 32))
    own_id, peer_id = rb(f"channel/{tag}/own-id", 32), rb(f"channel/{tag}/peer-id", 32)
    for _ in range(sent_before):
        pairing.encrypt(base, ratchet, b"", b"earlier")
    send_key, recv_key = addressing.derive_address_chains(base, rb(f"channel/{tag}/drop", 32), own_id, peer_id)
    ch = {"ratchet": ratchet, "send_base": send_base, "send_key": step_chain(base, send_key, send_base),
          "recv_base": recv_base, "recv_key": step_chain(base, recv_key, recv_base),
          "send_cursor": send_cursor, "recv_cursor": recv_cursor,
          "pair_id": min(own_id, peer_id) + max(own_id, peer_id), "write_auth": write_auth,
          "empty_rounds": 7}
    if write_auth:
        ch["own_write_seed"] = rb(f"channel/{tag}/own-write-seed", 32)
        peer_scalar, _ = addressing.wauth_key_from_seed(base, rb(f"channel/{tag}/peer-write-seed", 32))
        ch["peer_write_key"] = addressing.wauth_public_key(peer_scalar)
    return ch


def channel_entries(base):
    e = []
    rb = base.rb
    # With write authorisation, chains behind their cursors and a message sent
    # before; and the oldest
    # stored form (no flag, no count) with the largest frame a record holds.
    for tag, write_auth, short, shape, frame in [
            ("write-auth", True, False, (2, 5, 1, 3, 1), b"\x00" + "merhaba dünya".encode()),
            ("oldest-form", False, True, (0, 0, 0, 0, 0), b"\x02" + rb("channel/oldest-form/frame", 3995))]:
        ch = sample_channel(base, tag, write_auth, *shape)
        channel = encode_as_stored(ch, short)
        if short:
            assert len(channel) == 4 + 179 + 98 + 64
        else:
            assert len(channel) == 414
        args = {"channel": channel, "frame": frame, "nonce": rb(f"channel/{tag}/nonce", 24),
                "fill": rb(f"channel/{tag}/fill", 4052 - 56 - len(frame))}
        e.append(base.entry("channel_send", args, channel_send(base, **args)))
    return e


# The record of the proof-of-work entry: a tag whose search ends early (found
# once by trying tags in order), so the generator and the test stay quick.
POW_RECORD_TAG = "t19"


def build_entries(base):
    e = channel_entries(base)
    record = pow_record(base, POW_RECORD_TAG)
    e.append(base.entry("pow_relay_write", record, pow_relay_write(record)))

    for tag, index in [("bundle", 2**64 - 1), ("answer-0", 0), ("answer-5", 5)]:
        args = {"link_secret": base.rb(f"invite-address/{tag}/secret", 32), "index": index,
                "slot": base.rb(f"invite-address/{tag}/slot", 32)}
        e.append(base.entry("invite_write_address", args, invite_write_address(base, **args)))
    return e
