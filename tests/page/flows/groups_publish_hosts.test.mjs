// An administrator's changes that the relay refuses, run from the pages of
// two real hosts in the page world: A founds a group and admits B (paired
// through the group's invite); then the world's relay refuses every
// stored-record write for a while. A rename fails and waits as the
// group's unfinished publish, which the settings panel offers to send
// again; once the relay takes writes, "YENİDEN DENE" publishes it and B's
// loop finds the new name. A disband the relay refuses offers the forced
// disband: declined, the group stays; accepted, it is gone from A while B,
// who hears nothing, keeps it.
//
// The pages' group poll loops run without their waits (group_hosts.mjs:
// tempo). The tests run in order and build on each other.
import assert from "node:assert/strict";
import {test} from "node:test";

import {screenshot, until} from "../harness/bridge.mjs";
import {admitted, askAndAdmit, groupRow, lap, pairThroughGroupInvite, POW_MS, tempo, text, visible, waitBand,} from "../harness/group_hosts.mjs";
import {acikGrup, bas, unlock} from "../harness/group_page.mjs";
import {createAccounts, passwordOf, TOR_MS, worldPages} from "../harness/world_page.mjs";

const pace = tempo();
let pa, pb;  // the pages of A (administrator) and B

const wp = worldPages({
  setup: async () => {
    const hosts = await Promise.all(["a", "b"].map((n) => wp.world.host(n)));
    await createAccounts(hosts);
    [pa, pb] = await Promise.all(hosts.map(async (h) => {
      const p = await wp.open(h, {pollDelay: pace.delay(h.worldName)});
      p.host = h;
      await unlock(p.page, passwordOf(h));
      return p;
    }));
    await Promise.all([pa, pb].map(
        (p) =>
            until(async () => (await text(p, "tor-btn")) === "Tor hazır ✓", "Tor", TOR_MS, 250)));
  },
});

// More refusals than the flow's writes: the relay refuses until told not to.
const REFUSE_ALL = 100000;

// The relay takes writes again; answers how many it refused meanwhile.
async function relayTakesWrites() {
  return REFUSE_ALL - await wp.world.refuseWrites(0);
}

const KEPT =
    "Kutu yayımlanamadı (relay bir parçayı reddetti) — üyelik değişimi UYGULANMADI. Değişiklik SAKLANDI: bağlantı gelince grup ayarlarındaki 'YENİDEN DENE' düğmesine bas. Yeni bir değişiklik yapmak İŞE YARAMAZ — aynı plan yeniden gönderilmeli. ⚠️ O ana kadar çıkardığın üye grubu OKUMAYA DEVAM EDİYOR olabilir.";

test("A founds a group and admits B, paired through the group's invite", async (t) => {
  lap(t, "accounts and Tor");
  await bas(pa.page, "#tab-groups");
  await bas(pa.page, "#group-create-btn");
  await waitBand(pa, "notice-text", "grup kuruldu (yerel indeks 0)", POW_MS);
  lap(t, "founded");
  await pairThroughGroupInvite(pa, pb, 0);
  lap(t, "B paired");
  await askAndAdmit(pa, pb, 0);
  await admitted(pb, 0);
  lap(t, "B admitted");
  // B keeps the group open: its loop runs at the fast pace.
  await acikGrup(pb.page, 0);
});

test("a rename the relay refuses waits as the unfinished publish; YENİDEN DENE sends it", async (t) => {
  assert.equal(await wp.world.refuseWrites(REFUSE_ALL), 0);
  await acikGrup(pa.page, 0);
  await bas(pa.page, "#group-info-btn");
  assert.equal(await visible(pa, "group-retry-row"), false);
  await pa.page.fill("#group-name-input", "Kitap kulübü");
  await bas(pa.page, "#group-rename-btn");
  await waitBand(pa, "error-text", `grup adı: ${KEPT}`, POW_MS);
  lap(t, "rename refused");
  assert.equal(await text(pa, "notice-text"), "");
  assert.equal(await text(pa, "group-title"), "Grup 0 (yönetici)");
  assert.equal((await groupRow(pa, 0)).name, "Grup 0 · yönetici sensin");

  // Opened again, the settings panel offers the same change once more.
  await acikGrup(pa.page, 0);
  await bas(pa.page, "#group-info-btn");
  assert.equal(await visible(pa, "group-retry-row"), true);
  assert.equal(
      await pa.page.locator("#group-retry-row p").innerText(),
      "⚠ Üyelik değişimi YARIDA KALDI ve HENÜZ UYGULANMADI. Değişiklik saklandı; bağlantı gelince bas.");
  assert.equal(await text(pa, "group-retry-btn"), "YENİDEN DENE (aynı değişiklik)");
  await screenshot(pa.page, "grup-yeniden-dene");

  // While the relay still refuses, the retry fails and the row stays.
  await bas(pa.page, "#group-retry-btn");
  await waitBand(pa, "error-text", `yeniden yayım: ${KEPT}`, POW_MS);
  assert.equal(await visible(pa, "group-retry-row"), true);

  assert.ok(await relayTakesWrites() >= 2, "the relay refused the rename and the retry");
  await bas(pa.page, "#group-retry-btn");
  await waitBand(pa, "notice-text", "kutu yayımlandı — üyelik değişimi UYGULANDI", POW_MS);
  lap(t, "retried");
  assert.equal(await visible(pa, "group-retry-row"), false);
  await until(
      async () => (await groupRow(pa, 0))?.name === "Kitap kulübü · yönetici sensin",
      "A's renamed row");

  // B's loop finds the box the retry published.
  await until(
      async () => (await groupRow(pb, 0))?.name === "Kitap kulübü", "the name on B's row", POW_MS,
      500);
  lap(t, "the name at B");
  // Nothing is pending any more.
  await acikGrup(pa.page, 0);
  await bas(pa.page, "#group-info-btn");
  assert.equal(await visible(pa, "group-retry-row"), false);
});

const DISBAND_Q =
    "Grup 0 DAĞITILSIN mı? Bütün üyeler çıkarılır ve grup senden de silinir. Geri alınamaz.";
const FORCE_Q =
    "Kutu yayımlanamadı; çekirdek üyelik değişimini UYGULAMADI. Grubu yine de ZORLA silelim mi?\n\nÜyeler haber ALAMAZ: kutuyu yoklamayı sürdürürler ve seni yönetici sanmaya devam ederler. Geri alınamaz.";

test(
    "a disband the relay refuses offers the forced one: declined it keeps the group, accepted it removes it here only",
    async (t) => {
      assert.equal(await wp.world.refuseWrites(REFUSE_ALL), 0);
      await acikGrup(pa.page, 0);
      await bas(pa.page, "#group-info-btn");
      assert.equal(await text(pa, "group-leave-btn"), "Grubu dağıt");

      // The forced disband declined: the plain refusal, the group stays.
      pa.answer = (question) => question !== FORCE_Q;
      const asked = pa.dialogs.length;
      await bas(pa.page, "#group-leave-btn");
      await waitBand(
          pa, "error-text",
          "grup dağıtma: üyeler çıkarılamadı — grup DAĞITILMADI (yeniden dene ya da zorla sil)",
          POW_MS);
      lap(t, "disband refused");
      assert.deepEqual(pa.dialogs.slice(asked).map((d) => d.message), [DISBAND_Q, FORCE_Q]);
      await until(() => pa.page.locator("#group-leave-btn").isEnabled(), "the button back");
      assert.ok(await groupRow(pa, 0), "the group is still listed");

      // Accepted: gone from A at once.
      pa.answer = true;
      await bas(pa.page, "#group-leave-btn");
      await waitBand(pa, "notice-text", "grup ZORLA silindi — üyeler haber alamadı", POW_MS);
      lap(t, "forced disband");
      assert.deepEqual(pa.dialogs.slice(asked + 2).map((d) => d.message), [DISBAND_Q, FORCE_Q]);
      await until(async () => (await groupRow(pa, 0)) === null, "A's empty list");
      await until(async () => !(await visible(pa, "group-screen")), "A back at the list");
      assert.ok(await relayTakesWrites() >= 2, "the relay refused both disbands");

      // B heard nothing: its group stays, and a sync of its own finds no
      // removal.
      await bas(pb.page, "#group-sync-btn");
      await until(() => pb.page.locator("#group-sync-btn").isEnabled(), "B's sync", POW_MS, 250);
      assert.ok(!(await text(pb, "error-text")).includes("Bu gruptan çıkarıldın."));
      assert.equal((await groupRow(pb, 0))?.name, "Kitap kulübü");
      assert.equal(await visible(pb, "group-screen"), true);

      for (const p of [pa, pb]) {
        assert.deepEqual(p.outside, []);
        assert.deepEqual(p.consoleErrors, []);
      }
    });
