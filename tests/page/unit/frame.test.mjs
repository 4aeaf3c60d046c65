// The frame's pure routines.
import assert from "node:assert/strict";
import {test} from "node:test";

import {loadApp} from "../harness/load_app.mjs";

const app = loadApp();

test("sureMetni: whole minutes in minutes, anything else in seconds", () => {
  for (const [sn, want] of [
           [300, "5 dakika"],
           [60, "1 dakika"],
           [90, "90 saniye"],
           [900, "15 dakika"],
           [59, "59 saniye"],
           [0, "0 dakika"],
  ]) {
    assert.equal(app.sureMetni(sn), want, `sureMetni(${sn})`);
  }
});

test("utf8Bayt counts bytes as the system does", () => {
  for (const [text, want] of [
           ["", 0],
           ["abc", 3],
           ["ğüşıöç", 12],
           ["€", 3],
           ["😀", 4],
           ["a😀b", 6],
           ["\uD800", 3],
  ]) {
    assert.equal(app.utf8Bayt(text), want, JSON.stringify(text));
  }
});

test("svgGuvenli takes the QR drawing and nothing else", () => {
  const qr =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" shape-rendering=\"crispEdges\">" +
      "<rect width=\"29\" height=\"29\" fill=\"#fff\"/><path d=\"M4 4h7v1H4z\" fill=\"#000\"/></svg>";
  assert.equal(app.svgGuvenli(qr), true);
  for (const bad
           of ["",
               null,
               "<img src=x onerror=alert(1)>",
               "<svg><script>alert(1)</script></svg>",
               "<svg onload=\"alert(1)\"><rect/></svg>",
               "<svg><rect onclick=\"x()\"/></svg>",
               "<svg><a href=\"javascript:alert(1)\"><rect/></a></svg>",
               "<svg><foreignObject><div/></foreignObject></svg>",
               "<svg><rect fill=\"url(http://x/)\"/></svg>",
               "<svg><rect/></svg><img src=x>",
               "<svg>text outside</svg>",
  ]) {
    assert.equal(app.svgGuvenli(bad), false, String(bad));
  }
});

test("kilitAnlatimi states both ends of the lock rule from the policy", () => {
  const kuyruk = (idle) => `Kilit ayrıca şunlarda gelir: pencereyi küçültünce, ${
      idle} boyunca BU pencereye hiç dokunmayınca (başka uygulamada çalışmak bu sayacı DURDURMAZ) ve uygulamayı kapatınca.`;
  for (
      const [policy, want] of [
          [
            null,
            "Bu yalnızca bir perde: oturum AÇIK kalıyor. Kilit kuralı okunamadı — kasayı hemen kapatmak için uygulamayı kapat."
          ],
          [
            {focusSecs: 300, idleSecs: 600},
            `Bu bir perde: oturum şu an AÇIK. Başka pencerede 5 dakika kalırsan kasa KİLİTLENİR. ${
                kuyruk("10 dakika")}`
          ],
          [
            {focusSecs: 90, idleSecs: 600},
            `Bu bir perde: oturum şu an AÇIK. Başka pencerede 90 saniye kalırsan kasa KİLİTLENİR. ${
                kuyruk("10 dakika")}`
          ],
          [
            {focusSecs: 0, idleSecs: 45},
            `⚠️ Odak kilidi KAPALI (bunu sen seçtin): başka pencereye geçmek kasayı kilitlemez, ne kadar kalırsan kal — kasa AÇIK kalır ve ekranını gören ya da bilgisayarını eline geçiren biri onu açık bulur. ${
                kuyruk("45 saniye")}`
          ],
  ]) {
    assert.equal(app.kilitAnlatimi(policy), want, JSON.stringify(policy));
  }
});

test("surumMetni: level, build date and the focus sentence", () => {
  const tail = (focus) =>
      ` · Arka planda çalışmaz: pencereyi küçültünce, 10 dk hiç dokunmayınca ya da uygulamayı kapatınca oturum kilitlenir ve mesaj almayı bırakır. ${
          focus} Kaçırdıkların kaybolmaz, 7 gün relay'de bekler.`;
  const ok = {level: "ok", message: "vellmoran 0.8.19", build_date: "2026-09-06"};
  const warn = {level: "warn", message: "eski sürüm", build_date: "2026-09-06"};
  for (const [info, policy, want] of [
           [
             ok, {focusSecs: 300},
             `vellmoran 0.8.19 (2026-09-06)${
                 tail("Başka pencerede 5 dakika kalırsan da kilitlenir (süre Ayarlar'da).")}`
           ],
           [
             ok, {focusSecs: 0},
             `vellmoran 0.8.19 (2026-09-06)${
                 tail("Odak kilidi KAPALI: başka pencereye geçmek kilitlemez.")}`
           ],
           [
             warn, null,
             `⚠️ eski sürüm (derleme: 2026-09-06)${tail("Odak kilidi kuralı Ayarlar'da.")}`
           ],
  ]) {
    assert.equal(app.surumMetni(info, policy), want);
  }
});

test("dugmeKomutu: answers and failures reach only the session that pressed", async () => {
  // A page of its own: its error band is replaced by a list.
  const page = loadApp();
  let shown;
  page.showError = (m) => shown.push(m);
  const lock = () => {
    page.oturumNesli += 1;
    page.sessionLocked = true;
  };
  // ends: "answer", "refused" (the command fails), "step fails" (the
  // success steps throw). want: [success steps ran, lines shown, failure
  // steps ran, button back].
  for (const [name, ends, locks, geriAc, want] of [
           ["answer", "answer", false, "hep", [true, [], false, true]],
           ["answer, the button's row goes", "answer", false, "hatada", [true, [], false, false]],
           ["refused", "refused", false, "hep", [false, ["önek: olmadı"], true, true]],
           [
             "refused, the button's row goes", "refused", false, "hatada",
             [false, ["önek: olmadı"], true, true]
           ],
           ["a step fails", "step fails", false, "hep", [true, ["önek: adım bozuk"], true, true]],
           [
             "a step fails, the button's row goes", "step fails", false, "hatada",
             [true, ["önek: adım bozuk"], true, true]
           ],
           ["answer after a lock", "answer", true, "hep", [false, [], false, true]],
           [
             "answer after a lock, the button's row goes", "answer", true, "hatada",
             [false, [], false, false]
           ],
           ["refused after a lock", "refused", true, "hep", [false, [], false, true]],
           [
             "refused after a lock, the button's row goes", "refused", true, "hatada",
             [false, [], false, false]
           ],
  ]) {
    page.sessionLocked = false;
    shown = [];
    const pressedIn = page.oturumNesli;
    const btn = {disabled: false};
    let offMeanwhile = null;
    let stepsGot = null;
    let failureSteps = false;
    await page.dugmeKomutu(
        btn, "önek: ",
        async () => {
          offMeanwhile = btn.disabled;
          if (locks) lock();
          if (ends === "refused") throw "olmadı";
          return 7;
        },
        (cevap, oturum) => {
          stepsGot = [cevap, oturum];
          if (ends === "step fails") throw "adım bozuk";
        },
        {hatada: () => (failureSteps = true), geriAc});
    assert.equal(offMeanwhile, true, `${name}: off while the command runs`);
    assert.deepEqual([stepsGot !== null, shown, failureSteps, !btn.disabled], want, `${name}`);
    if (stepsGot) assert.deepEqual(stepsGot, [7, pressedIn], `${name}: the answer and session`);
  }
});
