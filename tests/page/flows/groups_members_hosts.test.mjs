// A group of three real hosts, run from their pages in Chromium through
// the world's relay: the administrator A founds the group and names itself
// in it; B and C pair with A through the group's invite, ask to join from
// their chats and are admitted from A's group screen; A renames the group
// (a name of 34 bytes is refused on the page, one of 32 with markup in it
// is published and reaches the members as text); B writes to the group
// with a mention of C, which C's row shows, and, after a post the relay
// refused, with the gap note on A's board; A removes C, B leaves, A
// disbands.
//
// Messages and syncs come through the pages' own poll loops; the loops run
// without their waits (group_hosts.mjs: tempo), which are the group loop's
// flow's business.
//
// The tests run in order and build on each other.
import assert from "node:assert/strict";
import {test} from "node:test";

import {screenshot, until} from "../harness/bridge.mjs";
import {admitted, askAndAdmit, chatTexts, groupBubbles, groupRow, lap, pairThroughGroupInvite, POW_MS, tempo, text, visible, waitBand, waitMembers,} from "../harness/group_hosts.mjs";
import {acikGrup, bas, sonSatir, unlock} from "../harness/group_page.mjs";
import {createAccounts, passwordOf, TOR_MS, worldPages} from "../harness/world_page.mjs";

const pace = tempo();
let pa, pb, pc;  // the pages of A (administrator), B and C

const wp = worldPages({
  setup: async () => {
    const hosts = await Promise.all(["a", "b", "c"].map((n) => wp.world.host(n)));
    await createAccounts(hosts);
    [pa, pb, pc] = await Promise.all(hosts.map(async (h) => {
      const p = await wp.open(h, {pollDelay: pace.delay(h.worldName)});
      p.host = h;
      await unlock(p.page, passwordOf(h));
      return p;
    }));
    await Promise.all([pa, pb, pc].map(
        (p) =>
            until(async () => (await text(p, "tor-btn")) === "Tor hazır ✓", "Tor", TOR_MS, 250)));
  },
});

const TITLE = "Grup 0 (yönetici)";

test("A founds a group from the page and names itself in it: published at once", async (t) => {
  lap(t, "accounts and Tor");
  await bas(pa.page, "#tab-groups");
  await bas(pa.page, "#group-create-btn");
  // While the founding's parts go out, the poll loop runs (a tick a
  // second): the group being founded is on no list, without its secret,
  // and no sync of it reports an unpublished box.
  const lists = [];
  let founded = false;
  const watch = (async () => {
    while (!founded) {
      lists.push(await text(pa, "groups-list"));
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  try {
    await waitBand(pa, "notice-text", "grup kuruldu (yerel indeks 0)", POW_MS);
  } finally {
    founded = true;
    await watch;
  }
  lap(t, "founded");
  assert.deepEqual(lists.filter((l) => (l ?? "").includes("sır elde değil")), []);
  await acikGrup(pa.page, 0);
  assert.equal(await text(pa, "group-title"), TITLE);
  // The founder's own board holds no warning.
  assert.deepEqual((await groupBubbles(pa)).filter((b) => b.text.includes("⚠")), []);
  assert.equal(await text(pa, "error-text"), "");
  await screenshot(pa.page, "grup-kurucu-panosu");

  await bas(pa.page, "#group-info-btn");
  await pa.page.fill("#group-myname-input", "Ayşe");
  await bas(pa.page, "#group-myname-btn");
  await until(
      async () => (await text(pa, "notice-text")).includes("adın ") ||
          (await text(pa, "error-text")) !== "",
      "the name's answer", POW_MS, 250);
  assert.equal(await text(pa, "error-text"), "");
  assert.equal(
      await sonSatir(pa.page, "notice-text"),
      "adın yayımlandı — üyeler bir sonraki eşitlemede görür");

  // Opened again from the list: the name is in the field and on its row.
  await acikGrup(pa.page, 0);
  assert.equal(await pa.page.inputValue("#group-myname-input"), "Ayşe");
  await bas(pa.page, "#group-title");
  await waitMembers(pa, [{label: "Ayşe (üye 0) — sen (yönetici)", buttons: []}]);
});

test("B and C pair through the group's invite, ask to join and are admitted", async (t) => {
  lap(t, "named");
  await pairThroughGroupInvite(pa, pb, 0);
  lap(t, "B paired");
  await askAndAdmit(pa, pb, 0);
  lap(t, "B admitted");
  // C pairs while the admission travels to B.
  await Promise.all([admitted(pb, 0), pairThroughGroupInvite(pa, pc, 0)]);
  lap(t, "B told, C paired");
  await askAndAdmit(pa, pc, 0);
  await admitted(pc, 0);
  lap(t, "C admitted");

  // A's members: the administrator, then B and C with their buttons.
  await acikGrup(pa.page, 0);
  await bas(pa.page, "#group-title");
  await waitMembers(pa, [
    {label: "Ayşe (üye 0) — sen (yönetici)", buttons: []},
    {label: "üye 1", buttons: ["arkadaş ekle", "çıkar"]},
    {label: "üye 2", buttons: ["arkadaş ekle", "çıkar"]},
  ]);
  assert.match(await text(pa, "group-state"), /^epoch \d+ · 3 üye$/);
  await screenshot(pa.page, "grup-uc-uye-yonetici");

  // B opens the group and syncs by hand: the box of three, A's name in it;
  // a member sees no removal and no request box.
  await acikGrup(pb.page, 0);
  await bas(pb.page, "#group-sync-btn");
  await until(
      async () => /^epoch \d+ · 3 üye$/.test(await text(pb, "group-state")), "B's box of three",
      POW_MS, 250);
  await acikGrup(pb.page, 0);
  assert.equal(await text(pb, "group-title"), "Grup 0");
  await bas(pb.page, "#group-title");
  await waitMembers(pb, [
    {label: "Ayşe (üye 0) — yönetici", buttons: ["arkadaş ekle"]},
    {label: "üye 1 — sen", buttons: []},
    {label: "üye 2", buttons: ["arkadaş ekle"]},
  ]);
  await bas(pb.page, "#group-info-btn");
  assert.equal(await visible(pb, "group-join-box"), false);
  assert.equal(await visible(pb, "group-rename-row"), false);
  assert.equal(await text(pb, "group-leave-btn"), "Gruptan ayrıl");
  // C leaves the group closed.
  assert.equal((await groupRow(pc, 0)).name, "Grup 0");
});

// 28 ASCII bytes of markup and 4 more: exactly the limit.
const MARKUP_NAME = "<img src=x onerror=alert(1)>2026";

test(
    "a name of 34 bytes is refused on the page; 32 bytes of markup reach the members as text",
    async (t) => {
      lap(t, "members synced");
      assert.equal(Buffer.byteLength(MARKUP_NAME), 32);
      await acikGrup(pa.page, 0);
      await bas(pa.page, "#group-info-btn");
      const sent = pa.host.sent.length;
      await pa.page.fill("#group-name-input", "ğ".repeat(17));
      await bas(pa.page, "#group-rename-btn");
      assert.equal(
          await sonSatir(pa.page, "error-text"),
          "grup adı en çok 32 bayt (Türkçe harfler 2 bayt): 34 bayt");
      assert.deepEqual(pa.host.sent.slice(sent).filter((c) => c === "group_rename"), []);

      await pa.page.fill("#group-name-input", MARKUP_NAME);
      await bas(pa.page, "#group-rename-btn");
      await waitBand(
          pa, "notice-text", "grup adı yayımlandı — üyeler bir sonraki eşitlemede görür", POW_MS);
      lap(t, "renamed");
      assert.equal(await text(pa, "group-title"), `${MARKUP_NAME} (yönetici)`);
      await until(
          async () => (await groupRow(pa, 0))?.name === `${MARKUP_NAME} · yönetici sensin`,
          "A's renamed row");

      // B (the group open, the loop's fast pace) and C (closed): each
      // loop's sync finds the new box and draws the list again.
      for (const p of [pb, pc]) {
        await until(
            async () => (await groupRow(p, 0))?.name === MARKUP_NAME, "the new name on the row",
            POW_MS, 500);
        assert.match((await groupRow(p, 0)).state, /^Grup 0 · epoch \d+ · 3 üye$/);
      }
      assert.ok(
          (await groupBubbles(pb))
              .some((b) => /^— uyelik degisti \(epoch \d+\) —$/.test(b.text)),
          "the loop's row on B's open group");
      await acikGrup(pb.page, 0);
      assert.equal(await text(pb, "group-title"), MARKUP_NAME);
      for (const p of [pa, pb, pc]) {
        assert.equal(
            await p.page.evaluate(
                () => document.querySelectorAll("#groups-list img, #group-title img").length),
            0);
        assert.deepEqual(p.dialogs.filter((d) => d.type === "alert"), []);
      }
      await screenshot(pb.page, "grup-adi-metin");
    });

test("B writes with a mention of C: C's row counts it, every board shows it", async (t) => {
  lap(t, "the name at the members");
  const post = "@üye 2 kitaplar cumartesi hazır mı?";
  await acikGrup(pb.page, 0);
  await pb.page.fill("#group-input", post);
  await bas(pb.page, "#group-send-btn");
  await until(
      async () => (await groupBubbles(pb)).some((b) => b.cls === "bubble out" && b.text === post),
      "B's sent mark", POW_MS, 250);

  lap(t, "sent");
  // C has not opened the group: the mention lands on its row.
  await until(
      async () => (await groupRow(pc, 0))?.mention === true, "the mention on C's row", POW_MS, 500);
  assert.equal((await groupRow(pc, 0)).name, `${MARKUP_NAME} · @ 1 kez anıldın`);
  await screenshot(pc.page, "grup-anilma");
  // Opening the group shows the post and takes the count away.
  await acikGrup(pc.page, 0);
  assert.deepEqual(
      (await groupBubbles(pc)).filter((b) => b.cls === "bubble in"),
      [{cls: "bubble in", who: "üye 1", text: post}]);
  await until(async () => (await groupRow(pc, 0))?.mention === false, "the count gone");
  assert.equal((await groupRow(pc, 0)).name, MARKUP_NAME);

  // A's open group shows it too; a mention of someone else is no mention
  // of A.
  await acikGrup(pa.page, 0);
  await until(
      async () => (await groupBubbles(pa)).some((b) => b.cls === "bubble in" && b.text === post),
      "the post on A's board", POW_MS, 500);
  assert.deepEqual(
      (await groupBubbles(pa)).filter((b) => b.cls === "bubble in"),
      [{cls: "bubble in", who: "üye 1", text: post}]);
  assert.equal((await groupRow(pa, 0)).mention, false);
});

test("a post the relay refuses leaves a gap, which B's next post names on A's board", async (t) => {
  lap(t, "the post at A and C");
  assert.equal(await wp.world.refuseAppends(1), 0);
  let left;
  try {
    await pb.page.fill("#group-input", "bu gitmeyecek");
    await bas(pb.page, "#group-send-btn");
    await waitBand(pb, "error-text", "grup mesajı gitmedi: ", POW_MS);
    assert.equal(
        await sonSatir(pb.page, "error-text"),
        "grup mesajı gitmedi: relay grup mesajını reddetti (kota ya da PoW) — GÖNDERİLMEDİ");
  } finally {
    // Never left armed for the steps after this one.
    left = await wp.world.refuseAppends(0);
  }
  // That post, and no other append, met the refusal.
  assert.equal(left, 0);
  assert.deepEqual(
      (await groupBubbles(pb)).at(-1), {cls: "bubble out failed", who: "", text: "bu gitmeyecek"});

  // Its position is spent: the next post arrives with the gap before it.
  await pb.page.fill("#group-input", "tekrar yazıyorum");
  await bas(pb.page, "#group-send-btn");
  const note = "tekrar yazıyorum  (⚠ öncesinde 1 mesaj eksik olabilir)";
  await until(
      async () => (await groupBubbles(pa)).some((b) => b.cls === "bubble in" && b.text === note),
      "the gap note on A's board", POW_MS, 500);
  assert.deepEqual(
      (await groupBubbles(pa)).filter((b) => b.cls === "bubble in").map((b) => [b.who, b.text]),
      [["üye 1", "@üye 2 kitaplar cumartesi hazır mı?"], ["üye 1", note]]);
});

const REMOVED =
    "üye çıkarıldı ve yeni epoch yayımlandı. ⚠ Diğer üyeler bunu bir sonraki eşitlemede (grup sayına göre ~10-40 dk) görür; o ana kadar GÖNDERDİKLERİ mesajları çıkardığın kişi HÂLÂ OKUYABİLİR. · bildirim relay'e BIRAKILDI — çıkardığın kişi 7 GÜN içinde bağlanırsa görecek (görüp görmediğini öğrenmenin yolu yok).";

test("A removes C, who is told and finds it at its sync; B leaves; A disbands", async (t) => {
  lap(t, "the gap");
  // C's loop waits from here on: its removal is found by its own ⟳.
  pace.hold("c");
  await acikGrup(pa.page, 0);
  await bas(pa.page, "#group-title");
  const asked = pa.dialogs.length;
  await pa.page.locator("#group-members .member-row", {hasText: "üye 2"})
      .locator("button", {hasText: "çıkar"})
      .click();
  await waitBand(pa, "notice-text", REMOVED, POW_MS);
  assert.equal(pa.dialogs.length, asked + 1);
  assert.equal(
      pa.dialogs.at(-1).message,
      "Üye 2 (ad seçmemiş) gruptan çıkarılsın mı?\n\nYeni epoch yayımlanır; o kişi bundan sonraki mesajları OKUYAMAZ. Geçmişi zaten okumuştu.");
  lap(t, "C removed");
  await until(async () => !(await visible(pa, "group-screen")), "A back at the list");
  await until(
      async () => /^Grup 0 · epoch \d+ · 2 üye$/.test((await groupRow(pa, 0))?.state ?? ""),
      "A's row of two");

  // C's chat with A (still open under the group screen) carries the notice.
  await until(
      async () =>
          (await chatTexts(pc)).some((t) => t.startsWith("👥 Grup 0: Yönetici artık BU GRUPTA")),
      "the notice in C's chat", POW_MS, 500);
  await bas(pc.page, "#group-sync-btn");
  await waitBand(pc, "error-text", "Bu gruptan çıkarıldın.", POW_MS);
  await until(async () => !(await visible(pc, "group-screen")), "C's group screen closed");
  await bas(pc.page, "#tab-groups");
  await until(async () => (await groupRow(pc, 0)) === null, "C's empty list", POW_MS, 500);
  assert.equal(await visible(pc, "groups-empty"), true);

  // B leaves from its settings panel.
  await acikGrup(pb.page, 0);
  await bas(pb.page, "#group-info-btn");
  await bas(pb.page, "#group-leave-btn");
  await waitBand(pb, "notice-text", "gruptan ayrıldın ve yönetici bilgilendirildi", POW_MS);
  assert.equal(
      pb.dialogs.at(-1).message,
      "Grup 0'ten ayrılasın mı? Geri dönmek için yöneticinin seni yeniden alması gerekir. Geri alınamaz.");
  await until(async () => (await groupRow(pb, 0)) === null, "B's empty list", POW_MS, 500);

  lap(t, "C told, B left");
  // A disbands.
  await acikGrup(pa.page, 0);
  await bas(pa.page, "#group-info-btn");
  assert.equal(await text(pa, "group-leave-btn"), "Grubu dağıt");
  await bas(pa.page, "#group-leave-btn");
  await waitBand(
      pa, "notice-text",
      "grup dağıtıldı — üyeler çıkarıldı ve bunu bir sonraki eşitlemede görecekler", POW_MS);
  assert.equal(
      pa.dialogs.at(-1).message,
      "Grup 0 DAĞITILSIN mı? Bütün üyeler çıkarılır ve grup senden de silinir. Geri alınamaz.");
  await until(async () => (await groupRow(pa, 0)) === null, "A's empty list", POW_MS, 500);
  lap(t, "disbanded");

  for (const p of [pa, pb, pc]) {
    assert.deepEqual(p.outside, []);
    assert.deepEqual(p.consoleErrors, []);
  }
});
