// The group screens in Chromium against a scripted backend: the Groups tab,
// the administrator's and a member's view, the name limits, member
// removal, the forced disband, the retry, the manual sync and text sends.
// The flows through real hosts are in groups_hosts.test.mjs.
import assert from "node:assert/strict";
import {after, before, test} from "node:test";

import {describedQuestions, openPage, screenshot, until} from "../harness/bridge.mjs";
import {FlowSetup} from "../harness/flow_setup.mjs";
import {acikGrup, bas, grupHost, grupKaydi, held, sonSatir, unlock} from "../harness/group_page.mjs";

const flows = new FlowSetup();
before(() => flows.start());
after(() => flows.stop());

const KOTU = "<img src=x onerror=\"window.__xss=1\">";

// Group 0: mine, named with markup, three members (member 1's name is
// markup too), a publish waiting, its box near expiry. Group 1: a member's
// group without a name, its secret missing, two messages possibly lost.
const GRUPLAR = () =>
    [grupKaydi(0, {
       name: KOTU,
       isAdmin: true,
       adminContact: null,
       epoch: 3,
       members: 3,
       myIdx: 0,
       memberNames: ["Yönetici", "<b>Ali</b>", ""],
       adminShouldRefresh: true,
       adminDaysLeft: 3,
       pendingPublish: true,
     }),
     grupKaydi(
         1, {epoch: 5, members: 2, unlocked: false, gaps: 2, myIdx: 1, memberNames: ["", ""]}),
];

async function sayfa(handlers = {}) {
  const host = grupHost({group_list: GRUPLAR, ...handlers});
  const opened = await openPage(flows.browser, flows.server, host, {});
  const dialogs = [];
  opened.cevaplar = [];  // answers for the next dialogs: true accepts
  opened.page.on("dialog", (d) => {
    dialogs.push(d.message());
    const evet = opened.cevaplar.length ? opened.cevaplar.shift() : false;
    (evet ? d.accept() : d.dismiss()).catch(() => {});
  });
  await unlock(opened.page);
  return {...opened, host, dialogs};
}

const hata = (page) => sonSatir(page, "error-text");
const bildirim = (page) => sonSatir(page, "notice-text");

test("the Groups tab says each group's state; names holding markup stay text", async () => {
  const {page, close, host} = await sayfa({group_join_reqs: () => [{contact: 2}]});
  try {
    await page.click("#tab-groups");
    await until(() => page.locator("#groups-list .contact-row").count(), "the rows");
    const satir0 = page.locator("#groups-list .contact-row[data-grup=\"0\"]");
    const satir1 = page.locator("#groups-list .contact-row[data-grup=\"1\"]");
    assert.equal(await satir0.locator(".contact-name").innerText(), `${KOTU} · yönetici sensin`);
    assert.match(await satir0.innerText(), /Grup 0 · epoch 3 · 3 üye/);
    assert.match(
        await satir0.locator(".danger-text").innerText(),
        /^⚠ Erişim EN ERKEN 3 gün sonra biter — tazelemek için grubu eşitle;/,
    );
    assert.equal(await satir1.locator(".contact-name").innerText(), "Grup 1");
    assert.equal(
        await satir1.locator(".contact-fp").first().innerText(),
        "epoch 5 · 2 üye · ⚠ sır elde değil (eşitle) · ⚠ 2 mesaj eksik olabilir",
    );
    assert.equal(await satir1.locator(".danger-text").count(), 0);
    assert.equal(
        await page.locator("#join-reqs").innerText(),
        "👥 1 katılım isteği bekliyor — grubu aç, ⚙ Grup ayarları'ndan onayla",
    );
    assert.equal(await page.locator("#groups-list img, #groups-list b").count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.ok(await page.locator("#groups-empty.hidden").count());

    // The administrator's screen.
    await acikGrup(page, 0);
    assert.equal(await page.locator("#group-title").innerText(), `${KOTU} (yönetici)`);
    assert.equal(await page.locator("#group-state").innerText(), "epoch 3 · 3 üye");
    await bas(page, "#group-title");
    assert.equal(
        await page.locator("#group-members-state").innerText(), "3 üye · üye 0 = yönetici");
    const uyeler = await page.locator("#group-members .member-row").allInnerTexts();
    assert.equal(uyeler.length, 3);
    assert.match(uyeler[0], /^Yönetici \(üye 0\) — sen \(yönetici\)$/);
    assert.match(uyeler[1], /^<b>Ali<\/b> \(üye 1\)\s*arkadaş ekle\s*çıkar$/);
    assert.match(uyeler[2], /^üye 2\s*arkadaş ekle\s*çıkar$/);
    await screenshot(page, "grup-uyeler");
    assert.equal(await page.locator("#group-members b, #group-screen img").count(), 0);
    await bas(page, "#group-info-btn");
    assert.ok(await page.locator("#group-members-panel.hidden").count(), "one panel at a time");
    assert.match(
        await page.locator("#group-info-state").innerText(),
        /^epoch 3 · 3 üye · ⚠ Erişim EN ERKEN 3 gün/);
    assert.ok(await page.locator("#group-rename-row:not(.hidden)").count());
    assert.ok(await page.locator("#group-retry-row:not(.hidden)").count());
    assert.equal(await page.locator("#group-leave-btn").innerText(), "Grubu dağıt");
    await screenshot(page, "grup-ayarlari");
    // The request section: the requester is not in the contact list.
    assert.ok(await page.locator("#group-join-box:not(.hidden)").count());
    assert.ok(await page.locator("#group-join-empty.hidden").count());
    assert.match(
        await page.locator("#group-join-reqs").innerText(),
        /^Katılım isteği — kişi 2\nonaylarsan roster'a eklenir/);
    assert.equal(
        await page.locator("#group-join-hint").innerText(),
        "👥 1 katılım isteği bekliyor — onaylamak için ⚙ Grup ayarları",
    );
    assert.equal(host.callsOf("group_join_reqs").length >= 2, true);

    // A member's screen: no removal, no request section.
    await acikGrup(page, 1);
    assert.equal(await page.locator("#group-state").innerText(), "⚠ Grup sırrı elde değil — ⟳");
    assert.equal(await page.locator("#group-members button", {hasText: "çıkar"}).count(), 0);
    assert.ok(await page.locator("#group-join-box.hidden").count());
    assert.ok(await page.locator("#group-join-hint.hidden").count());
    assert.ok(await page.locator("#group-rename-row.hidden").count());
    assert.equal(await page.locator("#group-leave-btn").innerText(), "Gruptan ayrıl");
  } finally {
    await close();
  }
});

test(
    "names are measured in UTF-8 bytes before any command: 17 × ğ refused, 32 ASCII published",
    async () => {
      const {page, close, host} =
          await sayfa({group_rename: () => null, group_set_my_name: () => true});
      try {
        await acikGrup(page, 0);
        await bas(page, "#group-info-btn");
        await page.fill("#group-name-input", "ğ".repeat(17));
        await bas(page, "#group-rename-btn");
        assert.equal(await hata(page), "grup adı en çok 32 bayt (Türkçe harfler 2 bayt): 34 bayt");
        assert.equal(host.callsOf("group_rename").length, 0);

        await page.fill("#group-name-input", "a".repeat(32));
        await bas(page, "#group-rename-btn");
        await until(() => host.callsOf("group_rename").length === 1, "the rename");
        assert.deepEqual(host.callsOf("group_rename")[0].args, {index: 0, name: "a".repeat(32)});
        await until(
            async () => (await bildirim(page)).includes("grup adı yayımlandı"), "the notice");
        assert.equal(
            await page.locator("#group-title").innerText(), `${"a".repeat(32)} (yönetici)`);

        await page.fill("#group-myname-input", "ş".repeat(13));
        await bas(page, "#group-myname-btn");
        assert.match(await hata(page), /ad en çok 24 bayt \(Türkçe harfler 2 bayt\): 26 bayt$/);
        assert.equal(host.callsOf("group_set_my_name").length, 0);
        await page.fill("#group-myname-input", "ş".repeat(12));
        await bas(page, "#group-myname-btn");
        await until(
            async () => (await bildirim(page))
                            .includes("adın yayımlandı — üyeler bir sonraki eşitlemede görür"),
            "published");
        assert.deepEqual(
            host.callsOf("group_set_my_name")[0].args, {index: 0, name: "ş".repeat(12)});
      } finally {
        await close();
      }
    });

test(
    "removing a member asks by label and number; a failure redraws the list and keeps the button",
    async () => {
      const {page, close, host, dialogs, cevaplar} = await sayfa();
      try {
        host.set("group_remove_member", () => {
          throw "kutu yayımlanamadı";
        });
        await acikGrup(page, 0);
        await bas(page, "#group-title");
        const cikar =
            page.locator("#group-members .member-row").nth(1).locator("button", {hasText: "çıkar"});
        await cikar.click();  // refused in the dialog
        assert.equal(
            dialogs[0],
            "Üye 1 (<b>Ali</b>) gruptan çıkarılsın mı?\n\nYeni epoch yayımlanır; o kişi bundan sonraki mesajları OKUYAMAZ. Geçmişi zaten okumuştu.",
        );
        assert.equal(host.callsOf("group_remove_member").length, 0);

        const listeler = host.callsOf("group_list").length;
        cevaplar.push(true);
        await cikar.click();
        await until(
            async () => (await hata(page)) === "üye çıkarma: kutu yayımlanamadı", "the failure");
        await until(() => host.callsOf("group_list").length > listeler, "the Groups tab redrawn");
        await until(() => cikar.isEnabled(), "the button back");

        host.set("group_remove_member", () => false);
        cevaplar.push(true);
        await page.locator("#group-members .member-row")
            .nth(2)
            .locator("button", {hasText: "çıkar"})
            .click();
        await until(() => host.callsOf("group_remove_member").length === 2, "the removal");
        assert.deepEqual(host.callsOf("group_remove_member")[1].args, {index: 0, memberIdx: 2});
        assert.match(dialogs.at(-1), /^Üye 2 \(ad seçmemiş\) gruptan çıkarılsın mı\?/);
        await until(
            async () => (await bildirim(page)).includes("bildirim BIRAKILAMADI"), "the notice");
        assert.match(
            await bildirim(page),
            /^üye çıkarıldı ve yeni epoch yayımlandı\. .* · ⚠ bildirim BIRAKILAMADI/);
        await page.locator("#group-screen.hidden").waitFor({state: "attached"});
        assert.deepEqual(
            await describedQuestions(page),
            dialogs.map((text) => ({text, action: "Çıkar", irreversible: true})));
      } finally {
        await close();
      }
    });

test(
    "a disband refused for an unpublished box offers the forced one; any other refusal does not",
    async () => {
      const {page, close, host, dialogs, cevaplar} = await sayfa();
      try {
        host.set("group_disband", ({force}) => {
          if (!force) throw "üyeler çıkarılamadı — grup DAĞITILMADI (yeniden dene ya da zorla sil)";
          return null;
        });
        await acikGrup(page, 0);
        await bas(page, "#group-info-btn");
        cevaplar.push(true, true);
        await bas(page, "#group-leave-btn");
        await until(() => host.callsOf("group_disband").length === 2, "the forced disband");
        assert.deepEqual(
            host.callsOf("group_disband").map((c) => c.args),
            [
              {index: 0, force: false},
              {index: 0, force: true},
            ],
        );
        assert.equal(
            dialogs[0],
            "Grup 0 DAĞITILSIN mı? Bütün üyeler çıkarılır ve grup senden de silinir. Geri alınamaz.");
        assert.match(
            dialogs[1],
            /^Kutu yayımlanamadı; çekirdek üyelik değişimini UYGULAMADI\. Grubu yine de ZORLA silelim mi\?\n\nÜyeler haber ALAMAZ/);
        await until(
            async () =>
                (await bildirim(page)).includes("grup ZORLA silindi — üyeler haber alamadı"),
            "the notice");
        await page.locator("#group-screen.hidden").waitFor({state: "attached"});

        // Another refusal: no second question, the error, the button back.
        host.set("group_disband", () => {
          throw "relay ayarlı değil";
        });
        await acikGrup(page, 0);
        await bas(page, "#group-info-btn");
        const n = dialogs.length;
        cevaplar.push(true);
        await bas(page, "#group-leave-btn");
        await until(
            async () => (await hata(page)).includes("grup dağıtma: relay ayarlı değil"),
            "the refusal");
        assert.equal(dialogs.length, n + 1);
        await until(() => page.locator("#group-leave-btn").isEnabled(), "the button back");

        // A member leaves without reaching the administrator.
        host.set("group_leave", () => false);
        await acikGrup(page, 1);
        await bas(page, "#group-info-btn");
        cevaplar.push(true);
        await bas(page, "#group-leave-btn");
        await until(
            async () => (await bildirim(page)).includes("yönetici BİLGİLENDİRİLEMEDİ"),
            "the leave notice");
        assert.equal(
            dialogs.at(-1),
            "Grup 1'ten ayrılasın mı? Geri dönmek için yöneticinin seni yeniden alması gerekir. Geri alınamaz.");
        // Each question came with its action's word, none of them undoable.
        const words = ["Dağıt", "Zorla sil", "Dağıt", "Ayrıl"];
        assert.deepEqual(
            await describedQuestions(page),
            dialogs.map((text, i) => ({text, action: words[i], irreversible: true})));
      } finally {
        await close();
      }
    });

test("retry, manual sync and sends: each answer says what happened, no more", async () => {
  const {page, close, host} = await sayfa();
  try {
    host.set("group_retry_publish", () => true);
    await acikGrup(page, 0);
    await bas(page, "#group-info-btn");
    await bas(page, "#group-retry-btn");
    await until(
        async () => (await bildirim(page)).includes("kutu yayımlandı — üyelik değişimi UYGULANDI"),
        "retried");
    assert.ok(await page.locator("#group-retry-row.hidden").count());

    // Sync: updated and reloaded stay distinct; current says nothing.
    const durumlar = [
      {status: "updated", epoch: 4, members: 4},
      {status: "reloaded", epoch: 4, members: 4},
      {status: "current", epoch: 4, members: 4},
    ];
    let liste = GRUPLAR();
    host.set("group_list", () => liste);
    host.set("group_sync", () => {
      const durum = durumlar.shift();
      // The box the first sync applied: a fourth member.
      if (durum.status === "updated") {
        liste = [
          {...liste[0], epoch: 4, members: 4, memberNames: [...liste[0].memberNames, ""]},
          liste[1],
        ];
      }
      return durum;
    });
    for (let i = 0; i < 3; i++) {
      await bas(page, "#group-sync-btn");
      await until(() => host.callsOf("group_sync").length === i + 1, "a sync");
      await until(() => page.locator("#group-sync-btn").isEnabled(), "the button back");
    }
    assert.deepEqual(await page.locator("#group-messages .bubble").allInnerTexts(), [
      "— üyelik değişti: epoch 4, 4 üye —",
      "— grup sırrı yeniden yüklendi: epoch 4 —",
    ]);
    // The list follows the sync: its row, and the group opened from it.
    assert.equal(
        await page.locator("#groups-list .contact-row[data-grup=\"0\"] .contact-fp")
            .first()
            .innerText(),
        "Grup 0 · epoch 4 · 4 üye");
    await acikGrup(page, 0);
    await until(
        async () => (await page.locator("#group-members .member-row").count()) === 4,
        "the fourth member's row");

    // A text: pending, then ✓; a failure stays marked after a group switch.
    const gidis = held();
    host.set("group_send", () => gidis.promise);
    await page.fill("#group-input", "  merhaba <i>grup</i>  ");
    await page.press("#group-input", "Enter");
    const son = page.locator("#group-messages .bubble").last();
    await until(() => son.evaluate((e) => e.classList.contains("pending")), "the pending bubble");
    assert.deepEqual(host.callsOf("group_send")[0].args, {index: 0, text: "merhaba <i>grup</i>"});
    assert.equal(await page.locator("#group-input").inputValue(), "");
    gidis.resolve(null);
    await until(async () => (await son.getAttribute("class")) === "bubble out", "sent");
    assert.equal(await son.locator(".tick").innerText(), "✓");
    assert.equal(await son.locator(".bubble-text").innerText(), "merhaba <i>grup</i>");

    host.set("group_send", () => {
      throw "grup sırrı elde değil";
    });
    await page.fill("#group-input", "gitmeyecek");
    await bas(page, "#group-send-btn");
    await until(
        async () => (await hata(page)).includes("grup mesajı gitmedi: grup sırrı elde değil"),
        "the failure");
    await acikGrup(page, 1);
    await acikGrup(page, 0);
    const basarisiz = page.locator("#group-messages .bubble").last();
    assert.equal(await basarisiz.getAttribute("class"), "bubble out failed");
    assert.equal(await basarisiz.locator(".tick").innerText(), "gönderilemedi");

    // Tor explicitly down: the text stays in the field, nothing is sent.
    host.set("is_tor_ready", () => false);
    const n = host.callsOf("group_send").length;
    await page.fill("#group-input", "bekleyecek");
    await bas(page, "#group-send-btn");
    await until(
        async () => (await hata(page)).includes("Tor henüz bağlı değil"), "the network text");
    assert.equal(await page.locator("#group-input").inputValue(), "bekleyecek");
    assert.equal(host.callsOf("group_send").length, n);

    // Removed: the band, and back to the list.
    host.set("group_sync", () => ({status: "removed"}));
    await bas(page, "#group-sync-btn");
    await until(async () => (await hata(page)).includes("Bu gruptan çıkarıldın."), "removed");
    await page.locator("#group-screen.hidden").waitFor({state: "attached"});
  } finally {
    await close();
  }
});

test("after a lock nothing of the groups is left, and the next session starts clean", async () => {
  const {page, close, host, cevaplar} = await sayfa();
  try {
    let istekler = [{groupIndex: 0, fromIdx: 2, fromName: "Zeynep"}];
    host.set("group_friend_requests", () => istekler);
    host.set("group_friend_accept", () => {
      istekler = [];
      return null;
    });
    host.set("group_send", () => null);
    await acikGrup(page, 0);
    await bas(page, "#group-title");
    assert.match(
        await page.locator("#group-members").innerText(), /^👥 Zeynep seni eklemek istiyor/);
    await page.locator("#group-members button", {hasText: "kabul"}).click();
    await until(
        async () => (await page.locator("#group-members").innerText()).includes("✓ eklendi"),
        "the mark");
    assert.deepEqual(host.callsOf("group_friend_accept")[0].args, {index: 0, fromIdx: 2});
    assert.match(await bildirim(page), /✓ kişi eklendi — Kişiler listende\./);
    await page.fill("#group-input", "kilitten önce");
    await bas(page, "#group-send-btn");
    await until(() => page.locator("#group-messages .bubble.out:not(.pending)").count(), "sent");
    await page.fill("#group-input", "yazılıp bırakılan");
    await bas(page, "#group-info-btn");
    await page.fill("#group-myname-input", "takma");

    host.emit("qv-locked", "oturum kilitlendi — test");
    await page.locator("#unlock-block:not(.hidden)").waitFor();
    for (const id
             of ["group-messages", "group-members", "group-title", "group-state",
                 "group-info-state", "group-members-state", "group-join-reqs"]) {
      assert.equal(await page.locator(`#${id}`).innerText(), "", id);
    }
    for (const id of ["group-input", "group-myname-input", "group-name-input"]) {
      assert.equal(await page.locator(`#${id}`).inputValue(), "", id);
    }
    assert.ok(await page.locator("#group-members-panel.hidden").count());
    assert.ok(await page.locator("#group-settings-panel.hidden").count());
    const depolar = await page.evaluate(
        () =>
            [groupLines.size, grupEtiketleri.size, arkadasEklendi.size, activeGroup,
             aktifGrupKaydi]);
    assert.deepEqual(depolar, [0, 0, 0, null, null]);
    cevaplar.length = 0;

    await unlock(page, "parola-sayfa", {ilk: false});
    await acikGrup(page, 0);
    assert.equal(await page.locator("#group-messages").innerText(), "");
    assert.equal(await page.locator("#group-myname-input").inputValue(), "Yönetici");
    await bas(page, "#group-title");
    assert.doesNotMatch(await page.locator("#group-members").innerText(), /eklendi/);
  } finally {
    await close();
  }
});
