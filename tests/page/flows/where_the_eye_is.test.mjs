// The page where a person looks, in a small window, against real hosts:
// every account-creation attempt shows its own result beside the button;
// the bands stay within a third of the window and a new line never moves
// the screen under the pointer; a mistyped invite link is refused before
// Tor is asked for, and every press on the pairing screen answers right
// under its button; after a lock nothing of the session is left on the
// page, late lines and the Tor button included; and the next session starts
// on the contact list, its first tab, every screen at its top.
import assert from "node:assert/strict";
import {after, before, test} from "node:test";

import {openPage, screenshot, until} from "../harness/bridge.mjs";
import {FlowSetup} from "../harness/flow_setup.mjs";
import {bodyText, lines, text, type, visible, waitText, waitVisible} from "../harness/look.mjs";
import {systemInviteLink} from "../harness/invite_link.mjs";
import {ARGON2_MS, unlock} from "../harness/session.mjs";

const PW = {
  unlock: "goz-hizasi-kuzey-41",
  decoy: "goz-hizasi-guney-52",
  wipe: "goz-hizasi-dogu-63"
};
const SMALL = {width: 640, height: 480};
const TOR_MS = 60000;

const flows = new FlowSetup();
let host, p;
before(async () => ({host, p} = await flows.start({world: true, account: PW})));
after(() => flows.stop());

// Hands events to the page as the host would, and waits until they are in.
async function deliver(...events) {
  for (const [name, payload] of events) p.deliver(name, payload);
  await p.settled();
}

// The auth log's lines, and whether its last line can be seen: inside the
// window, and the element at its centre is that line (nothing lies over
// it, it is not scrolled away inside its screen).
const authResult = (page) => page.evaluate(() => {
  const log = document.getElementById("auth-log");
  const rows = [...log.children];
  const last = rows[rows.length - 1];
  if (!last) return {lines: [], seen: false};
  const r = last.getBoundingClientRect();
  const x = r.left + Math.min(r.width / 2, 20), y = r.top + r.height / 2;
  const inWindow = r.top >= 0 && r.bottom <= window.innerHeight && r.width > 0;
  const hit = inWindow ? document.elementFromPoint(x, y) : null;
  return {lines: rows.map((c) => c.textContent), seen: !!hit && last.contains(hit)};
});

// The pairing screen's answer to the last press: its lines, whether its
// last line can be seen (as `authResult`), and whether it starts right
// under the pressed button (within a line's height of its bottom edge).
const pairAnswer = (page, buttonId) => page.evaluate((b) => {
  const box = document.getElementById("setup-answer");
  const rows = box ? [...box.children] : [];
  const last = rows[rows.length - 1];
  if (!last) return {lines: [], seen: false, under: false};
  const r = last.getBoundingClientRect();
  const x = r.left + Math.min(r.width / 2, 20), y = r.top + r.height / 2;
  const inWindow = r.top >= 0 && r.bottom <= window.innerHeight && r.width > 0;
  const hit = inWindow ? document.elementFromPoint(x, y) : null;
  const gap =
      box.getBoundingClientRect().top - document.getElementById(b).getBoundingClientRect().bottom;
  return {
    lines: rows.map((c) => c.textContent),
    seen: !!hit && last.contains(hit),
    under: gap >= 0 && gap < 24,
  };
}, buttonId);

// Presses a button of the pairing screen and waits for that press's answer:
// a line that was not there before the press.
async function pressForAnswer(page, buttonId) {
  await page.evaluate(() => {
    for (const row of document.getElementById("setup-answer")?.children ?? [])
      row.dataset.earlier = "1";
  });
  await page.locator(`#${buttonId}`).click();
  await until(
      () => page.evaluate(
          () => [...(document.getElementById("setup-answer")?.children ?? [])].some(
              (row) => row.dataset.earlier !== "1")),
      `the answer to #${buttonId}`, TOR_MS);
  return pairAnswer(page, buttonId);
}

test("each creation attempt at 640×480 shows its own result beside the button", async () => {
  const fresh = await flows.world.host("yeni");
  const q = await openPage(flows.browser, flows.server, fresh, {viewport: SMALL});
  try {
    const page = q.page;
    await waitVisible(page, "create-block");

    // Nothing typed; Enter in the first field, at the top of the long card.
    await page.locator("#pw-unlock").press("Enter");
    await until(async () => (await authResult(page)).lines.length > 0, "the first result");
    assert.deepEqual(await authResult(page), {lines: ["üç şifre de gerekli"], seen: true});

    // The decoy repeat differs; Enter in the last field.
    for (const [id, v] of [
             ["pw-unlock", PW.unlock], ["pw-unlock2", PW.unlock], ["pw-decoy", PW.decoy],
             ["pw-decoy2", `${PW.decoy}x`], ["pw-wipe", PW.wipe], ["pw-wipe2", PW.wipe]]) {
      await type(page, id, v);
    }
    await page.locator("#pw-wipe2").press("Enter");
    assert.deepEqual(await authResult(page), {
      lines: [
        "decoy şifresi tekrarıyla aynı değil — hesap OLUŞTURULMADI. Kurtarma yok, bu yüzden eşleşmeden devam etmiyoruz."
      ],
      seen: true
    });
    assert.equal(await page.evaluate(() => document.activeElement.id), "pw-decoy2");
    await screenshot(page, "olusturma-eslesmedi-640");

    // Three equal passwords: the system's refusal, alone and in view.
    for (const id of ["pw-unlock", "pw-unlock2", "pw-decoy", "pw-decoy2", "pw-wipe", "pw-wipe2"])
      await type(page, id, PW.unlock);
    await page.locator("#pw-unlock").focus();
    await page.locator("#pw-unlock").press("Enter");
    await waitText(page, "auth-log", /birbirinden farklı/, ARGON2_MS);
    assert.deepEqual(
        await authResult(page), {lines: ["üç şifre birbirinden farklı olmalı"], seen: true});
    await screenshot(page, "olusturma-ayni-sifre-640");
  } finally {
    await q.close();
  }
});

test("the bands stay within a third of the window and never move the screen under the pointer",
     async () => {
       const {page} = p;
       await page.setViewportSize(SMALL);
       try {
         await waitVisible(page, "contacts-screen");
         for (const band of ["error", "notice"]) {
           if (await visible(page, `${band}-banner`)) await page.locator(`#${band}-dismiss`).click();
         }
         // The pointer rests on the groups tab, as a person aiming at it.
         const spot = () => page.evaluate(() => {
           const r = document.getElementById("tab-groups").getBoundingClientRect();
           return {x: r.left, y: r.top, w: r.width, h: r.height};
         });
         const before = await spot();
         await page.mouse.move(before.x + before.w / 2, before.y + before.h / 2);

         const long = (i) => `satır ${i}: ` + "anahtar dosyası uyarısı gibi uzun bir satır ".repeat(3);
         for (let i = 0; i < 5; i++) {
           await deliver(["qv-error", long(i)]);
           assert.deepEqual(await spot(), before, `error line ${i} moved the screen`);
         }
         for (let i = 5; i < 10; i++) {
           await deliver(["qv-log", long(i)]);
           assert.deepEqual(await spot(), before, `notice line ${i} moved the screen`);
         }
         assert.equal((await lines(page, "error-text")).length, 5);
         assert.equal((await lines(page, "notice-text")).length, 4);

         const area = () => page.evaluate(() => {
           const rects = ["bantlar", "version-banner"]
                             .map((id) => document.getElementById(id))
                             .filter((el) => el && el.offsetHeight > 0)
                             .map((el) => el.getBoundingClientRect());
           return {
             top: Math.min(...rects.map((r) => r.top)),
             bottom: Math.max(...rects.map((r) => r.bottom)),
             scrolls: document.getElementById("bantlar").scrollHeight >
                 document.getElementById("bantlar").clientHeight,
           };
         });
         const third = SMALL.height / 3;
         let a = await area();
         assert.ok(a.top >= 0 && a.bottom <= third + 0.5, `band area ${JSON.stringify(a)}`);
         assert.equal(a.scrolls, true);
         await screenshot(page, "bantlar-640-imlec-ekranda");

         // The pointer on the bands: the screen makes room, still within a third.
         await page.mouse.move(SMALL.width / 2, 10);
         await until(
             async () => (await spot()).y > before.y, "the screen to make room for the bands");
         a = await area();
         assert.ok(a.bottom <= third + 0.5, `band area ${JSON.stringify(a)}`);
         const screenTop = await page.evaluate(
             () => document.getElementById("contacts-screen").getBoundingClientRect().top);
         assert.ok(screenTop >= a.bottom - 0.5, `screen at ${screenTop}, bands down to ${a.bottom}`);
         await screenshot(page, "bantlar-640-imlec-bantta");

         await page.locator("#error-dismiss").click();
         await page.locator("#notice-dismiss").click();
       } finally {
         await page.setViewportSize({width: 1200, height: 800});
       }
     });

test("a malformed invite link is refused at once, and Tor is not asked for", async () => {
  const {page} = p;
  await waitVisible(page, "contacts-screen");
  await page.locator("#new-pair-btn").click();
  await waitVisible(page, "setup-screen");
  await page.check("input[name=\"mode\"][value=\"accept\"]");

  const good = systemInviteLink();
  // One letter of the secret mistyped: the form holds, the check bytes do not.
  const at = "vellmoran://i/".length + 20;
  const typo = good.slice(0, at) + (good[at] === "q" ? "r" : "q") + good.slice(at + 1);
  const bad = [
    "vellmoran://i/abc",                                // far too short
    good.slice(0, -1),                                  // one character lost
    `${good}a`,                                         // one too many
    typo,
    good.replace("vellmoran://i/", "vellmoran://d/"),   // another kind of link
    good.toUpperCase().replace("VELLMORAN://I/", "vellmoran://i/"),  // case changed
  ];
  for (const link of bad) {
    const sent = host.sent.length;
    await type(page, "invite-link", link);
    const {lines: answer} = await pressForAnswer(page, "go-btn");
    assert.equal(answer.length, 1, link);
    assert.match(answer[0], /^davet linki geçersiz — /, link);
    const called = host.sent.slice(sent);
    assert.equal(called.includes("start_tor"), false, `${link}: ${called}`);
    assert.equal(called.includes("accept_invite"), false, `${link}: ${called}`);
    assert.equal(await page.locator("#go-btn").isEnabled(), true);
    assert.equal(await text(page, "go-btn"), "Bağlan");
  }
  await screenshot(page, "davet-linki-gecersiz");

  // A well-formed link (with blanks around it, as pasted) goes on to Tor and
  // to the system, which looks for its invite.
  const sent = host.sent.length;
  await type(page, "invite-link", ` ${good}\n`);
  await page.locator("#go-btn").click();
  await until(
      async () => (await pairAnswer(page, "go-btn"))
                      .lines.some((l) => l.startsWith("davet kabul edildi")),
      "the link accepted", TOR_MS);
  const called = host.sent.slice(sent);
  assert.ok(called.includes("start_tor") && called.includes("accept_invite"), `${called}`);
  assert.equal(called.indexOf("start_tor") < called.indexOf("accept_invite"), true);
  await page.check("input[name=\"mode\"][value=\"create\"]");
  await page.locator("#pair-back-btn").click();
  await waitVisible(page, "contacts-screen");
});

test("the pairing screen answers each press right under its button, alone, and truly about Tor",
     async () => {
       const {page} = p;
       await page.setViewportSize(SMALL);
       try {
         await waitVisible(page, "contacts-screen");
         // Tor is up, as the page's own Tor status shows it.
         if ((await text(page, "tor-btn")) === "Tor'u başlat") await page.locator("#tor-btn").click();
         await until(async () => (await text(page, "tor-btn")) === "Tor hazır ✓", "Tor", TOR_MS);

         await page.locator("#new-pair-btn").click();
         await waitVisible(page, "setup-screen");
         await page.check("input[name=\"mode\"][value=\"accept\"]");
         const good = systemInviteLink();
         const at = "vellmoran://i/".length + 7;
         const typo = good.slice(0, at) + (good[at] === "q" ? "r" : "q") + good.slice(at + 1);
         // Each link pressed twice: the second answer replaces the first.
         const presses = [
           ["", /^davet linki gerekli$/],
           ["", /^davet linki gerekli$/],
           [typo, /^davet linki geçersiz — /],
           [typo, /^davet linki geçersiz — /],
           ["  ", /^davet linki gerekli$/],
         ];
         for (const [link, want] of presses) {
           await type(page, "invite-link", link);
           const answer = await pressForAnswer(page, "go-btn");
           assert.equal(answer.lines.length, 1, JSON.stringify(answer));
           assert.match(answer.lines[0], want);
           assert.equal(answer.seen, true, JSON.stringify(answer));
           assert.equal(answer.under, true, JSON.stringify(answer));
           // Nothing of it piles up in the screen's log box.
           assert.deepEqual(
               (await lines(page, "setup-log")).filter((l) => l.startsWith("davet linki")), []);
           assert.equal((await bodyText(page)).includes("Tor başlatılmadı"), false);
         }
         await screenshot(page, "eslesme-cevabi-640");

         // With Tor up, a press that reaches the system says nothing of
         // starting Tor; its answer is again the only one.
         await type(page, "invite-link", good);
         await page.locator("#go-btn").click();
         await until(
             async () => (await page.locator("#go-btn").isEnabled()) &&
                 !/davet linki gerekli/.test((await pairAnswer(page, "go-btn")).lines.join()),
             "the press to end", TOR_MS);
         const last = await pairAnswer(page, "go-btn");
         assert.equal(last.lines.length, 1, JSON.stringify(last));
         assert.doesNotMatch(last.lines[0], /tor başlatılıyor/i);
         await screenshot(page, "eslesme-cevabi-baglan-640");
         await page.check("input[name=\"mode\"][value=\"create\"]");
         await page.locator("#pair-back-btn").click();
         await waitVisible(page, "contacts-screen");
       } finally {
         await page.setViewportSize({width: 1200, height: 800});
       }
     });

test("after a lock nothing of the session shows: status lines, late lines, the Tor button",
     async () => {
       const {page} = p;
       await waitVisible(page, "contacts-screen");
       // Creating the account started no Tor: the button does.
       if ((await text(page, "tor-btn")) === "Tor'u başlat") await page.locator("#tor-btn").click();
       await until(async () => (await text(page, "tor-btn")) === "Tor hazır ✓", "Tor", TOR_MS);

       // The settings' three status lines, filled by this session.
       await page.locator("#settings-btn").click();
       await waitVisible(page, "settings-screen");
       await page.locator("#advanced-btn").click();
       await page.locator("#poll-timing-btn").click();
       await waitText(page, "poll-timing-note", /depo\(kişi null\)/);
       await type(page, "bridge-lines", "");
       await page.locator("#bridge-save-btn").click();
       await waitText(page, "bridge-state", /köprüsüz/);
       await type(page, "relay", "bu-bir-relay-degil");
       await page.locator("#relay-save-btn").click();
       await waitText(page, "relay-state", "kaydedilemedi ✗");

       // The lock, and a progress line raised just after it.
       const from = host.events.length;
       host.window("close");
       await host.waitEvent("qv-locked", {from});
       await waitVisible(page, "unlock-block");
       await deliver(["qv-log", "tor hazır ✓ (kilitten hemen sonra)"]);

       assert.equal(await visible(page, "notice-banner"), false);
       assert.equal((await bodyText(page)).includes("kilitten hemen sonra"), false);
       for (const id of ["poll-timing-note", "relay-state", "bridge-state"]) {
         assert.equal(
             await page.evaluate((i) => document.getElementById(i).textContent, id), "", id);
       }
       assert.equal(await text(page, "tor-btn"), "Tor'u başlat");
       assert.equal(await page.locator("#tor-btn").isEnabled(), true);
       await screenshot(page, "kilit-sonrasi-temiz");

       // The next session starts Tor again, and shows it.
       await unlock(page, PW.unlock);
       await waitVisible(page, "contacts-screen");
       await until(async () => (await text(page, "tor-btn")) === "Tor hazır ✓", "Tor again", TOR_MS);
     });

// The page's scrolled boxes: every element of the screens whose content is
// not at its top, as "id or tag: scrollTop".
const scrolled = (page) => page.evaluate(
    () => [...document.querySelectorAll("section.screen, section.screen *")]
              .filter((el) => el.scrollTop > 0)
              .map((el) => `${el.id || el.tagName}: ${el.scrollTop}`));

test("each session starts on the contact list, on its Kişiler tab, scrolled to the top",
     async () => {
       const {page} = p;
       await page.setViewportSize(SMALL);
       try {
         await waitVisible(page, "contacts-screen");
         // The session ends on the groups tab, in the settings scrolled to the bottom.
         await page.locator("#tab-groups").click();
         await page.locator("#settings-btn").click();
         await waitVisible(page, "settings-screen");
         await page.evaluate(() => {
           const s = document.getElementById("settings-screen");
           s.scrollTop = s.scrollHeight;
         });
         assert.ok(
             (await page.evaluate(() => document.getElementById("settings-screen").scrollTop)) > 0,
             "the settings scroll at 640×480");

         const from = host.events.length;
         host.window("close");
         await host.waitEvent("qv-locked", {from});
         await waitVisible(page, "unlock-block");
         await unlock(page, PW.unlock);
         await waitVisible(page, "contacts-screen");

         assert.equal(await visible(page, "settings-screen"), false);
         assert.deepEqual(
             await page.evaluate(
                 () => ["contacts-list", "groups-list", "group-create-btn", "join-reqs"].map(
                     (id) => [id, document.getElementById(id).classList.contains("hidden")])),
             [
               ["contacts-list", false], ["groups-list", true], ["group-create-btn", true],
               ["join-reqs", true]
             ]);
         assert.deepEqual(
             await page.evaluate(() => ["tab-contacts", "tab-groups"].map((id) => {
               const tab = document.getElementById(id);
               return [id, tab.classList.contains("active"), tab.getAttribute("aria-pressed")];
             })),
             [["tab-contacts", true, "true"], ["tab-groups", false, "false"]]);
         assert.deepEqual(await scrolled(page), []);
         await screenshot(page, "yeni-oturum-kisiler-640");

         // The settings of the new session open at their top.
         await page.locator("#settings-btn").click();
         await waitVisible(page, "settings-screen");
         assert.deepEqual(await scrolled(page), []);
         await page.locator("#settings-back-btn").click();
         await waitVisible(page, "contacts-screen");
       } finally {
         await page.setViewportSize({width: 1200, height: 800});
       }
     });
