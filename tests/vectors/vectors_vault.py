"""Known answers of the account vault and the keystore mask.

Written from the file formats alone, on the primitives of make_crypto_vectors.py
(plain-Python HKDF-SHA256 and XChaCha20-Poly1305); nothing here calls the C++.

- Region keys of slot i: HKDF-SHA256(salt = 16-byte vault salt,
  ikm = password key || device key, info = "vellmoran/v1/vault-region" || i, 56):
  region key (32) || nonce of the older slot form (24).
- Slot, written form: nonce || seal(region key, nonce, L(u32) || data || fill, ad = i),
  16400 bytes from a 16360-byte plaintext.
- Slot, older form (read only): seal(region key, derived nonce, 16384-byte plaintext, ad = i),
  the whole 16400 bytes.
- Mask: nonce || seal(HKDF-SHA256(no salt, master key, "vellmoran/v1/keystore-mask", 32),
  nonce, "qvMASKv1" || L(u32) || data || padding, ad = empty).
"""

import struct

REGION_LABEL = b"vellmoran/v1/vault-region"
MASK_LABEL = b"vellmoran/v1/keystore-mask"
MAGIC = b"qvMASKv1"
SLOT_SIZE = 16400
PLAIN_SIZE = 16360
OLDER_PLAIN_SIZE = 16384
MAX_DATA = 16356


def region_keys(base, salt, password_key, device_key, slot_index):
    assert len(salt) == 16 and len(password_key) == 32 and len(device_key) == 32 and 0 <= slot_index < 8
    info = REGION_LABEL + bytes([slot_index])
    assert len(info) == 26
    return base.hkdf_sha256(salt, password_key + device_key, info, 56)


def seal_slot(base, salt, password_key, device_key, slot_index, data, nonce, fill):
    assert len(data) <= MAX_DATA and len(fill) == MAX_DATA - len(data) and len(nonce) == 24
    key = region_keys(base, salt, password_key, device_key, slot_index)[:32]
    plaintext = struct.pack("<I", len(data)) + data + fill
    assert len(plaintext) == PLAIN_SIZE
    slot = nonce + base.xchacha20_poly1305_seal(key, nonce, plaintext, bytes([slot_index]))
    assert len(slot) == SLOT_SIZE
    return slot


def seal_older_slot(base, salt, password_key, device_key, slot_index, data, fill):
    keys = region_keys(base, salt, password_key, device_key, slot_index)
    plaintext = struct.pack("<I", len(data)) + data + fill
    assert len(plaintext) == OLDER_PLAIN_SIZE
    slot = base.xchacha20_poly1305_seal(keys[:32], keys[32:56], plaintext, bytes([slot_index]))
    assert len(slot) == SLOT_SIZE
    return slot, plaintext


def mask_key(base, master_key):
    return base.hkdf_sha256(b"", master_key, MASK_LABEL, 32)


def seal_mask_plaintext(base, plaintext, master_key, nonce):
    return nonce + base.xchacha20_poly1305_seal(mask_key(base, master_key), nonce, plaintext, b"")


def mask_keystore(base, data, master_key, nonce, padding):
    assert len(padding) <= 8192 and len(nonce) == 24
    masked = seal_mask_plaintext(base, MAGIC + struct.pack("<I", len(data)) + data + padding, master_key, nonce)
    assert len(masked) == len(data) + len(padding) + 52
    return masked


def build_entries(base):
    rb, entry = base.rb, base.entry
    e = []

    for tag, slot_index in [("slot-0", 0), ("slot-3", 3), ("slot-7", 7)]:
        args = {"salt": rb(f"vault/{tag}/salt", 16), "password_key": rb(f"vault/{tag}/password-key", 32),
                "device_key": rb(f"vault/{tag}/device-key", 32), "slot_index": slot_index}
        e.append(entry("vault_region_keys", args, region_keys(base, **args)))

    for tag, slot_index, data_len in [("data-100", 5, 100), ("full", 0, MAX_DATA)]:
        args = {"salt": rb(f"vault-slot/{tag}/salt", 16), "password_key": rb(f"vault-slot/{tag}/password-key", 32),
                "device_key": rb(f"vault-slot/{tag}/device-key", 32), "slot_index": slot_index,
                "data": rb(f"vault-slot/{tag}/data", data_len), "nonce": rb(f"vault-slot/{tag}/nonce", 24),
                "fill": rb(f"vault-slot/{tag}/fill", MAX_DATA - data_len)}
        e.append(entry("seal_vault_slot", args, seal_slot(base, **args)))

    # An older-form slot: what the reader must still open (its whole plaintext).
    args = {"salt": rb("vault-older/salt", 16), "password_key": rb("vault-older/password-key", 32),
            "device_key": rb("vault-older/device-key", 32), "slot_index": 2}
    data = rb("vault-older/data", 300)
    slot, plaintext = seal_older_slot(base, **args, data=data,
                                      fill=rb("vault-older/fill", OLDER_PLAIN_SIZE - 4 - len(data)))
    e.append(entry("open_vault_slot", {**args, "slot": slot}, plaintext))

    for tag, data_len, pad_len in [("data-64-pad-0", 64, 0), ("data-300-pad-1000", 300, 1000),
                                   ("empty-pad-8192", 0, 8192)]:
        args = {"data": rb(f"mask/{tag}/data", data_len), "master_key": rb(f"mask/{tag}/master-key", 32),
                "nonce": rb(f"mask/{tag}/nonce", 24), "padding": rb(f"mask/{tag}/padding", pad_len)}
        e.append(entry("mask_keystore", args, mask_keystore(base, **args)))

    # Unmasking: the older form (the plaintext is the data), and a magic
    # plaintext whose length field cannot fit, which is returned whole.
    master = rb("unmask/master-key", 32)
    older_data = rb("unmask/older/data", 200)
    e.append(entry("unmask_keystore",
                   {"masked": seal_mask_plaintext(base, older_data, master, rb("unmask/older/nonce", 24)),
                    "master_key": master}, older_data))
    lying = MAGIC + struct.pack("<I", 0xFFFFFFFF) + rb("unmask/lying/rest", 40)
    e.append(entry("unmask_keystore",
                   {"masked": seal_mask_plaintext(base, lying, master, rb("unmask/lying/nonce", 24)),
                    "master_key": master}, lying))
    return e
