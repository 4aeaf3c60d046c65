// The decoy account in Chromium against a real host: its unnamed contacts
// look like people paired with, numbers compared, who have not written.
// No row warns of an uncompared number, every chat opens with writing
// open, and a text to one of them leaves for the world's relay.
import assert from "node:assert/strict";
import {after, before, test} from "node:test";

import {screenshot, until} from "../harness/bridge.mjs";
import {FlowSetup} from "../harness/flow_setup.mjs";
import {text, visible, waitVisible} from "../harness/look.mjs";
import {lockByClose, unlock} from "../harness/session.mjs";
import {TOR_MS} from "../harness/world_page.mjs";

const PW = {
  unlock: "perde-kuzey-fincan-4",
  decoy: "perde-guney-fincan-6",
  wipe: "perde-dogu-fincan-8"
};

// Unlocks start Tor, and a chat opens only once Tor runs: the host lives
// in a world, whose fake tor answers and whose relay takes the sends.
const flows = new FlowSetup();
let host, p;
before(async () => ({host, p} = await flows.start({world: true, account: PW})));
after(() => flows.stop());

async function closeBands(page) {
  for (const band of ["error", "notice"]) {
    if (await visible(page, `${band}-banner`)) await page.locator(`#${band}-dismiss`).click();
  }
}

const rows = (page) => page.evaluate(
    () => [...document.querySelectorAll("#contacts-list .contact-row")].map(
        (r) => ({index: Number(r.dataset.kisi), text: r.innerText})));

test("the decoy's contacts are listed, opened and written to as compared contacts", async () => {
  const {page} = p;
  await lockByClose(host, page);
  await unlock(page, PW.decoy);
  await waitVisible(page, "contacts-screen");
  const listed = await until(async () => {
    const r = await rows(page);
    return r.length >= 3 && r;
  }, "the decoy's contacts");
  for (const row of listed) {
    assert.doesNotMatch(row.text, /KARŞILAŞTIRILMADI/, `row ${row.index}`);
    // Nothing came from them, as from anyone who has not written yet.
    assert.match(row.text, /karşı taraftan henüz mesaj gelmedi/, `row ${row.index}`);
  }
  await until(async () => (await text(page, "tor-btn")) === "Tor hazır ✓", "Tor", TOR_MS, 250);

  for (const {index} of listed) {
    await closeBands(page);
    await page.click(`#contacts-list .contact-row[data-kisi="${index}"]`);
    await until(
        () => page.evaluate(
            (i) => document.querySelector("#contacts-list .contact-row.acik")?.dataset.kisi ===
                String(i),
            index),
        `the chat of ${index}`);
    assert.equal(await visible(page, "chat-screen"), true);
    assert.equal(await visible(page, "sas-engel"), false, `gate of ${index}`);
    assert.doesNotMatch(await text(page, "chat-screen"), /Yazışma kapalı/, `chat of ${index}`);
    assert.equal(await visible(page, "sas-done"), true, `compared mark of ${index}`);
    for (const id of ["msg-input", "send-btn"]) {
      assert.equal(
          await page.evaluate((i) => document.getElementById(i).disabled, id), false,
          `${id} of ${index}`);
    }
  }

  // The last one opened: a text goes out and is marked sent.
  await page.fill("#msg-input", "orada mısın?");
  await page.press("#msg-input", "Enter");
  await until(
      () => page.evaluate(() => {
        const b = document.querySelector("#messages .bubble.out");
        return b?.className === "bubble out" && b.querySelector(".tick")?.textContent === "✓";
      }),
      "the text marked sent", TOR_MS);
  assert.doesNotMatch(await text(page, "error-text"), /gönderilemedi/);
  await screenshot(page, "decoy-sohbet");
});
