"""Known answers of the group keys, the roster, the control box and the group envelope.

Written from the formats alone, on the primitives of make_crypto_vectors.py
(plain-Python HKDF-SHA256, XChaCha20-Poly1305, X25519 and the sealed relay
blob); nothing here calls the C++.

Group keys: labelled HKDF-Expand of the secret the group holds (integers
little-endian, slot and selector one byte).
Roster digest: SHA-256("vellmoran/v1/grp-roster" || version || prev digest ||
n (u16) || keys || ["name" || g || name] || ["mnames" || (len || name)*n]).
Roster plaintext: 3625 bytes over random fill: n, keys at 1 + 32i, group name
length at 2017 and name at 2018, member name length at 2050 + 25i and name
behind it.
Control box: three sealed blobs (head, wraps 0..31, wraps 32..62) under
part keys that put the period before the epoch; wrap keys put the epoch
before the period.
Envelope: nonce || seal(outer key, nonce, header || 64 tags || inner, ad =
namespace key); inner = seal(sender key, nonce, L || text || zeros, ad =
header); tag i = HMAC(auth key of sender and i, "vellmoran/v1/grp-tag" ||
group id || namespace key || nonce || header || inner)[:16].
"""

import hashlib
import hmac
import struct


def u64(v):
    return struct.pack("<Q", v)


# ---------------------------------------------------------------- group keys

def group_wauth_seed(b, account_secret, slot, generation):
    if generation == 0:
        info = b"vellmoran/v1/grp-wauth" + bytes([slot])
    else:
        info = b"vellmoran/v2/grp-wauth" + struct.pack("<I", generation) + bytes([slot])
    return b.hkdf_expand(account_secret, info, 32)


def ctrl_secret_v3(b, control_secret, group_secret, new_epoch):
    return b.hkdf_expand(control_secret, b"vellmoran/v3/grp-ctrl-secret" + group_secret + u64(new_epoch), 32)


def derive_group_id(b, group_write_public):
    return b.hkdf_expand(group_write_public, b"vellmoran/v1/grp-id", 32)


def group_identity_secret(b, account_secret, gid):
    return b.hkdf_expand(account_secret, b"vellmoran/v1/grp-ik" + gid, 32)


def group_ns_key(b, group_secret):
    return b.hkdf_expand(group_secret, b"vellmoran/v1/grp-ns", 32)


def group_ns_media_key(b, group_secret):
    return b.hkdf_expand(group_secret, b"vellmoran/v1/grp-ns-med", 32)


def group_ns_cover(b, key, selector, period):
    return b.hkdf_expand(key, b"vellmoran/v1/grp-ns-cover" + bytes([selector]) + u64(period), 32)


def group_cover_since(b, key, selector, period):
    material = b.hkdf_expand(key, b"vellmoran/v1/grp-cover-since" + bytes([selector]), 16)
    x, y = struct.unpack("<QQ", material)
    m = y % 3 + 1
    p = period * m
    if p >= 2**64:
        p = 2**64 - 1
    return x % 64 + p % 4096


# ---------------------------------------------------------------- roster

def roster_digest(keys, group_name, member_names, version, prev_digest):
    n = len(keys)
    data = b"vellmoran/v1/grp-roster" + u64(version) + prev_digest + struct.pack("<H", n) + b"".join(keys)
    name = group_name.encode()
    if name:
        data += b"name" + bytes([len(name)]) + name
    if any(member_names):
        data += b"mnames"
        for i in range(n):
            m = member_names[i].encode() if i < len(member_names) else b""
            data += bytes([len(m)]) + m
    return hashlib.sha256(data).digest()


def roster_plaintext(keys, group_name, member_names, fill):
    assert len(fill) == 3625 and len(keys) <= 63
    p = bytearray(fill)
    p[0] = len(keys)
    for i, k in enumerate(keys):
        p[1 + 32 * i:33 + 32 * i] = k
    name = group_name.encode()
    p[2017] = len(name)
    p[2018:2018 + len(name)] = name
    for i in range(len(keys)):
        m = member_names[i].encode() if i < len(member_names) else b""
        p[2050 + 25 * i] = len(m)
        p[2051 + 25 * i:2051 + 25 * i + len(m)] = m
    return bytes(p)


# ---------------------------------------------------------------- control box

def part_key(b, control_id, label, period, epoch, part):
    return b.hkdf_expand(control_id, label + u64(period) + u64(epoch) + bytes([part]), 32)


def roster_key(b, group_secret, control_id, period, epoch):
    return b.hkdf_expand(group_secret, b"vellmoran/v1/grp-roster" + control_id + u64(period) + u64(epoch), 32)


def wrap_key(b, label, seed, digest, epoch, period):
    return b.hkdf_expand(seed, label + digest + u64(epoch) + u64(period), 32)


def control_mac(b, mac_key, control_id, period, epoch, digest, wraps_digest):
    return b.hkdf_expand(mac_key, control_id + u64(period) + u64(epoch) + digest + wraps_digest, 64)


def part_header(part, epoch, digest):
    return bytes([1, part, 3]) + u64(epoch) + digest


def seal_with_derived_nonce(b, key, nonce_label, plaintext, ad):
    return b.xchacha20_poly1305_seal(key, b.hkdf_expand(key, nonce_label, 24), plaintext, ad)


def build_control_box(b, control_id, period, roster, mac_key, member_wrap_seeds, member_values,
                      evicted_wrap_seeds, group_secret, wrap_fill, roster_fill, part_nonces, part_fills):
    keys = roster["keys"]
    n, epoch = len(keys), roster["version"]
    assert len(member_wrap_seeds) == n == len(member_values) and n + len(evicted_wrap_seeds) <= 63
    digest = roster_digest(**roster)
    wraps = []
    for j in range(63):
        if j < n:
            key = wrap_key(b, b"vellmoran/v1/grp-wrap", member_wrap_seeds[j], digest, epoch, period)
            plain = group_secret + member_values[j]
        elif j - n < len(evicted_wrap_seeds):
            key = wrap_key(b, b"vellmoran/v1/grp-evict", evicted_wrap_seeds[j - n], digest, epoch, period)
            plain = b"qv-evict" + u64(epoch) + b"\x00" * 48
        else:
            wraps.append(wrap_fill[80 * j:80 * j + 80])
            continue
        wraps.append(seal_with_derived_nonce(b, key, b"vellmoran/v1/grp-wrap-nonce", plain, digest))
    part1 = part_header(1, epoch, digest) + b"".join(wraps[:32])
    part2 = part_header(2, epoch, digest) + b"".join(wraps[32:])
    assert len(part1) == 2603 and len(part2) == 2523
    wraps_digest = hashlib.sha256(b"vellmoran/v1/grp-ctrl-wraps" + part1 + part2).digest()
    mac = control_mac(b, mac_key, control_id, period, epoch, digest, wraps_digest)
    sealed_roster = seal_with_derived_nonce(
        b, roster_key(b, group_secret, control_id, period, epoch), b"vellmoran/v1/grp-roster-nonce",
        roster_plaintext(keys, roster["group_name"], roster["member_names"], roster_fill), digest)
    head = part_header(0, epoch, digest) + roster["prev_digest"] + wraps_digest + sealed_roster + mac
    assert len(head) == 3812
    out = b""
    for k, data in enumerate([head, part1, part2]):
        out += b.seal_replica(part_key(b, control_id, b"vellmoran/v1/grp-ctrl-seal", period, epoch, k),
                              part_key(b, control_id, b"vellmoran/v1/grp-ctrl", period, epoch, k),
                              period, data, part_nonces[24 * k:24 * k + 24], part_fills[k])
    return out


# ---------------------------------------------------------------- envelope

def sender_key(b, group_secret, sender, counter):
    return b.hkdf_expand(group_secret, b"vellmoran/v1/grp-snd" + bytes([sender]) + u64(counter), 32)


def msg_seal_key(b, group_secret, namespace_key):
    return b.hkdf_expand(group_secret, b"vellmoran/v1/grp-msg-seal" + namespace_key, 32)


def auth_salt(group_id, epoch):
    return hashlib.sha256(b"vellmoran/v1/grp-auth-salt" + group_id + u64(epoch)).digest()


def auth_key(b, salt, shared, sender_public, recipient_public, sender, recipient, counter):
    return b.hkdf_sha256(salt, shared + sender_public + recipient_public,
                         b"vellmoran/v1/grp-auth" + bytes([sender, recipient]) + u64(counter), 32)


def recipient_tag(key, group_id, namespace_key, nonce, header, inner):
    return hmac.new(key, b"vellmoran/v1/grp-tag" + group_id + namespace_key + nonce + header + inner,
                    hashlib.sha256).digest()[:16]


def seal_envelope(b, member_keys, group_id, group_secret, media, epoch, member_secret, own_index,
                  counter, text, nonce, tag_fill):
    keys = [member_keys[i:i + 32] for i in range(0, len(member_keys), 32)]
    ns = (group_ns_media_key if media else group_ns_key)(b, group_secret)
    header = struct.pack("<I", epoch & 0xFFFFFFFF) + bytes([own_index]) + u64(counter)
    body = struct.pack("<H", len(text)) + text + b"\x00" * (3001 - len(text))
    inner = b.xchacha20_poly1305_seal(sender_key(b, group_secret, own_index, counter), nonce, body, header)
    tags = bytearray(tag_fill)
    salt = auth_salt(group_id, epoch)
    for i, k in enumerate(keys):
        if i == own_index:
            continue
        shared = b.x25519(member_secret, k)
        if shared == b"\x00" * 32:
            continue
        ak = auth_key(b, salt, shared, keys[own_index], k, own_index, i, counter)
        tags[16 * i:16 * i + 16] = recipient_tag(ak, group_id, ns, nonce, header, inner)
    outer = header + bytes(tags) + inner
    assert len(outer) == 4056
    env = nonce + b.xchacha20_poly1305_seal(msg_seal_key(b, group_secret, ns), nonce, outer, ns)
    assert len(env) == 4096
    return env


# The points of small order on Curve25519 (u = 0, 1, the two of order 8,
# p - 1) and the non-canonical encodings p and p + 1.
P = 2**255 - 19
SMALL_ORDER = [0, 1, 325606250916557431795983626356110631294008115727848805560023387167927233504,
               39382357235489614581723060781553021112529911719440698176882885853963445705823,
               P - 1, P, P + 1]


def build_entries(base):
    b, rb, entry = base, base.rb, base.entry
    e = []

    # Group key derivations.
    acct = rb("groups/account-secret", 32)
    for slot, generation in [(0, 0), (3, 0), (2, 1), (2, 2), (1, 0xFFFFFFFF)]:
        e.append(entry("group_wauth_seed", {"account_secret": acct, "slot": slot, "generation": generation},
                       group_wauth_seed(b, acct, slot, generation)))
    seed = rb("groups/write-seed", 32)
    csec = rb("groups/control-secret", 32)
    gsec = rb("groups/group-secret", 32)
    e.append(entry("ctrl_secret_v2", {"write_seed": seed},
                   b.hkdf_expand(seed, b"vellmoran/v2/grp-ctrl-secret", 32)))
    e.append(entry("ctrl_mac_key_v1", {"write_seed": seed}, b.hkdf_expand(seed, b"vellmoran/v1/grp-ctrl-mac", 32)))
    e.append(entry("ctrl_mac_key_v2", {"control_secret": csec},
                   b.hkdf_expand(csec, b"vellmoran/v2/grp-ctrl-mac", 32)))
    e.append(entry("ctrl_id_v2", {"control_secret": csec}, b.hkdf_expand(csec, b"vellmoran/v2/grp-ctrl-id", 32)))
    for epoch in [7, 2**32 + 5]:
        e.append(entry("ctrl_secret_v3", {"control_secret": csec, "group_secret": gsec, "new_epoch": epoch},
                       ctrl_secret_v3(b, csec, gsec, epoch)))
    wpub = rb("groups/group-write-public", 32)
    gid = derive_group_id(b, wpub)
    e.append(entry("group_id", {"group_write_public": wpub}, gid))
    e.append(entry("group_identity_secret", {"account_secret": acct, "group_id": gid},
                   group_identity_secret(b, acct, gid)))
    e.append(entry("group_identity_public", {"account_secret": acct, "group_id": gid},
                   b.x25519_public(group_identity_secret(b, acct, gid))))
    e.append(entry("group_ns_key", {"group_secret": gsec}, group_ns_key(b, gsec)))
    e.append(entry("group_ns_media_key", {"group_secret": gsec}, group_ns_media_key(b, gsec)))
    ckey = rb("groups/cover-key", 32)
    for selector, period in [(0, 0), (1, 20000), (7, 2**62 + 11)]:
        e.append(entry("group_ns_cover", {"key": ckey, "selector": selector, "period": period},
                       group_ns_cover(b, ckey, selector, period)))
    # Cursors, including periods whose product with m overflows (p = 2^64 - 1).
    for selector, period in [(0, 0), (1, 20000), (5, 20001), (6, 2**63), (2, 2**64 - 1), (3, 2**62 + 11)]:
        e.append(entry("group_cover_since", {"key": ckey, "selector": selector, "period": period},
                       str(group_cover_since(b, ckey, selector, period))))

    # Roster digests: keys only; with a group name; with member names (one
    # of them multi-byte at the 24-byte limit, one empty).
    keys5 = [b.x25519_public(rb(f"groups/roster/member-{i}", 32)) for i in range(5)]
    prev = rb("groups/roster/prev", 32)
    rosters = {
        "keys-only": {"keys": keys5[:3], "group_name": "", "member_names": [], "version": 4000000000,
                      "prev_digest": b"\x00" * 32},
        "group-name": {"keys": keys5, "group_name": "Kuzey Yıldızı", "member_names": [], "version": 12,
                       "prev_digest": prev},
        "member-names": {"keys": keys5, "group_name": "ağaç evi — 32 bayt sınırı",
                         "member_names": ["Ayşe", "", "çğışöüÇĞİŞÖÜ", "başta değil @", "x"],
                         "version": 13, "prev_digest": prev},
        "empty": {"keys": [], "group_name": "", "member_names": [], "version": 0, "prev_digest": b"\x00" * 32},
    }
    assert len(rosters["member-names"]["group_name"].encode()) == 32
    assert len(rosters["member-names"]["member_names"][2].encode()) == 24
    for tag, r in rosters.items():
        args = {**r, "keys": b"".join(r["keys"])}
        e.append(entry("roster_digest", args, roster_digest(**r)))
    r = rosters["member-names"]
    fill = rb("groups/roster/fill", 3625)
    e.append(entry("encode_roster_plaintext", {**r, "keys": b"".join(r["keys"]), "fill": fill},
                   roster_plaintext(r["keys"], r["group_name"], r["member_names"], fill)))

    # Control-box keys: the part keys put the period before the epoch, the
    # wrap keys the epoch before the period.
    cid = rb("groups/ctrl/control-id", 32)
    period, epoch = 10123, 77
    for lbl in [b"vellmoran/v1/grp-ctrl-seal", b"vellmoran/v1/grp-ctrl", b"vellmoran/v1/grp-ctrl-blind"]:
        for part in [0, 2]:
            e.append(entry("control_part_key", {"control_id": cid, "lbl": lbl.decode(), "period": period,
                                                "epoch": epoch, "part": part},
                           part_key(b, cid, lbl, period, epoch, part)))
    e.append(entry("control_part_slot", {"control_id": cid, "period": period, "epoch": epoch, "part": 1},
                   part_key(b, cid, b"vellmoran/v1/grp-ctrl", period, epoch, 1)))
    e.append(entry("roster_key", {"group_secret": gsec, "control_id": cid, "period": period, "epoch": epoch},
                   roster_key(b, gsec, cid, period, epoch)))
    wseed, digest = rb("groups/ctrl/wrap-seed", 32), rb("groups/ctrl/roster-digest", 32)
    e.append(entry("member_wrap_key", {"wrap_seed": wseed, "roster_digest": digest, "epoch": epoch,
                                       "period": period},
                   wrap_key(b, b"vellmoran/v1/grp-wrap", wseed, digest, epoch, period)))
    e.append(entry("evict_wrap_key", {"wrap_seed": wseed, "roster_digest": digest, "epoch": epoch,
                                      "period": period},
                   wrap_key(b, b"vellmoran/v1/grp-evict", wseed, digest, epoch, period)))
    mkey, wdigest = rb("groups/ctrl/mac-key", 32), rb("groups/ctrl/wraps-digest", 32)
    e.append(entry("control_mac", {"mac_key": mkey, "control_id": cid, "period": period, "epoch": epoch,
                                   "roster_digest": digest, "wraps_digest": wdigest},
                   control_mac(b, mkey, cid, period, epoch, digest, wdigest)))

    # A whole box: five members (names), two evicted, the rest random.
    r = rosters["member-names"]
    box = {"control_id": cid, "period": period, "roster": r, "mac_key": mkey,
           "member_wrap_seeds": [rb(f"groups/box/seed-{i}", 32) for i in range(5)],
           "member_values": [rb(f"groups/box/value-{i}", 32) for i in range(5)],
           "evicted_wrap_seeds": [rb(f"groups/box/evicted-{i}", 32) for i in range(2)],
           "group_secret": gsec, "wrap_fill": rb("groups/box/wrap-fill", 63 * 80),
           "roster_fill": rb("groups/box/roster-fill", 3625), "part_nonces": rb("groups/box/nonces", 72),
           "part_fills": [rb("groups/box/fill-0", 240), rb("groups/box/fill-1", 1449),
                          rb("groups/box/fill-2", 1529)]}
    out = build_control_box(b, **box)
    args = {k: v for k, v in box.items() if k not in ("roster", "part_fills")}
    for k in ("member_wrap_seeds", "member_values", "evicted_wrap_seeds"):
        args[k] = b"".join(args[k])
    args.update({"keys": b"".join(r["keys"]), "group_name": r["group_name"], "member_names": r["member_names"],
                 "version": r["version"], "prev_digest": r["prev_digest"]})
    for k in range(3):
        args[f"part_fill_{k}"] = box["part_fills"][k]
    e.append(entry("build_control_box", args, out))

    # Envelope derivations.
    ns = group_ns_key(b, gsec)
    e.append(entry("group_sender_key", {"group_secret": gsec, "sender_index": 3, "counter": 2**40 + 9},
                   sender_key(b, gsec, 3, 2**40 + 9)))
    e.append(entry("group_msg_seal_key", {"group_secret": gsec, "namespace_key": ns}, msg_seal_key(b, gsec, ns)))
    for ep in [77, 2**32 + 77]:
        e.append(entry("group_auth_salt", {"group_id": gid, "epoch": ep}, auth_salt(gid, ep)))
    salt = auth_salt(gid, 77)
    sec_a, sec_b = rb("groups/env/secret-a", 32), rb("groups/env/secret-b", 32)
    pub_a, pub_b = b.x25519_public(sec_a), b.x25519_public(sec_b)
    shared = b.x25519(sec_a, pub_b)
    e.append(entry("x25519_shared", {"secret": sec_a, "their_public": pub_b}, shared))
    ak = auth_key(b, salt, shared, pub_a, pub_b, 2, 9, 41)
    e.append(entry("group_auth_key", {"auth_salt": salt, "shared": shared, "sender_public": pub_a,
                                      "recipient_public": pub_b, "sender_index": 2, "recipient_index": 9,
                                      "counter": 41}, ak))
    nonce, header, inner = rb("groups/env/nonce", 24), rb("groups/env/header", 13), rb("groups/env/inner", 3019)
    e.append(entry("group_recipient_tag", {"auth_key": ak, "group_id": gid, "namespace_key": ns, "nonce": nonce,
                                           "header": header, "inner_ciphertext": inner},
                   recipient_tag(ak, gid, ns, nonce, header, inner)))
    for u in SMALL_ORDER:
        key = u.to_bytes(32, "little")
        assert b.x25519(b"\x42" * 32, key) == b"\x00" * 32
        e.append(entry("is_valid_x25519_public", {"key": key}, "false"))
    e.append(entry("is_valid_x25519_public", {"key": pub_a}, "true"))

    # Whole envelopes: three members (text namespace), and five members of
    # which one has a small-order key (media namespace), whose slot keeps
    # its fill.
    for tag, n, media, own, ep, text_len, bad in [("three", 3, 0, 1, 77, 11, None),
                                                  ("five-degenerate", 5, 1, 0, 2**32 + 3, 3001, 3)]:
        secrets = [rb(f"groups/envelope/{tag}/member-{i}", 32) for i in range(n)]
        keys = [b.x25519_public(s) for s in secrets]
        if bad is not None:
            keys[bad] = SMALL_ORDER[2].to_bytes(32, "little")
        args = {"member_keys": b"".join(keys), "group_id": gid, "group_secret": gsec, "media": media,
                "epoch": ep, "member_secret": secrets[own], "own_index": own, "counter": 1000 + n,
                "text": rb(f"groups/envelope/{tag}/text", text_len), "nonce": rb(f"groups/envelope/{tag}/nonce", 24),
                "tag_fill": rb(f"groups/envelope/{tag}/tag-fill", 1024)}
        e.append(entry("seal_group_envelope", args, seal_envelope(b, **args)))
    return e
