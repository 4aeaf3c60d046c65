// The group poll loop in Chromium with a fake clock. The waits are the
// system's own draws (poll_delay_secs of a real host); the ticks and syncs
// are scripted, so a tick can be answered after a lock.
import assert from "node:assert/strict";
import {after, before, test} from "node:test";

import {cleanup, Host, launchBrowser, openPage, PageServer, until} from "../harness/bridge.mjs";
import {acikGrup, grupHost, grupKaydi, held, unlock} from "../harness/group_page.mjs";

let browser;
let server;
let real;

before(async () => {
  browser = await launchBrowser();
  server = PageServer.start();
  real = await Host.start();
});
after(async () => {
  await browser?.close();
  server?.stop();
  if (real) {
    await real.stop();
    cleanup(real.root);
  }
});

// Real time for the page's awaited calls to go round (the fake clock is
// paused, so no timer of the page moves meanwhile).
const settle = () => new Promise((r) => setTimeout(r, 150));

// A page whose loop waits on the fake clock: the first delay answer is
// held until the clock is installed, so every wait of the loop after it
// is a fake timer.
async function loopPage(host) {
  const ilk = held();
  let istendi = false;
  const delays = [];  // { base, secs } per poll_delay_secs, in order
  host.set("poll_delay_secs", async (a) => {
    const secs = await real.call("poll_delay_secs", a);
    delays.push({base: a.baseSecs, secs});
    if (!istendi) {
      istendi = true;
      await ilk.promise;
    }
    return secs;
  });
  const opened = await openPage(browser, server, host, {});
  await until(() => istendi, "the loop's first delay");
  await opened.page.clock.install();
  await opened.page.clock.pauseAt(Date.now() + 1000);
  ilk.resolve();
  await settle();
  return {...opened, delays};
}

// Runs the clock through the current wait and checks that the tick comes
// at its end and not a second earlier. Answers the wait.
async function birDongu(page, host, delays, {tick}) {
  await until(() => delays.length > 0, "a delay");
  const n = delays.length;
  const {secs} = delays[n - 1];
  const ticks = host.callsOf("group_poll_tick").length;
  await page.clock.runFor((secs - 1) * 1000);
  await settle();
  assert.equal(host.callsOf("group_poll_tick").length, ticks, `no tick before ${secs} s`);
  await page.clock.runFor(1000);
  if (tick) {
    await until(
        () => host.callsOf("group_poll_tick").length === ticks + 1, `the tick at ${secs} s`);
  }
  await until(() => delays.length === n + 1, "the next delay");
  if (!tick) assert.equal(host.callsOf("group_poll_tick").length, ticks, "no tick while locked");
  return delays[n - 1];
}

test(
    "the loop waits the drawn delay: 26–34 s with no group open, 9–11 s with one; locked, it only asks the delay",
    async () => {
      const host = grupHost({group_list: () => [grupKaydi(0)]});
      const {page, close, delays} = await loopPage(host);
      try {
        // Locked from the start: every cycle asks for its delay, none ticks.
        for (let i = 0; i < 3; i++) {
          const d = await birDongu(page, host, delays, {tick: false});
          assert.equal(d.base, 30);
          assert.ok(d.secs >= 26 && d.secs <= 34, `${d.secs}`);
        }
        assert.equal(host.callsOf("group_poll_tick").length, 0);

        await unlock(page);
        const seen = new Set();
        for (let i = 0; i < 6; i++) {
          const d = await birDongu(page, host, delays, {tick: true});
          assert.equal(d.base, 30);
          assert.ok(d.secs >= 26 && d.secs <= 34, `${d.secs}`);
          seen.add(d.secs);
        }
        // Drawn, not fixed: six waits are not all alike (one in 9^5 would be).
        assert.ok(seen.size > 1, [...seen].join(","));

        // With a group open the next cycle takes the fast base.
        await acikGrup(page, 0);
        await birDongu(page, host, delays, {tick: true});  // the wait begun before
        for (let i = 0; i < 4; i++) {
          const d = await birDongu(page, host, delays, {tick: true});
          assert.equal(d.base, 10);
          assert.ok(d.secs >= 9 && d.secs <= 11, `${d.secs}`);
        }
      } finally {
        await close();
      }
    });

test(
    "a tick answered after a lock writes nothing into the next session, even when it opens the same group",
    async () => {
      let oturum = "gercek";
      const host = grupHost({
        group_list: () => oturum === "gercek" ?
            [grupKaydi(0, {name: "Gerçek grup", myIdx: 2, memberNames: ["", "Can", "Ayşe"]})] :
            [grupKaydi(0, {name: "", myIdx: 2})],
      });
      const tutulan = held();
      let tikSayisi = 0;
      host.set("group_poll_tick", async () => {
        tikSayisi += 1;
        if (tikSayisi === 1) return tutulan.promise;
        return {
          cover: false,
          groupIndex: 0,
          syncTarget: null,
          messages: [{senderIdx: 1, text: "sahte hesabın satırı", gaps: 0}],
          media: [],
          mediaDropped: 0,
          dropped: 0,
          persistFailed: false,
        };
      });
      host.set("group_sync", () => ({status: "updated", epoch: 9, members: 3}));
      const {page, close, delays} = await loopPage(host);
      try {
        await unlock(page, "parola-gercek");
        // The tick goes out and is held.
        const {secs} = delays.at(-1);
        await page.clock.runFor(secs * 1000);
        await until(() => tikSayisi === 1, "the held tick");

        host.emit("qv-locked", "oturum kilitlendi — pencere küçültüldü");
        await page.locator("#unlock-block:not(.hidden)").waitFor();
        oturum = "sahte";
        await unlock(page, "parola-sahte", {ilk: false});

        // The old session's tick answers now: a mention, a gap, media, the
        // counters, a failed cursor save and a sync target.
        tutulan.resolve({
          cover: false,
          groupIndex: 0,
          syncTarget: 0,
          messages: [{senderIdx: 1, text: "gerçek hesabın satırı @Ayşe", gaps: 3}],
          media: [{
            senderIdx: 1,
            kind: "image",
            src: "data:image/jpeg;base64,/9j/",
            note: "üye 1 · fotoğraf · 1 KB"
          }],
          mediaDropped: 1,
          dropped: 2,
          persistFailed: true,
        });
        await settle();
        assert.equal(host.callsOf("group_sync").length, 0, "no sync for the old session's tick");

        await page.click("#tab-groups");
        await until(() => page.locator("#groups-list .contact-row").count(), "the decoy's group");
        assert.doesNotMatch(await page.locator("#groups-list").innerText(), /anıldın|Gerçek/);
        await acikGrup(page, 0);
        assert.equal(await page.locator("#group-messages").innerText(), "");
        assert.doesNotMatch(
            await page.locator("body").innerText(),
            /gerçek hesabın|imleci|yarım medya|düşürüldü/);

        // The loop goes on in the new session.
        await page.clock.runFor(delays.at(-1).secs * 1000);
        await until(() => tikSayisi === 2, "the next tick");
        await until(
            async () => (await page.locator("#group-messages").innerText())
                            .includes("sahte hesabın satırı"),
            "the new session's row",
        );
        assert.doesNotMatch(await page.locator("#group-messages").innerText(), /gerçek/);
      } finally {
        await close();
      }
    });

test(
    "a tick's rows: sync outcome of the named group, mentions in a closed group, gaps, media, counters, friend marks",
    async () => {
      const host = grupHost({
        group_list: () =>
            [grupKaydi(0, {name: "Açık", myIdx: 1}),
             grupKaydi(
                 1, {name: "Kapalı", myIdx: 3, members: 4, memberNames: ["", "Can", "", "Ayşe"]}),
      ],
      });
      const ticks = [
        // A cover round with a sync target: the sync runs, its row is written
        // to the synced group, nothing else is read.
        {
          cover: true,
          syncTarget: 1,
          groupIndex: 0,
          messages: [{senderIdx: 0, text: "gürültü", gaps: 0}]
        },
        {
          cover: false,
          groupIndex: 1,
          syncTarget: null,
          messages: [
            {senderIdx: 1, text: "@üye 3 bakar mısın", gaps: 0, n: 4},
            {senderIdx: 2, text: "ara verdim", gaps: 2, n: 7},
            {senderIdx: 1, text: "arkadaşlık tamam", gaps: 0, friendDone: 1},
          ],
          media: [{
            senderIdx: 2,
            kind: "image",
            src: "data:image/jpeg;base64,/9j/",
            note: "üye 2 · fotoğraf · 1 KB"
          }],
          mediaDropped: 1,
          dropped: 4,
          persistFailed: true,
          mediaRing: true,
          rosterBehind: true,
        },
        // The same mention in the open group counts nothing.
        {
          cover: false,
          groupIndex: 0,
          syncTarget: 0,
          messages: [{senderIdx: 0, text: "@üye 1 selam", gaps: 0}],
          media: []
        },
      ];
      host.set("group_poll_tick", () => ticks.shift() ?? {cover: true, syncTarget: null});
      const syncs = [{status: "quarantined", epoch: 6}, {status: "current", epoch: 2}];
      host.set("group_sync", () => syncs.shift());
      const {page, close, delays} = await loopPage(host);
      try {
        await unlock(page);
        await acikGrup(page, 0);
        const run = async (n) => {
          const before = host.callsOf("group_poll_tick").length;
          await page.clock.runFor(delays.at(-1).secs * 1000);
          await until(() => host.callsOf("group_poll_tick").length === before + 1, "a tick");
          await until(() => delays.length >= n, "the cycle's end");
          await settle();
        };
        await run(delays.length + 1);
        assert.deepEqual(host.callsOf("group_sync").map((c) => c.args), [{index: 1}]);
        await run(delays.length + 1);
        await run(delays.length + 1);
        assert.equal(host.callsOf("group_sync").length, 2);

        // The open group: its own mention counted nothing; "current" said nothing.
        assert.equal(await page.locator("#group-messages").innerText(), "üye 0\n@üye 1 selam");
        // The closed group's row shows one mention (the @üye 3 one).
        const kapali = page.locator("#groups-list .contact-row[data-grup=\"1\"]");
        assert.match(await kapali.innerText(), /Kapalı · @ 1 kez anıldın/);
        assert.equal(await kapali.locator(".contact-name.mention").count(), 1);
        assert.match(
            await page.locator("#error-text").innerText(),
            /grup imleci kasaya yazılamadı — uygulama kapanınca aynı mesajlar tekrar gelebilir/);

        await kapali.click();
        await page.locator("#group-screen:not(.hidden)").waitFor();
        const rows = await page.locator("#group-messages .bubble").allInnerTexts();
        assert.deepEqual(rows, [
          "⚠ Grup kutusu okundu ama senin sarmalini tasimiyor (epoch 6) — yonetici seni yeni epoch'a eklememis olabilir.",
          "Can (üye 1)\n@üye 3 bakar mısın",
          "üye 2\nara verdim  (⚠ öncesinde 2 mesaj eksik olabilir)",
          "Can (üye 1)\narkadaşlık tamam",
          "[medya geldi: üye 2 · fotoğraf · 1 KB] — grubu aç ve tekrar iste",
          "⚠ 1 yarım medya düştü (tampon taştı) — gönderenden tekrar iste",
          "⚠ 4 kayıt düşürüldü (tekrar / eski / makul olmayan) — bu sayı sürekli artıyorsa halkaya çöp yazılıyor olabilir",
        ]);
        // Opening the group took its mention count away; member 1 reads "✓ eklendi".
        assert.doesNotMatch(await page.locator("#groups-list").innerText(), /anıldın/);
        assert.match(
            await page.locator("#group-members").innerText(), /Can \(üye 1\)\s*✓ eklendi/);
        assert.equal(await page.locator("#group-messages img").count(), 0);
      } finally {
        await close();
      }
    });
