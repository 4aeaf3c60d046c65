"""Known answers of the account snapshot, the plaintext of a password region.

Written from the layout alone; nothing here calls the C++. The contacts carry
real channel checkpoints, made by the channel code of vectors_channel.py.

Snapshot, integers little-endian; "vN" is the first version a field is in,
absent fields read as 0, empty or none:

  version (1) || account secret (32) || n (1, <= 24) || n contact records ||
  v5 relay (u16 length || UTF-8) || v6 confirmed bits (u32) ||
  v14 safety-number bits (u32) || v7 g (1, <= 4) || g anchor records ||
  v8 administrator present (1, <= 1) || [administrator record] ||
  v9 marker A (1; when 1, 72 bytes follow) ||
  v11 marker B (1; when 1, 32 bytes follow) ||
  v12 group generations (4 x u32), and nothing after.

Contact record: identity key (32) || X25519 key (32) || [v2 only: 32 bytes
dropped] || petname (u16 length || UTF-8) || checkpoint (u32 length || bytes)
|| v4 deputy role (1) || v4 deputy secret (32).

Anchor record: v8 slot number (1; before that its position) || administrator
(1, as a contact ordinal; 255 the user, 254 no stored contact) || epoch (u64)
|| wrap seed key (32) || v10 media send counter (u64) || message send counter
(u64) || v8 message cursor (u64) || v8 media cursor (u64) || v12 control
version (1, <= 3) || v12 control key (32, zero when the version is 0) ||
v17 chain value (u64).

Administrator record (v8): slot number (1) || wrap index (u64) || box period
(u64) || roster check (u32) || k (1, <= 63) || k x (index u64 || key 32) ||
v16 control secret flag (1) || [secret (32) when the flag is 1] ||
v16 c (1, <= 63) || c member contacts (as ordinals, 255/254 as above).

A contact ordinal is the position of an Active slot among the Active slots.
The reader puts the stored contacts into the first Empty slots, cuts a
petname to at most 20 bytes on a character boundary, turns any role but 1
and 2 into 0 with a zero secret, and maps ordinals back to slot indices
(any ordinal it did not place becomes 254).

- encode_account_snapshot: the version-17 snapshot of a state given field by
  field (slots Empty, Pending or Active; Pending slots are not stored).
- decode_account_snapshot: the state read from a snapshot of any version,
  shown as its version-17 snapshot, the slot indices of its Active slots and
  whether it was read from the version-2 form; "none" when it does not read.
"""

import importlib.util
import os
import struct

VERSION = 17
OLDEST = 2
SLOTS = 24
MAX_MEMBERS = 63
SELF, GONE = 255, 254


def _sibling(name):
    here = os.path.dirname(os.path.abspath(__file__))
    loader = importlib.util.spec_from_file_location(name, os.path.join(here, name + ".py"))
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    return module


channel = _sibling("vectors_channel")


# ---------------------------------------------------------------- stored form
#
# The stored form holds the fields exactly as they lie in the bytes
# (petnames as raw bytes, roles as raw values, contacts referred to by
# ordinal, the retired markers), so that older forms and odd values written
# by another installation can be produced as well.

def write_stored(s):
    v = s["version"]
    out = bytearray([v]) + s["account_secret"] + bytes([len(s["contacts"])])
    for c in s["contacts"]:
        out += c["identity_key"] + c["dh_key"]
        if v == 2:
            out += c["dropped"]
        out += struct.pack("<H", len(c["petname"])) + c["petname"]
        out += struct.pack("<I", len(c["checkpoint"])) + c["checkpoint"]
        if v >= 4:
            out += bytes([c["role"]]) + c["secret"]
    if v >= 5:
        out += struct.pack("<H", len(s["relay"])) + s["relay"]
    if v >= 6:
        out += struct.pack("<I", s["confirmed_bits"])
    if v >= 14:
        out += struct.pack("<I", s["sas_bits"])
    if v >= 7:
        out += bytes([len(s["anchors"])])
        for a in s["anchors"]:
            if v >= 8:
                out += bytes([a["slot_number"]])
            out += bytes([a["admin_ordinal"]]) + struct.pack("<Q", a["epoch"]) + a["key"]
            if v >= 10:
                out += struct.pack("<Q", a["media_send"])
            out += struct.pack("<Q", a["message_send"])
            if v >= 8:
                out += struct.pack("<QQ", a["message_cursor"], a["media_cursor"])
            if v >= 12:
                out += bytes([a["control_version"]]) + a["control_key"]
            if v >= 17:
                out += struct.pack("<Q", a["chain_value"])
    if v >= 8:
        r = s["admin"]
        out += bytes([0 if r is None else 1])
        if r is not None:
            out += bytes([r["slot_number"]]) + struct.pack("<QQI", r["wrap_index"], r["box_period"], r["roster_check"])
            out += bytes([len(r["seeds"])])
            for index, key in r["seeds"]:
                out += struct.pack("<Q", index) + key
            if v >= 16:
                out += bytes([r["ctrl_flag"]])
                if r["ctrl_flag"] == 1:
                    out += r["ctrl_secret"]
                out += bytes([len(r["member_ordinals"])]) + bytes(r["member_ordinals"])
    if v >= 9:
        marker, skipped = s["marker_a"]
        out += bytes([marker]) + (skipped if marker == 1 else b"")
    if v >= 11:
        marker, skipped = s["marker_b"]
        out += bytes([marker]) + (skipped if marker == 1 else b"")
    if v >= 12:
        out += struct.pack("<4I", *s["generations"])
    return bytes(out)


# ---------------------------------------------------------------- the state

def new_state(account_secret):
    return {"account_secret": account_secret, "relay": "", "slots": [None] * SLOTS, "groups": [],
            "admin_group": [], "group_generations": [0, 0, 0, 0], "legacy_snapshot": False}


def active_slots(state):
    return [i for i, slot in enumerate(state["slots"]) if isinstance(slot, dict)]


def encode(state):
    """The version-17 snapshot of a state: its stored form, written."""
    ordinal = {index: n for n, index in enumerate(active_slots(state))}

    def ref(value):
        return SELF if value == SELF else ordinal.get(value, GONE)

    contacts = [state["slots"][i] for i in active_slots(state)]
    bits = {flag: sum(1 << n for n, c in enumerate(contacts) if c[flag]) for flag in ("confirmed", "sas_verified")}
    anchors = [{"slot_number": a["slot_number"], "admin_ordinal": ref(a["admin_contact"]),
                "epoch": a["wrap_seed_index"], "key": a["wrap_seed_key"],
                "media_send": a["send_counters"][1], "message_send": a["send_counters"][0],
                "message_cursor": a["inbox_cursors"][0], "media_cursor": a["inbox_cursors"][1],
                "control_version": a["control_version"],
                "control_key": a["control_key"] if a["control_version"] != 0 else bytes(32),
                "chain_value": a["chain_value"]} for a in state["groups"]]
    admin = None
    for r in state["admin_group"]:
        admin = {"slot_number": r["slot_number"], "wrap_index": r["wrap_index"], "box_period": r["box_period"],
                 "roster_check": r["roster_check"],
                 "seeds": [(m["index"], m["key"]) for m in r["member_wrap_seeds"]],
                 "ctrl_flag": 0 if r["ctrl_secret"] is None else 1, "ctrl_secret": r["ctrl_secret"],
                 "member_ordinals": [ref(m) for m in r["member_contacts"]]}
    return write_stored({
        "version": VERSION, "account_secret": state["account_secret"],
        "contacts": [{"identity_key": c["identity_key"], "dh_key": c["dh_key"], "petname": c["petname"].encode(),
                      "checkpoint": c["checkpoint"], "role": c["deputy_role"], "secret": c["deputy_secret"]}
                     for c in contacts],
        "relay": state["relay"].encode(), "confirmed_bits": bits["confirmed"], "sas_bits": bits["sas_verified"],
        "anchors": anchors, "admin": admin, "marker_a": (0, b""), "marker_b": (0, b""),
        "generations": state["group_generations"]})


def truncated_name(name):
    """At most 20 bytes, cut where a character starts (not before a
    continuation byte 0x80..0xBF); nothing when no byte 20..1 starts one."""
    if len(name) <= 20:
        return name
    k = 20
    while k >= 1 and 0x80 <= name[k] <= 0xBF:
        k -= 1
    return name[:k]


class Short(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise Short
        self.at += n
        return self.data[self.at - n:self.at]

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]


def utf8(raw):
    return raw.decode("utf-8")  # strict: refuses overlong forms, surrogates, > U+10FFFF


def decode(data):
    """The state of a snapshot of version 2 to 17, or None."""
    try:
        return _decode(data)
    except (Short, UnicodeDecodeError):
        return None


def _decode(data):
    if len(data) < 34 or not OLDEST <= data[0] <= VERSION or data[33] > SLOTS:
        return None
    r = Reader(data)
    v = r.u8()
    state = new_state(r.take(32))
    placed = []  # slot index of each ordinal
    for _ in range(r.u8()):
        identity_key, dh_key = r.take(32), r.take(32)
        if v == 2:
            r.take(32)
        petname = r.take(r.u16())
        utf8(petname)  # the stored name must be UTF-8 before it is cut
        petname = utf8(truncated_name(petname))
        checkpoint = r.take(r.u32())
        role, secret = 0, bytes(32)
        if v >= 4:
            role, secret = r.u8(), r.take(32)
            if role not in (1, 2):
                role, secret = 0, bytes(32)
        index = state["slots"].index(None)
        state["slots"][index] = {"identity_key": identity_key, "dh_key": dh_key, "petname": petname,
                                 "checkpoint": checkpoint, "deputy_role": role, "deputy_secret": secret,
                                 "confirmed": False, "sas_verified": False}
        placed.append(index)

    def back(value):
        if value == SELF:
            return SELF
        return placed[value] if value < len(placed) else GONE

    if v >= 5:
        state["relay"] = utf8(r.take(r.u16()))
    for flag, since in (("confirmed", 6), ("sas_verified", 14)):
        if v >= since:
            bits = r.u32()
            for n, index in enumerate(placed):
                if bits >> n & 1:
                    state["slots"][index][flag] = True
    if v >= 7:
        count = r.u8()
        if count > 4:
            return None
        for position in range(count):
            slot_number = r.u8() if v >= 8 else position
            admin_contact = back(r.u8())
            epoch, key = r.u64(), r.take(32)
            media_send = r.u64() if v >= 10 else 0
            message_send = r.u64()
            message_cursor, media_cursor = (r.u64(), r.u64()) if v >= 8 else (0, 0)
            control_version, control_key = 0, bytes(32)
            if v >= 12:
                control_version, stored_key = r.u8(), r.take(32)
                if control_version > 3:
                    return None
                if control_version != 0:
                    control_key = stored_key
            chain_value = r.u64() if v >= 17 else 0
            state["groups"].append({
                "slot_number": slot_number, "admin_contact": admin_contact, "wrap_seed_index": epoch,
                "wrap_seed_key": key, "send_counters": [message_send, media_send],
                "inbox_cursors": [message_cursor, media_cursor], "control_version": control_version,
                "control_key": control_key, "chain_value": chain_value})
    if v >= 8:
        present = r.u8()
        if present > 1:
            return None
        if present:
            slot_number, wrap_index, box_period, roster_check = r.u8(), r.u64(), r.u64(), r.u32()
            k = r.u8()
            if k > MAX_MEMBERS:
                return None
            seeds = []
            for _ in range(k):
                index = r.u64()
                seeds.append({"index": index, "key": r.take(32)})
            ctrl_secret, members = None, []
            if v >= 16:
                if r.u8() == 1:
                    ctrl_secret = r.take(32)
                c = r.u8()
                if c > MAX_MEMBERS:
                    return None
                members = [back(m) for m in r.take(c)]
            state["admin_group"].append({
                "member_wrap_seeds": seeds, "member_contacts": members, "wrap_index": wrap_index,
                "box_period": box_period, "roster_check": roster_check, "ctrl_secret": ctrl_secret,
                "slot_number": slot_number})
    if v >= 9 and r.u8() == 1:
        r.take(72)
    if v >= 11 and r.u8() == 1:
        r.take(32)
    if v >= 12:
        state["group_generations"] = [r.u32() for _ in range(4)]
    if r.at != len(data):
        return None
    state["legacy_snapshot"] = v == 2
    return state


def shown(state):
    """A decoded state as the entries show it."""
    if state is None:
        return "none"
    return (encode(state).hex() + " active=" + ",".join(str(i) for i in active_slots(state))
            + " legacy=" + ("1" if state["legacy_snapshot"] else "0"))


# ---------------------------------------------------------------- inputs

def as_json(value):
    """The state as an entry's input: bytes as hex, the rest as it is."""
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {k: as_json(v) for k, v in value.items() if k != "legacy_snapshot"}
    if isinstance(value, list):
        return [as_json(v) for v in value]
    return value


def slots_json(state):
    """Slots up to the last one in use; those after it are Empty."""
    used = [i for i, slot in enumerate(state["slots"]) if slot is not None]
    out = []
    for slot in state["slots"][:used[-1] + 1 if used else 0]:
        if slot is None:
            out.append({"state": "empty"})
        elif slot == "pending":
            out.append({"state": "pending"})
        else:
            out.append({"state": "active", **as_json(slot)})
    return out


def state_json(state):
    return {**as_json({k: v for k, v in state.items() if k != "slots"}), "slots": slots_json(state)}


def checkpoint(base, tag, write_auth):
    """A checkpoint as a live channel writes it, some messages into the talk."""
    ch = channel.sample_channel(base, f"account/{tag}", write_auth, 1, 4, 0, 2, 3)
    out = channel.encode_checkpoint(base, ch)
    assert len(out) == (414 if write_auth else 350)
    return out


def contact(base, tag, petname, write_auth, role, confirmed, sas):
    rb = base.rb
    assert len(petname.encode()) <= 20
    return {"identity_key": rb(f"account/{tag}/ik-ed", 32), "dh_key": rb(f"account/{tag}/ik-x", 32),
            "petname": petname, "checkpoint": checkpoint(base, tag, write_auth) if write_auth is not None else b"",
            "deputy_role": role, "deputy_secret": rb(f"account/{tag}/deputy", 32) if role else bytes(32),
            "confirmed": confirmed, "sas_verified": sas}


def anchor(base, tag, slot_number, admin_contact, epoch, send, cursors, control_version, chain_value):
    rb = base.rb
    return {"slot_number": slot_number, "admin_contact": admin_contact, "wrap_seed_index": epoch,
            "wrap_seed_key": rb(f"account/anchor/{tag}/wrap", 32), "send_counters": send,
            "inbox_cursors": cursors, "control_version": control_version,
            "control_key": rb(f"account/anchor/{tag}/control", 32) if control_version else bytes(32),
            "chain_value": chain_value}


def relay_address(base, tag):
    alphabet = "abcdefghijklmnopqrstuvwxyz234567"
    return "".join(alphabet[b % 32] for b in base.rb(f"account/{tag}/relay", 56)) + ".onion"


def full_state(base):
    """Contacts around an Empty and a Pending slot, four anchors (the user's
    own group, a contact's group, one whose administrator slot is Empty and
    one whose is Pending) and the administrator record of the own group."""
    rb = base.rb
    state = new_state(rb("account/full/secret", 32))
    state["relay"] = relay_address(base, "full")
    state["slots"][1] = contact(base, "ayse", "Ayşe Yılmaz", True, 1, True, True)
    state["slots"][2] = "pending"
    state["slots"][3] = contact(base, "nameless", "", None, 0, False, False)
    state["slots"][5] = contact(base, "cagri", "Çağrı Öztürk✓", False, 2, True, False)
    state["slots"][6] = contact(base, "bora", "Bora", True, 0, False, True)
    assert len(state["slots"][5]["petname"].encode()) == 20
    state["groups"] = [
        anchor(base, "own", 2, SELF, 7, [12, 3], [40, 9], 3, 0x8877665544332211),
        anchor(base, "cagri", 0, 5, 2**40 + 1, [1, 0], [2**33, 5], 0, 0),
        anchor(base, "lost", 1, 4, 0, [0, 0], [0, 0], 1, 1),
        anchor(base, "pending", 3, 2, 3, [2**64 - 1, 2**63], [6, 2**64 - 2], 2, 2**64 - 1),
    ]
    state["admin_group"] = [{
        "member_wrap_seeds": [{"index": 7, "key": rb(f"account/full/member-{i}", 32)} for i in range(5)],
        "member_contacts": [SELF, 1, 6, 4, GONE],
        "wrap_index": 7, "box_period": 20437, "roster_check": 0xC0FFEE42,
        "ctrl_secret": rb("account/full/ctrl-secret", 32), "slot_number": 2}]
    state["group_generations"] = [1, 0, 3, 0xFFFFFFFF]
    return state


def stored_from(base, tag, version, contacts, anchors, admin, confirmed_bits):
    rb = base.rb
    return {"version": version, "account_secret": rb(f"account/{tag}/secret", 32),
            "contacts": contacts, "relay": relay_address(base, tag).encode(),
            "confirmed_bits": confirmed_bits, "sas_bits": 0, "anchors": anchors, "admin": admin,
            "marker_a": (1, rb(f"account/{tag}/marker-a", 72)), "marker_b": (0, b""), "generations": [0] * 4}


def version9(base):
    """A snapshot of version 9: roles, relay and confirmed bits but no
    safety-number bits; anchors with their slot numbers and cursors but no
    media send counter, control header or chain value; an administrator
    record without control secret or member contacts; retired marker A set;
    no generations. Its contacts also carry names longer than 20 bytes and
    a role byte that is no role."""
    rb = base.rb

    def stored_contact(tag, petname, checkpoint_bytes, role):
        return {"identity_key": rb(f"account/v9/{tag}/ik-ed", 32), "dh_key": rb(f"account/v9/{tag}/ik-x", 32),
                "petname": petname, "checkpoint": checkpoint_bytes, "role": role,
                "secret": rb(f"account/v9/{tag}/deputy", 32)}

    long_ascii = b"Mehmet Ali Karadeniz-Kaya"
    long_utf8 = "Gülşen Çiçekçoğlu".encode()
    assert len(long_ascii) == 25 and len(long_utf8) > 20 and 0x80 <= long_utf8[20] <= 0xBF
    contacts = [stored_contact("deniz", "Deniz".encode(), checkpoint(base, "v9-deniz", True), 1),
                stored_contact("mehmet", long_ascii, b"", 7),
                stored_contact("gulsen", long_utf8, checkpoint(base, "v9-gulsen", False), 2),
                stored_contact("emre", b"Emre", checkpoint(base, "v9-emre", True), 0)]

    def stored_anchor(tag, slot_number, admin_ordinal, epoch, message_send, cursors):
        return {"slot_number": slot_number, "admin_ordinal": admin_ordinal, "epoch": epoch,
                "key": rb(f"account/v9/anchor/{tag}", 32), "message_send": message_send,
                "message_cursor": cursors[0], "media_cursor": cursors[1]}

    anchors = [stored_anchor("a", 3, 2, 11, 4, (17, 2)),      # administrator: the third contact
               stored_anchor("b", 1, SELF, 2, 2**64 - 1, (0, 1)),
               stored_anchor("c", 0, 9, 2**50, 0, (2**64 - 1, 0))]  # ordinal 9 was never placed
    admin = {"slot_number": 1, "wrap_index": 2, "box_period": 19999, "roster_check": 0x01020304,
             "seeds": [(2, rb(f"account/v9/member-{i}", 32)) for i in range(3)]}
    # Bit 5 and bit 31 name ordinals that hold no contact and are ignored.
    confirmed_bits = (1 << 1) | (1 << 3) | (1 << 5) | (1 << 31)
    return write_stored(stored_from(base, "v9", 9, contacts, anchors, admin, confirmed_bits))


def version17_from_elsewhere(base, state):
    """The full state's snapshot as another writer may leave it: an anchor
    with no control header but a key in its place, and a control-secret
    flag of 2 (no secret follows)."""
    data = bytearray(encode(state))
    # The anchor of the contact's group has control version 0: its key bytes
    # are replaced by non-zero ones, which the reader drops.
    at = data.index(state["groups"][1]["wrap_seed_key"]) + 32 + 8 * 4 + 1
    assert data[at - 1] == 0 and data[at:at + 32] == bytes(32)
    data[at:at + 32] = base.rb("account/elsewhere/stray-key", 32)
    # Flag 2 in place of 1 and the secret removed.
    secret = state["admin_group"][0]["ctrl_secret"]
    at = data.index(secret)
    assert data[at - 1] == 1
    data[at - 1:at + 32] = b"\x02"
    return bytes(data)


def build_entries(base):
    e = []
    state = full_state(base)
    snapshot = encode(state)
    # The reading of the layout must give the state back.
    back = decode(snapshot)
    assert back is not None and encode(back) == snapshot and active_slots(back) == [0, 1, 2, 3]
    e.append(base.entry("encode_account_snapshot", {"state": state_json(state)}, snapshot))

    for data in (snapshot, version17_from_elsewhere(base, state), version9(base)):
        decoded = decode(data)
        assert decoded is not None
        e.append(base.entry("decode_account_snapshot", {"snapshot": data}, shown(decoded)))
    return e
