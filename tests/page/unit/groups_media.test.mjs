// The group, poll-loop and media routines that need no document: mention
// test, sync outcome rows, the send confirmation, piece estimates, the
// photo's size steps, the row cap of a group and the lock's clearing.
import assert from "node:assert/strict";
import {test} from "node:test";

import {loadApp} from "../harness/load_app.mjs";

const app = loadApp();
// Values made inside the script's context carry that context's prototypes.
const plain = (v) => JSON.parse(JSON.stringify(v));

const LIMITS = {
  maxBytes: 153600,
  mimeJpeg: 1,
  mimeAudio: 2,
  chunkData: 3974,
  grpChunkData: 2979
};

// Group 4: I am member 3 and chose the name "Ayşe"; group 5: member 2
// without a name; group 6: not in the roster.
function kayitlar() {
  app.grupKayitlari.clear();
  app.grupKayitlari.set(4, {index: 4, myIdx: 3, memberNames: ["yön", "", "Can", "Ayşe"]});
  app.grupKayitlari.set(5, {index: 5, myIdx: 2, memberNames: ["yön", "Ali", ""]});
  app.grupKayitlari.set(6, {index: 6, myIdx: null, memberNames: ["yön"]});
}

test("beniAndiMi: my chosen name after @, or @üye with my position, and nothing else", () => {
  kayitlar();
  for (const [gidx, text, want] of [
           [4, "@Ayşe bakar mısın", true],
           [4, "selam @üye 3", true],
           [4, "selam @üye3!", true],
           [4, "Ayşe bakar mısın", false],  // no @
           [4, "@ayşe", false],             // plain containment, case kept
           [4, "@üye 2 ve @Can", false],
           [4, "@herkes", false],  // there is no mention of everyone
           [4, 42, false],         // not a text
           [5, "@ selam", false],  // no name chosen: a bare @ is no mention
           [5, "@üye 2", true],
           [5, "@Ali", false],    // someone else's name
           [6, "@üye 0", false],  // not in the roster
           [9, "@üye 0", false],  // unknown group
  ]) {
    assert.equal(app.beniAndiMi(gidx, text), want, `${gidx} ${JSON.stringify(text)}`);
  }
});

test("sohbetGrupDurumu: a row for every status but current, the unknown one named", () => {
  const e = 7;
  for (
      const [status, want] of [
          ["updated", "— uyelik degisti (epoch 7) —"],
          ["reloaded", "— grup sirri yeniden yuklendi: epoch 7 —"],
          ["removed", "— bu gruptan CIKARILDIN —"],
          [
            "quarantined",
            "⚠ Grup kutusu okundu ama senin sarmalini tasimiyor (epoch 7) — yonetici seni yeni epoch'a eklememis olabilir.",
          ],
          [
            "notPublished",
            "⚠ Grup erişimi yenilenmedi: yönetici en az iki penceredir kutuyu yayımlamamış. Uzun süre çevrimdışı kaldıysan erişim kutusu artık yerinde olmayabilir. Yöneticiyle olan sohbeti aç ve „gruba katılma isteği gönder“ e bas; yönetici onayladığı anda erişimin yenilenir.",
          ],
          ["needsBootstrap", "⚠ Grup zinciri koptu — yoneticiden tekrar davet istemen gerekiyor."],
          [
            "fork",
            "🔴 Grup kutusu roster ZİNCİRİNE bağlanmıyor (çatal): yönetici anahtarı ele geçirilmiş ya da relay sana ayrı bir tarih sunuyor olabilir. Kutu UYGULANMADI. Yöneticiyle başka bir kanaldan konuşmadan bu grupta yazma.",
          ],
          ["current", null],
          ["yepyeni", "⚠ Grup esitlemesi taninmayan bir durum dondurdu: yepyeni"],
  ]) {
    assert.equal(app.sohbetGrupDurumu({status, epoch: e}), want, status);
  }
  for (const nothing of [null, undefined, {}, {epoch: 3}]) {
    assert.equal(app.sohbetGrupDurumu(nothing), null, JSON.stringify(nothing));
  }
});

test(
    "piece estimates come from the system's limits: 150 KB is 39 pieces in a chat, 52 in a group",
    () => {
      for (const [bytes, chat, group] of [
               [153600, 39, 52],
               [3974, 1, 2],
               [3975, 2, 2],
               [2979, 1, 1],
               [2980, 1, 2],
               [1, 1, 1],
      ]) {
        assert.equal(app.parcaSayisi(bytes, LIMITS, false), chat, `chat ${bytes}`);
        assert.equal(app.parcaSayisi(bytes, LIMITS, true), group, `group ${bytes}`);
      }
    });

test("onayMetni names the kind, the size in KB, the pieces and that a send cannot be undone", () => {
  assert.equal(
      app.onayMetni("image", 153600, 52),
      "Fotoğraf gönderilsin mi?\n\n150 KB · ~52 parça, her biri ayrı Tor turu\n\n⚠️ Gönderim GERİ ALINAMAZ: karşı tarafa ulaştıktan sonra silemezsin.",
  );
  assert.equal(
      app.onayMetni("audio", 1536, 1),
      "Ses kaydı gönderilsin mi?\n\n2 KB · ~1 parça, her biri ayrı Tor turu\n\n⚠️ Gönderim GERİ ALINAMAZ: karşı tarafa ulaştıktan sonra silemezsin.",
  );
});

test(
    "a photo's attempts: longer side 1600, three qualities, then 0.40 at three quarters each step",
    () => {
      const steps = plain(app.jpegDenemeleri(4000, 3000));
      assert.deepEqual(
          steps.map((s) => [s.w, s.h]),
          [
            [1600, 1200],
            [1600, 1200],
            [1600, 1200],
            [1200, 900],
            [900, 675],
            [675, 506],
            [506, 380],
            [380, 285],
          ],
      );
      assert.deepEqual(
          steps.map((s) => Math.round(s.q * 100)),
          [85, 70, 55, 40, 40, 40, 40, 40],
      );
      // A small picture is never enlarged; a sliver never shrinks to nothing.
      assert.deepEqual(plain(app.jpegDenemeleri(800, 600)[0]), {w: 800, h: 600, q: 0.85});
      assert.equal(app.jpegDenemeleri(4000, 1).at(-1).h, 1);
    });

test("a recording is stopped at 92 per cent of the cap: 141312 of 153600 bytes", () => {
  assert.equal(app.kayitFreni(LIMITS), 141312);
  assert.equal(app.kayitFreni({maxBytes: 1000}), 920);
});

test("sureYaz: minutes and two-digit seconds", () => {
  for (const [sn, want] of [
           [0, "0:00"],
           [9, "0:09"],
           [65, "1:05"],
           [120, "2:00"],
           [119.9, "1:59"],
  ]) {
    assert.equal(app.sureYaz(sn), want, String(sn));
  }
});

test(
    "member labels and group names are the chosen ones or the plain numbers, never invented",
    () => {
      kayitlar();
      assert.equal(app.uyeEtiketi(4, 3), "Ayşe (üye 3)");
      assert.equal(app.uyeEtiketi(4, 1), "üye 1");
      assert.equal(app.uyeEtiketi(4, 9), "üye 9");  // beyond the names list
      assert.equal(app.uyeEtiketi(8, 0), "üye 0");  // unknown group
      assert.equal(app.grupAdi({index: 2, name: ""}), "Grup 2");
      assert.equal(app.grupAdi({index: 2, name: "Kitap kulübü"}), "Kitap kulübü");
    });

test("a group keeps at most 500 rows, the oldest going first, each group on its own", () => {
  app.groupLines.clear();
  for (let i = 1; i <= 501; i++) app.grupSatiriSakla(1, {metin: String(i)});
  app.grupSatiriSakla(2, {metin: "öbür grup"});
  const rows = app.groupLines.get(1);
  assert.equal(rows.length, 500);
  assert.equal(rows[0].metin, "2");
  assert.equal(rows.at(-1).metin, "501");
  assert.equal(app.groupLines.get(2).length, 1);
});

test("the lock empties every group store", () => {
  kayitlar();
  app.grupSatiriSakla(4, {metin: "x"});
  app.grupEtiketleri.set(4, 2);
  app.arkadasEklendi.add("4:1");
  app.grupDepolariniBosalt();
  assert.equal(app.groupLines.size, 0);
  assert.equal(app.grupKayitlari.size, 0);
  assert.equal(app.grupEtiketleri.size, 0);
  assert.equal(app.arkadasEklendi.size, 0);
  assert.equal(app.activeGroup, null);
  assert.equal(app.aktifGrupKaydi, null);
});

test(
    "jpegUstverisiz keeps the JFIF header and the picture, drops application and comment blocks",
    () => {
      const seg = (m, body) => [0xff, m, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body];
      const jfif = seg(0xe0, [0x4a, 0x46, 0x49, 0x46, 0]);
      const exif = seg(0xe1, [0x45, 0x78, 0x69, 0x66, 0, 0, 1, 2]);
      const icc = seg(0xe2, [0x49, 0x43, 0x43, 0x5f]);
      const com = seg(0xfe, [0x68, 0x69]);
      const dqt = seg(0xdb, [0, 1, 2, 3]);
      const scan = [
        0xff, 0xda, 0, 4, 9, 9, 0xff, 0xe1, 0xff, 0xd9
      ];  // an FFE1 inside the picture data stays
      const input =
          Uint8Array.from([0xff, 0xd8, ...jfif, ...exif, ...icc, ...dqt, ...com, ...scan]);
      assert.deepEqual([...app.jpegUstverisiz(input)], [0xff, 0xd8, ...jfif, ...dqt, ...scan]);
      // Not a JPEG it can walk: left as it is, never cut.
      const bozuk = Uint8Array.from([0xff, 0xd8, 0xff, 0xe1, 0x40, 0x00, 1]);
      assert.equal(app.jpegUstverisiz(bozuk), bozuk);
    });
