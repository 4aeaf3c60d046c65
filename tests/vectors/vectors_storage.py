"""Known answers of the account's small storage formats.

Written from the formats alone; nothing here calls the C++.

- format_deputy_link: "vellmoran://d/" followed by the unpadded lower-case
  base32 (RFC 4648) of the 32-byte secret: 52 characters, the last carrying
  the secret's final bit and four zero bits. Base32 is done by hand here and
  checked against the standard library's upper-case, padded form.
- parse_deputy_link: the secret of such a link after surrounding white space
  is dropped, or "none" for any other text (wrong prefix or length, a
  character outside the lower-case alphabet, non-zero bits after the secret).
- encode_attempts_record: failures (u32) || wipe limit (u32, 0 = off) ||
  last failure (u64), little-endian.
"""

import base64
import struct

PREFIX = "vellmoran://d/"
ALPHABET = "abcdefghijklmnopqrstuvwxyz234567"


def base32(data):
    bits = "".join(f"{b:08b}" for b in data)
    bits += "0" * (-len(bits) % 5)
    text = "".join(ALPHABET[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))
    assert text == base64.b32encode(data).decode().lower().rstrip("=")
    return text


def format_deputy_link(secret):
    assert len(secret) == 32
    link = PREFIX + base32(secret)
    assert len(link) == 66
    return link


def parse_deputy_link(text):
    link = text.strip(" \t\n\r\f\v")
    if len(link) != 66 or not link.startswith(PREFIX):
        return None
    body = link[len(PREFIX):]
    if any(c not in ALPHABET for c in body):
        return None
    bits = "".join(f"{ALPHABET.index(c):05b}" for c in body)
    if bits[256:] != "0000":
        return None
    return int(bits[:256], 2).to_bytes(32, "big")


def build_entries(base):
    rb, entry = base.rb, base.entry
    e = []

    for tag, secret in [("zero", bytes(32)), ("ones", b"\xff" * 32), ("last-bit", bytes(31) + b"\x01"),
                        ("random-1", rb("deputy/secret/1", 32)), ("random-2", rb("deputy/secret/2", 32))]:
        e.append(entry("format_deputy_link", {"secret": secret}, format_deputy_link(secret)))

    good = format_deputy_link(rb("deputy/secret/1", 32))
    texts = [
        good,
        "  " + good + "\r\n",
        good[:-1] + ("b" if good[-1] == "a" else "a"),  # changes the tail bits or the secret
        good.upper(),
        good[:-1],
        good + "a",
        "vellmoran://i/" + good[14:],
        PREFIX + "a" * 51 + "b",
        PREFIX + "a" * 51 + "1",
    ]
    for text in texts:
        parsed = parse_deputy_link(text)
        e.append(entry("parse_deputy_link", {"text": text}, parsed if parsed is not None else "none"))

    for failures, limit, last in [(4, 10, 258), (4, 0, 258), (0, 0, 0), (0xFFFFFFFF, 0xFFFFFFFF, 2**64 - 1)]:
        e.append(entry("encode_attempts_record", {"failures": failures, "wipe_limit": limit, "last_failure": last},
                       struct.pack("<IIQ", failures, limit, last)))
    return e
