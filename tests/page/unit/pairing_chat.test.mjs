// The pure routines of the setup screen, the contact list, the chat and the
// deputy panel, loaded from app.js without a document.
import assert from "node:assert/strict";
import {randomBytes, webcrypto} from "node:crypto";
import {test} from "node:test";

import {systemInviteLink} from "../harness/invite_link.mjs";
import {loadApp} from "../harness/load_app.mjs";

test("the invite's arguments: the lifetime chosen, 180 when unreadable; the group or null", () => {
  const app = loadApp();
  const cases = [
    ["180", "", {ttlSecs: 180, groupIndex: null}],
    ["900", "2", {ttlSecs: 900, groupIndex: 2}],
    ["900", "0", {ttlSecs: 900, groupIndex: 0}],
    ["", "", {ttlSecs: 180, groupIndex: null}],
    ["üç", "x", {ttlSecs: 180, groupIndex: null}],
  ];
  for (const [ttl, scope, want] of cases) {
    assert.deepEqual({...app.davetArgumanlari(ttl, scope)}, want, `${ttl} / ${scope}`);
  }
});

test("a failed Tor start: the fallback advice only when the ways in turn were tried", () => {
  const app = loadApp();
  const herYol =
      "Tor'a hiçbir yoldan bağlanılamadı (doğrudan, gömülü köprüler, Snowflake) — son: tor " +
      "açılırken kapandı. Ağ her şeyi engelliyorsa Ayarlar'a kendi köprü satırını gir.";
  const kendi =
      "Kayıtlı köprü satırların denendi, Tor onlarla bağlanamadı — neden: tor açılırken " +
      "kapandı: Error parsing Bridge address 'merhaba'. Ayarlar'daki köprü satırlarını kontrol " +
      "et ya da sil; silersen doğrudan bağlantı ve gömülü köprüler denenir.";
  const ilk = app.torBaslatilamadiMetni(herYol);
  assert.ok(ilk.startsWith(`Tor başlatılamadı: ${herYol} — "Tor'u başlat" ile tekrar`), ilk);
  assert.match(ilk, /kendi obfs4\/webtunnel\/snowflake satırını gir/);
  assert.equal(
      app.torBaslatilamadiMetni(kendi),
      `Tor başlatılamadı: ${kendi} — "Tor'u başlat" ile tekrar deneyebilirsin.`);
});

test("an invite link's form is read as the system reads it, before anything starts", async () => {
  const app = loadApp();
  const secret = randomBytes(32);
  const good = systemInviteLink(secret);
  assert.ok(good.startsWith("vellmoran://i/c"));  // 0x11 begins 00010
  const bytes = app.davetLinkiBaytlari(good);
  assert.deepEqual([...bytes.slice(1, 33)], [...secret]);
  assert.equal(bytes[0], 0x11);

  const at = "vellmoran://i/".length + 7;
  const typo = good.slice(0, at) + (good[at] === "m" ? "n" : "m") + good.slice(at + 1);
  const formBroken = [
    "", "vellmoran://i/", good.slice(0, -1), `${good}a`, ` ${good}`,
    good.replace("vellmoran://i/", "vellmoran://d/"), good.replace("vellmoran", "Vellmoran"),
    good.slice(0, -5) + good.slice(-5).toUpperCase(),
    good.slice(0, -2) + "1" + good.slice(-1),   // 1 is no base32 letter
    good.slice(0, -1) + "b",                   // the unused last bits set
    good.replace("vellmoran://i/c", "vellmoran://i/e"),  // tag 0x21, not 0x11
  ];
  for (const link of formBroken) assert.equal(app.davetLinkiBaytlari(link), null, link);
  // The form of a mistyped letter holds; only its check bytes give it away.
  assert.notEqual(app.davetLinkiBaytlari(typo), null);

  // Without the browser's digest the form alone decides (the system checks again).
  assert.equal(await app.davetLinkiGecerliMi(typo), true);
  assert.equal(await app.davetLinkiGecerliMi(good.slice(0, -1)), false);
  app.crypto = webcrypto;
  assert.equal(await app.davetLinkiGecerliMi(good), true);
  assert.equal(await app.davetLinkiGecerliMi(typo), false);
  for (const link of formBroken) assert.equal(await app.davetLinkiGecerliMi(link), false, link);
});

test("the pending-invite question is nine lines, joined by line feeds", () => {
  const lines = loadApp().bekleyenDavetMetni().split("\n");
  assert.equal(lines.length, 9);
  assert.equal(lines[0], "Önceden oluşturduğun ve hâlâ bekleyen bir davet var.");
  assert.deepEqual([lines[1], lines[3], lines[7]], ["", "", ""]);
  assert.equal(lines[8], "Eski davet iptal edilip yenisi oluşturulsun mu?");
});

test("the approval question carries the number on a line of its own", () => {
  const text = loadApp().eslesmeSorusuMetni("12345 67890 12345");
  assert.ok(text.startsWith(
      "Birisi davetini kabul etti ve EŞLEŞME İSTEĞİ gönderdi.\n\nGÜVENLİK NUMARASI:\n12345 67890 12345\n\n"));
  assert.ok(text.includes("\n• Tamam → kişi eklenir.\n• İptal → REDDEDİLİR."));
});

test("the avatar's letter is the first code point of the trimmed name", () => {
  const app = loadApp();
  for (const [name, want] of [
           ["  ayşe ", "a"],
           ["Çağla", "Ç"],
           ["😀 gülen", "😀"],
           ["👩‍💻 ekip", "👩"],
           ["", "?"],
           ["   ", "?"],
           [undefined, "?"],
  ]) {
    assert.equal(app.avatarHarfi(name), want, JSON.stringify(name));
  }
});

test("the list sorts by last activity, newest first, keeping the slot order for ties", () => {
  const app = loadApp();
  const list = [0, 1, 2, 3].map((index) => ({index}));
  const order = (times) => app.kisiSirala(list, new Map(times)).map((k) => k.index);
  assert.deepEqual(order([]), [0, 1, 2, 3]);
  assert.deepEqual(order([[2, 500]]), [2, 0, 1, 3]);
  assert.deepEqual(order([[3, 100], [1, 900], ["g1", 5000]]), [1, 3, 0, 2]);
  // The command's array is never re-sorted in place.
  assert.deepEqual(list.map((k) => k.index), [0, 1, 2, 3]);
});

test("a row's warnings, in order and by condition", () => {
  const app = loadApp();
  const base = {confirmed: true, sas_verified: true, deputy: "none"};
  const cases = [
    [base, 0, []],
    [{...base, confirmed: false}, 0, ["doğrulanmadı"]],
    [{...base, sas_verified: false}, 0, ["GÜVENLİK NUMARASI"]],
    [{...base, deputy: "they_can_wipe_me"}, 0, ["hesabımı imha edebilir"]],
    [{...base, deputy: "i_can_wipe_them"}, 0, ["vekiliyim"]],
    [{...base, deputy: undefined}, 0, []],
    [base, 3, ["OKUNMAMIŞ MESAJ VAR"]],
    [
      {confirmed: false, sas_verified: false, deputy: "they_can_wipe_me"}, 1,
      ["doğrulanmadı", "GÜVENLİK NUMARASI", "hesabımı imha edebilir", "OKUNMAMIŞ MESAJ VAR"]
    ],
  ];
  for (const [k, unread, want] of cases) {
    const got = app.kisiUyarilari(k, unread);
    assert.equal(got.length, want.length, JSON.stringify([k, unread]));
    want.forEach((w, i) => assert.ok(got[i][0].includes(w), `${w} in ${got[i][0]}`));
  }
  const danger =
      app.kisiUyarilari({confirmed: false, sas_verified: false, deputy: "i_can_wipe_them"}, 2)
          .map(([, cls]) => cls);
  assert.deepEqual(
      [...danger], ["contact-fp", "contact-fp danger-text", "contact-fp", "contact-fp danger-text"]);
});

test("a contact's store keeps its 500 newest rows; a row without an owner is not kept", () => {
  const app = loadApp();
  for (let i = 1; i <= 501; ++i) app.satirKaydet({tur: "metin", metin: `r${i}`, sinif: "in"}, 4);
  const rows = app.sohbetSatirlari.get(4);
  assert.equal(rows.length, 500);
  assert.equal(rows[0].metin, "r2");
  assert.equal(rows[499].metin, "r501");
  for (const owner of [null, undefined, "4", 4.5, NaN]) {
    assert.equal(
        app.satirKaydet({tur: "metin", metin: "x", sinif: "in"}, owner), false, String(owner));
  }
  assert.equal(app.sohbetSatirlari.size, 1);
});

test("an incoming row for a chat not on the board is kept for its owner and counted unread", () => {
  const app = loadApp();
  assert.equal(app.gelenSatir(2, "merhaba"), true);
  assert.equal(app.gelenSatir(2, 17), true);
  assert.equal(app.gelenMedya(3, "image", "data:image/jpeg;base64,AA", ""), true);
  assert.deepEqual([...app.sohbetSatirlari.get(2).map((r) => r.metin)], ["merhaba", ""]);
  assert.equal(app.sohbetSatirlari.get(3)[0].not, "medya");
  assert.equal(app.bolum("kisiler", "okunmamisSayisi", 2), 2);
  assert.equal(app.bolum("kisiler", "okunmamisSayisi", 3), 1);
  assert.equal(typeof app.sonEtkinlik.get(2), "number");
  // No owner: nothing kept, nothing counted.
  assert.equal(app.gelenSatir(null, "sahipsiz"), false);
  assert.equal(app.sohbetSatirlari.size, 2);
  // The lock forgets all of it.
  for (const name of ["kisiler", "sohbet", "vekil"]) app.bolum(name, "kilitte");
  assert.equal(app.sohbetSatirlari.size, 0);
  assert.equal(app.okunmamis.size, 0);
  assert.equal(app.sonEtkinlik.size, 0);
});

test("media are used only as a JPEG or an audio data URL", () => {
  const app = loadApp();
  for (const [kind, src, want] of [
           ["image", "data:image/jpeg;base64,/9j/", true],
           ["image", "data:image/png;base64,iVBOR", false],
           ["image", "data:image/svg+xml,<svg onload=x>", false],
           ["image", "https://example.invalid/a.jpg", false],
           ["image", "javascript:alert(1)", false],
           ["audio", "data:audio/mp4;base64,AAAA", true],
           ["audio", "data:audio/webm;codecs=opus;base64,GkXf", true],
           ["audio", "data:video/mp4;base64,AAAA", false],
           ["audio", "data:image/jpeg;base64,/9j/", false],
           ["video", "data:audio/mp4;base64,AAAA", false],
           ["image", 42, false],
  ]) {
    assert.equal(app.medyaKaynagiUygun(kind, src), want, `${kind} ${src}`);
  }
});

test("the delete confirmation names the groups the contact administers", () => {
  const app = loadApp();
  const cases = [
    [
      true, [],
      [
        "\"Ayşe\" kişisi silinsin mi?", "", "Karşı tarafa haber verilecek.", "",
        "Bu geri alınamaz: sohbet geçmişi ve kanal durumu gider."
      ]
    ],
    [
      false, ["Kitap", "Grup 1"],
      [
        "\"Ayşe\" kişisi silinsin mi?", "",
        "Karşı tarafa HABER VERİLMEYECEK; sana mesaj atmaya devam edebilir ve ekranında 'gönderildi' yazar.",
        "",
        "⚠️ Bu kişi 2 grubun YÖNETİCİSİ (Kitap, Grup 1). Silersen o gruplardan da çıkmış olursun ve geri dönmek yeni bir davet gerektirir.",
        "", "Bu geri alınamaz: sohbet geçmişi ve kanal durumu gider."
      ]
    ],
  ];
  for (const [notify, groups, want] of cases) {
    assert.equal(app.silmeOnayMetni("Ayşe", notify, groups), want.join("\n"));
  }
});

test("the chat's intro line and role badge", () => {
  const app = loadApp();
  assert.match(app.girisSatiri("sürdürülen", true), /^kayıtlı sohbet açıldı/);
  assert.match(
      app.girisSatiri("davetçi", true),
      /şimdi güvenlik numarasını karşı tarafla karşılaştır/);
  assert.match(app.girisSatiri("davetçi", false), /davetli ilk mesajı yollayınca/);
  assert.match(app.girisSatiri("davetli", false), /ilk mesajı sen yollayabilirsin/);
  assert.equal(app.rolRozeti("sürdürülen"), "sürdürülen sohbet");
  assert.equal(app.rolRozeti("davetçi"), "davetçi — ilk mesajı karşı taraf yollar");
  assert.equal(app.rolRozeti("davetli"), "davetli — ilk mesajı sen yolla");
});

test("the deputy's role line reads only the list's field", () => {
  const app = loadApp();
  assert.equal(app.vekilRolu({deputy: "they_can_wipe_me"}), "they_can_wipe_me");
  assert.equal(app.vekilRolu({}), "none");
  assert.equal(app.vekilRolu({deputy: ""}), "none");
  assert.match(app.vekilRolSatiri("they_can_wipe_me"), /^⚠ Bu kişi VEKİLİN/);
  assert.match(app.vekilRolSatiri("i_can_wipe_them"), /^Bu kişinin vekilisin/);
  assert.equal(app.vekilRolSatiri("none"), "Bu kişiyle vekillik ilişkin yok.");
});
