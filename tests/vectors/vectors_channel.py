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


# The record of the proof-of-work entry: a tag whose search ends early (found
# once by trying tags in order), so the generator and the test stay quick.
POW_RECORD_TAG = "t19"


def build_entries(base):
    e = []
    record = pow_record(base, POW_RECORD_TAG)
    e.append(base.entry("pow_relay_write", record, pow_relay_write(record)))

    for tag, index in [("bundle", 2**64 - 1), ("answer-0", 0), ("answer-5", 5)]:
        args = {"link_secret": base.rb(f"invite-address/{tag}/secret", 32), "index": index,
                "slot": base.rb(f"invite-address/{tag}/slot", 32)}
        e.append(base.entry("invite_write_address", args, invite_write_address(base, **args)))
    return e
