// The group screens against a real host in the page world: the founding of
// a group from the page (the box's writes with the world's proof of work),
// its row and screen, a text and a photo sent through the relay, a manual
// sync, the name limit, a rename and the disband.
import assert from "node:assert/strict";
import {test} from "node:test";

import {screenshot, until} from "../harness/bridge.mjs";
import {acikGrup, bas, sonSatir} from "../harness/group_page.mjs";
import {worldPages} from "../harness/world_page.mjs";

// Sized for proofs of work of the production size on a machine other
// engineers share; the world's cheap ones need far less.
const POW_MS = 300000;

const wp = worldPages();

test("an administrator founds a group from the page, sends a text and a photo, and syncs", async () => {
  const a = await wp.unlockedPage("a");
  const {page, host} = a;
  const dialogs = a.dialogs;

  await bas(page, "#tab-groups");
  assert.ok(await page.locator("#groups-empty:not(.hidden)").count(), "the empty note");
  await bas(page, "#group-create-btn");
  await until(
      async () => (await page.locator("#notice-text").innerText())
                      .includes("grup kuruldu (yerel indeks 0)"),
      "the founding", POW_MS, 250);
  const satir = page.locator("#groups-list .contact-row[data-grup=\"0\"]");
  await until(() => satir.count(), "the group's row");
  assert.match(await satir.innerText(), /^Grup 0 · yönetici sensin\nepoch \d+ · 1 üye$/);
  assert.ok(await page.locator("#groups-empty.hidden").count());
  await screenshot(page, "gruplar-sekmesi");

  await acikGrup(page, 0);
  assert.equal(await page.locator("#group-title").innerText(), "Grup 0 (yönetici)");
  assert.match(await page.locator("#group-state").innerText(), /^epoch \d+ · 1 üye$/);
  await bas(page, "#group-title");
  assert.deepEqual(
      await page.locator("#group-members .member-row").allInnerTexts(), ["üye 0 — sen (yönetici)"]);
  await bas(page, "#group-info-btn");
  assert.ok(
      await page.locator("#group-join-box:not(.hidden) #group-join-empty:not(.hidden)").count());
  assert.ok(await page.locator("#group-retry-row.hidden").count());

  // The name limit is the page's own: nothing reaches the host.
  const gonderilen = host.sent.length;
  await page.fill("#group-name-input", "ğ".repeat(17));
  await bas(page, "#group-rename-btn");
  assert.equal(
      await sonSatir(page, "error-text"),
      "grup adı en çok 32 bayt (Türkçe harfler 2 bayt): 34 bayt");
  assert.deepEqual(host.sent.slice(gonderilen).filter((c) => c.startsWith("group_rename")), []);

  // A text: pending, then sent through the relay.
  await page.fill("#group-input", "merhaba grup <b>kalın değil</b>");
  await bas(page, "#group-send-btn");
  const balon = page.locator("#group-messages .bubble.out").last();
  await until(
      async () => (await balon.getAttribute("class")) === "bubble out", "the send", POW_MS, 250);
  assert.equal(await balon.locator(".bubble-text").innerText(), "merhaba grup <b>kalın değil</b>");
  assert.equal(await balon.locator(".tick").innerText(), "✓");
  assert.equal(await page.locator("#group-messages b").count(), 0);

  // A photo drawn in the page, picked through the file input.
  const jpeg = await page.evaluate(async () => {
    const c = document.createElement("canvas");
    c.width = 640;
    c.height = 480;
    const x = c.getContext("2d");
    x.fillStyle = "#3060a0";
    x.fillRect(0, 0, 640, 480);
    x.fillStyle = "#f0c040";
    x.fillRect(100, 100, 200, 120);
    const b = await new Promise((r) => c.toBlob(r, "image/jpeg", 0.9));
    return Array.from(new Uint8Array(await b.arrayBuffer()));
  });
  await page.setInputFiles(
      "#group-photo-file", {name: "foto.jpg", mimeType: "image/jpeg", buffer: Buffer.from(jpeg)});
  const foto = page.locator("#group-messages .bubble.out img.media-img");
  await until(() => foto.count(), "the photo's echo", POW_MS, 250);
  assert.match(
      dialogs.at(-1).message,
      /^Fotoğraf gönderilsin mi\?\n\n\d+ KB · ~\d+ parça, her biri ayrı Tor turu/);
  assert.match(
      await page.locator("#group-messages .bubble.out").last().innerText(),
      /^\[fotoğraf\] yeniden kodlandı — EXIF \(konum\/cihaz\/zaman\) düştü — \d+ parça gönderildi ✓/);
  assert.match(await foto.getAttribute("src"), /^data:image\/jpeg;base64,\/9j\//);
  assert.equal(await foto.evaluate((img) => img.naturalWidth), 640);

  // A manual sync of a current box says nothing new.
  const satirlar = await page.locator("#group-messages .bubble").count();
  await bas(page, "#group-sync-btn");
  await until(() => page.locator("#group-sync-btn").isEnabled(), "the sync", POW_MS, 250);
  assert.equal(await page.locator("#group-messages .bubble").count(), satirlar);
  assert.match(await page.locator("#group-state").innerText(), /^epoch \d+ · 1 üye$/);
  await screenshot(page, "grup-ekrani");

  // 32 ASCII letters are published as the group's name.
  const ad = "Kitap kulubu 2026 - cumartesi 10";
  assert.equal(ad.length, 32);
  // (The settings panel is still open from the name limit above.)
  await page.fill("#group-name-input", ad);
  await bas(page, "#group-rename-btn");
  await until(
      async () => (await page.locator("#notice-text").innerText())
                      .includes("grup adı yayımlandı — üyeler bir sonraki eşitlemede görür"),
      "the rename", POW_MS, 250);
  assert.equal(await page.locator("#group-title").innerText(), `${ad} (yönetici)`);
  await until(
      async () => (await satir.locator(".contact-name").innerText()) === `${ad} · yönetici sensin`,
      "the renamed row");
  assert.match(await satir.innerText(), /\nGrup 0 · epoch \d+ · 1 üye$/);

  // Disbanding: asked once, done, and the list is empty again.
  const sorular = dialogs.length;
  await bas(page, "#group-leave-btn");
  await until(
      async () => (await page.locator("#notice-text").innerText()).includes("grup dağıtıldı"),
      "the disband", POW_MS, 250);
  assert.equal(dialogs.length, sorular + 1);
  assert.equal(
      dialogs.at(-1).message,
      "Grup 0 DAĞITILSIN mı? Bütün üyeler çıkarılır ve grup senden de silinir. Geri alınamaz.");
  await page.locator("#group-screen.hidden").waitFor({state: "attached"});
  await until(() => page.locator("#groups-empty:not(.hidden)").count(), "the empty list");
  assert.equal(await page.locator("#groups-list .contact-row").count(), 0);
  assert.deepEqual(a.outside, []);
});
