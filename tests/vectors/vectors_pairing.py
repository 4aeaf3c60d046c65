"""Known answers for pairing: the inviter's secret set, prekey bundles,
invite links, the invite's slots and keys, answers and their opening, and
the double ratchet's steps and messages.

Written from the protocol's description in plain Python on top of the
primitives of make_crypto_vectors.py (passed in as `base`) and the
Edwards25519 arithmetic and write keys of vectors_addressing.py beside this
file; RFC 8032 signing from a seed is added here and checked against the
RFC's test vectors first. Nothing here calls the C++ code.
"""

import hashlib
import hmac
import importlib.util
import os
import struct


def _addressing():
    here = os.path.dirname(os.path.abspath(__file__))
    loader = importlib.util.spec_from_file_location(
        "vectors_addressing_for_pairing", os.path.join(here, "vectors_addressing.py"))
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    return module


ED = _addressing()


# ---------------------------------------------------------------- Ed25519 from a seed (RFC 8032)

def ed25519_expand(seed):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a = (a & ((1 << 254) - 8)) | (1 << 254)
    return a, h[32:]


def ed25519_public_key(seed):
    return ED.compress(ED.point_mul(ed25519_expand(seed)[0], ED.BASE))


def ed25519_sign(seed, msg):
    a, prefix = ed25519_expand(seed)
    pub = ED.compress(ED.point_mul(a, ED.BASE))
    r = int.from_bytes(hashlib.sha512(prefix + msg).digest(), "little") % ED.L
    big_r = ED.compress(ED.point_mul(r, ED.BASE))
    k = int.from_bytes(hashlib.sha512(big_r + pub + msg).digest(), "little") % ED.L
    sig = big_r + ED.s32((r + k * a) % ED.L)
    assert ED.ed25519_verify(pub, sig, msg)
    return sig


def ed25519_self_check():
    for seed, pub, msg, sig in [
            ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
             "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
             "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"),
            ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
             "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
             "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")]:
        assert ed25519_public_key(bytes.fromhex(seed)).hex() == pub, "RFC 8032 public key"
        assert ed25519_sign(bytes.fromhex(seed), bytes.fromhex(msg)).hex() == sig, "RFC 8032 signature"


# ---------------------------------------------------------------- invites

FIELDS = ("s", "ik_ed", "ik_x", "spk", "opk", "wauth")


def derive_inviter_secrets(base, seed):
    """The 193-byte record: state 0 and the six secrets."""
    return b"\x00" + b"".join(
        base.hkdf_sha256(seed, b"qv/friend/inviter/v1", name.encode(), 32) for name in FIELDS)


def record_fields(record):
    assert len(record) == 193
    return {name: record[1 + 32 * i:33 + 32 * i] for i, name in enumerate(FIELDS)}


def write_public_key(base, seed):
    return ED.wauth_public_key(ED.wauth_key_from_seed(base, seed)[0])


def signed_message(ik_ed, ik_x, spk, opk, wauth, expiry):
    m = b"vellmoran/v1/inv-bundle" + b"\x11" + ik_ed + ik_x + spk + opk + wauth + struct.pack("<I", expiry)
    assert len(m) == 188
    return m


def build_prekey_bundle(base, record, expiry):
    f = record_fields(record)
    keys = (ed25519_public_key(f["ik_ed"]), base.x25519_public(f["ik_x"]), base.x25519_public(f["spk"]),
            base.x25519_public(f["opk"]), write_public_key(base, f["wauth"]))
    sig = ed25519_sign(f["ik_ed"], signed_message(*keys, expiry))
    ik_ed, ik_x, spk, opk, wauth = keys
    wire = bytes([0x21 if expiry else 0x11]) + ik_ed + ik_x + spk + sig + opk + wauth
    if expiry:
        wire += struct.pack("<I", expiry)
    assert len(wire) == (229 if expiry else 225)
    return wire


def parse_bundle(wire):
    keys = dict(ik_ed=wire[1:33], ik_x=wire[33:65], spk=wire[65:97], sig=wire[97:161], opk=wire[161:193],
                wauth=wire[193:225])
    keys["expiry"] = struct.unpack("<I", wire[225:229])[0] if wire[0] == 0x21 else 0
    return keys


def format_invite_link(s):
    payload = b"\x11" + s
    payload += hashlib.sha256(payload).digest()[:4]
    return "vellmoran://i/" + ED.base32_encode(payload)


def body_keys(base, x3dh):
    return (base.hkdf_expand(x3dh, b"vellmoran/v1/inv-resp-body-key", 32),
            base.hkdf_expand(x3dh, b"vellmoran/v1/inv-resp-body-nonce\x00", 24))


def drop_secret(base, x3dh):
    return base.hkdf_expand(x3dh, b"vellmoran/v1/inv-drop-secret", 32)


def answer_prekey_bundle(base, bundle, now_unix_seconds, ik_ed_seed, ik_x_secret, ephemeral_secret, write_seed):
    """(response bytes, X3DH secret, drop secret, safety number), or an error code."""
    b = parse_bundle(bundle)
    if not ED.ed25519_verify(b["ik_ed"], b["sig"], signed_message(b["ik_ed"], b["ik_x"], b["spk"], b["opk"],
                                                                  b["wauth"], b["expiry"])):
        return 0
    if b["expiry"] and now_unix_seconds // 60 > b["expiry"]:
        return 5
    x3dh = base.x3dh_initiate(ik_x_secret, ephemeral_secret, b["ik_x"], b["spk"], b["opk"])
    ik_ed, ik_x = ed25519_public_key(ik_ed_seed), base.x25519_public(ik_x_secret)
    eph = base.x25519_public(ephemeral_secret)
    proof = ed25519_sign(ik_ed_seed, b"vellmoran/v1/inv-acc-pop" + b["ik_ed"] + ik_ed + ik_x + eph)
    header = b"\x11" + ik_ed + ik_x + eph + b"\x01" + write_public_key(base, write_seed)
    key, nonce = body_keys(base, x3dh)
    body = base.xchacha20_poly1305_seal(key, nonce, b"vellmoran/v1/inv-confirm-ok" + proof, header)
    response = header + body
    assert len(header) == 130 and len(response) == 237
    return response, x3dh, drop_secret(base, x3dh), base.safety_number(b["ik_ed"] + b["ik_x"], ik_ed + ik_x)


def open_invite_response(base, record, response):
    """The X3DH secret the inviter derives: the answer's body must reseal to
    the same bytes under the header, and the proof must verify."""
    f = record_fields(record)
    ik_ed, ik_x, eph = response[1:33], response[33:65], response[65:97]
    x3dh = base.x3dh_respond(f["ik_x"], f["spk"], ik_x, eph, f["opk"])
    key, nonce = body_keys(base, x3dh)
    header, body = response[:130], response[130:]
    keystream = base.xchacha20_poly1305_seal(key, nonce, bytes(len(body) - 16), header)[:-16]
    plain = bytes(a ^ b for a, b in zip(body[:-16], keystream))
    assert base.xchacha20_poly1305_seal(key, nonce, plain, header) == body, "body does not open"
    assert plain.startswith(b"vellmoran/v1/inv-confirm-ok") and len(plain) == 91
    msg = b"vellmoran/v1/inv-acc-pop" + ed25519_public_key(f["ik_ed"]) + ik_ed + ik_x + eph
    assert ED.ed25519_verify(ik_ed, plain[27:], msg), "proof does not verify"
    return x3dh


def invite_entries(base):
    ed25519_self_check()
    e = []
    record = derive_inviter_secrets(base, base.rb("invite/friend-seed", 32))
    e.append(base.entry("derive_inviter_secrets", {"seed": base.rb("invite/friend-seed", 32)}, record))
    f = record_fields(record)

    bundles = {}
    for expiry in (0, 29_166_725):
        bundles[expiry] = build_prekey_bundle(base, record, expiry)
        e.append(base.entry("build_prekey_bundle", {"secrets": record, "expiry": expiry}, bundles[expiry]))

    for tag in ("a", "b"):
        s = base.rb(f"invite/link/{tag}", 32)
        link = format_invite_link(s)
        assert len(link) == 74
        e.append(base.entry("format_invite_link", {"link_secret": s}, link))

    s = f["s"]
    e.append(base.entry("invite_bundle_leaf", {"link_secret": s},
                        base.hkdf_expand(s, b"vellmoran/v1/inv-bundle-leaf", 64)))
    for i in (0, 2**40 + 5):
        e.append(base.entry("invite_response_leaf", {"link_secret": s, "answer_index": i},
                            base.hkdf_expand(s, b"vellmoran/v1/inv-resp-leaf" + struct.pack("<Q", i), 64)))
    e.append(base.entry("invite_wauth_seed", {"link_secret": s},
                        base.hkdf_expand(s, b"vellmoran/v1/inv-wauth-seed", 32)))
    for i in (0, 2**64 - 1):
        e.append(base.entry("invite_wauth_blind", {"link_secret": s, "slot_index": i},
                            base.hkdf_expand(s, b"vellmoran/v1/inv-wauth-blind" + struct.pack("<Q", i), 32)))

    invitee = {name: base.rb(f"invite/invitee/{name}", 32)
               for name in ("ik_ed_seed", "ik_x_secret", "ephemeral_secret", "write_seed")}
    expiry = 29_166_725
    for now in (60 * expiry + 59, 60 * (expiry + 1)):
        args = {"bundle": bundles[expiry], "now_unix_seconds": now, **invitee}
        out = answer_prekey_bundle(base, **args)
        if isinstance(out, int):
            e.append(base.entry("answer_prekey_bundle", args, f"error {out}"))
            continue
        response, x3dh, drop, safety = out
        e.append(base.entry("answer_prekey_bundle", args, response + x3dh + drop))
    assert open_invite_response(base, record, response) == x3dh
    e.append(base.entry("open_invite_response", {"secrets": record, "response": response}, x3dh))
    e.append(base.entry("pending_response_safety_number", {"secrets": record, "response": response}, safety))
    key, nonce = body_keys(base, x3dh)
    e.append(base.entry("invite_response_body_keys", {"x3dh_secret": x3dh}, key + nonce))
    e.append(base.entry("invite_drop_secret", {"x3dh_secret": x3dh}, drop))
    return e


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
    return invite_entries(base) + ratchet_entries(base)
