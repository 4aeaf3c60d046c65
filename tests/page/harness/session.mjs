// Steps that many page flows share: an account made through the page, the
// window's lock, an unlock.
import {createHash, randomBytes} from "node:crypto";

import {until} from "./bridge.mjs";
import {type, waitText, waitVisible} from "./look.mjs";

// Three vault-sized Argon2id runs on a shared, loaded machine.
export const ARGON2_MS = 120000;

// Creates the account through the creation block and waits for the contact
// list the page then shows.
export async function createAccount(page, {unlock, decoy, wipe}) {
  for (const [id, v] of [
           ["pw-unlock", unlock], ["pw-unlock2", unlock], ["pw-decoy", decoy], ["pw-decoy2", decoy],
           ["pw-wipe", wipe], ["pw-wipe2", wipe]]) {
    await type(page, id, v);
  }
  await page.locator("#create-btn").click();
  await waitText(page, "auth-log", /hesap oluşturuldu ✓/, ARGON2_MS);
  await waitVisible(page, "contacts-screen");
}

// The window closes: the host locks the session and tells the page.
export async function lockByClose(host, page) {
  const from = host.events.length;
  host.window("close");
  await host.waitEvent("qv-locked", {from});
  await waitVisible(page, "unlock-block");
}

export async function unlock(page, password) {
  await type(page, "pw-open", password);
  await page.locator("#unlock-btn").click();
  await until(
      async () => await page.locator("#unlock-btn").isEnabled(), "the unlock to answer", ARGON2_MS);
}

// A valid v3 onion address (random key, its checksum and version).
export function onionAddress() {
  const key = randomBytes(32);
  const version = Buffer.from([3]);
  const check = createHash("sha3-256")
                    .update(Buffer.concat([Buffer.from(".onion checksum"), key, version]))
                    .digest()
                    .subarray(0, 2);
  const bytes = Buffer.concat([key, check, version]);
  const alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  let bits = 0, value = 0, out = "";
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return `${out}.onion`;
}
