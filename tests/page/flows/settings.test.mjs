// The settings screen in Chromium against a real host: the relay with its
// confirmation and Vazgeç, the relay QR, the focus-lock and wipe-limit rows
// with their second press (and the version banner that tells the focus
// time), bridges, the receive-round diagnosis.
import assert from "node:assert/strict";
import {after, before, test} from "node:test";

import {openPage, screenshot, until} from "../harness/bridge.mjs";
import {FlowSetup} from "../harness/flow_setup.mjs";
import {lines, text, type, visible, waitHidden, waitText, waitVisible} from "../harness/look.mjs";
import {ScriptedHost} from "../harness/scripted_host.mjs";
import {lockByClose, onionAddress, unlock} from "../harness/session.mjs";

const PW = {
  unlock: "ayar-kuzey-bardak-7",
  decoy: "ayar-guney-tabak-3",
  wipe: "ayar-dogu-kase-9"
};

// Unlocks start Tor: the host lives in a world, whose fake tor answers.
const flows = new FlowSetup();
let host, p;
before(async () => ({host, p} = await flows.start({world: true, account: PW})));
after(() => flows.stop());

async function openSettings(page) {
  if (await visible(page, "settings-screen")) await page.locator("#settings-back-btn").click();
  await waitVisible(page, "contacts-screen");
  await page.locator("#settings-btn").click();
  await waitVisible(page, "settings-screen");
}

// The labels of a button row, as shown.
const rowLabels = (page, id) => page.evaluate(
    (i) => [...document.getElementById(i).querySelectorAll("button")].map((b) => b.innerText), id);
const rowButton = (page, id, label) => page.locator(`#${id} button`, {hasText: label});

test("settings open with the advanced section closed; it toggles", async () => {
  const {page} = p;
  await openSettings(page);
  assert.equal(await visible(page, "contacts-screen"), false);
  assert.equal(await visible(page, "advanced-box"), false);
  assert.equal(await text(page, "advanced-btn"), "Gelişmiş ▸");
  await screenshot(page, "ayarlar");
  await page.locator("#advanced-btn").click();
  assert.equal(await visible(page, "advanced-box"), true);
  assert.equal(await text(page, "advanced-btn"), "Gelişmiş ▾");
  assert.equal(await page.getAttribute("#advanced-btn", "aria-expanded"), "true");
  await screenshot(page, "ayarlar-gelismis");
  // Back and in again: closed again.
  await openSettings(page);
  assert.equal(await visible(page, "advanced-box"), false);
  assert.equal(await page.getAttribute("#advanced-btn", "aria-expanded"), "false");
});

test(
    "the relay: empty refused, a first address saved, a change asks first and Vazgeç restores",
    async () => {
      const {page} = p;
      await openSettings(page);
      await page.locator("#advanced-btn").click();

      // No saved relay yet: the QR button says so on the error band.
      await page.locator("#relay-qr-btn").click();
      await waitText(
          page, "error-text", /önce relay adresini Kaydet — QR kayıtlı adresi devreder/);
      assert.equal(await visible(page, "relay-qr-box"), false);

      const sentBefore = host.sent.length;
      await type(page, "relay", "   ");
      await page.locator("#relay-save-btn").click();
      assert.equal(await text(page, "relay-state"), "adres gerekli ✗");
      assert.equal(await page.getAttribute("#relay-state", "class"), "hint err");
      assert.equal(host.sent.slice(sentBefore).includes("set_relay"), false);

      const first = onionAddress();
      await type(page, "relay", first);
      await page.locator("#relay").press("Enter");
      await waitText(page, "relay-state", "kaydedildi ✓ — bir daha yazman gerekmeyecek");
      assert.equal(await host.call("get_relay"), first);

      const second = onionAddress();
      await type(page, "relay", second);
      await page.locator("#relay-save-btn").click();
      await waitVisible(page, "relay-confirm");
      assert.match(await text(page, "relay-confirm-text"), new RegExp(first.replace(".", "\\.")));
      assert.equal(
          await text(page, "relay-state"), "kaydedildi ✓ — bir daha yazman gerekmeyecek",
          "unchanged");
      await screenshot(page, "ayarlar-relay-onay");
      assert.equal(await host.call("get_relay"), first);

      await page.locator("#relay-cancel-btn").click();
      await waitHidden(page, "relay-confirm");
      await until(
          async () => (await page.inputValue("#relay")) === first,
          "the saved address back in the field");
      assert.equal(await host.call("get_relay"), first);

      // Confirmed: saved, and the notice band says what it means.
      await type(page, "relay", second);
      await page.locator("#relay-save-btn").click();
      await waitVisible(page, "relay-confirm");
      await page.locator("#relay-confirm-btn").click();
      await waitHidden(page, "relay-confirm");
      assert.equal(await host.call("get_relay"), second);
      const notice = await lines(page, "notice-text");
      assert.ok(
          notice.some((l) => /^(Adres değişti\.|Relay DEĞİŞTİ\.)/.test(l)),
          notice.join(" | "));

      // The hand-over QR carries the saved address; a second press closes it.
      await page.locator("#relay-qr-btn").click();
      await waitVisible(page, "relay-qr-box");
      assert.equal(await page.locator("#relay-qr svg").count(), 1);
      await screenshot(page, "ayarlar-relay-qr");
      await page.locator("#relay-qr-btn").click();
      await waitHidden(page, "relay-qr-box");
      assert.equal(
          await page.evaluate(() => document.getElementById("relay-qr").childElementCount), 0);
    });

// The version banner's sentence on the focus lock, for a focus time.
const bannerFocus = (secs) => secs === 0 ?
    "Odak kilidi KAPALI: başka pencereye geçmek kilitlemez." :
    `Başka pencerede ${focusLabel(secs)} kalırsan da kilitlenir (süre Ayarlar'da).`;
const focusLabel = (s) => (s % 60 === 0 ? `${s / 60} dakika` : `${s} saniye`);
const bannerSays = (page, secs) =>
    waitText(page, "version-banner", new RegExp(bannerFocus(secs).replace(/[.()]/g, "\\$&")));

test("focus lock: the system's choices, and switching it off takes two presses", async () => {
  const {page} = p;
  await openSettings(page);
  const policy = await host.call("lock_policy");
  const label = (s) => (s === 0 ? "Kapalı" : focusLabel(s));
  await bannerSays(page, policy.focusSecs);
  await until(
      async () => (await rowLabels(page, "focus-lock-row")).length > 0, "the focus-lock row");
  assert.deepEqual(
      await rowLabels(page, "focus-lock-row"),
      policy.choices.map((c) => (c === policy.focusSecs ? `${label(c)} ✓` : label(c))));
  assert.match(
      await text(page, "focus-lock-note"),
      / Bu ayar CİHAZA aittir: hangi şifreyle açarsan aç aynı süre geçerlidir\.$/);

  // Another value applies at once.
  const other = policy.choices.find((c) => c !== 0 && c !== policy.focusSecs);
  await rowButton(page, "focus-lock-row", new RegExp(`^${label(other)}$`)).click();
  await until(
      async () => (await host.call("lock_policy")).focusSecs === other, "the new focus time");
  await until(
      async () => (await rowLabels(page, "focus-lock-row")).includes(`${label(other)} ✓`),
      "the row redrawn");
  // The banner follows at once, without a restart.
  await bannerSays(page, other);

  // Off: the first press only asks.
  await rowButton(page, "focus-lock-row", /^Kapalı$/).click();
  assert.ok((await rowLabels(page, "focus-lock-row"))
                .includes("Kasa arka planda AÇIK kalacak — tekrar bas"));
  assert.equal((await host.call("lock_policy")).focusSecs, other);
  await rowButton(page, "focus-lock-row", "Kasa arka planda AÇIK kalacak — tekrar bas").click();
  await until(async () => (await host.call("lock_policy")).focusSecs === 0, "the focus lock off");
  await until(
      async () => (await rowLabels(page, "focus-lock-row"))[0] === "Kapalı ✓", "Kapalı marked");
  assert.match(await text(page, "focus-lock-note"), /^⚠️ Odak kilidi KAPALI/);
  await bannerSays(page, 0);
  // Back to the first setting for the tests that follow.
  await rowButton(page, "focus-lock-row", new RegExp(`^${label(policy.focusSecs)}$`)).click();
  await until(
      async () => (await host.call("lock_policy")).focusSecs === policy.focusSecs,
      "the focus time restored");
  await bannerSays(page, policy.focusSecs);
});

test("the banner tells the focus time even when the policy answers after the banner", async () => {
  // The policy's answer is held until the banner stands without it.
  let release;
  const held = new Promise((r) => (release = r));
  const scripted = new ScriptedHost({
    keystore_status: () => "new",
    lock_policy: async () => {
      await held;
      return {focusSecs: 900, idleSecs: 600, choices: [0, 60, 300, 900]};
    },
  });
  const q = await openPage(flows.browser, flows.server, scripted);
  try {
    await waitText(q.page, "version-banner", /Odak kilidi kuralı Ayarlar'da\./);
    release();
    await bannerSays(q.page, 900);
  } finally {
    await q.close();
  }
});

test("wipe limit: a limit takes two presses, no limit applies at once", async () => {
  const {page} = p;
  await openSettings(page);
  await until(
      async () => (await rowLabels(page, "wipe-limit-row")).length === 4, "the wipe-limit row");
  assert.deepEqual(
      await rowLabels(page, "wipe-limit-row"),
      ["Sınır yok (önerilen) ✓", "5 yanlışta imha", "10 yanlışta imha", "20 yanlışta imha"]);
  await rowButton(page, "wipe-limit-row", "5 yanlışta imha").click();
  assert.equal((await rowLabels(page, "wipe-limit-row"))[1], "EMİN MİSİN? tekrar bas");
  assert.equal((await host.call("unlock_gate")).wipeAfter, 0);
  await rowButton(page, "wipe-limit-row", "EMİN MİSİN? tekrar bas").click();
  await until(
      async () => (await rowLabels(page, "wipe-limit-row"))[1] === "5 yanlışta imha ✓", "5 marked");
  assert.equal((await host.call("unlock_gate")).wipeAfter, 5);
  await rowButton(page, "wipe-limit-row", "Sınır yok (önerilen)").click();
  await until(
      async () => (await rowLabels(page, "wipe-limit-row"))[0] === "Sınır yok (önerilen) ✓",
      "no limit marked");
  assert.equal((await host.call("unlock_gate")).wipeAfter, 0);
});

test("the receive-round diagnosis before any round, and bridges", async () => {
  const {page} = p;
  await openSettings(page);
  await page.locator("#advanced-btn").click();
  await page.locator("#poll-timing-btn").click();
  await waitText(
      page, "poll-timing-note",
      "henüz tamamlanmış bir tur yok · depo(kişi null)=-1 · ekranda=0 · hedef=null");

  await type(page, "bridge-lines", "");
  await page.locator("#bridge-save-btn").click();
  await waitText(page, "bridge-state", "köprüsüz — doğrudan bağlantı (uygulamayı yeniden aç).");
  const answer = await host.request("set_bridges", {lines: "bu bir köprü satırı değil"});
  await type(page, "bridge-lines", "bu bir köprü satırı değil");
  await page.locator("#bridge-save-btn").click();
  if (Object.hasOwn(answer, "err")) {
    await waitText(page, "bridge-state", `kaydedilmedi: ${answer.err}`);
  } else {
    await waitText(page, "bridge-state", /köprü/);
  }
});

test(
    "a lock closes the advanced section and leaves no setting of the session in the page",
    async () => {
      const {page} = p;
      await openSettings(page);
      await page.locator("#advanced-btn").click();
      const saved = await host.call("get_relay");
      assert.equal(await page.inputValue("#relay"), saved);
      await type(page, "tor-path", "/home/kullanici/tor");
      await lockByClose(host, page);
      assert.equal(await visible(page, "settings-screen"), false);
      assert.equal(await visible(page, "advanced-box"), false);
      assert.equal(await text(page, "advanced-btn"), "Gelişmiş ▸");
      for (const id of ["relay", "tor-path"]) assert.equal(await page.inputValue(`#${id}`), "", id);
      assert.equal(await text(page, "relay-confirm-text"), "");
      const html = await page.content();
      assert.equal(html.includes(saved), false, "the saved relay is gone from the document");
      assert.equal(html.includes("/home/kullanici/tor"), false);
      // The next unlock reads it again when the settings open.
      await unlock(page, PW.unlock);
      await openSettings(page);
      await until(async () => (await page.inputValue("#relay")) === saved, "the relay read again");
    });
