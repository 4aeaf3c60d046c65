// Sign-in and account creation in Chromium against real hosts: the first
// start, the strength lines, a creation refused for a repeat, three
// passwords that each open (or wipe) the account, the back-off line and an
// account whose device key is gone.
import assert from "node:assert/strict";
import {existsSync, readFileSync, rmSync, writeFileSync} from "node:fs";
import path from "node:path";
import {after, before, test} from "node:test";

import {cleanup, Host, openPage, screenshot, until, workFolder} from "../harness/bridge.mjs";
import {FlowSetup} from "../harness/flow_setup.mjs";
import {bodyText, lines, text, type, visible, waitHidden, waitText, waitVisible} from "../harness/look.mjs";

// Vault-sized Argon2id runs, several at once on a shared machine.
const ARGON2_MS = 120000;

const PW = {
  unlock: "gercek-kuzey-bardak-7",
  decoy: "masum-guney-tabak-3",
  wipe: "yok-et-dogu-kase-9"
};

// Unlocks start Tor: the hosts live in a world, whose fake tor answers.
const flows = new FlowSetup();
let browser, server, host, p;
before(async () => ({browser, server, host, p} = await flows.start({world: true})));
after(() => flows.stop());

async function fillCreation(
    page, {unlock, unlock2 = unlock, decoy, decoy2 = decoy, wipe, wipe2 = wipe}) {
  for (const [id, v] of [
           ["pw-unlock", unlock], ["pw-unlock2", unlock2], ["pw-decoy", decoy],
           ["pw-decoy2", decoy2], ["pw-wipe", wipe], ["pw-wipe2", wipe2]]) {
    await type(page, id, v);
  }
}

// The window closes: the host locks the session and tells the page.
async function lockNow(page) {
  const from = host.events.length;
  host.window("close");
  await host.waitEvent("qv-locked", {from});
  await waitVisible(page, "unlock-block");
  await waitText(page, "auth-log", /oturum kilitlendi/);
}

async function unlockWith(page, password) {
  await type(page, "pw-open", password);
  await page.locator("#pw-open").press("Enter");
  await until(
      async () => (await page.locator("#unlock-btn").isEnabled()), "the unlock to answer",
      ARGON2_MS);
}

test("a first start offers creation only, with strength lines that name the weakest", async () => {
  const {page} = p;
  await waitText(page, "notice-text", "arayüz hazır ✓");
  assert.equal(await visible(page, "create-block"), true);
  assert.equal(await visible(page, "unlock-block"), false);
  assert.equal(await visible(page, "version-banner"), true);
  for (const id
           of ["pw-unlock", "pw-unlock2", "pw-decoy", "pw-decoy2", "pw-wipe", "pw-wipe2",
               "pw-open"]) {
    assert.equal(await page.getAttribute(`#${id}`, "autocomplete"), "off", id);
    assert.equal(await page.getAttribute(`#${id}`, "type"), "password", id);
  }
  // No line for an empty password; one password is never the weakest.
  assert.equal(await visible(page, "pw-guc-unlock"), false);
  await type(page, "pw-unlock", "aaaaaaaa");
  assert.equal(
      await text(page, "pw-guc-unlock"),
      "giriş şifresi: ÇOK ZAYIF — bin paralel denemeyle kaba kuvvet ≈ 10 saniye (tahmini 16 bit)");
  await type(page, "pw-decoy", "mor tavan kuzey bardak");
  assert.match(
      await text(page, "pw-guc-unlock"),
      /· ⚠ ÜÇÜNÜN EN ZAYIFI BU — kasanın çıtası bu şifre\.$/);
  assert.doesNotMatch(await text(page, "pw-guc-decoy"), /EN ZAYIFI/);
  assert.equal(await page.getAttribute("#pw-guc-unlock", "class"), "pw-guc g-zayif");
  assert.equal(await page.getAttribute("#pw-guc-decoy", "class"), "pw-guc g-iyi");
  // The switch shows the six creation fields and no other.
  await page.locator("#pw-show").check();
  assert.equal(await page.getAttribute("#pw-wipe2", "type"), "text");
  assert.equal(await page.getAttribute("#pw-open", "type"), "password");
  await page.locator("#pw-show").uncheck();
  await screenshot(page, "giris-hesap-olustur");

  // The test host's session has no keyring: before the account exists the
  // block says that its key will be kept in the key file, and where; asking
  // made nothing there.
  const keys = path.join(host.root, "config", "vellmoran", "keys");
  assert.deepEqual((await host.call("security_state")).keyStore, {kind: "file", folder: keys});
  const escaped = keys.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  await waitText(
      page, "key-home-note",
      new RegExp(`^⚠️ Bu oturumda anahtarlık \\(Secret Service\\) yok: ana anahtarını bu kullanıcıya bağlayan anahtar bir dosyada, ${
          escaped} içinde tutulacak\\. O dosyayı veri klasörüyle birlikte ele geçiren, şifre sormadan ana anahtara ulaşır`));
  assert.equal(
      (await bodyText(page)).includes("anahtar zincirine (Secret Service) bağlıdır"), false);
  assert.equal(existsSync(keys), false);
  await page.locator("#key-home-note").scrollIntoViewIfNeeded();
  await screenshot(page, "giris-anahtar-dosyasi");
});

test("a repeat that differs names its pairs, focuses the first and sends nothing", async () => {
  const {page} = p;
  await fillCreation(page, {...PW, decoy2: "baska", wipe2: "baska-bir"});
  await page.locator("#create-btn").click();
  assert.deepEqual((await lines(page, "auth-log")).slice(-1), [
    "decoy şifresi ve imha şifresi tekrarıyla aynı değil — hesap OLUŞTURULMADI. Kurtarma yok, bu yüzden eşleşmeden devam etmiyoruz.",
  ]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "pw-decoy2");
  assert.equal(await host.call("keystore_status"), "new");
  // An empty one is refused the same way.
  await type(page, "pw-wipe", "");
  await page.locator("#create-btn").click();
  assert.deepEqual((await lines(page, "auth-log")).slice(-1), ["üç şifre de gerekli"]);
});

test(
    "the three passwords: each opens as the real one, the wipe one looks like a first start",
    async () => {
      const {page} = p;
      await fillCreation(page, PW);
      await page.locator("#create-btn").click();
      await waitText(page, "auth-log", /hesap oluşturuldu ✓/, ARGON2_MS);
      assert.equal(await text(page, "create-btn"), "Hesap Oluştur");
      // The passwords leave the page once the vault holds them.
      for (const id
               of ["pw-unlock", "pw-unlock2", "pw-decoy", "pw-decoy2", "pw-wipe", "pw-wipe2"]) {
        assert.equal(await page.inputValue(`#${id}`), "", id);
      }
      assert.equal(await text(page, "pw-guc-unlock"), "");
      assert.equal(await host.call("keystore_status"), "exists");

      await lockNow(page);
      assert.deepEqual(await lines(page, "auth-log"), ["oturum kilitlendi — uygulama kapandı"]);
      await screenshot(page, "giris-kilit-ac");

      for (const pw of [PW.unlock, PW.decoy]) {
        await unlockWith(page, pw);
        assert.deepEqual((await lines(page, "auth-log")).slice(-1), ["açıldı ✓"], "opened");
        assert.equal(await page.inputValue("#pw-open"), "");
        await lockNow(page);
      }

      const before = await lines(page, "auth-log");
      await unlockWith(page, PW.wipe);
      await waitVisible(page, "create-block");
      assert.equal(await visible(page, "unlock-block"), false);
      assert.equal(await page.locator("#create-btn").isEnabled(), true);
      assert.equal(await text(page, "create-btn"), "Hesap Oluştur");
      assert.deepEqual(await lines(page, "auth-log"), before, "the wipe adds no log line");
      assert.equal(await page.evaluate(() => document.activeElement.id), "pw-unlock");
      assert.equal(await host.call("keystore_status"), "new");
      for (const pw of Object.values(PW)) assert.equal((await bodyText(page)).includes(pw), false);
    });

test("wrong passwords show the back-off line, and it goes once the right one opens", async () => {
  const {page} = p;
  await fillCreation(page, PW);
  await page.locator("#create-btn").click();
  await waitText(page, "auth-log", /hesap oluşturuldu ✓/, ARGON2_MS);
  await lockNow(page);
  assert.equal(await visible(page, "gate-info"), false);

  const seen = [];
  for (let i = 1; i <= 3; i++) {
    await unlockWith(page, `yanlis-${i}`);
    seen.push(await waitText(page, "gate-info", new RegExp(`Art arda ${i} yanlış deneme\\.`)));
  }
  const gate = await host.call("unlock_gate");
  assert.equal(gate.failures, 3);
  // The wait counts down on the system's side; the line was drawn right
  // after the third attempt, so it names at least what is left now.
  const m = /^⏳ (\d+) saniye beklemelisin\. Art arda 3 yanlış deneme\.$/.exec(seen.at(-1));
  assert.ok(m, seen.at(-1));
  assert.ok(Number(m[1]) >= gate.waitSecs && Number(m[1]) > 0, seen.at(-1));
  assert.equal(
      await page.evaluate(() => document.getElementById("auth-log").lastElementChild.className),
      "err");
  await screenshot(page, "giris-geri-cekilme");

  // Once the wait has passed, the right password opens and the line goes.
  await until(
      async () => (await host.call("unlock_gate")).waitSecs === 0, "the back-off to pass", 60000,
      500);
  await unlockWith(page, PW.unlock);
  assert.deepEqual((await lines(page, "auth-log")).slice(-1), ["açıldı ✓"]);
  await waitHidden(page, "gate-info");
  await lockNow(page);
});

test("an account whose device key is gone: the orphan block and its two-press reset", async () => {
  // Nothing here unlocks, so a host of its own (without network) serves.
  const orphanRoot = workFolder("orphan");
  const b = await Host.start({root: orphanRoot});
  let q;
  try {
    await b.call(
        "create_account",
        {unlockPw: "bir-iki-uc-dort", decoyPw: "bes-alti-yedi", wipePw: "sekiz-dokuz-on"});
    await b.stop();
    // The wrapping key lives in the user's config folder (no keyring here).
    rmSync(path.join(orphanRoot, "config", "vellmoran"), {recursive: true, force: true});
    const b2 = await Host.start({root: orphanRoot});
    q = await openPage(browser, server, b2);
    const page = q.page;
    await waitVisible(page, "orphan-block");
    assert.equal(await visible(page, "unlock-block"), true);
    assert.equal(await visible(page, "create-block"), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "orphan-reset");
    assert.doesNotMatch(await text(page, "orphan-block"), /decoy|imha/);
    assert.equal(await visible(page, "orphan-note"), true);
    assert.equal(await visible(page, "damaged-note"), false);
    await screenshot(page, "giris-yetim");

    // One press only arms it, and it disarms by itself after five seconds.
    await page.locator("#orphan-reset").click();
    assert.equal(await text(page, "orphan-reset"), "Emin misin? Tekrar bas — GERİ ALINAMAZ");
    await waitText(page, "orphan-reset", "Kalıntıları sil ve sıfırdan başla", 8000);
    assert.equal(await b2.call("keystore_status"), "orphan");
    // A press after the disarm arms it again instead of deleting.
    await page.locator("#orphan-reset").click();
    assert.equal(await text(page, "orphan-reset"), "Emin misin? Tekrar bas — GERİ ALINAMAZ");
    await page.locator("#orphan-reset").click();
    await waitVisible(page, "create-block");
    assert.equal(await visible(page, "unlock-block"), false);
    assert.equal(await visible(page, "orphan-block"), false);
    assert.equal(await text(page, "orphan-reset"), "Kalıntıları sil ve sıfırdan başla");
    assert.equal(await b2.call("keystore_status"), "new");
    await q.close();
    await b2.stop();
  } finally {
    await b.stop();
    cleanup(orphanRoot);
  }
});

test("a vault file that no password opens: the orphan block says it is damaged, and the reset clears it",
     async () => {
       const root = workFolder("damaged");
       const b = await Host.start({root});
       let q;
       try {
         await b.call(
             "create_account",
             {unlockPw: "bir-iki-uc-dort", decoyPw: "bes-alti-yedi", wipePw: "sekiz-dokuz-on"});
         await b.stop();
         // One byte of the masked vault flipped: its key still opens, the vault does not.
         const vault = path.join(root, "appdata", "vellmoran", "keystore.bin");
         const bytes = readFileSync(vault);
         bytes[bytes.length >> 1] ^= 0x01;
         writeFileSync(vault, bytes);
         const b2 = await Host.start({root});
         q = await openPage(browser, server, b2);
         const page = q.page;
         await waitVisible(page, "orphan-block");
         assert.equal(await visible(page, "unlock-block"), true);
         assert.equal(await visible(page, "create-block"), false);
         assert.equal(await visible(page, "orphan-note"), false);
         assert.equal(await visible(page, "damaged-note"), true);
         assert.match(await text(page, "damaged-note"), /^Kasa dosyası bozuk: /);
         assert.doesNotMatch(await text(page, "orphan-block"), /decoy|imha|AÇILABİLİR/);
         assert.equal(await page.evaluate(() => document.activeElement.id), "orphan-reset");
         await screenshot(page, "giris-kasa-bozuk");

         // A password typed anyway gets the same sentence, and nothing opens.
         await type(page, "pw-open", "bir-iki-uc-dort");
         await page.locator("#unlock-btn").click();
         await waitText(page, "auth-log", /Kasa dosyası bozuk: /);
         assert.equal(await visible(page, "create-block"), false);

         await page.locator("#orphan-reset").click();
         await page.locator("#orphan-reset").click();
         await waitVisible(page, "create-block");
         assert.equal(await visible(page, "orphan-block"), false);
         assert.equal(await b2.call("keystore_status"), "new");
         await q.close();
         await b2.stop();
       } finally {
         await b.stop();
         cleanup(root);
       }
     });
