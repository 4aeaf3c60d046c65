// The bands, the veil and the lock in Chromium against a real host: a
// repeated warning gives one line and the bands keep their caps; nothing
// shows while the session is locked; a row without an owner is written
// nowhere; a lock leaves no text of the session anywhere in the page; and
// outside values that hold markup stay text.
import assert from "node:assert/strict";
import {after, before, test} from "node:test";

import {screenshot, until} from "../harness/bridge.mjs";
import {browserStorage, FlowSetup} from "../harness/flow_setup.mjs";
import {bodyText, lines, text, type, visible, waitHidden, waitText, waitVisible} from "../harness/look.mjs";
import {lockByClose, unlock} from "../harness/session.mjs";

const PW = {
  unlock: "perde-kuzey-bardak-7",
  decoy: "perde-guney-tabak-3",
  wipe: "perde-dogu-kase-9"
};
const INJECT = "<img src=x onerror=\"window.__qvInjected=1\">";

// Unlocks start Tor: the host lives in a world, whose fake tor answers.
const flows = new FlowSetup();
let host, p;
before(async () => ({host, p} = await flows.start({world: true, account: PW})));
after(() => flows.stop());

// Empties both bands with their "kapat" buttons, where they show.
async function dismissBands(page) {
  for (const band of ["error", "notice"]) {
    if (await visible(page, `${band}-banner`)) await page.locator(`#${band}-dismiss`).click();
  }
}

// Hands events to the page as the host would, and waits until they are in.
async function deliver(...events) {
  for (const [name, payload] of events) p.deliver(name, payload);
  await p.settled();
}

test("the error band drops repeats and keeps five lines, the notice band four", async () => {
  const {page} = p;
  await dismissBands(page);
  await deliver(["qv-error", "uyarı 1"], ["qv-error", "uyarı 1"]);
  assert.deepEqual(await lines(page, "error-text"), ["uyarı 1"]);
  await deliver(
      ["qv-error", "uyarı 2"], ["qv-error", "uyarı 3"], ["qv-error", "uyarı 1"],
      ["qv-error", "uyarı 4"], ["qv-error", "uyarı 5"]);
  assert.deepEqual(
      await lines(page, "error-text"), ["uyarı 1", "uyarı 2", "uyarı 3", "uyarı 4", "uyarı 5"]);
  await deliver(["qv-error", "uyarı 6"]);
  assert.deepEqual(
      await lines(page, "error-text"), ["uyarı 2", "uyarı 3", "uyarı 4", "uyarı 5", "uyarı 6"]);

  await deliver(
      ["qv-log", "sonuç 1"], ["qv-log", "sonuç 2"], ["qv-log", "sonuç 1"], ["qv-log", "sonuç 3"],
      ["qv-log", "sonuç 4"], ["qv-log", "sonuç 5"]);
  assert.deepEqual(await lines(page, "notice-text"), ["sonuç 2", "sonuç 3", "sonuç 4", "sonuç 5"]);
  // A warning never lands on the notice band, a result never on the error band.
  assert.equal((await lines(page, "error-text")).some((l) => l.startsWith("sonuç")), false);
  await screenshot(page, "bantlar");

  await page.locator("#error-dismiss").click();
  assert.equal(await visible(page, "error-banner"), false);
  assert.equal(await text(page, "error-text"), "");
});

test("a message row without an owner is written nowhere and says so", async () => {
  const {page} = p;
  await dismissBands(page);
  await deliver(["qv-message", {index: null, text: "sahipsiz satır metni"}]);
  assert.deepEqual(await lines(page, "error-text"), [
    "bir mesaj çözüldü ama hangi sohbete ait olduğu bildirilmedi — hiçbir sohbete yazılmadı. Sohbeti kişiler ekranından yeniden aç.",
    "sahipsiz qv-message yükü — satır yazılmadı",
  ]);
  assert.equal((await page.content()).includes("sahipsiz satır metni"), false);
});

test("an unread count without a usable contact index changes nothing", async () => {
  const {page} = p;
  // Records what reaches the contact list's unread store, and passes it on.
  await page.evaluate(() => {
    const k = bolumler.kisiler;
    const real = k.okunmamisAyarla;
    window.__unreadSeen = [];
    k.okunmamisAyarla = (i, n) => {
      window.__unreadSeen.push([i, n]);
      return real.call(k, i, n);
    };
  });
  await deliver(
      ["qv-unread", {index: null, count: 4}], ["qv-unread", {count: 4}],
      ["qv-unread", {index: "", count: 4}], ["qv-unread", {index: 1.5, count: 4}],
      ["qv-unread", {index: "iki", count: 4}], ["qv-unread", {index: "2", count: "x"}]);
  assert.deepEqual(await page.evaluate(() => window.__unreadSeen), [[2, 0]]);
});

test("the veil covers the window on focus loss and tells the lock rule", async () => {
  const {page} = p;
  const policy = await host.call("lock_policy");
  host.window("focus-lost");
  await waitVisible(page, "veil");
  const rule = await text(page, "veil-rule");
  if (policy.focusSecs > 0)
    assert.match(rule, /^Bu bir perde: oturum şu an AÇIK\. Başka pencerede /);
  else
    assert.match(rule, /^⚠️ Odak kilidi KAPALI/);
  await screenshot(page, "perde");
  host.window("focus-gained");
  await waitHidden(page, "veil");
});

test("markup in outside values stays text: an error, a log line, a relay address", async () => {
  const {page} = p;
  await deliver(["qv-error", `hata ${INJECT}`], ["qv-log", `satır ${INJECT}`]);
  assert.ok((await lines(page, "error-text")).includes(`hata ${INJECT}`));
  assert.ok((await lines(page, "notice-text")).includes(`satır ${INJECT}`));

  await page.locator("#settings-btn").click();
  await waitVisible(page, "settings-screen");
  await page.locator("#advanced-btn").click();
  await type(page, "relay", INJECT);
  await page.locator("#relay-save-btn").click();
  await waitText(page, "relay-state", "kaydedilemedi ✗");
  assert.match(
      await text(page, "error-text"),
      /Relay KAYDEDİLEMEDİ: .* — eski adres geçerli kalmaya devam ediyor\./);

  const found = await page.evaluate(() => ({
                                      img: document.querySelectorAll("img").length,
                                      injected: window.__qvInjected === 1,
                                    }));
  assert.deepEqual(found, {img: 0, injected: false});
  await page.locator("#settings-back-btn").click();
});

test(
    "after a lock nothing of the session is anywhere in the page, and late warnings show nothing",
    async () => {
      const {page} = p;
      await waitVisible(page, "contacts-screen");
      const secrets = ["oturumun gizli uyarısı", "oturumun sonucu", "kullanıcının yazdığı metin"];
      await deliver(["qv-error", secrets[0]], ["qv-log", secrets[1]]);
      await page.evaluate((t) => {
        window.__qvContacts = [{index: 0, name: "x"}];
        for (const el of document.querySelectorAll(
                 "input[type=text], input[type=password], textarea"))
          el.value = t;
      }, secrets[2]);

      // The lock, and a warning that the system raised just after it.
      host.window("close");
      await waitVisible(page, "unlock-block");
      await deliver(
          ["qv-error", "kilitten sonra gelen uyarı"], ["qv-unread", {index: 0, count: 3}],
          ["qv-join-req", "Bu kişi gruba katılmak istiyor."]);

      assert.equal(await visible(page, "error-banner"), false);
      assert.equal(await visible(page, "notice-banner"), false);
      assert.equal(await visible(page, "contacts-screen"), false);
      assert.equal(await page.evaluate(() => document.getElementById("fatal-banner")), null);
      const html = await page.content();
      for (const s
               of [...secrets, "kilitten sonra gelen uyarı", "Bu kişi gruba", "sahipsiz",
                   "uyarı 6"]) {
        assert.equal(html.includes(s), false, `"${s}" still in the page`);
      }
      const fields = await page.evaluate(
          () => [...document.querySelectorAll("input, textarea")]
                    .filter((e) => e.value !== "" && !["checkbox", "radio"].includes(e.type))
                    .map((e) => `${e.id || e.name}:${e.type}`));
      assert.deepEqual(fields, []);
      assert.equal(await page.evaluate(() => window.__qvContacts), undefined);
      assert.deepEqual(await lines(page, "auth-log"), ["oturum kilitlendi — uygulama kapandı"]);
      assert.equal(await page.evaluate(() => document.activeElement.id), "pw-open");
      await screenshot(page, "kilitli");

      // The next unlock opens a clean page; warnings queued meanwhile come with it.
      await unlock(page, PW.unlock);
      await waitVisible(page, "contacts-screen");
      assert.equal((await bodyText(page)).includes(secrets[0]), false);
    });

test("the page never stored anything and never left its origin", async () => {
  assert.deepEqual(await browserStorage(p.page), {local: 0, session: 0, cookie: "", idb: 0});
  assert.deepEqual(p.outside, []);
});
