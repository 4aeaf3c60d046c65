#!/usr/bin/env python3
"""Regenerate tests/vectors/crypto.json, the known answers for Vellmoran's crypto layer.

The answers come from an implementation that shares no code with the one under
test: ChaCha20, HChaCha20, Poly1305, XChaCha20-Poly1305 and X25519 are written
out here in plain Python, HKDF-SHA256 is built on hmac/hashlib, and Argon2id is
taken from the Debian `argon2` command-line tool.  Before writing anything the
primitives are checked against the published RFC 7748, RFC 5869, RFC 8439 and
XChaCha20-Poly1305 test vectors; any mismatch aborts the run.

All inputs are derived from SHA-256 of descriptive seed strings, so rerunning
the script reproduces the same file byte for byte.

Usage: python3 tests/vectors/make_crypto_vectors.py [--out PATH]   (stdlib only; needs `argon2`)
A test runs it with --out and compares, so the file never drifts from it.
"""

import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys

# ---------------------------------------------------------------- ChaCha20

MASK32 = 0xFFFFFFFF


def _rotl(v, n):
    return ((v << n) & MASK32) | (v >> (32 - n))


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK32; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK32; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK32; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK32; s[b] = _rotl(s[b] ^ s[c], 7)


def _rounds(state):
    s = list(state)
    for _ in range(10):
        _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13)
        _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12)
        _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
    return s


CONSTANTS = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)  # "expand 32-byte k"


def chacha20_block(key, counter, nonce12):
    state = list(CONSTANTS) + list(struct.unpack("<8I", key)) + [counter] + list(struct.unpack("<3I", nonce12))
    out = _rounds(state)
    return struct.pack("<16I", *[(x + y) & MASK32 for x, y in zip(out, state)])


def chacha20_xor(key, counter, nonce12, data):
    out = bytearray()
    for i in range(0, len(data), 64):
        ks = chacha20_block(key, counter + i // 64, nonce12)
        out += bytes(a ^ b for a, b in zip(data[i:i + 64], ks))
    return bytes(out)


def hchacha20(key, nonce16):
    state = list(CONSTANTS) + list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    s = _rounds(state)  # no feed-forward
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


# ---------------------------------------------------------------- Poly1305

def poly1305(key32, msg):
    r = int.from_bytes(key32[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key32[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        block = msg[i:i + 16] + b"\x01"
        acc = (acc + int.from_bytes(block, "little")) * r % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


# ---------------------------------------------------------------- AEAD

def _pad16(b):
    return b"\x00" * (-len(b) % 16)


def chacha20_poly1305_seal(key, nonce12, plaintext, ad):
    otk = chacha20_block(key, 0, nonce12)[:32]
    ct = chacha20_xor(key, 1, nonce12, plaintext)
    mac_data = ad + _pad16(ad) + ct + _pad16(ct) + struct.pack("<QQ", len(ad), len(ct))
    return ct + poly1305(otk, mac_data)


def xchacha20_poly1305_seal(key, nonce, plaintext, ad):
    subkey = hchacha20(key, nonce[:16])
    return chacha20_poly1305_seal(subkey, b"\x00" * 4 + nonce[16:], plaintext, ad)


# ---------------------------------------------------------------- X25519

P25519 = 2**255 - 19
A24 = 121665


def x25519(scalar, u_bytes):
    k = bytearray(scalar)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    k = int.from_bytes(k, "little")
    x1 = int.from_bytes(u_bytes, "little") & ((1 << 255) - 1)
    x2, z2, x3, z3, swap = 1, 0, x1, 1, 0
    for t in reversed(range(255)):
        bit = (k >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b = (x2 + z2) % P25519, (x2 - z2) % P25519
        aa, bb = a * a % P25519, b * b % P25519
        e = (aa - bb) % P25519
        c, d = (x3 + z3) % P25519, (x3 - z3) % P25519
        da, cb = d * a % P25519, c * b % P25519
        x3 = (da + cb) ** 2 % P25519
        z3 = x1 * (da - cb) ** 2 % P25519
        x2 = aa * bb % P25519
        z2 = e * (aa + A24 * e) % P25519
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, P25519 - 2, P25519) % P25519).to_bytes(32, "little")


BASE = (9).to_bytes(32, "little")


def x25519_public(secret):
    return x25519(secret, BASE)


# ---------------------------------------------------------------- HKDF-SHA256

def hkdf_extract(salt, ikm):
    return hmac.new(salt or b"\x00" * 32, ikm, hashlib.sha256).digest()


def hkdf_expand(prk, info, length):
    assert length <= 255 * 32
    okm, t, i = b"", b"", 1
    while len(okm) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        okm += t
        i += 1
    return okm[:length]


def hkdf_sha256(salt, ikm, info, length):
    return hkdf_expand(hkdf_extract(salt, ikm), info, length)


# ---------------------------------------------------------------- self-check

H = bytes.fromhex
LADIES = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip "
          b"for the future, sunscreen would be it.")


def self_check():
    """Check every primitive against published vectors; return the XChaCha A.3.1 output."""
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append(f"{name}:\n  got  {got.hex()}\n  want {want.hex()}")

    # RFC 7748 5.2, first vector.
    check("RFC 7748 5.2 #1",
          x25519(H("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                 H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
          H("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"))

    # RFC 7748 6.1, Alice and Bob.
    alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
    bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
    shared = H("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")
    check("RFC 7748 6.1 Alice public", x25519_public(alice),
          H("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"))
    check("RFC 7748 6.1 Bob public", x25519_public(bob),
          H("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"))
    check("RFC 7748 6.1 Alice shared", x25519(alice, x25519_public(bob)), shared)
    check("RFC 7748 6.1 Bob shared", x25519(bob, x25519_public(alice)), shared)

    # RFC 5869 test cases 1 and 3.
    ikm = b"\x0b" * 22
    check("RFC 5869 #1 PRK", hkdf_extract(H("000102030405060708090a0b0c"), ikm),
          H("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"))
    check("RFC 5869 #1 OKM", hkdf_sha256(H("000102030405060708090a0b0c"), ikm, H("f0f1f2f3f4f5f6f7f8f9"), 42),
          H("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"))
    check("RFC 5869 #3 PRK", hkdf_extract(b"", ikm),
          H("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"))
    check("RFC 5869 #3 OKM", hkdf_sha256(b"", ikm, b"", 42),
          H("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"))

    key = bytes(range(0x80, 0xA0))
    ad = H("50515253c0c1c2c3c4c5c6c7")

    # RFC 8439 2.8.2, ChaCha20-Poly1305.
    check("RFC 8439 2.8.2",
          chacha20_poly1305_seal(key, H("070000004041424344454647"), LADIES, ad),
          H("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
            "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
            "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691"))

    # XChaCha20-Poly1305 draft, A.3.1.
    xchacha = xchacha20_poly1305_seal(key, H("404142434445464748494a4b4c4d4e4f5051525354555657"), LADIES, ad)
    check("XChaCha20-Poly1305 A.3.1", xchacha,
          H("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
            "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
            "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49"))

    if failures:
        sys.exit("self-check FAILED, nothing written:\n" + "\n".join(failures))
    return xchacha


# ---------------------------------------------------------------- inputs

def rb(seed, n):
    """n deterministic bytes: SHA-256 of "seed#0", "seed#1", ... concatenated."""
    out = b"".join(hashlib.sha256(f"{seed}#{i}".encode()).digest() for i in range((n + 31) // 32))
    return out[:n]


def entry(fn, inputs, out):
    enc = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in inputs.items()}
    return {"fn": fn, "in": enc, "out": out.hex() if isinstance(out, bytes) else out}


# ---------------------------------------------------------------- Vellmoran constructions

def seal_replica(key, slot, counter, data, nonce, fill):
    assert len(slot) == 32 and len(nonce) == 24 and len(fill) == 4052 - len(data)
    rk = hkdf_expand(key, b"vellmoran/v1/replica-key" + b"\x00", 32)
    plaintext = struct.pack("<I", len(data)) + data + fill
    ad = b"\x02" + slot + struct.pack("<Q", counter)
    blob = nonce + xchacha20_poly1305_seal(rk, nonce, plaintext, ad)
    assert len(plaintext) == 4056 and len(ad) == 41 and len(blob) == 4096
    return blob


def small_seal(key, ad, plaintext, nonce):
    return nonce + xchacha20_poly1305_seal(key, nonce, plaintext, ad)


def x3dh_kdf(dhs):
    return hkdf_sha256(b"\x00" * 32, b"\xff" * 32 + b"".join(dhs), b"vellmoran/v1/x3dh", 32)


def x3dh_initiate(ik_secret, ek_secret, their_ik, their_spk, their_opk=None):
    dhs = [x25519(ik_secret, their_spk), x25519(ek_secret, their_ik), x25519(ek_secret, their_spk)]
    if their_opk is not None:
        dhs.append(x25519(ek_secret, their_opk))
    return x3dh_kdf(dhs)


def x3dh_respond(ik_secret, spk_secret, their_ik, their_ek, opk_secret=None):
    dhs = [x25519(spk_secret, their_ik), x25519(ik_secret, their_ek), x25519(spk_secret, their_ek)]
    if opk_secret is not None:
        dhs.append(x25519(opk_secret, their_ek))
    return x3dh_kdf(dhs)


def safety_number(a, b):
    first, second = (a, b) if a[:32] <= b[:32] else (b, a)
    digest = hashlib.sha256(b"vellmoran/v1/safety" + first + second).digest()
    return " ".join(f"{x:03d}" for x in digest[:15])


def argon2id(password, salt, m, t, p):
    res = subprocess.run(["argon2", salt, "-id", "-t", str(t), "-k", str(m), "-p", str(p), "-l", "32", "-r"],
                         input=password.encode(), capture_output=True, check=True)
    return bytes.fromhex(res.stdout.decode().strip())


# ---------------------------------------------------------------- entries

def x3dh_pair(tag, with_opk):
    alice_ik, alice_ek = rb(f"x3dh/{tag}/alice/ik", 32), rb(f"x3dh/{tag}/alice/ek", 32)
    bob_ik, bob_spk, bob_opk = rb(f"x3dh/{tag}/bob/ik", 32), rb(f"x3dh/{tag}/bob/spk", 32), rb(f"x3dh/{tag}/bob/opk", 32)
    ini = {"ik_secret": alice_ik, "ek_secret": alice_ek,
           "their_ik": x25519_public(bob_ik), "their_spk": x25519_public(bob_spk)}
    res = {"ik_secret": bob_ik, "spk_secret": bob_spk,
           "their_ik": x25519_public(alice_ik), "their_ek": x25519_public(alice_ek)}
    if with_opk:
        ini["their_opk"] = x25519_public(bob_opk)
        res["opk_secret"] = bob_opk
    out_i, out_r = x3dh_initiate(**ini), x3dh_respond(**res)
    assert out_i == out_r, "x3dh sides disagree"
    return [entry("x3dh_initiate", ini, out_i), entry("x3dh_respond", res, out_r)]


def safety_pair(tag, a_first):
    x, y = rb(f"safety/{tag}/party-1", 64), rb(f"safety/{tag}/party-2", 64)
    lo, hi = sorted([x, y], key=lambda v: v[:32])
    assert lo[:32] != hi[:32]
    a, b = (lo, hi) if a_first else (hi, lo)
    return entry("safety_number", {"a": a, "b": b}, safety_number(a, b))


def build_entries():
    e = []

    for length, info in [(32, b"vellmoran/v1/addr-chain/next"), (96, b"vellmoran/v1/addr-leaf"),
                         (1280, rb("hkdf_expand/info-40", 40)), (8, b"")]:
        prk = rb(f"hkdf_expand/prk/len-{length}", 32)
        e.append(entry("hkdf_expand", {"prk": prk, "info": info, "length": length}, hkdf_expand(prk, info, length)))

    for salt, ikm, info, length in [
            (rb("hkdf_sha256/salt-32", 32), rb("hkdf_sha256/ikm-a", 32), b"vellmoran/v1/test/salt-32", 64),
            (rb("hkdf_sha256/salt-16", 16), rb("hkdf_sha256/ikm-b", 50), b"vellmoran/v1/test/salt-16", 32),
            (b"", rb("hkdf_sha256/ikm-c", 32), b"vellmoran/v1/test/no-salt", 48),
            (rb("hkdf_sha256/salt-32/empty-ikm", 32), b"", b"vellmoran/v1/onion-rot-rootgrp-wrap", 32)]:
        e.append(entry("hkdf_sha256", {"salt": salt, "ikm": ikm, "info": info, "length": length},
                       hkdf_sha256(salt, ikm, info, length)))

    for tag, pt_len, ad_len in [("pt100-ad41", 100, 41), ("empty", 0, 0)]:
        args = {"key": rb(f"aead_seal/{tag}/key", 32), "nonce": rb(f"aead_seal/{tag}/nonce", 24),
                "plaintext": rb(f"aead_seal/{tag}/plaintext", pt_len), "ad": rb(f"aead_seal/{tag}/ad", ad_len)}
        e.append(entry("aead_seal", args, xchacha20_poly1305_seal(**args)))

    for tag, data_len, counter in [("data40", 40, 7), ("full", 4052, 2**40 + 3), ("empty", 0, 0)]:
        args = {"key": rb(f"seal_replica/{tag}/key", 32), "slot": rb(f"seal_replica/{tag}/slot", 32),
                "counter": counter, "data": rb(f"seal_replica/{tag}/data", data_len),
                "nonce": rb(f"seal_replica/{tag}/nonce", 24), "fill": rb(f"seal_replica/{tag}/fill", 4052 - data_len)}
        e.append(entry("seal_replica", args, seal_replica(**args)))

    for tag, pt_len in [("pt60", 60), ("empty", 0)]:
        args = {"key": rb(f"small_seal/{tag}/key", 32), "ad": rb(f"small_seal/{tag}/ad", 16),
                "plaintext": rb(f"small_seal/{tag}/plaintext", pt_len), "nonce": rb(f"small_seal/{tag}/nonce", 24)}
        e.append(entry("small_seal", args, small_seal(**args)))

    e += x3dh_pair("with-opk", True)
    e += x3dh_pair("no-opk", False)

    e.append(safety_pair("a-smaller", True))
    e.append(safety_pair("b-smaller", False))

    for tag, m, t, p, salt_len in [("m256-t2-p1", 256, 2, 1, 16), ("m256-t3-p1", 256, 3, 1, 32),
                                   ("m512-t1-p2", 512, 1, 2, 16)]:
        password = f"vellmoran passphrase {tag}"
        salt = hashlib.sha256(f"argon2id/{tag}/salt".encode()).hexdigest()[:salt_len]  # printable ASCII
        e.append(entry("argon2id", {"password": password.encode(), "salt": salt.encode(), "m": m, "t": t, "p": p},
                       argon2id(password, salt, m, t, p)))
    return e


def area_entries():
    """Entries of the later areas: each vectors_<area>.py beside this script
    defines build_entries(base), where `base` is this module (its primitives,
    rb and entry), and they are appended in file-name order."""
    import importlib.util
    here = os.path.dirname(os.path.abspath(__file__))
    sys.modules.setdefault("make_crypto_vectors", sys.modules[__name__])
    base = sys.modules["make_crypto_vectors"]
    out = []
    for name in sorted(f for f in os.listdir(here) if f.startswith("vectors_") and f.endswith(".py")):
        loader = importlib.util.spec_from_file_location(name[:-3], os.path.join(here, name))
        module = importlib.util.module_from_spec(loader)
        loader.loader.exec_module(module)
        out += module.build_entries(base)
    return out


def main():
    xchacha = self_check()
    print("self-check passed")
    print("XChaCha20-Poly1305 A.3.1 ciphertext||tag:", xchacha.hex())
    entries = build_entries() + area_entries()
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crypto.json")
    if len(sys.argv) == 3 and sys.argv[1] == "--out":
        path = sys.argv[2]
    with open(path, "w") as f:
        json.dump(entries, f, indent=1)
        f.write("\n")
    print(f"wrote {len(entries)} entries to {path}")


if __name__ == "__main__":
    main()
