// The setting of the flows that run pages against hosts in the page world:
// one browser, the page server and a World, brought up before a file's
// tests and ended after them (pages first, then the world's hosts, the
// world, the server, the browser); accounts made on the hosts; a page
// opened on a host with its dialogs recorded and answered.
//
//   const wp = worldPages({setup});           // registers before and after
//   const a = await wp.world.host("a");
//   await createAccounts([a]);                // password: passwordOf(a)
//   const pa = await wp.open(a);              // pa.page, pa.dialogs, ...
//   const pb = await wp.unlockedPage("b");    // a new host, up to Tor ready
import assert from "node:assert/strict";
import {after, before} from "node:test";

import {launchBrowser, openPage, PageServer, until, World} from "./bridge.mjs";
import {unlock} from "./group_page.mjs";

// Vault-sized Argon2id runs, several hosts side by side, on a machine
// other engineers share.
export const ACCOUNT_MS = 180000;
// Tor's bring-up after an unlock, through the world's fake tor.
export const TOR_MS = 60000;

// The unlock password of a host's account (decoy and wipe passwords
// follow from it).
export const passwordOf = (host) => `parola-${host.worldName}`;

// Accounts made on the hosts, side by side; each must answer null within
// `ms`.
export async function createAccounts(hosts, ms = ACCOUNT_MS) {
  await Promise.all(hosts.map(async (h) => {
    const pw = passwordOf(h);
    let timer;
    const answer =
        await Promise
            .race([
              h.call(
                  "create_account", {unlockPw: pw, decoyPw: `${pw}-sahte`, wipePw: `${pw}-imha`}),
              new Promise((_, rej) => {
                timer = setTimeout(
                    () => rej(new Error(`create_account of ${h.worldName} timed out`)), ms);
              }),
            ])
            .finally(() => clearTimeout(timer));
    assert.equal(answer, null, h.worldName);
  }));
}

// Registers the file's before and after with node's test runner and
// answers the holder they fill: { browser, server, world, pages, open,
// unlockedPage }. `worldOptions` go to World.start; `setup(wp)` runs at
// the end of the before hook, once everything is up (node runs a file's
// top-level before hooks side by side, so a second hook could not count
// on the world).
export function worldPages({worldOptions, setup} = {}) {
  const wp = {browser: null, server: null, world: null, pages: []};

  before(async () => {
    wp.browser = await launchBrowser();
    wp.server = PageServer.start();
    wp.world = await World.start(worldOptions);
    if (setup) await setup(wp);
  });

  after(async () => {
    for (const p of wp.pages) await p.close().catch(() => {});
    await wp.world?.stop();
    wp.server?.stop();
    await wp.browser?.close();
  });

  // The page of `host` (openPage's options), its dialogs recorded in
  // `dialogs` as { type, message } and accepted while `answer` is true (or,
  // when it is a function, answers true for the dialog's message),
  // dismissed otherwise.
  wp.open = async (host, options = {}) => {
    const p = await openPage(wp.browser, wp.server, host, options);
    wp.pages.push(p);
    p.dialogs = [];
    p.answer = true;
    p.page.on("dialog", async (d) => {
      p.dialogs.push({type: d.type(), message: d.message()});
      const yes = typeof p.answer === "function" ? p.answer(d.message()) : p.answer;
      await (yes ? d.accept() : d.dismiss()).catch(() => {});
    });
    return p;
  };

  // A new host called `name` with an account, locked again (as after
  // closing the window), and its page unlocked through the sign-in block,
  // which then starts Tor by itself: answers the page (as `open`) with
  // `host`, once Tor is ready. The host's record of sent commands starts
  // with the page.
  wp.unlockedPage = async (name, options = {}) => {
    const host = await wp.world.host(name);
    await createAccounts([host]);
    const from = host.events.length;
    host.window("close");
    await host.waitEvent("qv-locked", {from});
    host.sent = [];
    const p = await wp.open(host, options);
    await unlock(p.page, passwordOf(host));
    await until(() => host.call("is_tor_ready"), "tor", TOR_MS, 200);
    p.host = host;
    return p;
  };

  return wp;
}
