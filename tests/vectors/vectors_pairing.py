"""Known answers for pairing: the double ratchet's steps and messages.

Written from the protocol's description in plain Python on top of the
primitives of make_crypto_vectors.py (passed in as `base`); nothing here
calls the C++ code.
"""

import hashlib
import hmac
import struct


# ---------------------------------------------------------------- double ratchet

def chain_key_step(chain_key):
    """(next chain key, message key)."""
    mk = hmac.new(chain_key, b"\x01", hashlib.sha256).digest()
    ck = hmac.new(chain_key, b"\x02", hashlib.sha256).digest()
    return ck, mk


def root_step(base, root_key, dh_output):
    okm = base.hkdf_sha256(root_key, dh_output, b"vellmoran/v1/dr-root", 64)
    return okm[:32], okm[32:]


def header_bytes(ratchet_pub, pn, n):
    return ratchet_pub + struct.pack("<II", pn, n)


def message_crypt(base, mk, ad, header, data):
    okm = base.hkdf_sha256(b"", mk, b"vellmoran/v1/dr-msg", 56)
    return base.xchacha20_poly1305_seal(okm[:32], okm[32:], data, ad + header)


class Ratchet:
    """The state fields, in the order of the 179-byte stored form."""

    def __init__(self, rk, dhs, dhr=None, cks=None, ckr=None, ns=0, nr=0, pn=0):
        self.rk, self.dhs, self.dhr, self.cks, self.ckr = rk, dhs, dhr, cks, ckr
        self.ns, self.nr, self.pn = ns, nr, pn

    def encode(self):
        def opt(k):
            return b"\x01" + k if k is not None else b"\x00" * 33
        out = (self.rk + self.dhs + opt(self.dhr) + opt(self.cks) + opt(self.ckr)
               + struct.pack("<IIII", self.ns, self.nr, self.pn, 0))
        assert len(out) == 179
        return out


def init_initiator(base, x3dh_secret, peer_ratchet_key, own_secret):
    rk, cks = root_step(base, x3dh_secret, base.x25519(own_secret, peer_ratchet_key))
    return Ratchet(rk, own_secret, dhr=peer_ratchet_key, cks=cks)


def init_responder(x3dh_secret, own_ratchet_secret):
    return Ratchet(x3dh_secret, own_ratchet_secret)


def encrypt(base, st, ad, plaintext):
    st.cks, mk = chain_key_step(st.cks)
    header = header_bytes(base.x25519_public(st.dhs), st.pn, st.ns)
    st.ns += 1
    return header, message_crypt(base, mk, ad, header, plaintext)


def open_message(base, mk, ad, header, ct):
    """XChaCha20-Poly1305 open by resealing the recovered plaintext: the
    stream cipher is its own inverse, and the tag must then match."""
    okm = base.hkdf_sha256(b"", mk, b"vellmoran/v1/dr-msg", 56)
    key, nonce = okm[:32], okm[32:]
    body = ct[:-16]
    subkey_stream = base.xchacha20_poly1305_seal(key, nonce, bytes(len(body)), ad + header)[:-16]
    plaintext = bytes(a ^ b for a, b in zip(body, subkey_stream))
    assert base.xchacha20_poly1305_seal(key, nonce, plaintext, ad + header) == ct, "tag mismatch"
    return plaintext


def decrypt_in_order(base, st, ad, header, ct, next_secret):
    """The path of a message with no skip: a DH ratchet step when the header
    carries a new key, then one chain step."""
    dh_pub, pn, n = header[:32], *struct.unpack("<II", header[32:])
    if st.dhr != dh_pub:
        assert st.ckr is None or st.nr == pn
        dh1 = base.x25519(st.dhs, dh_pub)
        dh2 = base.x25519(next_secret, dh_pub)
        st.pn, st.ns, st.nr, st.dhr = st.ns, 0, 0, dh_pub
        st.rk, st.ckr = root_step(base, st.rk, dh1)
        st.rk, st.cks = root_step(base, st.rk, dh2)
        st.dhs = next_secret
    assert st.nr == n
    st.ckr, mk = chain_key_step(st.ckr)
    st.nr += 1
    return open_message(base, mk, ad, header, ct)


def ratchet_entries(base):
    e = []
    for tag in ("a", "b"):
        ck = base.rb(f"ratchet/chain/{tag}", 32)
        nxt, mk = chain_key_step(ck)
        e.append(base.entry("chain_key_step", {"chain_key": ck}, nxt + mk))
    for tag in ("a", "b"):
        rk, dh = base.rb(f"ratchet/root/{tag}/rk", 32), base.rb(f"ratchet/root/{tag}/dh", 32)
        new_rk, ck = root_step(base, rk, dh)
        e.append(base.entry("ratchet_root_step", {"root_key": rk, "dh_output": dh}, new_rk + ck))

    # A pairing's two starts, a first message each way (the responder's
    # first decryption performs the DH ratchet step) and a second message
    # from the same state.
    x3dh = base.rb("ratchet/x3dh", 32)
    spk = base.rb("ratchet/bob/spk", 32)
    alice_own = base.rb("ratchet/alice/own", 32)
    alice = init_initiator(base, x3dh, base.x25519_public(spk), alice_own)
    e.append(base.entry("ratchet_init_initiator",
                        {"x3dh_secret": x3dh, "peer_ratchet_key": base.x25519_public(spk),
                         "own_secret": alice_own}, alice.encode()))
    bob = init_responder(x3dh, spk)
    e.append(base.entry("ratchet_init_responder", {"x3dh_secret": x3dh, "own_ratchet_secret": spk},
                        bob.encode()))

    ad = base.rb("ratchet/pair-id", 64)
    for i, text in enumerate([b"merhaba", b""]):
        before = alice.encode()
        header, ct = encrypt(base, alice, ad, text)
        assert len(ct) == len(text) + 16
        e.append(base.entry("ratchet_encrypt", {"state": before, "ad": ad, "plaintext": text},
                            header + ct + alice.encode()))
        if i == 0:
            first = (header, ct)

    bob_next = base.rb("ratchet/bob/next", 32)
    before = bob.encode()
    plain = decrypt_in_order(base, bob, ad, first[0], first[1], bob_next)
    assert plain == b"merhaba"
    e.append(base.entry("ratchet_decrypt",
                        {"state": before, "ad": ad, "header": first[0], "ciphertext": first[1],
                         "next_secret": bob_next}, plain + bob.encode()))

    before = bob.encode()
    header, ct = encrypt(base, bob, ad, b"selam")
    e.append(base.entry("ratchet_encrypt", {"state": before, "ad": ad, "plaintext": b"selam"},
                        header + ct + bob.encode()))
    return e


def build_entries(base):
    return ratchet_entries(base)
