"""Known answers of the group friend keys.

Written from the formats alone, on the primitives of make_crypto_vectors.py;
nothing here calls the C++.

- derive_friend_key(salt, key, n, label) = HKDF-SHA256(salt = salt,
  ikm = key || n (u64 little-endian) || label, info = "qv/friend/key/v1", 32).
  The group uses salt = the pairwise secret of two members, key = the group
  id, n = the request id, label = "req" or "ack".
- derive_friend_seed(salt, a, b, n) = HKDF-SHA256(salt = salt,
  ikm = a || b || n (u64 little-endian), info = "qv/friend/seed/v1", 32).
  The group uses salt = the requester's account secret, a = the group id,
  b = the asked member's roster key.
"""

import struct

FRIEND_KEY = b"qv/friend/key/v1"
FRIEND_SEED = b"qv/friend/seed/v1"


def derive_friend_key(base, salt, key, n, label):
    assert len(salt) == 32 and len(key) == 32
    return base.hkdf_sha256(salt, key + struct.pack("<Q", n) + label, FRIEND_KEY, 32)


def derive_friend_seed(base, salt, a, b, n):
    assert len(salt) == 32 and len(a) == 32 and len(b) == 32
    return base.hkdf_sha256(salt, a + b + struct.pack("<Q", n), FRIEND_SEED, 32)


def build_entries(base):
    rb, entry = base.rb, base.entry
    e = []
    pairwise, group_id = rb("groupflow/pairwise", 32), rb("groupflow/group-id", 32)
    for n, label in [(1, b"req"), (1, b"ack"), (0, b"req"), (2**64 - 1, b"ack"), (0x0102030405060708, b"")]:
        inputs = {"salt": pairwise, "key": group_id, "n": n, "label": label}
        e.append(entry("derive_friend_key", inputs, derive_friend_key(base, pairwise, group_id, n, label)))
    account = rb("groupflow/account-secret", 32)
    for tag, n in [("member-1", 1), ("member-1", 2), ("member-2", 1), ("member-2", 2**64 - 1)]:
        member = rb(f"groupflow/roster-key/{tag}", 32)
        inputs = {"salt": account, "a": group_id, "b": member, "n": n}
        e.append(entry("derive_friend_seed", inputs, derive_friend_seed(base, account, group_id, member, n)))
    return e
