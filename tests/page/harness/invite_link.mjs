// An invite link as the system writes it: tag 0x11, the secret, the first
// four bytes of the SHA-256 of both, in lower-case base32.
import {createHash, randomBytes} from "node:crypto";

export function systemInviteLink(secret = randomBytes(32)) {
  const body = Buffer.concat([Buffer.from([0x11]), secret]);
  const bytes = Buffer.concat([body, createHash("sha256").update(body).digest().subarray(0, 4)]);
  const alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  let bits = 0, value = 0, out = "";
  for (const b of bytes) {
    value = ((value << 8) | b) & 0xffff;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += alphabet[(value << (5 - bits)) & 31];
  return `vellmoran://i/${out}`;
}
