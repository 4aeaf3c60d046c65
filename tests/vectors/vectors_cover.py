"""Known answers of the cover-traffic planner: the plan key, the keyed
order and party keys, single batches and whole plans.

Written independently of the C++ code from the planner's rules, on the base
module's HKDF-SHA256 (extract with the given salt, then expand).
"""

import struct


def cover_key(base, account_secret):
    return base.hkdf_sha256(account_secret, b"cover", b"qv/cover/key/v1", 32)


def order_key(base, plan_key, entry):
    return int.from_bytes(base.hkdf_sha256(plan_key, entry, b"qv/cover/plan/order/v1", 8), "big")


def party_key(base, plan_key, k):
    return base.hkdf_sha256(plan_key, bytes([k]), b"qv/cover/plan/party/v1", 32)


def build_cover_batch(base, entries, party):
    c = min(len(entries), 32)
    fill = base.hkdf_sha256(party, bytes([c]) + b"".join(entries[:c]), b"qv/cover/batch/v1", 1280)
    pos = list(entries[:c]) + [fill[32 * k:32 * k + 32] for k in range(c, 32)]
    for j in range(32, 1, -1):
        (r,) = struct.unpack("<Q", fill[1016 + 8 * j:1024 + 8 * j])
        i = r % j
        pos[j - 1], pos[i] = pos[i], pos[j - 1]
    return b"".join(pos)


def build_cover_plan(base, entries, plan_key, round_):
    # Keyed order with the bytes as tie-break; repeats removed; then a window
    # of 64 only when more than 64 distinct addresses remain, so no address
    # ever stands twice in a plan.
    distinct = sorted(set(entries), key=lambda e: (order_key(base, plan_key, e), e))
    u = len(distinct)
    if u > 64:
        start = ((round_ * 64) % 2**64) % u
        kept = [distinct[(start + i) % u] for i in range(64)]
    else:
        kept = distinct
    kept = sorted(kept)
    return (build_cover_batch(base, kept[:32], party_key(base, plan_key, 0)) +
            build_cover_batch(base, kept[32:64], party_key(base, plan_key, 1)))


def build_entries(base):
    rb, entry = base.rb, base.entry
    e = []

    for tag in ("a", "b"):
        secret = rb(f"cover/account-secret/{tag}", 32)
        e.append(entry("cover_key", {"account_secret": secret}, cover_key(base, secret)))

    plan_key = cover_key(base, rb("cover/account-secret/a", 32))
    for i in range(3):
        address = rb(f"cover/order/entry-{i}", 32)
        e.append(entry("order_key", {"plan_key": plan_key, "entry": address},
                       str(order_key(base, plan_key, address))))
    for k in (0, 1):
        e.append(entry("party_key", {"plan_key": plan_key, "k": k}, party_key(base, plan_key, k)))

    party = party_key(base, plan_key, 0)
    for n in (0, 1, 5, 32, 33):
        addresses = [rb(f"cover/batch/{n}/{i}", 32) for i in range(n)]
        e.append(entry("build_cover_batch", {"entries": b"".join(addresses), "party_key": party},
                       build_cover_batch(base, addresses, party)))

    def addresses(tag, n):
        return [rb(f"cover/plan/{tag}/{i}", 32) for i in range(n)]

    one = addresses("one", 1)
    twice = addresses("dup", 40) * 2          # 80 given, 40 distinct
    many = addresses("many", 100)
    for tag, given, round_ in [("none", [], 0), ("one", one, 0), ("33", addresses("33", 33), 5),
                               ("dup", twice, 0), ("dup", twice, 1),
                               ("many", many, 0), ("many", many, 1), ("many", many, 2**64 - 1)]:
        args = {"entries": b"".join(given), "plan_key": plan_key, "round": round_}
        e.append(entry("build_cover_plan", args, build_cover_plan(base, given, plan_key, round_)))
    return e
