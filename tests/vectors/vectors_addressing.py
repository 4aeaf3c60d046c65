"""Known answers of relay addressing: address chains and leaves, effective
slots, version-3 onion addresses and base32, onion rotations, blinded write
keys and their proofs, and the proof-of-work pre-image and Argon2id hash.

Written independently of the C++ code: base32 by hand (checked against the
standard library), SHA3-256 from hashlib, HKDF from the base module, and a
small Edwards25519 implementation (extended coordinates, RFC 8032 style)
for the write keys, checked against RFC 8032 test 1 before use. Argon2id
comes from the Debian `argon2` tool, like the base module's.
"""

import base64
import hashlib
import subprocess
import struct

# ---------------------------------------------------------------- base32

ALPHABET = "abcdefghijklmnopqrstuvwxyz234567"


def base32_encode(data):
    bits, acc, out = 0, 0, []
    for byte in data:
        acc = (acc << 8) | byte
        bits += 8
        while bits >= 5:
            bits -= 5
            out.append(ALPHABET[(acc >> bits) & 31])
        acc &= (1 << bits) - 1
    if bits:
        out.append(ALPHABET[(acc << (5 - bits)) & 31])
    return "".join(out)


def base32_decode(text):
    """Bytes, or None: lower-case alphabet only, and the bits left after the
    last full byte must be zero."""
    bits, acc, out = 0, 0, bytearray()
    for ch in text:
        v = ALPHABET.find(ch)
        if v < 0:
            return None
        acc = (acc << 5) | v
        bits += 5
        if bits >= 8:
            bits -= 8
            out.append(acc >> bits)
            acc &= (1 << bits) - 1
    return bytes(out) if acc == 0 else None


# ---------------------------------------------------------------- onion v3

def onion_v3_address(public_key):
    checksum = hashlib.sha3_256(b".onion checksum" + public_key + b"\x03").digest()[:2]
    return base32_encode(public_key + checksum + b"\x03")


def is_valid_onion_v3(text):
    raw = text.encode("latin-1")
    if len(raw) < 6:
        return False
    host = raw[:-6] if raw.endswith(b".onion") else raw
    if len(host) != 56 or any(chr(c) not in ALPHABET for c in host):
        return False
    decoded = base32_decode(host.decode())
    if decoded is None or len(decoded) != 35 or decoded[34] != 3:
        return False
    return onion_v3_address(decoded[:32]) == host.decode()


# ---------------------------------------------------------------- Edwards25519

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)
IDENTITY = (0, 1, 1, 0)


def _recover_x(y, sign):
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P:
        return None
    return P - x if (x & 1) != sign else x


def point_add(a, b):
    pa = (a[1] - a[0]) * (b[1] - b[0]) % P
    pb = (a[1] + a[0]) * (b[1] + b[0]) % P
    pc = 2 * a[3] * b[3] * D % P
    pd = 2 * a[2] * b[2] % P
    e, f, g, h = pb - pa, pd - pc, pd + pc, pb + pa
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def point_mul(s, pt):
    acc = IDENTITY
    while s:
        if s & 1:
            acc = point_add(acc, pt)
        pt = point_add(pt, pt)
        s >>= 1
    return acc


def point_eq(a, b):
    return (a[0] * b[2] - b[0] * a[2]) % P == 0 and (a[1] * b[2] - b[1] * a[2]) % P == 0


def compress(pt):
    zinv = pow(pt[2], P - 2, P)
    x, y = pt[0] * zinv % P, pt[1] * zinv % P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def decompress(b):
    """The point of a canonical encoding, or None."""
    v = int.from_bytes(b, "little")
    y, sign = v & ((1 << 255) - 1), v >> 255
    if y >= P:
        return None
    x = _recover_x(y, sign)
    if x is None:
        return None
    return (x, y, 1, x * y % P)


BASE = (_recover_x(4 * pow(5, P - 2, P) % P, 0), 4 * pow(5, P - 2, P) % P, 1, 0)
BASE = (BASE[0], BASE[1], 1, BASE[0] * BASE[1] % P)


def accepted_write_key(b):
    """A write key is accepted when it is a canonical encoding of a point of
    the prime-order subgroup other than the neutral point (so neither of small
    order nor carrying a torsion component)."""
    pt = decompress(b)
    if pt is None or point_eq(point_mul(8, pt), IDENTITY):
        return None
    return pt if point_eq(point_mul(L, pt), IDENTITY) else None


def scalar_of(b):
    return int.from_bytes(b, "little") % L


def hash_to_scalar(*parts):
    return scalar_of(hashlib.sha512(b"".join(parts)).digest())


def s32(n):
    return n.to_bytes(32, "little")


def ed25519_self_check():
    """RFC 8032 7.1 test 1, signed and verified with the arithmetic above."""
    secret = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
    h = hashlib.sha512(secret).digest()
    a = int.from_bytes(h[:32], "little")
    a = (a & ((1 << 254) - 8)) | (1 << 254)
    pub = compress(point_mul(a, BASE))
    assert pub.hex() == "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "ed25519 public key"
    r = hash_to_scalar(h[32:])
    big_r = compress(point_mul(r, BASE))
    sig = big_r + s32((r + hash_to_scalar(big_r, pub) * a) % L)
    assert sig.hex() == ("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"), "ed25519 signature"
    assert ed25519_verify(pub, sig, b"")
    assert decompress(compress(BASE)) is not None and point_eq(point_mul(L, BASE), IDENTITY)


def ed25519_verify(pub, sig, msg):
    a, r = decompress(pub), decompress(sig[:32])
    s = int.from_bytes(sig[32:], "little")
    if a is None or r is None or s >= L:
        return False
    c = hash_to_scalar(sig[:32], pub, msg)
    return point_eq(point_mul(s, BASE), point_add(r, point_mul(c, a)))


# ---------------------------------------------------------------- write authorisation

def wauth_key_from_seed(base, seed):
    return s32(hash_to_scalar(b"vellmoran/v1/wauth-gen", seed)), base.hkdf_expand(seed, b"vellmoran/v1/wauth-prefix", 32)


def wauth_public_key(scalar):
    return compress(point_mul(scalar_of(scalar), BASE))


def blind_public_key(public_key, blinding):
    pt = accepted_write_key(public_key)
    if pt is None:
        return None
    return compress(point_mul(scalar_of(blinding), pt))


def wauth_sign_blinded_with(scalar, nonce_prefix, blinding, message):
    x_blinded = scalar_of(blinding) * scalar_of(scalar) % L
    a_blinded = compress(point_mul(x_blinded, BASE))
    r = hash_to_scalar(b"vellmoran/v1/wauth-nonce", nonce_prefix, blinding, message)
    big_r = compress(point_mul(r, BASE))
    c = hash_to_scalar(big_r, a_blinded, message)
    proof = a_blinded + big_r + s32((r + c * x_blinded) % L)
    assert ed25519_verify(a_blinded, proof[32:], message), "proof does not verify"
    return proof


def wauth_message_digest(slot, payload):
    return hashlib.sha256(b"vellmoran/v1/wauth-msg" + slot + hashlib.sha256(payload).digest()).digest()


# ---------------------------------------------------------------- address chains and rotations

def step(base, key, label, steps):
    for _ in range(steps):
        key = base.hkdf_expand(key, label, 32)
    return key


def derive_address_chains(base, secret, a, b):
    def chain(first, second):
        root = base.hkdf_sha256(secret, first + second, b"vellmoran/v1/addr-root", 32)
        return base.hkdf_expand(root, b"vellmoran/v1/addr-chain/init", 32)
    return chain(a, b), chain(b, a)


def address_leaf_at(base, chain_key, chain_index, n):
    if n < chain_index:
        return None
    return base.hkdf_expand(step(base, chain_key, b"vellmoran/v1/addr-chain/next", n - chain_index),
                            b"vellmoran/v1/addr-leaf", 96)


def effective_slot(slot, blinded_write_key):
    return hashlib.sha256(b"vellmoran/v1/eff-slot" + slot + blinded_write_key).digest()


def new_onion_rotation(base, root, context):
    return base.hkdf_sha256(root, b"", b"vellmoran/v1/onion-rot-root" + context, 32)


def onion_rotation_seed(base, key, index, n):
    if n < index:
        return None
    return base.hkdf_expand(step(base, key, b"vellmoran/v1/onion-rot-next", n - index),
                            b"vellmoran/v1/onion-rot-seed", 32)


# ---------------------------------------------------------------- proof of work

def pow_preimage(domain, slot, payload):
    return hashlib.sha256(b"vellmoran/v1/pow/pre" + domain + slot + payload).digest()


def pow_argon2_hash(domain, slot, payload, counter):
    password = hashlib.sha256(domain + payload + struct.pack("<Q", counter)).digest()
    # The tool takes the password raw on standard input and the salt as an
    # argument, which cannot hold a zero byte: the slots below have none.
    assert 0 not in slot
    res = subprocess.run(["argon2", slot, "-id", "-t", "3", "-k", "65536", "-p", "1", "-l", "32", "-r"],
                         input=password, capture_output=True, check=True)
    return bytes.fromhex(res.stdout.decode().strip())


def slot_without_zero(base, seed):
    for i in range(100):
        s = base.rb(f"{seed}/{i}", 32)
        if 0 not in s:
            return s
    raise AssertionError("no slot without a zero byte")


# ---------------------------------------------------------------- entries

def _or_none(v):
    return "none" if v is None else v


def build_entries(base):
    ed25519_self_check()
    for n in (0, 1, 5, 32, 35):
        data = base.rb(f"base32/check/{n}", n)
        assert base32_encode(data) == base64.b32encode(data).decode().lower().rstrip("=")
        assert base32_decode(base32_encode(data)) == data
    e = []
    rb, entry = base.rb, base.entry

    # Address chains: both directions of one pair, and the leaves of a chain
    # restored at a later index.
    for tag in ("pair-1", "pair-2"):
        args = {"secret": rb(f"addr/{tag}/secret", 32), "a": rb(f"addr/{tag}/a", 32), "b": rb(f"addr/{tag}/b", 32)}
        first, second = derive_address_chains(base, **args)
        e.append(entry("derive_address_chains", args, first + second))
    chain_key = rb("addr/leaf/chain-key", 32)
    for chain_index, n in [(0, 0), (0, 1), (0, 5), (7, 7), (7, 12), (7, 6), (2**64 - 2, 2**64 - 1)]:
        args = {"chain_key": chain_key, "chain_index": chain_index, "n": n}
        e.append(entry("address_leaf_at", args, _or_none(address_leaf_at(base, chain_key, chain_index, n))))

    for tag in ("one", "two"):
        args = {"slot": rb(f"eff/{tag}/slot", 32), "blinded_write_key": rb(f"eff/{tag}/key", 32)}
        e.append(entry("effective_slot", args, effective_slot(**args)))

    # Onion addresses and base32.
    for key in (rb("onion/key-1", 32), bytes(32), b"\xff" * 32):
        e.append(entry("onion_v3_address", {"public_key": key}, onion_v3_address(key)))
    good = onion_v3_address(rb("onion/key-1", 32))
    flipped = good[:10] + ("b" if good[10] != "b" else "c") + good[11:]
    key4 = rb("onion/key-1", 32)  # version 4 with the checksum that version would have
    wrong_version = base32_encode(key4 + hashlib.sha3_256(b".onion checksum" + key4 + b"\x04").digest()[:2] + b"\x04")
    for text in [good, good + ".onion", good.upper(), good + ".ONION", good + ".onion/", flipped,
                 wrong_version, good[:-1], ".onion", "duckduckgogg42xjoc72x3sjasowoarfbgcmvfimaftt6twagswzczad"]:
        e.append(entry("is_valid_onion_v3", {"text": text}, "true" if is_valid_onion_v3(text) else "false"))
    for n in (0, 1, 4, 32, 37):
        data = rb(f"base32/{n}", n)
        e.append(entry("base32_encode", {"bytes": data}, base32_encode(data)))
    for text in ["", "ae", "af", "aaaaaaaa", "mzxw6ytboi", "MZXW6YTBOI", "mzxw6ytb0i", "mzxw6===", "a"]:
        e.append(entry("base32_decode", {"text": text}, _or_none(base32_decode(text))))

    # Onion rotations: the key of a new rotation, and seeds around an index.
    root = rb("rot/root", 32)
    for context in (b"grp-wrap", b"other"):
        args = {"root": root, "context": context, "start_index": 3}
        e.append(entry("new_onion_rotation", args, new_onion_rotation(base, root, context)))
    rot_key = new_onion_rotation(base, root, b"grp-wrap")
    for n in (3, 4, 10, 2):
        args = {"key": rot_key, "index": 3, "n": n}
        e.append(entry("onion_rotation_seed", args, _or_none(onion_rotation_seed(base, rot_key, 3, n))))

    # Write keys, blinding and proofs.
    seed = rb("wauth/seed", 32)
    scalar, prefix = wauth_key_from_seed(base, seed)
    public = wauth_public_key(scalar)
    e.append(entry("wauth_key_from_seed", {"seed": seed}, scalar + prefix))
    e.append(entry("wauth_public_key", {"seed": seed}, public))
    order8 = None
    for y in range(2, 100):  # a point of order 8, from the torsion part of some curve point
        pt = decompress(s32(y))
        if pt is None:
            continue
        t = point_mul(L, pt)
        if not point_eq(point_mul(4, t), IDENTITY):
            order8 = t
            break
    assert order8 is not None
    torsioned = compress(point_add(decompress(public), order8))
    assert decompress(torsioned) is not None
    blind = rb("wauth/blind", 32)
    for key, blinding in [(public, blind), (public, b"\xff" * 32), (public, s32(L)), (public, bytes(32)),
                          (compress(order8), blind), (s32(1), blind), (torsioned, blind),
                          ((P + 1).to_bytes(32, "little"), blind), (s32(2), blind)]:
        # (order 8, neutral, torsioned, non-canonical neutral, not on the curve)
        args = {"public_key": key, "blinding": blinding}
        e.append(entry("blind_public_key", args, _or_none(blind_public_key(key, blinding))))
    slot, payload = rb("wauth/slot", 32), rb("wauth/payload", 4096)
    digest = wauth_message_digest(slot, payload)
    e.append(entry("wauth_message_digest", {"slot": slot, "payload": payload}, digest))
    e.append(entry("wauth_message_digest", {"slot": slot, "payload": b""}, wauth_message_digest(slot, b"")))
    for blinding, message in [(blind, digest), (b"\xff" * 32, digest), (blind, b"")]:
        proof = wauth_sign_blinded_with(scalar, prefix, blinding, message)
        assert proof[:32] == blind_public_key(public, blinding)
        e.append(entry("wauth_sign_blinded", {"seed": seed, "blinding": blinding, "message": message}, proof))
    # The core with a raw scalar that is not reduced.
    raw_scalar = b"\xee" * 32
    args = {"scalar": raw_scalar, "nonce_prefix": rb("wauth/raw/prefix", 32), "blinding": blind, "message": digest}
    e.append(entry("wauth_sign_blinded_with", args, wauth_sign_blinded_with(**args)))

    # Proof of work.
    for tag, domain, payload_len in [("kv", b"vellmoran/v1/pow/kv", 4096), ("grp", b"vellmoran/v1/pow/grp", 100)]:
        slot = slot_without_zero(base, f"pow/{tag}/slot")
        payload = rb(f"pow/{tag}/payload", payload_len)
        args = {"domain": domain, "slot": slot, "payload": payload}
        e.append(entry("pow_preimage", args, pow_preimage(**args)))
        args = dict(args, counter=2**40 + 17 if tag == "kv" else 0)
        e.append(entry("pow_argon2_hash", args, pow_argon2_hash(**args)))
    return e
