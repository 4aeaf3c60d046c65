// vellmoran: the page's one script.
//
// Two levels. The outer level holds pure routines and in-memory stores that
// need nothing of the start routine (they touch neither the document nor a
// command, so node's test runner loads this file in a vm context and calls
// them directly). The start routine (`baslat`, run on DOMContentLoaded)
// takes `invoke` and `listen` from the shell's page interface and wires
// every screen.
//
// Screens are written in sections, each between a "▼ bölüm NAME" and a
// "▲ bölüm NAME" line, here and in index.html. A section registers itself
// in `bolumler[NAME]` with the steps the start routine runs for it (adim4,
// adim5, adim7, adim10, adim11; each may return a promise, which the start
// routine waits for), the routines other sections call (listed beside
// `bolumler` below), and `kilitte`, which empties the section's in-memory
// stores when the session locks.
//
// Rules every section keeps:
// - Every value from the system or from another person goes into the
//   document as text (textContent), never as markup. The only markup is the
//   QR code's SVG, checked by `svgGuvenli` first.
// - Nothing is kept in browser storage (no local or session storage, no
//   IndexedDB, no cookies) and nothing is fetched from the network.
// - A handler that awaits a command notes the session generation first
//   (`const n = oturumNesli;`) and draws nothing unless `ayniOturum(n)`
//   still holds when the answer comes: a late answer of one session must
//   never show in the next, which may be the decoy account.
// - Every command call and subscription names its command or event as a
//   literal string on one line.
"use strict";

// ─── shared state (memory only) ─────────────────────────────────────────

const HATA_TAVANI = 5;
const BILDIRIM_TAVANI = 4;
const YENI_MESAJ_NOTU_ONEKI = "✉ ";

let openContactIndex = null;
let sessionLocked = true;
let torReady = false;
let kilitPolitikasi = null;

// Grows at every lock; a handler compares the value it noted before its
// await with the current one to know whether its session is still open.
let oturumNesli = 0;
function ayniOturum(n) {
  return n === oturumNesli && !sessionLocked;
}

// The shell's two functions, taken by the start routine.
let invoke = null;
let listen = null;

// Hooks: outer-level code reaches the start routine's routines only
// through these, set once in step 6 of the start routine.
let kisilereDon = () => {};
let cagir = null;
let hataGoster = (metin) => showFatal(metin);
let listeyiTazele = null;

// Sections of the page, by name: "giris", "kilit", "ayarlar" (this file's
// own), "kurulum", "kisiler", "sohbet", "vekil", "gruplar", "grupDongusu",
// "medya". Routines the frame and the other sections call by name:
//   kurulum.eslesti(payload), kurulum.eslesmeIstegi(payload),
//     kurulum.autoStartTor()
//   kisiler.goToContacts(yetkili) → promise, kisiler.kisiListesiniCiz(),
//     kisiler.okunmamisAyarla(index, count), kisiler.sonListeBos() → bool
//   sohbet.gelenSatir(index, text) → bool, sohbet.gelenMedya(index, kind,
//     src, note) → bool (true when the row went to a chat not on screen),
//     sohbet.depoSayisi(index) → number of rows kept (-1 without a chat),
//     sohbet.satirHedefi() → the row target or null
//   vekil.vekilSilindi(lines)
//   gruplar.renderGroups(), gruplar.grupIstekleriniCiz(),
//     gruplar.grupAcik() → bool, gruplar.sonGrupSayisi() → number
//   ayarlar.renderWipeLimit(), ayarlar.saveRelay(confirmChange) → promise,
//     ayarlar.gelismisKapat()
//   giris.refreshGate(), giris.authLog(text, cls), giris.ilkAcilisGoster()
//   kilit.onLocked(reason)
const bolumler = Object.create(null);

// Calls `is` of section `ad` when the section has it; its answer, or
// undefined.
function bolum(ad, is, ...argumanlar) {
  const b = bolumler[ad];
  if (!b || typeof b[is] !== "function") return undefined;
  return b[is](...argumanlar);
}

// ─── small shared routines ──────────────────────────────────────────────

function $(id) {
  return document.getElementById(id);
}

// "5 dakika" for 300, "90 saniye" for 90.
function sureMetni(sn) {
  return sn % 60 === 0 ? `${sn / 60} dakika` : `${sn} saniye`;
}

// Number of UTF-8 bytes of a text, as the system counts its limits (1 byte
// below U+0080, 2 below U+0800, 3 below U+10000, 4 above). A lone
// surrogate counts as the three bytes of its replacement character.
function utf8Bayt(metin) {
  let n = 0;
  for (const ch of String(metin)) {
    const c = ch.codePointAt(0);
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return n;
}

// The QR code's SVG as the system's encoder draws it: one <svg> element
// holding only <rect> and <path> elements, with no script, no event
// attribute, no link and no foreign content. Anything else is refused, so
// the one place where markup enters the page cannot carry more than a
// drawing.
function svgGuvenli(metin) {
  if (typeof metin !== "string" || metin.length > 2000000) return false;
  const s = metin.trim();
  if (!/^<svg[\s>]/.test(s) || !/<\/svg>$/.test(s)) return false;
  const etiketler = s.match(/<[^>]*>/g) || [];
  const izinli = /^<\/?(svg|rect|path)(\s+[a-zA-Z:-]+="[^"<>]*")*\s*\/?>$/;
  for (const e of etiketler) {
    if (!izinli.test(e)) return false;
    if (/\son[a-z]/i.test(e) || /href|javascript:|url\(/i.test(e)) return false;
  }
  // Outside the tags only blanks.
  return /^\s*$/.test(s.replace(/<[^>]*>/g, ""));
}

// ─── fatal band ─────────────────────────────────────────────────────────

function showFatal(metin) {
  if (typeof document === "undefined") return;
  let el = $("fatal-banner");
  if (!el) {
    el = document.createElement("div");
    el.id = "fatal-banner";
    document.body.appendChild(el);
  }
  el.textContent = String(metin);
}

// ─── bands ──────────────────────────────────────────────────────────────

// Adds a line to a band unless it already stands there, keeping at most
// `tavan` lines (the oldest go).
function bandaEkle(bantId, metinId, metin, tavan) {
  const bant = $(bantId);
  const kutu = $(metinId);
  if (!bant || !kutu) return;
  const yeni = String(metin);
  const satirlar = kutu.textContent === "" ? [] : kutu.textContent.split("\n");
  if (!satirlar.includes(yeni)) satirlar.push(yeni);
  while (satirlar.length > tavan) satirlar.shift();
  kutu.textContent = satirlar.join("\n");
  bant.classList.remove("hidden");
}

function showError(metin) {
  bandaEkle("error-banner", "error-text", metin, HATA_TAVANI);
}

function showNotice(metin) {
  bandaEkle("notice-banner", "notice-text", metin, BILDIRIM_TAVANI);
}

function hataBandiniTemizle() {
  const kutu = $("error-text");
  if (kutu) kutu.textContent = "";
  const bant = $("error-banner");
  if (bant) bant.classList.add("hidden");
}

function bildirimBandiniTemizle() {
  const kutu = $("notice-text");
  if (kutu) kutu.textContent = "";
  const bant = $("notice-banner");
  if (bant) bant.classList.add("hidden");
}

// Drops the new-message notices ("✉ ...") from both bands; a band left
// empty is hidden, a band without such a line is left as it is.
function yeniMesajNotunuDusur() {
  for (const [bantId, metinId] of [
           ["error-banner", "error-text"],
           ["notice-banner", "notice-text"],
  ]) {
    const bant = $(bantId);
    const kutu = $(metinId);
    if (!bant || !kutu || kutu.textContent === "") continue;
    const satirlar = kutu.textContent.split("\n");
    const kalan = satirlar.filter((s) => !s.startsWith(YENI_MESAJ_NOTU_ONEKI));
    if (kalan.length === satirlar.length) continue;
    kutu.textContent = kalan.join("\n");
    if (kalan.length === 0) bant.classList.add("hidden");
  }
}

// A line in the setup log; shown on a band as well unless the setup screen
// is in view (warnings red, results blue).
function log(metin, sinif) {
  const kutu = $("setup-log");
  if (kutu) {
    const satir = document.createElement("div");
    if (sinif) satir.className = sinif;
    satir.textContent = String(metin);
    kutu.appendChild(satir);
    kutu.scrollTop = kutu.scrollHeight;
  }
  const kurulum = $("setup-screen");
  if (kurulum && !kurulum.classList.contains("hidden")) return;
  if (sinif === "err") {
    if (typeof window.__qvShowError === "function") window.__qvShowError(String(metin));
  } else {
    showNotice(String(metin));
  }
}

// ─── screens ────────────────────────────────────────────────────────────

// Shows one screen; the contacts panel stays beside a screen that carries
// data-kisi-paneli. The screens are read from the document each time.
function showOnly(id) {
  const hedef = $(id);
  const panelKalsin = !!hedef && hedef.hasAttribute("data-kisi-paneli");
  for (const ekran of document.querySelectorAll("section.screen")) {
    const goster = ekran === hedef || (ekran.id === "contacts-screen" && panelKalsin);
    ekran.classList.toggle("hidden", !goster);
  }
}

function sekmeSec(gruplarGorunsun) {
  const gizle = (id, evet) => {
    const el = $(id);
    if (el) el.classList.toggle("hidden", evet);
  };
  gizle("contacts-list", gruplarGorunsun);
  gizle("groups-list", !gruplarGorunsun);
  gizle("contacts-empty", gruplarGorunsun || bolum("kisiler", "sonListeBos") === false);
  gizle("groups-empty", !gruplarGorunsun || (bolum("gruplar", "sonGrupSayisi") || 0) >= 1);
  gizle("join-reqs", !gruplarGorunsun);
  gizle("group-create-btn", !gruplarGorunsun);
  for (const [id, secili] of [
           ["tab-contacts", !gruplarGorunsun],
           ["tab-groups", gruplarGorunsun],
  ]) {
    const el = $(id);
    if (!el) continue;
    el.classList.toggle("active", secili);
    el.setAttribute("aria-pressed", secili ? "true" : "false");
  }
}

function menuKapat() {
  const menu = $("chat-menu");
  if (menu) menu.classList.add("hidden");
  const dugme = $("chat-menu-btn");
  if (dugme) dugme.setAttribute("aria-expanded", "false");
}

// Enter in a field clicks its button (the password fields are not in a
// form), unless an input method is composing.
function enterTriggers(alan, dugme) {
  if (!alan) return;
  alan.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    if (dugme && !dugme.disabled) dugme.click();
  });
}

// Draws a QR code of `metin` into the element `kapId`; true when drawn.
async function showQr(kapId, metin) {
  const kap = $(kapId);
  try {
    const svg = await invoke("qr_svg", {data: metin});
    if (!svgGuvenli(svg)) throw "beklenmeyen çizim";
    if (kap) kap.innerHTML = svg;
    return true;
  } catch (e) {
    if (kap) kap.textContent = `QR üretilemedi: ${String(e)}`;
    return false;
  }
}

// ─── version banner ─────────────────────────────────────────────────────

function surumMetni(bilgi, politika) {
  let odak;
  if (politika && politika.focusSecs > 0) {
    odak = `Başka pencerede ${
        sureMetni(politika.focusSecs)} kalırsan da kilitlenir (süre Ayarlar'da).`;
  } else if (politika) {
    odak = "Odak kilidi KAPALI: başka pencereye geçmek kilitlemez.";
  } else {
    odak = "Odak kilidi kuralı Ayarlar'da.";
  }
  const kuyruk =
      " · Arka planda çalışmaz: pencereyi küçültünce, 10 dk hiç dokunmayınca ya da uygulamayı kapatınca oturum kilitlenir ve mesaj almayı bırakır. " +
      odak + " Kaçırdıkların kaybolmaz, 7 gün relay'de bekler.";
  if (bilgi.level === "ok") return `${bilgi.message} (${bilgi.build_date})${kuyruk}`;
  return `⚠️ ${bilgi.message} (derleme: ${bilgi.build_date})${kuyruk}`;
}

// ─── owner-bearing events ───────────────────────────────────────────────

// "qv-message" and "qv-media": a row goes to the chat its payload names,
// never to a guessed one.
function sahipliGelen(olay, etiket, yazici, e) {
  if (sessionLocked) return;
  const yuk = e && e.payload ? e.payload : {};
  if (!Number.isInteger(yuk.index)) {
    showError(
        `bir ${
            etiket} çözüldü ama hangi sohbete ait olduğu bildirilmedi — hiçbir sohbete yazılmadı. Sohbeti kişiler ekranından yeniden aç.`,
    );
    log(`sahipsiz ${olay} yükü — satır yazılmadı`, "err");
    return;
  }
  const baskaSohbete = yazici(yuk);
  const panel = $("contacts-screen");
  if (baskaSohbete === true && panel && !panel.classList.contains("hidden")) {
    bolum("kisiler", "kisiListesiniCiz");
  }
}

// ▼ bölüm giris: sign-in and account creation (outer level)

// The six creation fields, in order: the show-passwords switch, the Enter
// key and the lock all work from this one list. pw-open is not in it.
const SIFRE_ALANLARI = ["pw-unlock", "pw-unlock2", "pw-decoy", "pw-decoy2", "pw-wipe", "pw-wipe2"];
const GUC_ALANLARI = [
  ["pw-unlock", "pw-guc-unlock", "giriş"],
  ["pw-decoy", "pw-guc-decoy", "decoy"],
  ["pw-wipe", "pw-guc-wipe", "imha"],
];

// One Argon2id derivation with the vault's parameters, in seconds (the
// smaller of two measurements, in the attacker's favour), and the guesses
// the assumed attacker runs at once (each needs 256 MiB).
const ARGON2_SN = 0.45;
const SALDIRGAN_PARALEL = 1000;
// One word of a 7776-word list.
const KELIME_BIT = 12.9;

const SIK_KALIPLAR = [
  "123456",
  "12345",
  "1234",
  "111111",
  "000000",
  "abcdef",
  "qwerty",
  "qwe123",
  "asdf",
  "password",
  "parola",
  "sifre",
  "şifre",
  "admin",
  "vellmoran",
  "iloveyou",
  "zxcvbn",
];

// Common word roots, searched in this order: cities, first names, surnames,
// football clubs; common Turkish words; common English password words,
// months and seasons.
const SOZLUK = [
  "ankara",   "istanbul", "izmir",       "bursa",      "antalya",  "adana",       "konya",
  "trabzon",  "samsun",   "mehmet",      "ahmet",      "mustafa",  "ali",         "huseyin",
  "hasan",    "ibrahim",  "murat",       "omer",       "fatma",    "ayse",        "emine",
  "hatice",   "zeynep",   "elif",        "meryem",     "yilmaz",   "kaya",        "demir",
  "sahin",    "celik",    "yildiz",      "aydin",      "ozturk",   "arslan",      "dogan",
  "kilic",    "cetin",    "galatasaray", "fenerbahce", "besiktas", "trabzonspor", "turkiye",
  "turkey",   "sevgi",    "askim",       "canim",      "hayat",    "gunes",       "deniz",
  "yildirim", "kartal",   "aslan",       "bahar",      "kalem",    "kitap",       "bilgi",
  "dunya",    "cicek",    "kelebek",     "melek",      "sultan",   "love",        "hello",
  "welcome",  "master",   "dragon",      "monkey",     "shadow",   "sunshine",    "football",
  "baseball", "computer", "internet",    "letmein",    "trustno",  "whatever",    "princess",
  "summer",   "winter",   "spring",      "autumn",     "january",  "august",      "september",
  "october",  "december",
];

// The names of the pairs whose password and repeat differ.
function eslesmeyenSifreCiftleri(giris, giris2, decoy, decoy2, imha, imha2) {
  const farkli = [];
  if (giris !== giris2) farkli.push("giriş şifresi");
  if (decoy !== decoy2) farkli.push("decoy şifresi");
  if (imha !== imha2) farkli.push("imha şifresi");
  return farkli;
}

// The size of the character pool a password draws from, at least 2.
function sifreHavuzu(s) {
  let havuz = 0;
  if (/[a-zçğıöşü]/.test(s)) havuz += 32;
  if (/[A-ZÇĞİÖŞÜ]/.test(s)) havuz += 32;
  if (/[0-9]/.test(s)) havuz += 10;
  if (/[^a-zçğıöşüA-ZÇĞİÖŞÜ0-9]/.test(s)) havuz += 33;
  return Math.max(havuz, 2);
}

// A rough time for a number of seconds.
function kabaSure(sn) {
  if (!Number.isFinite(sn)) return "pratikte sonsuz";
  const yuvarla = (x) => Math.round(x);
  if (sn < 60) return `${Math.max(1, yuvarla(sn))} saniye`;
  if (sn < 3600) return `${yuvarla(sn / 60)} dakika`;
  if (sn < 86400) return `${yuvarla(sn / 3600)} saat`;
  if (sn < 86400 * 365) return `${yuvarla(sn / 86400)} gün`;
  const yil = sn / (86400 * 365);
  if (yil < 1000) return `${yuvarla(yil)} yıl`;
  if (yil < 1e6) return `${yuvarla(yil / 1000)} bin yıl`;
  if (yil < 1e9) return `${yuvarla(yil / 1e6)} milyon yıl`;
  return "milyarlarca yıl";
}

// An upper bound of a password's strength: every correction only lowers
// it, and it assumes the characters were drawn at random.
function sifreGucu(girdi) {
  const s = typeof girdi === "string" ? girdi : "";
  if (s === "") return {bit: 0, sinif: "g-yok", seviye: "", metin: ""};
  const birim = Math.log2(sifreHavuzu(s));
  const L = s.length;
  const U = new Set(s.split("")).size;
  let bit = Math.min(L * birim, U * birim + (L - U) * 1.5);

  const kelimeler = s.trim().split(/\s+/);
  if (kelimeler.length >= 2 &&
      kelimeler.every((k) => /^[a-zA-ZçğıöşüÇĞİÖŞÜ]+$/.test(k))) {
    bit = Math.min(bit, kelimeler.length * KELIME_BIT);
  }

  const notlar = [];
  const kucuk = s.toLowerCase();
  if (SIK_KALIPLAR.some((k) => kucuk.includes(k))) {
    bit = Math.min(bit, 18);
    notlar.push("içinde bilinen bir kalıp geçiyor");
  }
  const kelime = SOZLUK.find((k) => kucuk.includes(k));
  if (kelime !== undefined) {
    const yer = kucuk.indexOf(kelime);
    const kalan = kucuk.slice(0, yer) + kucuk.slice(yer + kelime.length);
    bit = Math.min(bit, KELIME_BIT + kalan.length * Math.log2(sifreHavuzu(kalan)));
    notlar.push("içinde bilinen bir kelime geçiyor");
  }

  const sn = (Math.pow(2, bit - 1) * ARGON2_SN) / SALDIRGAN_PARALEL;
  const gun = 86400;
  let seviye, sinif;
  if (sn < gun)
    [seviye, sinif] = ["ÇOK ZAYIF", "g-zayif"];
  else if (sn < gun * 365)
    [seviye, sinif] = ["ZAYIF", "g-zayif"];
  else if (sn < gun * 365 * 1000)
    [seviye, sinif] = ["ORTA", "g-orta"];
  else
    [seviye, sinif] = ["GÜÇLÜ", "g-iyi"];
  let metin = `${seviye} — bin paralel denemeyle kaba kuvvet ≈ ${kabaSure(sn)} (tahmini ${
      Math.round(bit)} bit)`;
  if (notlar.length > 0) metin += ` (${notlar.join(", ")})`;
  return {bit, sinif, seviye, metin};
}

// Which of the strength rows is the weakest: the lowest bit among the
// filled ones, only when at least two are filled; the earlier on a tie.
// Answers its position in the list, or -1.
function enZayifSira(guclar) {
  const dolu = guclar.map((g, i) => [g, i]).filter(([g]) => g.metin !== "");
  if (dolu.length < 2) return -1;
  let en = dolu[0];
  for (const d of dolu)
    if (d[0].bit < en[0].bit) en = d;
  return en[1];
}

function authLog(metin, sinif) {
  const kutu = $("auth-log");
  if (!kutu) return;
  const satir = document.createElement("div");
  if (sinif) satir.className = sinif;
  satir.textContent = String(metin);
  kutu.appendChild(satir);
}

function sifreGorunurlugu(acik) {
  for (const id of SIFRE_ALANLARI) {
    const el = $(id);
    if (el) el.type = acik ? "text" : "password";
  }
}

function sifreGucunuCiz() {
  const guclar = GUC_ALANLARI.map(([alan]) => sifreGucu($(alan) ? $(alan).value : ""));
  const zayif = enZayifSira(guclar);
  GUC_ALANLARI.forEach(([, satirId, kisa], i) => {
    const satir = $(satirId);
    if (!satir) return;
    const g = guclar[i];
    satir.className = `pw-guc ${g.sinif}`;
    let metin = g.metin === "" ? "" : `${kisa} şifresi: ${g.metin}`;
    if (i === zayif) metin += " · ⚠ ÜÇÜNÜN EN ZAYIFI BU — kasanın çıtası bu şifre.";
    satir.textContent = metin;
  });
}

// The back-off line; unchanged when the gate cannot be read.
async function refreshGate() {
  let kapi;
  try {
    kapi = await invoke("unlock_gate");
  } catch (_) {
    return;
  }
  if (!kapi || typeof kapi !== "object") return;
  const parcalar = [];
  if (kapi.waitSecs > 0) parcalar.push(`⏳ ${kapi.waitSecs} saniye beklemelisin.`);
  if (kapi.failures > 0) parcalar.push(`Art arda ${kapi.failures} yanlış deneme.`);
  if (kapi.wipeAfter > 0) {
    parcalar.push(`⚠️ İmha sınırı AÇIK: ${kapi.remaining} deneme sonra kasa YOK EDİLİR.`);
  }
  const satir = $("gate-info");
  satir.textContent = parcalar.join(" ");
  satir.classList.toggle("hidden", parcalar.length === 0);
}

// The first-start block: after a wipe, an orphan reset or a remote wipe.
function ilkAcilisGoster() {
  $("unlock-block").classList.add("hidden");
  $("orphan-block").classList.add("hidden");
  $("create-block").classList.remove("hidden");
  $("pw-unlock").focus();
}

async function hesapOlustur() {
  const deger = (id) => $(id).value;
  const [giris, decoy, imha] = [deger("pw-unlock"), deger("pw-decoy"), deger("pw-wipe")];
  if (giris === "" || decoy === "" || imha === "") {
    authLog("üç şifre de gerekli", "err");
    return;
  }
  const farkli = eslesmeyenSifreCiftleri(
      giris, deger("pw-unlock2"), decoy, deger("pw-decoy2"), imha, deger("pw-wipe2"));
  if (farkli.length > 0) {
    authLog(
        `${
            farkli.join(
                " ve ")} tekrarıyla aynı değil — hesap OLUŞTURULMADI. Kurtarma yok, bu yüzden eşleşmeden devam etmiyoruz.`,
        "err");
    const tekrar = {
      "giriş şifresi": "pw-unlock2",
      "decoy şifresi": "pw-decoy2",
      "imha şifresi": "pw-wipe2",
    }[farkli[0]];
    $(tekrar).focus();
    return;
  }
  const dugme = $("create-btn");
  dugme.disabled = true;
  dugme.textContent = "Oluşturuluyor (Argon2id, birkaç saniye)...";
  const n = oturumNesli;
  try {
    await invoke("create_account", {unlockPw: giris, decoyPw: decoy, wipePw: imha});
    // The passwords leave the page as soon as the vault holds them.
    for (const id of SIFRE_ALANLARI) $(id).value = "";
    sifreGucunuCiz();
    if (n === oturumNesli) {
      authLog("hesap oluşturuldu ✓");
      Promise.resolve(bolum("kisiler", "goToContacts", true))
          .catch((e) => showError(`kişiler alınamadı: ${String(e)}`));
    }
  } catch (e) {
    authLog(String(e), "err");
  } finally {
    dugme.disabled = false;
    dugme.textContent = "Hesap Oluştur";
  }
}

async function kilidiAc() {
  const alan = $("pw-open");
  const sifre = alan.value;
  if (sifre === "") {
    authLog("şifre gerekli", "err");
    return;
  }
  const dugme = $("unlock-btn");
  dugme.disabled = true;
  dugme.textContent = "Açılıyor...";
  const n = oturumNesli;
  try {
    const sonuc = await invoke("unlock_account", {password: sifre});
    const notlar = sonuc && Array.isArray(sonuc.notices) ? sonuc.notices : [];
    if (n !== oturumNesli) {
      // A lock came between the call and its answer: that session is over.
    } else if (sonuc && sonuc.status === "wiped") {
      for (const t of notlar) showError(String(t));
      ilkAcilisGoster();
    } else {
      authLog("açıldı ✓");
      $("relay").value = sonuc && typeof sonuc.relay === "string" ? sonuc.relay : "";
      for (const t of notlar) showError(String(t));
      Promise.resolve(bolum("kisiler", "goToContacts", true))
          .catch((e) => showError(`kişiler alınamadı: ${String(e)}`));
      Promise.resolve(bolum("kurulum", "autoStartTor")).catch(() => {});
    }
  } catch (e) {
    authLog(String(e), "err");
  } finally {
    dugme.disabled = false;
    dugme.textContent = "Aç";
    alan.value = "";
    refreshGate();
  }
}

// Two presses within five seconds delete what is left of an account whose
// device key is gone.
let yetimKurulu = false;
async function yetimSifirla() {
  const dugme = $("orphan-reset");
  const ilkMetin = "Kalıntıları sil ve sıfırdan başla";
  if (!yetimKurulu) {
    yetimKurulu = true;
    dugme.textContent = "Emin misin? Tekrar bas — GERİ ALINAMAZ";
    setTimeout(() => {
      if (!yetimKurulu) return;
      yetimKurulu = false;
      dugme.textContent = ilkMetin;
    }, 5000);
    return;
  }
  yetimKurulu = false;
  dugme.disabled = true;
  dugme.textContent = "Siliniyor...";
  try {
    const kalan = await invoke("reset_orphan_vault");
    for (const t of Array.isArray(kalan) ? kalan : []) showError(String(t));
    ilkAcilisGoster();
  } catch (e) {
    authLog(String(e), "err");
  } finally {
    dugme.disabled = false;
    dugme.textContent = ilkMetin;
  }
}

bolumler.giris = {
  authLog,
  refreshGate,
  ilkAcilisGoster,
  sifreGorunurlugu,
  sifreGucunuCiz,
  adim7() {
    $("pw-show").addEventListener("change", (e) => sifreGorunurlugu(e.target.checked));
    for (const [alan] of GUC_ALANLARI) $(alan).addEventListener("input", sifreGucunuCiz);
    sifreGucunuCiz();
  },
  async adim9() {
    let durum;
    try {
      durum = await invoke("keystore_status");
    } catch (e) {
      showFatal(`keystore_status: ${String(e)}`);
      return;
    }
    if (durum === "orphan") {
      $("unlock-block").classList.remove("hidden");
      $("orphan-block").classList.remove("hidden");
      $("orphan-reset").focus();
    } else if (durum === "exists") {
      $("unlock-block").classList.remove("hidden");
      $("pw-open").focus();
      refreshGate();
    } else {
      $("create-block").classList.remove("hidden");
      $("pw-unlock").focus();
    }
  },
  adim10() {
    $("orphan-reset").addEventListener("click", yetimSifirla);
    $("create-btn").addEventListener("click", hesapOlustur);
    $("unlock-btn").addEventListener("click", kilidiAc);
  },
};
// ▲ bölüm giris

// ▼ bölüm kilit: lock, veil and activity notices (outer level)

// The lock rule in words, from the system's own thresholds; nothing is made
// up when the rule could not be read.
function kilitAnlatimi(politika) {
  if (!politika) {
    return "Bu yalnızca bir perde: oturum AÇIK kalıyor. Kilit kuralı okunamadı — kasayı hemen kapatmak için uygulamayı kapat.";
  }
  const kuyruk = `Kilit ayrıca şunlarda gelir: pencereyi küçültünce, ${
      sureMetni(
          politika
              .idleSecs)} boyunca BU pencereye hiç dokunmayınca (başka uygulamada çalışmak bu sayacı DURDURMAZ) ve uygulamayı kapatınca.`;
  if (politika.focusSecs > 0) {
    return `Bu bir perde: oturum şu an AÇIK. Başka pencerede ${
        sureMetni(politika.focusSecs)} kalırsan kasa KİLİTLENİR. ${kuyruk}`;
  }
  return `⚠️ Odak kilidi KAPALI (bunu sen seçtin): başka pencereye geçmek kasayı kilitlemez, ne kadar kalırsan kal — kasa AÇIK kalır ve ekranını gören ya da bilgisayarını eline geçiren biri onu açık bulur. ${
      kuyruk}`;
}

function perdeMetniniTazele() {
  const satir = $("veil-rule");
  if (satir) satir.textContent = kilitAnlatimi(kilitPolitikasi);
}

async function kilitPolitikasiniOku() {
  try {
    const p = await invoke("lock_policy");
    kilitPolitikasi = p && typeof p === "object" ? p : null;
  } catch (_) {
    kilitPolitikasi = null;
  }
  perdeMetniniTazele();
  return kilitPolitikasi;
}

// Helpers of the lock: each does nothing for an element that is missing,
// so the lock never stops half-way.
function metniBosalt(id) {
  const el = $(id);
  if (el) el.textContent = "";
}
function gizle(id) {
  const el = $(id);
  if (el) el.classList.add("hidden");
}

// The system locked the session: every trace of it leaves the page, and the
// unlock block comes back. Runs to its end without waiting for anything.
function onLocked(neden) {
  // 1. The gate first, so that every event queued behind this one finds it
  //    closed; a new generation, so that no late answer draws anything.
  sessionLocked = true;
  oturumNesli += 1;
  torReady = false;
  openContactIndex = null;

  // 2. The other screens' stores in memory.
  for (const ad of ["kisiler", "sohbet", "vekil"]) bolum(ad, "kilitte");
  delete window.__qvContacts;

  // 3.
  gizle("veil");

  // 4. Messages, contacts, invite link and codes, the deputy's secret QR.
  for (const id
           of ["messages", "contacts-list", "created-link", "invite-qr", "relay-qr", "deputy-qr",
               "deputy-qr-text", "deputy-state", "deputy-note", "setup-log", "auth-log"]) {
    metniBosalt(id);
  }
  gizle("deputy-box");
  const sas = $("sas-value");
  if (sas) sas.textContent = "—";

  // 5. The bands carry session details.
  hataBandiniTemizle();
  bildirimBandiniTemizle();
  const olumcul = $("fatal-banner");
  if (olumcul) olumcul.remove();

  // 6. Groups.
  bolum("gruplar", "kilitte");
  for (const id
           of ["group-messages", "group-members", "group-join-reqs", "group-title", "group-state",
               "group-info-state", "group-members-state", "group-join-hint", "relay-confirm-text",
               "role-badge"]) {
    metniBosalt(id);
  }
  for (const id of ["group-join-hint", "group-members-panel", "group-settings-panel"]) gizle(id);

  // 7. Every field of the page (the passwords, the relay, a Tor path that
  //    may hold the user's name, typed messages, names).
  for (const el of document.querySelectorAll("input, textarea")) {
    if (el.type === "checkbox" || el.type === "radio") continue;
    if (el.type === "button" || el.type === "submit") continue;
    el.value = "";
  }

  // 8. Creation fields back to hidden input; the strength lines, now empty.
  const goster = $("pw-show");
  if (goster) goster.checked = false;
  sifreGorunurlugu(false);
  sifreGucunuCiz();

  // 9. Recording, menus, boxes, the advanced settings.
  bolum("medya", "kilitte");
  for (const id
           of ["rec-preview", "group-rec-preview", "created-link-box", "relay-qr-box",
               "relay-confirm", "contacts-empty"]) {
    gizle(id);
  }
  menuKapat();
  gelismisKapat();
  const git = $("go-btn");
  if (git) {
    git.classList.remove("hidden");
    git.disabled = false;
  }

  // 10. Back to the unlock block.
  gizle("create-block");
  $("unlock-block").classList.remove("hidden");
  showOnly("auth-screen");
  authLog(neden ? String(neden) : "oturum kilitlendi");
  $("pw-open").focus();
  refreshGate();
}

// Tells the system the user is at the window, at most once every two
// seconds; the decision to lock stays with the system.
let lastNote = 0;
function noteActivity() {
  const simdi = Date.now();
  if (simdi - lastNote < 2000) return;
  lastNote = simdi;
  if (invoke) invoke("note_activity").catch(() => {});
}

bolumler.kilit = {
  kilitAnlatimi,
  kilitPolitikasiniOku,
  onLocked,
  perdeAc() {
    $("veil").classList.remove("hidden");
    if (kilitPolitikasi)
      perdeMetniniTazele();
    else
      kilitPolitikasiniOku();
  },
  perdeKapat() {
    $("veil").classList.add("hidden");
  },
  adim7() {
    for (const olay of ["mousemove", "keydown", "mousedown", "wheel", "touchstart"]) {
      window.addEventListener(olay, noteActivity, {passive: true});
    }
  },
};
// ▲ bölüm kilit

// ▼ bölüm ayarlar: settings (outer level)

// The `anchored` flag of the last "needs_confirm" answer, for the text
// shown after a confirmed change.
let relayAnchored = false;

function gelismisKapat() {
  gizle("advanced-box");
  const dugme = $("advanced-btn");
  if (!dugme) return;
  dugme.textContent = "Gelişmiş ▸";
  dugme.setAttribute("aria-expanded", "false");
}

function relayDurumu(metin, hata) {
  const satir = $("relay-state");
  satir.textContent = metin;
  satir.className = hata ? "hint err" : "hint";
}

// Saves the relay field; true when saved. A saved address is never
// replaced by a single press: the system asks for a confirmation first.
async function saveRelay(confirmChange) {
  const relay = $("relay").value.trim();
  if (relay === "") {
    relayDurumu("adres gerekli ✗", true);
    return false;
  }
  const n = oturumNesli;
  let sonuc;
  try {
    sonuc = await invoke("set_relay", {relay, confirmChange});
  } catch (e) {
    if (!ayniOturum(n)) return false;
    showError(`Relay KAYDEDİLEMEDİ: ${String(e)} — eski adres geçerli kalmaya devam ediyor.`);
    relayDurumu("kaydedilemedi ✗", true);
    return false;
  }
  if (!ayniOturum(n)) return false;
  if (sonuc && sonuc.status === "needs_confirm") {
    const simdiki = String(sonuc.current);
    const bagli = sonuc.anchored === true;
    $("relay-confirm-text").textContent = bagli ?
        `Kayıtlı adresin (${
            simdiki}) yerine bunu koyuyorsun. Mesajların ZATEN varsayılan relay'e de yazılıyor, o yüzden sohbetlerin kopmaz — bu adres yalnız senin eklediğin ikinci hedefi değiştirir.` :
        `⚠ Kayıtlı bir relay'in var (${
            simdiki}) ve bunu DEĞİŞTİRİYORSUN. Değiştirirsen mevcut sohbetlerin kopar: karşı taraf eski relay'i yoklamaya devam eder ve mesajların ona ULAŞMAZ — ekranda yine "gönderildi" yazar. Karşı tarafın da aynı relay'e geçmesi gerekir.`;
    $("relay-confirm-btn").textContent =
        bagli ? "Adresi değiştir" : "Relay'i değiştir (sohbetler kopabilir)";
    relayAnchored = bagli;
    $("relay-confirm").classList.remove("hidden");
    return false;
  }
  gizle("relay-confirm");
  relayDurumu("kaydedildi ✓ — bir daha yazman gerekmeyecek", false);
  return true;
}

// A row of small buttons, the current value marked; `tikla(deger, dugme)`
// on a press.
function dugmeSatiri(satir, secenekler, simdiki, tikla) {
  satir.textContent = "";
  for (const [deger, etiket] of secenekler) {
    const b = document.createElement("button");
    b.type = "button";
    const secili = deger === simdiki;
    b.className = `kucuk ${secili ? "birincil" : "ikincil"}`;
    b.textContent = secili ? `${etiket} ✓` : etiket;
    b.addEventListener("click", () => tikla(deger, b));
    satir.appendChild(b);
  }
}

async function renderFocusLock() {
  const n = oturumNesli;
  const politika = await kilitPolitikasiniOku();
  if (!ayniOturum(n)) return;
  const satir = $("focus-lock-row");
  const not = $("focus-lock-note");
  satir.textContent = "";
  if (!politika) {
    not.textContent = "Kilit ayarı okunamadı — süre değiştirilemez.";
    return;
  }
  const secenekler = (Array.isArray(politika.choices) ? politika.choices : [])
                         .map((d) => [d, d === 0 ? "Kapalı" : sureMetni(d)]);
  const kurulu = new WeakSet();
  dugmeSatiri(satir, secenekler, politika.focusSecs, async (deger, dugme) => {
    // Switching the focus lock off loosens security: a second press.
    if (deger === 0 && !kurulu.has(dugme)) {
      kurulu.add(dugme);
      dugme.textContent = "Kasa arka planda AÇIK kalacak — tekrar bas";
      return;
    }
    const m = oturumNesli;
    try {
      await invoke("set_focus_lock", {secs: deger});
    } catch (e) {
      if (ayniOturum(m)) showError(String(e));
    }
    if (ayniOturum(m)) renderFocusLock();
  });
  not.textContent = `${
      kilitAnlatimi(
          politika)} Bu ayar CİHAZA aittir: hangi şifreyle açarsan aç aynı süre geçerlidir.`;
}

async function renderMemLock() {
  const n = oturumNesli;
  const not = $("memlock-note");
  let metin = "";
  try {
    const durum = await invoke("security_state");
    if (durum && typeof durum.memoryLock === "string") metin = durum.memoryLock;
  } catch (_) {
    metin = "";
  }
  if (!ayniOturum(n)) return;
  not.textContent = metin;
  not.classList.toggle("hidden", metin === "");
}

async function renderWipeLimit() {
  const n = oturumNesli;
  let simdiki = 0;
  try {
    const kapi = await invoke("unlock_gate");
    if (kapi && Number.isFinite(kapi.wipeAfter)) simdiki = kapi.wipeAfter;
  } catch (_) {
    simdiki = 0;
  }
  if (n !== oturumNesli) return;
  const satir = $("wipe-limit-row");
  const kurulu = new WeakSet();
  dugmeSatiri(
      satir,
      [
        [0, "Sınır yok (önerilen)"],
        [5, "5 yanlışta imha"],
        [10, "10 yanlışta imha"],
        [20, "20 yanlışta imha"],
      ],
      simdiki, async (deger, dugme) => {
        // A limit opens the way to loss that cannot be undone: a
        // second press.
        if (deger !== 0 && !kurulu.has(dugme)) {
          kurulu.add(dugme);
          dugme.textContent = "EMİN MİSİN? tekrar bas";
          return;
        }
        const m = oturumNesli;
        try {
          await invoke("set_wipe_limit", {limit: deger});
        } catch (e) {
          if (m === oturumNesli) showError(String(e));
        }
        if (m === oturumNesli) renderWipeLimit();
      });
}

// The last receive round, on demand only: a line that changed by itself
// would tell an onlooker that a message had just come.
async function renderPollTiming() {
  const n = oturumNesli;
  const not = $("poll-timing-note");
  const depo =
      openContactIndex === null ? -1 : bolum("sohbet", "depoSayisi", openContactIndex) ?? -1;
  const mesajlar = $("messages");
  const ekranda = mesajlar ? mesajlar.children.length : 0;
  const hedef = bolum("sohbet", "satirHedefi") ?? null;
  const depoKismi = ` · depo(kişi ${String(openContactIndex)})=${depo} · ekranda=${
      ekranda} · hedef=${String(hedef)}`;
  let tur;
  try {
    tur = await invoke("poll_timing");
  } catch (e) {
    if (ayniOturum(n))
      not.textContent = `ölçüm okunamadı: ${e && e.message ? e.message : String(e)}`;
    return;
  }
  if (!ayniOturum(n)) return;
  if (!tur || tur.var !== true) {
    not.textContent = `henüz tamamlanmış bir tur yok${depoKismi}`;
    return;
  }
  const imlec = tur.imlecDalgasi === null || tur.imlecDalgasi === undefined ?
      "imleç bu turda dönmedi" :
      `imleç ${tur.imlecDalgasi}. dalgada döndü`;
  not.textContent = `son tur ${tur.turMs} ms · ${tur.getSayisi} GET · ${tur.dalgaSayisi} dalga · ${
      imlec}${depoKismi}`;
}

async function ayarlariAc() {
  if (sessionLocked) return;
  const n = oturumNesli;
  try {
    const relay = await invoke("get_relay");
    if (!ayniOturum(n)) return;
    $("relay").value = typeof relay === "string" ? relay : "";
    let kopruler = "";
    try {
      const k = await invoke("get_bridges");
      kopruler = typeof k === "string" ? k : "";
    } catch (_) {
      kopruler = "";
    }
    if (!ayniOturum(n)) return;
    $("bridge-lines").value = kopruler;
  } catch (_) {
    // The fields keep what they hold; the user types by hand.
  }
  if (!ayniOturum(n)) return;
  gelismisKapat();
  renderWipeLimit();
  renderFocusLock();
  renderMemLock();
  showOnly("settings-screen");
}

async function kopruleriKaydet() {
  const n = oturumNesli;
  const durum = $("bridge-state");
  try {
    const sayi = await invoke("set_bridges", {lines: $("bridge-lines").value});
    if (!ayniOturum(n)) return;
    durum.textContent = sayi > 0 ?
        `${sayi} köprü kaydedildi — Tor bir sonraki açılışta köprü modunda başlar (uygulamayı kapatıp aç).` :
        "köprüsüz — doğrudan bağlantı (uygulamayı yeniden aç).";
  } catch (e) {
    if (ayniOturum(n)) durum.textContent = `kaydedilmedi: ${String(e)}`;
  }
}

async function relayQrDegistir() {
  const kutu = $("relay-qr-box");
  if (!kutu.classList.contains("hidden")) {
    kutu.classList.add("hidden");
    $("relay-qr").textContent = "";
    return;
  }
  const n = oturumNesli;
  let metin = "";
  try {
    const t = await invoke("relay_qr_text_cmd");
    metin = typeof t === "string" ? t : "";
  } catch (_) {
    metin = "";
  }
  if (!ayniOturum(n)) return;
  if (metin === "") {
    log("önce relay adresini Kaydet — QR kayıtlı adresi devreder", "err");
    return;
  }
  const cizildi = await showQr("relay-qr", metin);
  if (!ayniOturum(n)) {
    $("relay-qr").textContent = "";
    return;
  }
  if (cizildi) kutu.classList.remove("hidden");
}

bolumler.ayarlar = {
  gelismisKapat,
  saveRelay,
  renderWipeLimit,
  adim5() {
    $("poll-timing-btn").addEventListener("click", renderPollTiming);
  },
  adim7() {
    $("settings-btn").addEventListener("click", ayarlariAc);
    $("advanced-btn").addEventListener("click", () => {
      const kutu = $("advanced-box");
      const acik = kutu.classList.toggle("hidden") === false;
      $("advanced-btn").textContent = acik ? "Gelişmiş ▾" : "Gelişmiş ▸";
      $("advanced-btn").setAttribute("aria-expanded", acik ? "true" : "false");
    });
  },
  adim10() {
    $("relay-save-btn").addEventListener("click", () => saveRelay(false));
    $("relay-confirm-btn").addEventListener("click", async () => {
      if (!(await saveRelay(true))) return;
      log(relayAnchored ?
              "Adres değişti. Mesajların varsayılan relay'e de yazılmaya devam ediyor." :
              "Relay DEĞİŞTİ. Karşı tarafın da aynı relay'e geçmesi gerekir, yoksa buluşmazsınız.");
    });
    $("relay-cancel-btn").addEventListener("click", async () => {
      gizle("relay-confirm");
      const n = oturumNesli;
      let relay = "";
      try {
        const r = await invoke("get_relay");
        relay = typeof r === "string" ? r : "";
      } catch (_) {
        relay = "";
      }
      if (ayniOturum(n)) $("relay").value = relay;
    });
    $("relay-qr-btn").addEventListener("click", relayQrDegistir);
  },
  adim11() {
    $("settings-back-btn").addEventListener("click", () => kisilereDon());
    $("bridge-save-btn").addEventListener("click", kopruleriKaydet);
  },
};
// ▲ bölüm ayarlar

// ▼ bölüm kurulum: pairing and setup screens
// ▲ bölüm kurulum

// ▼ bölüm kisiler: contact list
// ▲ bölüm kisiler

// ▼ bölüm sohbet: chat screen
// ▲ bölüm sohbet

// ▼ bölüm vekil: deputy panel
// ▲ bölüm vekil

// ▼ bölüm gruplar: group screens
// ▲ bölüm gruplar

// ▼ bölüm grupDongusu: group poll loop
// ▲ bölüm grupDongusu

// ▼ bölüm medya: media and audio
// ▲ bölüm medya

// ─── the start routine ──────────────────────────────────────────────────

// Runs one step of every section that has it, in the given order, waiting
// for each answer that is a promise.
async function bolumAdimi(adim, sira) {
  for (const ad of sira) await bolum(ad, adim);
}

async function baslat() {
  // 1. The shell's interface.
  const kabuk = window.qvShell;
  if (!kabuk || typeof kabuk.invoke !== "function" || typeof kabuk.listen !== "function") {
    showFatal(
        "Kabuğun arayüzü bulunamadı: sayfa arka uca ulaşamıyor, hiçbir işlem yapılamaz.",
    );
    return;
  }
  invoke = (ad, argumanlar) => kabuk.invoke(ad, argumanlar);
  listen = (ad, isleyici) => kabuk.listen(ad, isleyici);
  const sessizDinle = (p) => Promise.resolve(p).catch(() => {});

  // 2. The error band.
  window.__qvShowError = showError;
  $("error-dismiss").addEventListener("click", hataBandiniTemizle);
  $("notice-dismiss").addEventListener("click", bildirimBandiniTemizle);

  // 3. The first subscriptions.
  listen("qv-log", (e) => log(String(e.payload)))
      .catch(
          (err) => showFatal(`listen(qv-log): ${String(err)}`),
      );
  sessizDinle(
      listen(
          "qv-error",
          (e) => {
            if (sessionLocked) return;
            const metin = String(e.payload);
            showError(metin);
            log(metin, "err");
          }),
  );
  sessizDinle(
      listen(
          "qv-message",
          (e) => sahipliGelen(
              "qv-message", "mesaj",
              (y) =>
                  bolum("sohbet", "gelenSatir", y.index, typeof y.text === "string" ? y.text : ""),
              e),
          ),
  );
  sessizDinle(listen("qv-paired", (e) => bolum("kurulum", "eslesti", e.payload)));
  sessizDinle(listen("qv-pair-request", (e) => bolum("kurulum", "eslesmeIstegi", e.payload)));

  // 4. A pairing request that came before the page.
  bolumAdimi("adim4", ["kurulum"]);

  // 5. Media, tabs, veil, lock policy, lock and background events.
  sessizDinle(
      listen(
          "qv-media",
          (e) => sahipliGelen(
              "qv-media", "medya",
              (y) =>
                  bolum("sohbet", "gelenMedya", y.index, y.kind, y.src, y.note ? y.note : "medya"),
              e),
          ),
  );
  $("tab-contacts").addEventListener("click", () => sekmeSec(false));
  $("tab-groups").addEventListener("click", () => sekmeSec(true));
  sekmeSec(false);
  await bolumAdimi("adim5", ["ayarlar", "kilit"]);
  sessizDinle(listen("qv-veil", () => bolum("kilit", "perdeAc")));
  sessizDinle(listen("qv-unveil", () => bolum("kilit", "perdeKapat")));
  bolum("kilit", "kilitPolitikasiniOku");
  sessizDinle(listen("qv-locked", (e) => bolum("kilit", "onLocked", String(e.payload))));
  sessizDinle(listen("qv-deputy-wiped", (e) => bolum("vekil", "vekilSilindi", e.payload)));
  sessizDinle(
      listen(
          "qv-join-req",
          () => {
            if (sessionLocked) return;
            const panel = $("contacts-screen");
            if (panel && !panel.classList.contains("hidden")) {
              bolum("gruplar", "renderGroups");
            } else {
              showError(
                  "👥 Bir kişi gruba katılmak istiyor — Kişiler ekranındaki grup listesinden onayla.",
              );
            }
            if (bolum("gruplar", "grupAcik") === true) bolum("gruplar", "grupIstekleriniCiz");
          }),
  );
  sessizDinle(
      listen(
          "qv-unread",
          (e) => {
            if (sessionLocked) return;
            const yuk = e.payload || {};
            const index = Number(yuk.index);
            if (!Number.isInteger(index)) return;
            const sayi = Number(yuk.count);
            bolum("kisiler", "okunmamisAyarla", index, Number.isFinite(sayi) ? sayi : 0);
            const panel = $("contacts-screen");
            if (panel && !panel.classList.contains("hidden")) bolum("kisiler", "kisiListesiniCiz");
          }),
  );

  // 6. The hooks.
  kisilereDon = () => Promise.resolve(bolum("kisiler", "goToContacts", false))
                          .catch(
                              (err) => showError(`kişiler alınamadı: ${String(err)}`),
                          );
  cagir = invoke;
  hataGoster = showError;
  listeyiTazele = () => bolum("kisiler", "kisiListesiniCiz");

  // 7. Chat menu, deputy panel, settings, password fields, activity
  //    notices, Enter keys; the group screen and its poll loop.
  $("chat-menu-btn").addEventListener("click", (e) => {
    e.stopPropagation();
    const menu = $("chat-menu");
    const acik = menu.classList.toggle("hidden") === false;
    $("chat-menu-btn").setAttribute("aria-expanded", acik ? "true" : "false");
  });
  document.addEventListener("click", (e) => {
    const menu = $("chat-menu");
    const dugme = $("chat-menu-btn");
    if (!menu || menu.classList.contains("hidden")) return;
    if (menu.contains(e.target) || (dugme && dugme.contains(e.target))) return;
    menuKapat();
  });
  await bolumAdimi("adim7", ["sohbet", "vekil", "ayarlar", "giris", "kilit"]);
  enterTriggers($("pw-open"), $("unlock-btn"));
  for (const id of ["pw-unlock", "pw-unlock2", "pw-decoy", "pw-decoy2", "pw-wipe", "pw-wipe2"]) {
    enterTriggers($(id), $("create-btn"));
  }
  enterTriggers($("relay"), $("relay-save-btn"));
  listen("qv-groups-changed", () => bolum("gruplar", "renderGroups"));
  await bolumAdimi("adim7", ["gruplar", "grupDongusu"]);

  // 8. The version banner.
  try {
    const bilgi = await invoke("build_info");
    if (bilgi && typeof bilgi === "object") {
      const serit = $("version-banner");
      serit.textContent = surumMetni(bilgi, kilitPolitikasi);
      serit.classList.remove("hidden");
      serit.classList.add(`v-${String(bilgi.level)}`);
    }
  } catch (_) {
    // The banner stays hidden; nothing depends on it.
  }

  // 9. Which block the sign-in screen shows.
  await bolumAdimi("adim9", ["giris"]);

  // 10. Sign-in, relay and pairing buttons; joining a group from a chat.
  await bolumAdimi("adim10", ["giris", "ayarlar", "kurulum", "sohbet"]);

  // 11. Media limits and controls; back buttons, bridges, invites, the
  //     chat's send form.
  await bolumAdimi(
      "adim11", ["medya", "kisiler", "ayarlar", "kurulum", "sohbet", "vekil", "gruplar"]);

  // 12.
  log("arayüz hazır ✓");
}

if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
  window.addEventListener("error", (e) => {
    showFatal(`Betik hatası: ${e.message} (satır ${e.lineno})`);
  });
  window.addEventListener("unhandledrejection", (e) => {
    showFatal(`Promise hatası: ${String(e.reason)}`);
  });
  window.addEventListener("DOMContentLoaded", () => {
    baslat();
  });
}
