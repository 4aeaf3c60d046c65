// The sign-in screen's pure routines: the strength estimate, its time
// text, the repeat check, the weakest of three, and the sentence on where
// the new account's key will be kept.
import assert from "node:assert/strict";
import {test} from "node:test";

import {loadApp} from "../harness/load_app.mjs";

const app = loadApp();

test("sifreGucu: the estimate, its level and its line", () => {
  const cases = [
    // [password, bit (to 0.1), level, line]
    ["", 0, "", ""],
    [null, 0, "", ""],
    [
      "aaaaaaaa", 15.5, "ÇOK ZAYIF",
      "ÇOK ZAYIF — bin paralel denemeyle kaba kuvvet ≈ 10 saniye (tahmini 16 bit)"
    ],
    // Two words of letters: capped at 2 × 12.9.
    ["mavi kapı", 25.8, "ÇOK ZAYIF", null],
    // A digit in a word: no word cap.
    ["mavi kap1", null, null, null],
    // Four words: 51.6 bits, about 24 000 years.
    [
      "mor tavan kuzey bardak", 51.6, "GÜÇLÜ",
      "GÜÇLÜ — bin paralel denemeyle kaba kuvvet ≈ 24 bin yıl (tahmini 52 bit)"
    ],
    // City with a capital letter and a year: 12.9 + 4 × log2(10).
    [
      "Ankara1987", 26.2, "ÇOK ZAYIF",
      "ÇOK ZAYIF — bin paralel denemeyle kaba kuvvet ≈ 5 saat (tahmini 26 bit) (içinde bilinen bir kelime geçiyor)"
    ],
    // A known pattern caps at 18 bits; the keyboard row alone is about a minute.
    [
      "qwerty", 18, "ÇOK ZAYIF",
      "ÇOK ZAYIF — bin paralel denemeyle kaba kuvvet ≈ 59 saniye (tahmini 18 bit) (içinde bilinen bir kalıp geçiyor)"
    ],
    ["Xq7!qwerty#Lm2@Vb9$", 18, "ÇOK ZAYIF", null],
    // Both a pattern and a word: both remarks, in that order.
    [
      "parolaAnkara", 18, "ÇOK ZAYIF",
      "ÇOK ZAYIF — bin paralel denemeyle kaba kuvvet ≈ 59 saniye (tahmini 18 bit) (içinde bilinen bir kalıp geçiyor, içinde bilinen bir kelime geçiyor)"
    ],
    // A dictionary word alone is capped as well (empty rest adds nothing).
    ["galatasaray", 12.9, "ÇOK ZAYIF", null],
  ];
  for (const [pw, bit, seviye, metin] of cases) {
    const g = app.sifreGucu(pw);
    if (bit !== null) assert.ok(Math.abs(g.bit - bit) < 0.05, `${pw}: bit ${g.bit}, want ${bit}`);
    if (seviye !== null) assert.equal(g.seviye, seviye, `${pw}: level`);
    if (metin !== null) assert.equal(g.metin, metin, `${pw}: line`);
  }
  assert.equal(app.sifreGucu("mavi kap1").bit > 25.8, true, "a digit lifts the word cap");
  assert.equal(app.sifreGucu("").sinif, "g-yok");
});

test("sifreGucu: the level and its class follow the time", () => {
  for (const [pw, seviye, sinif] of [
           ["aaaaaaaa", "ÇOK ZAYIF", "g-zayif"],
           // Lower-case letters and digits, pool 42: six give 32.3 bits (days),
           // eight 43.1 bits (decades); nine from the whole pool 60.7 bits.
           ["k7m2x9", "ZAYIF", "g-zayif"],
           ["k7m2x9q4", "ORTA", "g-orta"],
           ["k7M2x9Q4!", "GÜÇLÜ", "g-iyi"],
  ]) {
    const g = app.sifreGucu(pw);
    assert.equal(g.seviye, seviye, `${pw}: ${g.metin}`);
    assert.equal(g.sinif, sinif, pw);
  }
});

test("sifreGucu: very long passwords read milyarlarca yıl, an overflow pratikte sonsuz", () => {
  assert.match(app.sifreGucu("k7M2x9Q4!vR8#zTpL5&wN3").metin, /≈ milyarlarca yıl/);
  // 2^(bit−1) overflows a double only past 1024 bits: 200 distinct-ish
  // characters from the full pool.
  let uzun = "";
  for (let i = 0; i < 400; i++) uzun += String.fromCharCode(0x4e00 + i);
  const g = app.sifreGucu(uzun);
  assert.equal(Number.isFinite(Math.pow(2, g.bit - 1)), false);
  assert.match(g.metin, /≈ pratikte sonsuz/);
});

test("kabaSure: rough time texts", () => {
  for (const [sn, want] of [
           [Infinity, "pratikte sonsuz"],
           [NaN, "pratikte sonsuz"],
           [0, "1 saniye"],
           [0.4, "1 saniye"],
           [10.4, "10 saniye"],
           [59, "59 saniye"],
           [60, "1 dakika"],
           [90, "2 dakika"],
           [3599, "60 dakika"],
           [3600, "1 saat"],
           [5 * 3600 - 1, "5 saat"],
           [86400, "1 gün"],
           [86400 * 364, "364 gün"],
           [86400 * 365, "1 yıl"],
           [86400 * 365 * 999, "999 yıl"],
           [86400 * 365 * 24300, "24 bin yıl"],
           [86400 * 365 * 5e6, "5 milyon yıl"],
           [86400 * 365 * 1e9, "milyarlarca yıl"],
  ]) {
    assert.equal(app.kabaSure(sn), want, `kabaSure(${sn})`);
  }
});

test("eslesmeyenSifreCiftleri names the differing pairs in order", () => {
  for (const [values, want] of [
           [["a", "a", "b", "b", "c", "c"], []],
           [["a", "A", "b", "b", "c", "c"], ["giriş şifresi"]],
           [["a", "a", "b", "x", "c", "y"], ["decoy şifresi", "imha şifresi"]],
           [["a", "a ", "b", "b", "c", "c"], ["giriş şifresi"]],
           [["a", "b", "c", "d", "e", "f"], ["giriş şifresi", "decoy şifresi", "imha şifresi"]],
  ]) {
    assert.deepEqual([...app.eslesmeyenSifreCiftleri(...values)], want, values.join(","));
  }
});

test("enZayifSira: the weakest of at least two filled passwords, the earlier on a tie", () => {
  const g = (pw) => app.sifreGucu(pw);
  for (const [pws, want] of [
           [["", "", ""], -1],
           [["aaaaaaaa", "", ""], -1],
           [["mor tavan kuzey bardak", "aaaaaaaa", ""], 1],
           [["aaaaaaaa", "", "bbbbbbbb"], 0],
           [["k7M2x9Q4!", "mor tavan kuzey bardak", "qwerty"], 2],
  ]) {
    assert.equal(app.enZayifSira(pws.map(g)), want, pws.join(" | "));
  }
});

test("anahtarYeriMetni: where the new account's key will be kept, only as the system says", () => {
  const either =
      "Anahtar bu Linux kullanıcısına bağlanır: oturumda bir anahtar zinciri (Secret Service) varsa orada, yoksa bir dosyada tutulur.";
  for (
      const [answer, want] of [
          [
            {kind: "keyring"},
            ["Anahtar bu Linux kullanıcısının anahtar zincirine (Secret Service) bağlıdır.", false]
          ],
          [
            {kind: "file", folder: "/home/ayse/.config/vellmoran/keys"},
            [
              /^⚠️ Bu oturumda anahtarlık \(Secret Service\) yok: .* bir dosyada, \/home\/ayse\/\.config\/vellmoran\/keys içinde tutulacak\. /,
              true
            ]
          ],
          [
            {kind: "unknown", detail: "veri yolu yanıt vermiyor"},
            [
              `${either} Bu oturumda hangisi olacağı şu an anlaşılamadı: veri yolu yanıt vermiyor`,
              true
            ]
          ],
          // An answer that does not say (an older system, a failed call):
          // only what holds either way.
          [{kind: "file"}, [either, false]],
          [null, [either, false]],
          [undefined, [either, false]],
  ]) {
    const [text, warning] = app.anahtarYeriMetni(answer);
    if (want[0] instanceof RegExp) {
      assert.match(text, want[0]);
    } else {
      assert.equal(text, want[0]);
    }
    assert.equal(warning, want[1], JSON.stringify(answer));
  }
});
