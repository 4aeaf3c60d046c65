// The contact list, the chat screen, pairing's dialogs and the deputy panel
// in Chromium, against a host whose answers each test writes: the cases a
// real backend cannot be made to show on demand (a 501st row, a failing
// open_contact, an answer after a lock, a contact administering two
// groups). The two-host flows are in pairing_hosts.test.mjs.
import assert from "node:assert/strict";
import {after, before, test} from "node:test";

import {describedQuestions, screenshot, until} from "../harness/bridge.mjs";
import {FlowSetup} from "../harness/flow_setup.mjs";
import {contact, ScriptedHost} from "../harness/scripted_host.mjs";

const flows = new FlowSetup();
before(() => flows.start());
after(() => flows.stop());

const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.innerText ?? null, id);
const visible = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !!el && !el.classList.contains("hidden") && el.offsetParent !== null;
}, id);
const boardTexts = (page) => page.evaluate(
    () => [...document.querySelectorAll("#messages .bubble")].map((b) => b.innerText));
const rowOrder = (page) => page.evaluate(
    () => [...document.querySelectorAll("#contacts-list .contact-row")].map(
        (r) => Number(r.getAttribute("data-kisi"))));

// The bands stand fixed over the top of the window: a test closes them
// before it clicks in the chat's head, as a person would.
async function closeBands(p) {
  for (const id of ["error-dismiss", "notice-dismiss"]) {
    if (await visible(p.page, id)) await p.page.click(`#${id}`);
  }
}

async function openChat(p, index) {
  await closeBands(p);
  await p.page.click(`#contacts-list .contact-row[data-kisi="${index}"]`);
  await until(() => visible(p.page, "chat-screen"), "the chat screen");
}

// `body(p)` on a page unlocked against `host` (options as
// `flows.unlocked`) once the chat of contact `index` is open.
function inChat(host, index, body, options = {}) {
  return flows.withUnlocked(host, options, async (p) => {
    await openChat(p, index);
    return body(p);
  });
}

test("incoming rows go to the chat their event names, with badges and order", async () => {
  const host = new ScriptedHost({list_contacts: () => [contact(0), contact(1), contact(2)]});
  await flows.withUnlocked(host, async (p) => {
    assert.deepEqual(await rowOrder(p.page), [0, 1, 2]);
    await openChat(p, 0);
    // Two rows for contact 2 while contact 0 is on the board.
    host.emit("qv-message", {index: 2, text: "ilk"});
    host.emit("qv-message", {index: 2, text: "ikinci"});
    await until(async () => (await rowOrder(p.page))[0] === 2, "contact 2 on top");
    // Contact 2 comes on top with its first row; the second is counted
    // when its own event has been taken.
    const badge = () => p.page.evaluate(
        () => document.querySelector(".contact-row[data-kisi=\"2\"] .unread")?.innerText);
    await until(async () => (await badge()) === "2", "both rows counted");
    assert.equal(await badge(), "2");
    assert.match(await p.page.innerText(".contact-row[data-kisi=\"2\"]"), /OKUNMAMIŞ MESAJ VAR/);
    assert.deepEqual((await boardTexts(p.page)).filter((t) => t === "ilk" || t === "ikinci"), []);
    assert.equal(await p.page.evaluate(() => bolum("sohbet", "depoSayisi", 2)), 2);
    // Opening it draws the waiting rows, in order, then the intro line.
    await openChat(p, 2);
    const rows = await boardTexts(p.page);
    assert.deepEqual(rows.slice(0, 2), ["ilk", "ikinci"]);
    assert.match(rows[2], /kayıtlı sohbet açıldı/);
    // The badge is gone at the next drawing.
    await p.page.evaluate(() => bolum("kisiler", "kisiListesiniCiz"));
    assert.equal(
        await p.page.evaluate(
            () => document.querySelector(".contact-row[data-kisi=\"2\"] .unread")
                      .classList.contains("hidden")),
        true);
    await screenshot(p.page, "sohbet-okunmamis");
  });
});

test("the board keeps the last 500 rows of a contact, and the intro line", async () => {
  const host = new ScriptedHost({list_contacts: () => [contact(0)]});
  await inChat(host, 0, async (p) => {
    for (let i = 1; i <= 501; ++i) host.emit("qv-message", {index: 0, text: `satır ${i}`});
    // Each event is handed over on its own; on a loaded machine 501 take a
    // while.
    await p.settled();
    await until(async () => (await boardTexts(p.page)).includes("satır 501"), "row 501", 60000);
    assert.equal(await p.page.evaluate(() => bolum("sohbet", "depoSayisi", 0)), 500);
    // The board never holds more than 501 nodes (its intro line went first).
    const board = await boardTexts(p.page);
    assert.equal(board.length, 501);
    assert.equal(board[500], "satır 501");
    // A full store is drawn whole, with the intro line, when reopened.
    await p.page.evaluate(() => bolum("kisiler", "goToContacts", false));
    await openChat(p, 0);
    const again = await boardTexts(p.page);
    assert.equal(again.length, 501);
    assert.equal(again[0], "satır 2");
    assert.equal(again[499], "satır 501");
    assert.match(again[500], /kayıtlı sohbet açıldı/);
  });
});

test("outside text, markup included, arrives as text", async () => {
  const host = new ScriptedHost({list_contacts: () => [contact(0, {label: "<b>kalın</b>"})]});
  await inChat(host, 0, async (p) => {
    const cases = [
      "<img src=x onerror=\"window.__ele = 1\">",
      "birinci satır\nikinci satır\n\n  dördüncü",
    ];
    for (const t of cases) host.emit("qv-message", {index: 0, text: t});
    await until(async () => (await boardTexts(p.page)).length >= 3, "the rows");
    const got = await p.page.evaluate(
        () => [...document.querySelectorAll("#messages .bubble.in .bubble-text")].map(
            (b) => b.textContent));
    assert.deepEqual(got, cases);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll("#messages img").length), 0);
    assert.equal(await p.page.evaluate(() => window.__ele), undefined);
    assert.equal(
        await p.page.evaluate(
            () =>
                document.querySelector(".contact-row[data-kisi=\"0\"] .contact-name").textContent),
        "<b>kalın</b>");
    assert.equal(
        await p.page.evaluate(() => document.querySelectorAll("#contacts-list b").length), 0);
  });
});

test("media is used only in the shapes the system makes, without download or menu", async () => {
  const host = new ScriptedHost({list_contacts: () => [contact(0)]});
  await inChat(host, 0, async (p) => {
    const jpeg = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAEBAQ==";
    host.emit("qv-media", {index: 0, kind: "image", src: jpeg, note: "foto"});
    host.emit("qv-media", {index: 0, kind: "image", src: "javascript:alert(1)", note: "kötü"});
    host.emit("qv-media", {index: 0, kind: "audio", src: "data:audio/mp4;base64,AAAA", note: ""});
    host.emit("qv-media", {index: 0, kind: "audio", src: "data:text/html,<b>x</b>", note: "ses?"});
    await until(async () => (await boardTexts(p.page)).length >= 5, "the media rows");
    const media = await p.page.evaluate(
        () => [...document.querySelectorAll("#messages .bubble.in")].map((b) => {
          const m = b.querySelector("img, audio");
          return {
            note: b.querySelector(".media-note").textContent,
            tag: m ? m.tagName : null,
            src: m ? m.getAttribute("src") : null,
            list: m ? m.getAttribute("controlsList") : null,
          };
        }));
    assert.deepEqual(
        media.map((m) => [m.note, m.tag]),
        [["foto", "IMG"], ["kötü", null], ["medya", "AUDIO"], ["ses?", null]]);
    assert.equal(media[0].src, jpeg);
    assert.equal(media[2].list, "nodownload noplaybackrate noremoteplayback");
    // The page's own menu is refused on a picture.
    const prevented = await p.page.evaluate(() => {
      const img = document.querySelector("#messages img");
      const e = new MouseEvent("contextmenu", {bubbles: true, cancelable: true});
      img.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
  });
});

test("a failing open_contact keeps the chat that is open, with its own rows", async () => {
  const host = new ScriptedHost({list_contacts: () => [contact(0), contact(1)]});
  await inChat(host, 0, async (p) => {
    host.emit("qv-message", {index: 0, text: "sıfırın satırı"});
    await until(async () => (await boardTexts(p.page)).includes("sıfırın satırı"), "the row");
    host.set("open_contact", (args, h) => {
      // The system raises a row of the contact that was open while it fails.
      h.emit("qv-message", {index: 0, text: "geç gelen"});
      throw "bu kişiyle henüz sohbet başlamadı (checkpoint yok)";
    });
    await p.page.click("#contacts-list .contact-row[data-kisi=\"1\"]");
    await until(
        async () => (await text(p.page, "error-text")).includes("sohbet açılamadı"), "the failure");
    assert.match(
        await text(p.page, "error-text"),
        /sohbet açılamadı: bu kişiyle henüz sohbet başlamadı \(checkpoint yok\)/);
    assert.equal(await p.page.evaluate(() => openContactIndex), 0);
    const rows = await boardTexts(p.page);
    assert.ok(rows.includes("sıfırın satırı"));
    assert.ok(rows.includes("geç gelen"));
    assert.equal(await p.page.evaluate(() => bolum("sohbet", "depoSayisi", 1)), 0);
  });
});

test("after a lock, late answers and events draw nothing", async () => {
  let release;
  const host = new ScriptedHost({list_contacts: () => [contact(0)]});
  await inChat(host, 0, async (p) => {
    // A list drawing whose answer comes after the lock.
    host.set(
        "list_contacts",
        () => new Promise((r) => (release = () => r([contact(0, {label: "geç"})]))));
    const drawing = p.page.evaluate(() => bolum("kisiler", "kisiListesiniCiz"));
    await until(() => release, "the list request");
    host.emit("qv-locked", "oturum kilitlendi — uygulama kapandı");
    host.emit("qv-message", {index: 0, text: "kilitten sonra"});
    await p.settled();
    release();
    await drawing;
    assert.equal(await visible(p.page, "auth-screen"), true);
    assert.equal(
        await p.page.evaluate(() => document.getElementById("contacts-list").children.length), 0);
    assert.equal(await p.page.evaluate(() => document.body.innerText.includes("geç")), false);
    assert.equal(
        await p.page.evaluate(() => document.body.innerText.includes("kilitten sonra")), false);
    assert.equal(await p.page.evaluate(() => bolum("sohbet", "depoSayisi", 0)), 0);
    // A pairing completed late never takes the screen over the lock screen.
    host.emit("qv-paired", {contact: 0, role: "davetçi", sas: "12345 67890"});
    host.emit("qv-pair-request", {index: 0, sas: "12345 67890"});
    await p.settled();
    assert.equal(await visible(p.page, "auth-screen"), true);
    assert.equal(await visible(p.page, "chat-screen"), false);
    assert.deepEqual(p.dialogs, []);
  });
});

test("a saved unverified chat shows gate B and closes writing", async () => {
  const host = new ScriptedHost({list_contacts: () => [contact(0, {sas_verified: false})]});
  // Narrow (the options below): the back button, where the focus goes, is
  // shown only there.
  await inChat(host, 0, async (p) => {
    assert.equal(await text(p.page, "sas-value"), "yok");
    assert.equal(await visible(p.page, "sas-yok"), true);
    assert.equal(await visible(p.page, "sas-ask"), false);
    assert.match(await text(p.page, "sas-engel"), /bu sohbette GÖSTERİLEMEZ/);
    for (const id of ["msg-input", "photo-btn", "audio-btn", "rec-btn", "send-btn"]) {
      assert.equal(await p.page.evaluate((i) => document.getElementById(i).disabled, id), true, id);
    }
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "back-btn-chat");
    assert.match(
        await p.page.innerText(".contact-row[data-kisi=\"0\"]"),
        /GÜVENLİK NUMARASI KARŞILAŞTIRILMADI/);
    await screenshot(p.page, "sohbet-kapi-b");
  }, {viewport: {width: 800, height: 700}});
});

test("a failed send stays marked after switching chats", async () => {
  let fail;
  const host = new ScriptedHost({list_contacts: () => [contact(0), contact(1)]});
  host.set("send_message", () => new Promise((_, rej) => (fail = () => rej("relay'e yazılamadı"))));
  await inChat(host, 0, async (p) => {
    await p.page.fill("#msg-input", "merhaba");
    await p.page.press("#msg-input", "Enter");
    await until(() => fail, "the send");
    assert.equal(
        await p.page.evaluate(() => document.querySelector("#messages .bubble.out").className),
        "bubble out pending");
    assert.equal(await p.page.inputValue("#msg-input"), "");
    await openChat(p, 1);
    fail();
    await until(
        async () => (await text(p.page, "error-text")).includes("gönderilemedi: "), "the failure");
    await openChat(p, 0);
    const out = await p.page.evaluate(() => {
      const b = document.querySelector("#messages .bubble.out");
      return {cls: b.className, mark: b.querySelector(".tick").textContent};
    });
    assert.deepEqual(out, {cls: "bubble out failed", mark: "gönderilemedi"});
    assert.equal(
        await p.page.evaluate(() => document.querySelectorAll("#messages .bubble.out").length), 1);
  });
});

test("a send waits for Tor only on an explicit no", async () => {
  const host = new ScriptedHost({list_contacts: () => [contact(0)]});
  await inChat(host, 0, async (p) => {
    host.set("is_tor_ready", () => false);
    await p.page.fill("#msg-input", "bekle");
    await p.page.press("#msg-input", "Enter");
    await until(
        async () => (await text(p.page, "error-text")).includes("Tor henüz bağlı değil"),
        "the warning");
    assert.equal(await p.page.inputValue("#msg-input"), "bekle");
    assert.equal(host.callsOf("send_message").length, 0);
    host.set("is_tor_ready", () => {
      throw "sorgu bozuk";
    });
    await p.page.press("#msg-input", "Enter");
    await until(() => host.callsOf("send_message").length === 1, "the send");
    assert.deepEqual(host.callsOf("send_message")[0].args, {text: "bekle"});
    await until(
        async () =>
            (await p.page.evaluate(
                () => document.querySelector("#messages .bubble.out")?.className)) === "bubble out",
        "the sent mark");
  });
});

test("deleting the administrator of two groups names both and forgets the slot", async () => {
  const host = new ScriptedHost({
    list_contacts: () => [contact(0, {label: "Ayşe"}), contact(1)],
    group_list: () =>
        [{index: 0, name: "Kitap", isAdmin: false, adminContact: 0},
         {index: 1, name: "", isAdmin: false, adminContact: 0},
         {index: 2, name: "Başka", isAdmin: false, adminContact: 1},
         {index: 3, name: "Benim", isAdmin: true, adminContact: null},
  ],
    delete_contact: () => null,
  });
  await inChat(host, 0, async (p) => {
    host.emit("qv-message", {index: 0, text: "eski satır"});
    await closeBands(p);
    await p.page.click("#chat-menu-btn");
    await p.page.click("#cm-del-quiet");
    await until(() => host.callsOf("delete_contact").length === 1, "the delete");
    assert.deepEqual(host.callsOf("delete_contact")[0].args, {index: 0, notify: false});
    const confirm = p.dialogs.find((d) => d.type === "confirm").message;
    assert.equal(confirm, [
      "\"Ayşe\" kişisi silinsin mi?", "",
      "Karşı tarafa HABER VERİLMEYECEK; sana mesaj atmaya devam edebilir ve ekranında 'gönderildi' yazar.",
      "",
      "⚠️ Bu kişi 2 grubun YÖNETİCİSİ (Kitap, Grup 1). Silersen o gruplardan da çıkmış olursun ve geri dönmek yeni bir davet gerektirir.",
      "", "Bu geri alınamaz: sohbet geçmişi ve kanal durumu gider."
    ].join("\n"));
    // The window's dialog gets the words for its buttons: "Sil", and
    // Vazgeç the default, since the delete cannot be undone.
    assert.deepEqual(
        await describedQuestions(p.page), [{text: confirm, action: "Sil", irreversible: true}]);
    await until(
        async () => (await text(p.page, "notice-text")).includes("kişi sessizce silindi"),
        "the notice");
    assert.equal(await p.page.evaluate(() => bolum("sohbet", "depoSayisi", 0)), 0);
    // The notice comes before the list is redrawn (the groups are read
    // again first), so the screen switch is awaited, not assumed.
    await until(async () => !(await visible(p.page, "chat-screen")), "the list");
  });
});

test(
    "pairing: a request without a number asks nothing; one with a number asks and decides",
    async () => {
      let answer = true;
      const host = new ScriptedHost({pair_approve: () => null, pair_reject: () => null});
      await flows.withUnlocked(host, {dialogs: () => answer}, async (p) => {
        host.emit("qv-pair-request", {index: 0, sas: ""});
        await until(
            async () => (await text(p.page, "error-text")).includes("karar SORULMADI"),
            "the warning");
        assert.deepEqual(p.dialogs, []);
        assert.equal(host.callsOf("pair_approve").length + host.callsOf("pair_reject").length, 0);

        host.emit("qv-pair-request", {index: 0, sas: "11111 22222 33333"});
        await until(() => host.callsOf("pair_approve").length === 1, "the approval");
        assert.match(p.dialogs[0].message, /GÜVENLİK NUMARASI:\n11111 22222 33333\n/);
        answer = false;
        host.emit("qv-pair-request", {index: 0, sas: "44444"});
        await until(() => host.callsOf("pair_reject").length === 1, "the rejection");
        assert.equal(host.callsOf("pair_approve").length, 1);
        // The question names its buttons "Tamam" and "İptal": so does the
        // window's dialog.
        assert.deepEqual(
            await describedQuestions(p.page),
            p.dialogs.map(
                (d) => ({text: d.message, action: "Tamam", irreversible: false, cancel: "İptal"})));
      });
    });

test("the Tor button starts Tor once however often it is pressed", async () => {
  let finish;
  const host = new ScriptedHost();
  host.set("start_tor", () => new Promise((r) => (finish = r)));
  await flows.withUnlocked(host, async (p) => {
    // The unlock itself starts Tor; the button shows it.
    await until(() => finish, "the start");
    assert.equal(await text(p.page, "tor-btn"), "Tor bağlanıyor…");
    await p.page.evaluate(() => {
      document.getElementById("tor-btn").click();
      document.getElementById("tor-btn").click();
    });
    finish(null);
    await until(async () => (await text(p.page, "tor-btn")) === "Tor hazır ✓", "ready");
    assert.equal(host.callsOf("start_tor").length, 1);
    assert.deepEqual(host.callsOf("start_tor")[0].args, {torPath: ""});
  });
});

// From the contact list: makes an invite and copies its link.
async function copyNewInvite(p) {
  await p.page.click("#new-pair-btn");
  await until(() => visible(p.page, "setup-screen"), "the setup screen");
  await p.page.click("#go-btn");
  await until(() => visible(p.page, "created-link-box"), "the invite");
  await p.page.click("#copy-link-btn");
  await until(
      async () => (await text(p.page, "copy-link-btn")).startsWith("Kopyalandı ✓"), "copied");
}

test(
    "the copied link leaves the clipboard after 120 s, unless something else was copied",
    async () => {
      const host = new ScriptedHost({
        create_invite: () => "vellmoran://i/" +
            "b".repeat(60),
        cancel_invite: () => true
      });
      await flows.withUnlocked(host, async (p) => {
        await p.context.grantPermissions(
            ["clipboard-read", "clipboard-write"], {origin: "http://vellmoran.sayfa"});
        await p.page.clock.install();
        const clip = () => p.page.evaluate(() => navigator.clipboard.readText());
        for (const [name, copiedSince, left] of [
                 ["the link alone", null, ""],
                 ["something copied since", "başka metin", "başka metin"],
        ]) {
          await copyNewInvite(p);
          const link = "vellmoran://i/" +
              "b".repeat(60);
          assert.equal(await clip(), link, name);
          if (copiedSince !== null)
            await p.page.evaluate((t) => navigator.clipboard.writeText(t), copiedSince);
          await p.page.clock.runFor(119000);
          assert.equal(await clip(), copiedSince ?? link, `${name}: before 120 s`);
          await p.page.clock.runFor(1000);
          await until(async () => (await clip()) === left, `${name}: the clipboard after 120 s`);
          // The page asked the engine; the shell's entry was not needed.
          assert.equal(host.callsOf("pano_temizle").length, 0, name);
          await p.page.click("#cancel-invite-btn");
          await until(() => visible(p.page, "go-btn"), "the invite cancelled");
          await p.page.click("#pair-back-btn");
          await until(() => visible(p.page, "contacts-screen"), "the contact list");
        }
      });
    });

test(
    "when the engine refuses the clipboard, the shell is asked to clear exactly the link",
    async () => {
      const link = "vellmoran://i/" +
          "c".repeat(60);
      const host = new ScriptedHost({create_invite: () => link, pano_temizle: () => null});
      await flows.withUnlocked(host, async (p) => {
        await p.context.grantPermissions(["clipboard-write"], {origin: "http://vellmoran.sayfa"});
        await p.page.clock.install();
        await copyNewInvite(p);
        await p.page.clock.runFor(120000);
        await until(() => host.callsOf("pano_temizle").length === 1, "the shell's clearing");
        assert.deepEqual(host.callsOf("pano_temizle")[0].args, {text: link});
      });
    });

test("the deputy panel: one press without a relation, two with one, none unverified", async () => {
  let role = "none";
  let verified = true;
  const host = new ScriptedHost({
    list_contacts: () => [contact(0, {deputy: role, sas_verified: verified})],
    assign_deputy: () => {
      role = "they_can_wipe_me";
      return null;
    },
    create_deputy_qr: () => "vellmoran://d/" +
        "d".repeat(40),
    send_wipe_to_appointer: () => null,
  });
  await flows.withUnlocked(host, async (p) => {
    const lines = {
      none: "Bu kişiyle vekillik ilişkin yok.",
      they_can_wipe_me: "⚠ Bu kişi VEKİLİN",
      i_can_wipe_them: "Bu kişinin vekilisin",
    };
    const panel = async () => {
      await closeBands(p);
      await p.page.click("#chat-menu-btn");
      await p.page.click("#cm-deputy");
      await until(() => visible(p.page, "deputy-box"), "the panel");
      await until(
          async () => (await text(p.page, "deputy-state")).startsWith(lines[role]),
          `the line of ${role}`);
    };
    const label = (id, want) =>
        until(async () => (await text(p.page, id)) === want, `${id}: ${want}`);
    await openChat(p, 0);
    await panel();
    assert.equal(await text(p.page, "deputy-state"), "Bu kişiyle vekillik ilişkin yok.");
    // No relation: one press runs it.
    await p.page.click("#deputy-send");
    await until(() => host.callsOf("assign_deputy").length === 1, "the appointment");
    await until(
        async () => (await text(p.page, "deputy-state")).includes("VEKİLİN"), "the new role");
    assert.equal(await visible(p.page, "deputy-clear"), true);
    assert.ok((await boardTexts(p.page)).some((t) => t.startsWith("🔑 Bu kişiyi vekil atadın")));
    await until(
        async () => (await p.page.innerText(".contact-row[data-kisi=\"0\"]"))
                        .includes("hesabımı imha edebilir"),
        "the list's mark");
    // A relation: the first press only asks; a press of another button asks
    // again for that one; the second press of the same button runs it.
    await p.page.click("#deputy-assign");
    await label("deputy-assign", "EMİN MİSİN? tekrar bas");
    assert.match(await text(p.page, "error-text"), /eski QR geçersiz olur/);
    assert.equal(host.callsOf("create_deputy_qr").length, 0);
    await p.page.click("#deputy-send");
    await label("deputy-send", "EMİN MİSİN? tekrar bas");
    assert.equal(await text(p.page, "deputy-assign"), "QR ile ata (yüz yüze)");
    assert.equal(host.callsOf("assign_deputy").length, 1);
    await p.page.click("#deputy-send");
    await until(() => host.callsOf("assign_deputy").length === 2, "the second appointment");
    // The QR leaves the document with the panel.
    await label("deputy-send", "✓ Vekil atandı — yeniden atamak için bas");
    await p.page.click("#deputy-assign");
    await label("deputy-assign", "EMİN MİSİN? tekrar bas");
    await p.page.click("#deputy-assign");
    await until(
        async () => (await text(p.page, "deputy-qr-text")).startsWith("vellmoran://d/"),
        "the QR text");
    assert.equal(await p.page.evaluate(() => !!document.querySelector("#deputy-qr svg")), true);
    await p.page.click("#deputy-close");
    assert.equal(
        await p.page.evaluate(
            () => document.getElementById("deputy-qr").innerHTML +
                document.getElementById("deputy-qr-text").textContent),
        "");

    // Unverified: refused on the page, no command sent.
    verified = false;
    role = "none";
    await panel();
    await p.page.click("#deputy-send");
    await until(
        async () =>
            (await text(p.page, "error-text")).includes("GÜVENLİK NUMARASI karşılaştırılmadı"),
        "the refusal");
    assert.equal(host.callsOf("assign_deputy").length, 2);

    // My appointer: the wipe takes two presses and then stays locked.
    verified = true;
    role = "i_can_wipe_them";
    await p.page.click("#deputy-close");
    await panel();
    assert.equal(await visible(p.page, "deputy-wipe-row"), true);
    await p.page.click("#deputy-wipe");
    await label("deputy-wipe", "EMİN MİSİN? Hesabını imha et");
    assert.equal(host.callsOf("send_wipe_to_appointer").length, 0);
    await p.page.click("#deputy-wipe");
    await until(
        async () => (await text(p.page, "deputy-wipe")) === "✓ Komut bırakıldı (bu oturumda)",
        "dropped");
    assert.equal(host.callsOf("send_wipe_to_appointer").length, 1);
    await p.page.click("#deputy-close");
    await panel();
    await until(
        () => p.page.evaluate(() => document.getElementById("deputy-wipe").disabled), "locked");
    assert.equal(await text(p.page, "deputy-wipe"), "✓ Komut bırakıldı (bu oturumda)");
    await screenshot(p.page, "vekil-paneli");
  });
});

test("a wipe by the deputy shows the first start with what was left undone", async () => {
  const host = new ScriptedHost({list_contacts: () => [contact(0)]});
  await inChat(host, 0, async (p) => {
    host.emit("qv-deputy-wiped", [
      "vekilin hesabı uzaktan imha etti", "tor klasörü silinemedi", "anahtar zinciri yanıt vermedi"
    ]);
    await until(() => visible(p.page, "create-block"), "the creation block");
    assert.equal(await visible(p.page, "unlock-block"), false);
    assert.match(await text(p.page, "auth-log"), /vekilin hesabı uzaktan imha etti/);
    assert.equal(
        await text(p.page, "error-text"), "tor klasörü silinemedi\nanahtar zinciri yanıt vermedi");
    assert.equal(await p.page.evaluate(() => sessionLocked), true);
  });
});
