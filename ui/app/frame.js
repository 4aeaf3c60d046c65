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

// The bands lie over the top of the window; the body keeps room for them
// (--bant-payi). The room follows the bands only while the pointer is not
// over the screens: a line that comes while the user aims at something
// never moves the screen under the pointer; it lies over the screen's top
// until the pointer goes to the bands or leaves the window, or the screen
// changes.
let isaretciEkranda = false;

function bantPayiniAyarla() {
  const bantlar = $("bantlar");
  if (!bantlar || !document.body) return;
  document.body.style.setProperty("--bant-payi", `${bantlar.offsetHeight}px`);
}

function bantlarDegisti() {
  if (!isaretciEkranda) bantPayiniAyarla();
}

// Where the pointer is, from the page's own pointer events.
function isaretciyiIzle() {
  document.addEventListener("pointermove", (e) => {
    const bantlar = $("bantlar");
    const bantta = !!bantlar && bantlar.contains(e.target);
    isaretciEkranda = !bantta;
    if (bantta) bantPayiniAyarla();
  }, {passive: true});
  const disarida = () => {
    isaretciEkranda = false;
    bantPayiniAyarla();
  };
  document.documentElement.addEventListener("pointerleave", disarida, {passive: true});
  window.addEventListener("blur", disarida);
  // A window of another size wraps the bands' lines anew.
  window.addEventListener("resize", bantPayiniAyarla, {passive: true});
}

// Adds a line to a band unless it already stands there, keeping at most
// `tavan` lines (the oldest go); the band's newest line is scrolled into
// the band area's view.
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
  const bantlar = $("bantlar");
  if (bantlar) {
    const alt = bant.offsetTop + bant.offsetHeight - bantlar.clientHeight;
    if (alt > bantlar.scrollTop) bantlar.scrollTop = alt;
  }
  bantlarDegisti();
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
  bantlarDegisti();
}

function bildirimBandiniTemizle() {
  const kutu = $("notice-text");
  if (kutu) kutu.textContent = "";
  const bant = $("notice-banner");
  if (bant) bant.classList.add("hidden");
  bantlarDegisti();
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
  bantlarDegisti();
}

// A line in the setup log; shown on a band as well unless the setup screen
// is in view (warnings red, results blue) or `bantta` is false.
function log(metin, sinif, bantta = true) {
  const kutu = $("setup-log");
  if (kutu) {
    const satir = document.createElement("div");
    if (sinif) satir.className = sinif;
    satir.textContent = String(metin);
    kutu.appendChild(satir);
    kutu.scrollTop = kutu.scrollHeight;
  }
  const kurulum = $("setup-screen");
  if (!bantta || (kurulum && !kurulum.classList.contains("hidden"))) return;
  if (sinif === "err") {
    if (typeof window.__qvShowError === "function") window.__qvShowError(String(metin));
  } else {
    showNotice(String(metin));
  }
}

// ─── a button that runs a command ───────────────────────────────────────

// Presses of a button that runs one command: the button is off while the
// command runs. `cagri()` makes the call, naming its command; its answer
// goes to `basarida(cevap, oturum)` only while the session that pressed
// the button is still open. A failure, the success steps' own included,
// shows as `onek` followed by the error's text, then `hatada()` runs, and
// both only in that same session. The button comes back once all is over
// (`geriAc: "hep"`, the default), or only after a failure shown in that
// session (`geriAc: "hatada"`: the success takes the button's row or
// screen away, and a late answer leaves it off).
async function dugmeKomutu(btn, onek, cagri, basarida, {hatada = null, geriAc = "hep"} = {}) {
  const herZaman = geriAc !== "hatada";
  const oturum = oturumNesli;
  btn.disabled = true;
  try {
    const cevap = await cagri();
    if (!ayniOturum(oturum)) return;
    await basarida(cevap, oturum);
  } catch (e) {
    if (!ayniOturum(oturum)) return;
    showError(onek + String(e));
    if (hatada) await hatada();
    if (!herZaman) btn.disabled = false;
  } finally {
    if (herZaman) btn.disabled = false;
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
  // A new screen: nothing of the old one is under the pointer any more.
  bantPayiniAyarla();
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

// The sign-in screen's log stands right under the button of the block in
// view: the creation block is long, and a result at its end was below the
// fold at every window size. Answers the log box.
function authLogYeri() {
  const kutu = $("auth-log");
  if (!kutu) return null;
  const olustur = $("create-block");
  const hedef = olustur && !olustur.classList.contains("hidden") ? $("create-btn") :
                                                                   $("unlock-block");
  if (hedef && hedef.nextElementSibling !== kutu) hedef.after(kutu);
  return kutu;
}

// A line in the sign-in log, scrolled into view where the user looks.
function authLog(metin, sinif) {
  const kutu = authLogYeri();
  if (!kutu) return;
  const satir = document.createElement("div");
  if (sinif) satir.className = sinif;
  satir.textContent = String(metin);
  kutu.appendChild(satir);
  if (typeof satir.scrollIntoView === "function") satir.scrollIntoView({block: "nearest"});
}

// Each attempt starts with an empty log: its own result is the only line.
function authLogBosalt() {
  const kutu = authLogYeri();
  if (kutu) kutu.replaceChildren();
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
  authLogBosalt();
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
    // The field takes the typing; the view stays on the reason, beside the
    // button.
    $(tekrar).focus({preventScroll: true});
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
               "deputy-qr-text", "deputy-state", "deputy-note", "setup-log", "auth-log",
               "poll-timing-note", "relay-state", "bridge-state"]) {
    metniBosalt(id);
  }
  // The settings' status lines (the last chat's index and row count, the
  // last saves) are of this session too.
  const relaySatiri = $("relay-state");
  if (relaySatiri) relaySatiri.className = "hint";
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
  // The Tor button is the page's only Tor status display: the next session
  // (a new account after a wipe, the decoy) starts from "Tor'u başlat".
  torStarting = false;
  const tor = $("tor-btn");
  if (tor) {
    tor.textContent = "Tor'u başlat";
    tor.disabled = false;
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

// A copied invite link leaves the clipboard after this many seconds: a link
// left there could be found by somebody who then wins the race to accept it.
const PANO_TEMIZLEME_SN = 120;

// A Tor start of `autoStartTor` is under way.
let torStarting = false;

function selectedMode() {
  const secili = document.querySelector("input[name=\"mode\"]:checked");
  return secili ? secili.value : "create";
}

function kurulumDugmeEtiketi() {
  return selectedMode() === "accept" ? "Bağlan" : "Davet Oluştur";
}

// Asked when a second invite is wanted while one is pending: cancelling
// really kills a link that may already be in circulation, so it is never
// done silently.
function bekleyenDavetMetni() {
  return [
    "Önceden oluşturduğun ve hâlâ bekleyen bir davet var.",
    "",
    "Yeni davet üretmek için önce onun iptal edilmesi gerekiyor.",
    "",
    "⚠️ İptal o linki GERÇEKTEN öldürür: anahtarlar silinir, o linkle kimse sana",
    "bağlanamaz. Linki çoktan açmış biri kendi ekranında 'eşleştin' görebilir;",
    "sende bir şey olmaz, onda cevapsız bir sohbet kalır.",
    "",
    "Eski davet iptal edilip yenisi oluşturulsun mu?",
  ].join("\n");
}

function eslesmeSorusuMetni(sas) {
  return [
    "Birisi davetini kabul etti ve EŞLEŞME İSTEĞİ gönderdi.",
    "",
    "GÜVENLİK NUMARASI:",
    sas,
    "",
    "Daveti gönderdiğin kişiyi ARA ve bu numarayı ona OKUT. Onun ekranındaki numara birebir aynı DEĞİLSE eşleşen kişi O DEĞİL — İptal'e bas.",
    "",
    "Bu kişiyi eklemek istiyor musun?",
    "",
    "• Tamam → kişi eklenir.",
    "• İptal → REDDEDİLİR. Slot geri verilir ve O LİNK ÖLÜR — yeni davet oluşturman gerekir.",
    "",
    "Linki birden fazla kişiye gönderdiysen — ya da linki BAŞKASI gördüyse — karşındaki beklemediğin biri olabilir.",
  ].join("\n");
}

const SAS_YOK_UYARISI =
    "Bekleyen bir EŞLEŞME İSTEĞİ var ama güvenlik numarası hesaplanamadı — bu yüzden karar SORULMADI. Numarayı karşılaştırmadan onaylamak, araya giren birini eleme imkânını tümüyle kaldırır. Hiçbir şey kaybolmadı: istek, davetin süresi boyunca duruyor. Kasayı kilitleyip yeniden açtıysan bu beklenendir; uygulamayı kapatıp aç.";

const TOR_BASLATILAMADI_KUYRUGU =
    " ile tekrar deneyebilirsin. ⚠ Tekrar tekrar olmuyorsa ağın Tor'u engelliyor olabilir: uygulama doğrudan, gömülü köprü ve Snowflake yollarını sırayla dener; hepsi engelliyse Ayarlar'daki köprü satırları alanına kendi obfs4/webtunnel/snowflake satırını gir ve yeniden aç.";

// The invite's lifetime and group as `create_invite` takes them: 180 when
// the lifetime cannot be read, null for the ordinary invite.
function davetArgumanlari(ttlDegeri, kapsamDegeri) {
  const ttl = Number.parseInt(String(ttlDegeri), 10);
  const grup = kapsamDegeri === "" ? NaN : Number.parseInt(String(kapsamDegeri), 10);
  return {
    ttlSecs: Number.isInteger(ttl) ? ttl : 180,
    groupIndex: Number.isInteger(grup) ? grup : null,
  };
}

// An invite link's form, read as the system reads it: "vellmoran://i/"
// and 60 characters of the lower-case base32 alphabet, which carry 37
// bytes (the unused last bits zero): the invite tag 0x11, the 32-byte
// link secret and 4 check bytes. Answers the 37 bytes, or null for
// anything else. Nothing is trimmed here.
const DAVET_ONEKI = "vellmoran://i/";
function davetLinkiBaytlari(link) {
  if (typeof link !== "string" || !link.startsWith(DAVET_ONEKI)) return null;
  const govde = link.slice(DAVET_ONEKI.length);
  if (govde.length !== 60) return null;
  const abece = "abcdefghijklmnopqrstuvwxyz234567";
  const baytlar = new Uint8Array(37);
  let birikim = 0, bit = 0, n = 0;
  for (const ch of govde) {
    const v = abece.indexOf(ch);
    if (v < 0) return null;
    birikim = (birikim << 5) | v;
    bit += 5;
    if (bit >= 8) {
      bit -= 8;
      baytlar[n++] = (birikim >> bit) & 0xff;
      birikim &= (1 << bit) - 1;
    }
  }
  if (birikim !== 0 || n !== 37 || baytlar[0] !== 0x11) return null;
  return baytlar;
}

// Whether an invite link can be one: its form, then its check bytes (the
// first 4 bytes of the SHA-256 of tag and secret), all on this computer.
// Without the browser's digest the form alone decides; the system checks
// the link again either way.
async function davetLinkiGecerliMi(link) {
  const b = davetLinkiBaytlari(link);
  if (!b) return false;
  const ozet = globalThis.crypto && globalThis.crypto.subtle;
  if (!ozet || typeof ozet.digest !== "function") return true;
  let h;
  try {
    h = new Uint8Array(await ozet.digest("SHA-256", b.slice(0, 33)));
  } catch (_) {
    return true;
  }
  return h[0] === b[33] && h[1] === b[34] && h[2] === b[35] && h[3] === b[36];
}

const DAVET_LINKI_GECERSIZ =
    "davet linki geçersiz — bir karakteri eksik, fazla ya da yanlış; linki olduğu gibi yeniden yapıştır (vellmoran://i/ ile başlar). Tor başlatılmadı.";

// Opens the pairing screen, clear of whatever a previous invite left (an
// expired or failed invite never stays on screen looking alive). A pending
// invite stays pending in the system.
async function goToPairing() {
  const n = oturumNesli;
  try {
    const relay = await invoke("get_relay");
    if (!ayniOturum(n)) return;
    $("relay").value = typeof relay === "string" ? relay : "";
  } catch (_) {
    // The field keeps what it holds.
  }
  if (!ayniOturum(n)) return;
  $("created-link").textContent = "";
  $("invite-qr").replaceChildren();
  $("created-link-box").classList.add("hidden");
  $("relay-confirm").classList.add("hidden");
  $("setup-log").replaceChildren();
  const git = $("go-btn");
  git.classList.remove("hidden");
  git.disabled = false;
  git.textContent = kurulumDugmeEtiketi();
  await fillInviteScope();
  if (!ayniOturum(n)) return;
  showOnly("setup-screen");
}

// The ordinary invite is always the default, so a group invite is never
// made by accident; the row is hidden when there is nothing to choose.
async function fillInviteScope() {
  const n = oturumNesli;
  let yonettiklerim = [];
  try {
    const gruplar = await invoke("group_list");
    if (Array.isArray(gruplar)) {
      yonettiklerim = gruplar.filter((g) => g && g.isAdmin === true && Number.isInteger(g.index));
    }
  } catch (_) {
    // No administered group.
  }
  if (!ayniOturum(n)) return;
  const liste = $("invite-scope");
  const siradan = document.createElement("option");
  siradan.value = "";
  siradan.textContent = "Sıradan davet (yalnız 1:1 sohbet)";
  siradan.selected = true;
  const secenekler = [siradan];
  for (const g of yonettiklerim) {
    const o = document.createElement("option");
    o.value = String(g.index);
    o.textContent = `Grup ${g.index} daveti — bu kişi o gruba alınabilir`;
    secenekler.push(o);
  }
  liste.replaceChildren(...secenekler);
  liste.value = "";
  $("invite-scope-row").classList.toggle("hidden", yonettiklerim.length === 0);
}

function modDegisti() {
  const kabul = selectedMode() === "accept";
  $("link-input-row").classList.toggle("hidden", !kabul);
  $("ttl-row").classList.toggle("hidden", kabul);
  $("go-btn").textContent = kurulumDugmeEtiketi();
}

// `go-btn`: make an invite or connect with one. Every failure lands in the
// setup log as the system's sentence, and the button comes back.
async function eslesmeyiBaslat() {
  const n = oturumNesli;
  const git = $("go-btn");
  const torPath = $("tor-path").value.trim();
  const mod = selectedMode();
  // A link is looked at before anything starts: a mistyped one answers at
  // once, not after Tor's bootstrap.
  let kabulLinki = "";
  if (mod === "accept") {
    kabulLinki = $("invite-link").value.trim();
    if (kabulLinki === "") {
      log("davet linki gerekli", "err");
      return;
    }
    const gecerli = await davetLinkiGecerliMi(kabulLinki);
    if (!ayniOturum(n)) return;
    if (!gecerli) {
      log(DAVET_LINKI_GECERSIZ, "err");
      return;
    }
  }
  let gomulu = false;
  try {
    gomulu = (await invoke("has_default_relay")) === true;
  } catch (_) {
    // Counts as no built-in relay.
  }
  if (!ayniOturum(n)) return;
  const relay = $("relay").value.trim();
  if (relay === "" && !gomulu) {
    log("relay adresi gerekli — Kişiler → Ayarlar'dan gir (bir kez).", "err");
    return;
  }
  if (relay !== "") {
    const kaydedildi = await bolum("ayarlar", "saveRelay", false);
    if (!ayniOturum(n) || kaydedildi !== true) return;
  }

  const etiket = git.textContent;
  const geriVer = () => {
    git.disabled = false;
    git.classList.remove("hidden");
    git.textContent = etiket;
  };
  git.disabled = true;
  git.textContent = "Tor başlatılıyor...";
  log("tor başlatılıyor (ilk bootstrap 1-2 dk sürebilir)...");
  try {
    await invoke("start_tor", {torPath});
    if (!ayniOturum(n)) return;
    if (mod === "accept") {
      git.textContent = "Bağlanılıyor...";
      await invoke("accept_invite", {link: kabulLinki});
      if (!ayniOturum(n)) return;
      log("davet kabul edildi — eşleşme kuruluyor (birkaç Tor turu sürebilir)...");
      geriVer();
      return;
    }
    git.textContent = "Davet yayımlanıyor...";
    const {ttlSecs, groupIndex} = davetArgumanlari($("invite-ttl").value, $("invite-scope").value);
    let link;
    try {
      link = await invoke("create_invite", {ttlSecs, groupIndex});
    } catch (ilkHata) {
      if (!ayniOturum(n)) return;
      if (!String(ilkHata).includes("bekleyen bir davetin var")) throw ilkHata;
      if (!window.confirm(bekleyenDavetMetni())) throw ilkHata;
      await invoke("cancel_invite");
      if (!ayniOturum(n)) return;
      log("önceki davet iptal edildi — o link artık ölü. Yeni davet üretiliyor…");
      link = await invoke("create_invite", {ttlSecs, groupIndex});
    }
    if (!ayniOturum(n)) return;
    $("created-link").textContent = String(link);
    await showQr("invite-qr", String(link));
    if (!ayniOturum(n)) {
      $("invite-qr").replaceChildren();
      return;
    }
    $("created-link-box").classList.remove("hidden");
    log("davet hazır — QR'ı okut ya da linki gönder. Davetli bağlanınca sohbet açılır.");
    // It stays disabled: the user now waits for the other side.
    git.classList.add("hidden");
  } catch (e) {
    if (!ayniOturum(n)) return;
    log(String(e), "err");
    geriVer();
  }
}

// The page's timer asks the engine first; when the engine refuses (as
// WebKitGTK does for clipboard access from a timer), the shell clears the
// clipboard natively, only if it still holds exactly the link.
async function panoyuTemizle(link) {
  try {
    if ((await navigator.clipboard.readText()) === link) await navigator.clipboard.writeText("");
    return;
  } catch (_) {
    // Refused: the shell's turn.
  }
  try {
    await invoke("pano_temizle", {text: link});
  } catch (_) {
    // A host without a clipboard of its own; the user has been told.
  }
}

async function linkiKopyala() {
  const dugme = $("copy-link-btn");
  const link = $("created-link").textContent;
  try {
    await navigator.clipboard.writeText(link);
  } catch (_) {
    dugme.textContent = "kopyalanamadı — elle seç";
    return;
  }
  dugme.textContent = "Kopyalandı ✓ (pano 120 sn sonra temizlenir)";
  log("Link panoya kopyalandı; 120 sn sonra pano temizlenir. Pano GEÇMİŞİ tutan bir pano yöneticisi (Klipper, CopyQ, GNOME pano eklentileri) ya da panoyu telefona taşıyan KDE Connect/GSConnect açıksa link orada kalmış olabilir — kapatıp sil.");
  // Runs to its end even when the screen changes or the session locks.
  setTimeout(() => {
    panoyuTemizle(link);
  }, PANO_TEMIZLEME_SN * 1000);
}

async function davetiIptalEt() {
  await dugmeKomutu(
      $("cancel-invite-btn"), "davet iptal edilemedi: ", () => invoke("cancel_invite"),
      (geriAlindi) => {
        if (geriAlindi === true) {
          $("created-link-box").classList.add("hidden");
          log("davet iptal edildi — o link artık ölü. Yeni davet oluşturabilirsin.");
          const git = $("go-btn");
          git.classList.remove("hidden");
          git.disabled = false;
          // Not the "publishing" label the button was hidden with.
          git.textContent = kurulumDugmeEtiketi();
        } else {
          log("iptal edilecek bekleyen davet yok");
        }
      });
}

// The approval dialog. Without a real safety number nothing is asked:
// approving unseen would remove the only way of spotting an intruder, and
// nothing is lost, since the request waits until the invite expires.
async function askPairRequest(sas) {
  if (typeof sas !== "string" || sas === "") {
    showError(SAS_YOK_UYARISI);
    return;
  }
  const n = oturumNesli;
  const onay = window.confirm(eslesmeSorusuMetni(sas));
  if (!ayniOturum(n)) return;
  if (onay) {
    try {
      await invoke("pair_approve");
    } catch (e) {
      if (ayniOturum(n)) {
        showError(`Eşleşme ONAYI iletilemedi: ${
            String(e)}. Karar UYGULANMADI — istek hâlâ bekliyor olabilir.`);
      }
    }
  } else {
    try {
      await invoke("pair_reject");
    } catch (e) {
      if (ayniOturum(n)) {
        showError(`Eşleşme REDDİ iletilemedi: ${
            String(e)}. Karar UYGULANMADI — istek hâlâ bekliyor olabilir.`);
      }
    }
  }
}

// A request that arrived while the page was elsewhere or missed its event.
// Asked only while a session is open (never over the lock screen): at start
// and again after every unlock.
async function bekleyenIstegiSor() {
  const n = oturumNesli;
  let index;
  try {
    index = await invoke("pair_request_pending");
  } catch (_) {
    return;
  }
  if (index === null || index === undefined || !ayniOturum(n)) return;
  let sas = null;
  try {
    sas = await invoke("pair_pending_sas");
  } catch (_) {
    // No number.
  }
  if (!ayniOturum(n)) return;
  await askPairRequest(sas);
}

// "qv-pair-request"; ignored while locked.
function eslesmeIstegi(yuk) {
  if (sessionLocked) return;
  askPairRequest(yuk && typeof yuk === "object" ? yuk.sas : null);
}

// "qv-paired": straight into the new chat; ignored while locked, so a late
// completion never takes the screen over the lock screen.
function eslesti(yuk) {
  if (sessionLocked) return;
  const y = yuk && typeof yuk === "object" ? yuk : {};
  const kisi = Number.isInteger(y.contact) ? y.contact : null;
  const sasVar = typeof y.sas === "string" && y.sas !== "";
  bolum("sohbet", "sohbetPanosunuBosalt", kisi);
  bolum("sohbet", "goToChat", sasVar ? y.sas : null, y.role, kisi, false, sasVar);
  bolum("kisiler", "kisiListesiniCiz");
}

// After every unlock and from the Tor button. The button's label is the
// page's only Tor status display.
async function autoStartTor() {
  if (torStarting || torReady) return;
  torStarting = true;
  const n = oturumNesli;
  const dugme = $("tor-btn");
  dugme.disabled = true;
  dugme.textContent = "Tor bağlanıyor…";
  try {
    await invoke("start_tor", {torPath: ""});
    // A start of an ended session leaves the button, the flags and the
    // bands to the session after it (the lock reset them).
    if (!ayniOturum(n)) return;
    torReady = true;
    dugme.textContent = "Tor hazır ✓";
  } catch (e) {
    if (!ayniOturum(n)) return;
    showError(`Tor başlatılamadı: ${String(e)} — "Tor'u başlat"${TOR_BASLATILAMADI_KUYRUGU}`);
    dugme.textContent = "Tor'u başlat";
    dugme.disabled = false;
  }
  torStarting = false;
}

bolumler.kurulum = {
  adim4() {
    bekleyenIstegiSor();
  },
  adim10() {
    for (const r of document.querySelectorAll("input[name=\"mode\"]")) {
      r.addEventListener("change", modDegisti);
    }
    $("go-btn").textContent = "Davet Oluştur";
    $("go-btn").addEventListener("click", eslesmeyiBaslat);
    $("new-pair-btn").title = "Yeni eşleşme — davet oluştur ya da sana gelen bir linkle bağlan";
    $("new-pair-btn").setAttribute("aria-label", $("new-pair-btn").title);
    $("new-pair-btn").addEventListener("click", goToPairing);
    $("tor-btn").addEventListener("click", autoStartTor);
  },
  adim11() {
    $("copy-link-btn").addEventListener("click", linkiKopyala);
    $("cancel-invite-btn").addEventListener("click", davetiIptalEt);
    $("pair-back-btn").addEventListener("click", () => bolum("kisiler", "goToContacts", false));
  },
  eslesti,
  eslesmeIstegi,
  autoStartTor,
  bekleyenIstegiSor,
};
// ▲ bölüm kurulum

// ▼ bölüm kisiler: contact list

// Unread counts and activity times of this session, in memory only (who
// wrote, how often and when never reach the disk); the lock empties both.
// Activity keys: a contact index, or "g" followed by a group index.
const okunmamis = new Map();
const sonEtkinlik = new Map();
// The last list read was empty (the Contacts tab's empty note).
let kisiListesiBos = true;

const OKUNMAMIS_KAYIP_UYARISI =
    " · ⚠ OKUNMAMIŞ MESAJ VAR — uygulamadan çıkarsan yeniden indirilir, ama yalnız 7 GÜN içinde; sonrasında KALICI olarak gider";

// Newest activity first; contacts without activity count as 0 and keep the
// command's (slot) order, so the list does not jump while nothing happens.
function kisiSirala(liste, etkinlik) {
  const zaman = (k) => {
    const t = etkinlik.get(k.index);
    return typeof t === "number" ? t : 0;
  };
  return liste.slice().sort((a, b) => zaman(b) - zaman(a));
}

// The avatar's letter: the first code point of the trimmed name (an emoji
// is not split), or "?".
function avatarHarfi(ad) {
  const [ilk] = typeof ad === "string" ? ad.trim() : "";
  return ilk === undefined ? "?" : ilk;
}

// The warnings of one row, in order: [text, class].
function kisiUyarilari(k, okunmamisSayisi) {
  const parcalar = [];
  if (k.confirmed === false) {
    parcalar.push([" · ⚠ doğrulanmadı (karşı taraftan henüz mesaj gelmedi)", "contact-fp"]);
  }
  if (k.sas_verified === false) {
    parcalar.push([
      " · ⚠ GÜVENLİK NUMARASI KARŞILAŞTIRILMADI — aradaki bağlantıda saldırgan olup olmadığı bilinmiyor. Doğrulamak için: sil + yeniden eşleş.",
      "contact-fp danger-text",
    ]);
  }
  const vekil = k.deputy || "none";
  if (vekil === "they_can_wipe_me") {
    parcalar.push([" · ⚠ hesabımı imha edebilir", "contact-fp danger-text"]);
  } else if (vekil === "i_can_wipe_them") {
    parcalar.push([" · vekiliyim", "contact-fp"]);
  }
  if (okunmamisSayisi > 0) parcalar.push([OKUNMAMIS_KAYIP_UYARISI, "contact-fp danger-text"]);
  return parcalar;
}

function etkinlikYaz(anahtar) {
  sonEtkinlik.set(anahtar, Date.now());
}

function okunmamisSayisi(index) {
  const n = okunmamis.get(index);
  return typeof n === "number" && n > 0 ? n : 0;
}

function kisiSatiri(k) {
  const satir = document.createElement("div");
  satir.className = "contact-row";
  satir.setAttribute("data-kisi", String(k.index));
  const ad = typeof k.label === "string" ? k.label : "";
  const iz = typeof k.fingerprint === "string" ? k.fingerprint : "";

  const avatar = document.createElement("span");
  avatar.className = "avatar";
  avatar.setAttribute("aria-hidden", "true");
  avatar.textContent = avatarHarfi(ad);

  const bilgi = document.createElement("div");
  bilgi.className = "contact-meta";
  const adEl = document.createElement("span");
  adEl.className = "contact-name";
  adEl.textContent = ad !== "" ? ad : iz;
  const izEl = document.createElement("span");
  izEl.className = "contact-fp";
  izEl.textContent = iz + (k.resumable === true ? " · sürdürülebilir" : "");
  const sayi = okunmamisSayisi(k.index);
  for (const [metin, sinif] of kisiUyarilari(k, sayi)) {
    const s = document.createElement("span");
    s.className = sinif;
    s.textContent = metin;
    izEl.appendChild(s);
  }
  bilgi.append(adEl, izEl);

  const rozet = document.createElement("span");
  rozet.className = "unread";
  rozet.textContent = String(sayi);
  rozet.title = `${sayi} okunmamış mesaj`;
  rozet.classList.toggle("hidden", sayi === 0);

  satir.append(avatar, bilgi, rozet);
  if (k.resumable === true) {
    satir.classList.add("acilabilir");
    satir.tabIndex = 0;
    satir.setAttribute("role", "button");
    satir.title = "sohbeti açmak için tıkla";
    satir.addEventListener("click", () => kisiAc(k, satir));
    satir.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      e.preventDefault();
      kisiAc(k, satir);
    });
  } else {
    satir.title = "bu kişiyle henüz sohbet başlamadı";
  }
  return satir;
}

function acikSatiriIsaretle() {
  for (const satir of document.querySelectorAll("#contacts-list .contact-row")) {
    satir.classList.toggle(
        "acik",
        Number(satir.getAttribute("data-kisi")) === openContactIndex && openContactIndex !== null);
  }
}

// Draws the contact list (then the group list) in place: never changes the
// screen, never closes a chat.
async function kisiListesiniCiz() {
  if (sessionLocked) return;
  const n = oturumNesli;
  let liste = [];
  try {
    const cevap = await invoke("list_contacts");
    if (!ayniOturum(n)) return;
    liste = Array.isArray(cevap) ? cevap.filter((k) => k && Number.isInteger(k.index)) : [];
    window.__qvContacts = Array.isArray(cevap) ? cevap : [];
  } catch (e) {
    if (!ayniOturum(n)) return;
    showError(`kişiler alınamadı: ${String(e)}`);
  }
  if (!ayniOturum(n)) return;
  kisiListesiBos = liste.length === 0;
  const kutu = $("contacts-list");
  kutu.replaceChildren(...kisiSirala(liste, sonEtkinlik).map(kisiSatiri));
  const kisilerSekmesi = $("tab-contacts").classList.contains("active");
  $("contacts-empty").classList.toggle("hidden", !(kisiListesiBos && kisilerSekmesi));
  acikSatiriIsaretle();
  await bolum("gruplar", "renderGroups");
  if (!ayniOturum(n)) return;
  bolum("ayarlar", "renderWipeLimit");
}

// Back to the list; `yetkili` only on the two paths that have just opened
// the vault. It closes the chat on screen.
async function goToContacts(yetkili = false) {
  if (sessionLocked && !yetkili) return;
  sessionLocked = false;
  const n = oturumNesli;
  try {
    await invoke("close_contact");
  } catch (_) {
    // The sweep skips an open contact until it is opened again; no more.
  }
  if (!ayniOturum(n)) return;
  openContactIndex = null;
  // No board any more: rows for that contact now count as unread.
  bolum("sohbet", "sohbetPanosunuBosalt", null);
  await kisiListesiniCiz();
  if (!ayniOturum(n)) return;
  showOnly("contacts-screen");
  if (yetkili) bolum("kurulum", "bekleyenIstegiSor");
}

// The fresh entry of a contact, or null.
async function kasadakiKayit(index) {
  try {
    const liste = await invoke("list_contacts");
    if (!Array.isArray(liste)) return null;
    return liste.find((k) => k && k.index === index) || null;
  } catch (_) {
    return null;
  }
}

async function kisiAc(k, satir) {
  if (k.resumable !== true || satir.dataset.aciliyor === "1") return;
  satir.dataset.aciliyor = "1";
  satir.classList.add("acilyor");
  const n = oturumNesli;
  const index = k.index;
  try {
    // Before the command: `open_contact` raises the waiting messages as
    // events before it answers, and they must land on this board.
    bolum("sohbet", "sohbetPanosunuBosalt", index);
    await invoke("open_contact", {index});
    if (!ayniOturum(n)) return;
    okunmamis.delete(index);
    yeniMesajNotunuDusur();
    const taze = await kasadakiKayit(index);
    if (!ayniOturum(n)) return;
    const kayit = taze || k;
    bolum("sohbet", "goToChat", null, "sürdürülen", index, kayit.sas_verified === true, false);
    acikSatiriIsaretle();
  } catch (e) {
    if (ayniOturum(n)) {
      // The board goes back to the chat that really is open.
      bolum("sohbet", "sohbetPanosunuBosalt", openContactIndex);
      showError(`sohbet açılamadı: ${String(e)}`);
    }
  } finally {
    delete satir.dataset.aciliyor;
    satir.classList.remove("acilyor");
  }
}

bolumler.kisiler = {
  adim11() {
    const bos = $("contacts-empty");
    if (bos && bos.textContent === "") {
      bos.textContent =
          "Henüz kişin yok. Yeni birini eklemek için yukarıdaki + düğmesine bas: bir davet oluştur ya da sana gelen bir linkle bağlan.";
    }
  },
  kilitte() {
    okunmamis.clear();
    sonEtkinlik.clear();
    kisiListesiBos = true;
  },
  goToContacts,
  kisiListesiniCiz,
  kasadakiKayit,
  acikSatiriIsaretle,
  okunmamisAyarla(index, sayi) {
    okunmamis.set(index, Number.isFinite(sayi) && sayi > 0 ? Math.floor(sayi) : 0);
  },
  okunmamisArtir(index) {
    okunmamis.set(index, okunmamisSayisi(index) + 1);
  },
  okunmamisSayisi,
  sonListeBos() {
    return kisiListesiBos;
  },
  etkinlikYaz,
  etkinlikOku(anahtar) {
    return sonEtkinlik.get(anahtar);
  },
  // The slot of a deleted contact can go to a new one: nothing of the old
  // one may stay under its index.
  kisiyiUnut(index) {
    okunmamis.delete(index);
    sonEtkinlik.delete(index);
  },
};
// ▲ bölüm kisiler

// ▼ bölüm sohbet: chat screen

// Rows the user has already been shown, per contact, oldest first; memory
// only (the vault keeps identities and channel state, never message text).
// A row record: tur "metin" | "medya", metin, sinif ("in", "out", "sys",
// "out pending", "out failed"), isaretSinif ("", "spin", "tick"),
// isaretMetin ("", "✓", "gönderilemedi"), and for media kind, src, not.
const MAX_VISIBLE = 500;
const sohbetSatirlari = new Map();
// The contact whose rows are on the board: which chat is on screen, never
// whose an incoming row is.
let satirHedefi = null;
// The element that shows a record now (a record is drawn again when its
// chat is reopened; a send's result restyles the latest).
const cizilenSatir = new WeakMap();

const AG_KAPALI_METNI =
    "Tor henüz bağlı değil — mesaj gönderilmedi. Bağlantı kurulunca tekrar dene (ilk bootstrap 1-2 dakika sürebilir). Şimdi göndermeyi denemek, karşı tarafın bir daha kullanamayacağı bir mesaj sırasını boşa harcar.";

const SAS_KAPI_A =
    "⚠ Yazışma kapalı: güvenlik numarası henüz karşılaştırılmadı. Numara YUKARIDA duruyor — karşı tarafı ARA, numarayı ona okut, ikisi birebir aynıysa “aynı — doğrula”ya bas. Kutu o anda açılır.";
const SAS_KAPI_B =
    "⚠ Yazışma kapalı: bu kişinin güvenlik numarası karşılaştırılmadı ve bu sohbette GÖSTERİLEMEZ — numara yalnız eşleşme anında üretilir, sonradan hesaplanamaz. Tek çıkış: kişiyi sil, yeniden eşleş ve numarayı O ANDA karşı tarafla karşılaştır.";
const SAS_FARKLI =
    "⚠ GÜVENLİK NUMARALARI FARKLI. Bu, aradaki bağlantıda aktif bir saldırgan olduğu anlamına gelir — mesajların okunuyor olabilir. Bu kişiyle YAZIŞMA. Kişiler ekranından sil, yeni bir davet linki üret ve linki BAŞKA bir kanaldan gönder.";

// Stores one record for its owner; a record without a whole-number owner
// is never stored (it must not land in some contact's history).
function satirKaydet(kayit, sahip = satirHedefi) {
  if (!Number.isInteger(sahip)) return false;
  bolum("kisiler", "etkinlikYaz", sahip);
  let dizi = sohbetSatirlari.get(sahip);
  if (!dizi) {
    dizi = [];
    sohbetSatirlari.set(sahip, dizi);
  }
  dizi.push(kayit);
  while (dizi.length > MAX_VISIBLE) dizi.shift();
  return true;
}

// Media come only as the shapes the system makes: a JPEG or an audio data
// URL. Anything else is never handed to an element.
function medyaKaynagiUygun(kind, src) {
  if (typeof src !== "string") return false;
  if (kind === "image") return src.startsWith("data:image/jpeg;base64,");
  if (kind === "audio") return src.startsWith("data:audio/");
  return false;
}

function metinKaydi(metin, sinif) {
  return {tur: "metin", metin: String(metin), sinif, isaretSinif: "", isaretMetin: ""};
}

function isaretiCiz(el, kayit) {
  let isaret = el.querySelector(":scope > .spin, :scope > .tick");
  if (!kayit.isaretSinif) {
    if (isaret) isaret.remove();
    return;
  }
  if (!isaret) {
    isaret = document.createElement("span");
    el.appendChild(isaret);
  }
  isaret.className = kayit.isaretSinif;
  isaret.textContent = kayit.isaretMetin;
}

function medyaCiz(el, kayit) {
  const not = document.createElement("div");
  not.className = "media-note";
  not.textContent = String(kayit.not ?? "");
  el.appendChild(not);
  if (!medyaKaynagiUygun(kayit.kind, kayit.src)) return;
  const bizim = String(kayit.sinif).split(" ").includes("out");
  let medya;
  if (kayit.kind === "image") {
    medya = document.createElement("img");
    medya.alt = "";
    medya.draggable = false;
  } else {
    medya = document.createElement("audio");
    medya.controls = true;
  }
  // No download, no export, no casting: the window is kept out of screen
  // captures, and a one-click export would carry the media beyond a wipe.
  medya.setAttribute("controlsList", "nodownload noplaybackrate noremoteplayback");
  medya.setAttribute("disablepictureinpicture", "");
  medya.setAttribute("disableremoteplayback", "");
  medya.addEventListener("contextmenu", (e) => e.preventDefault());
  medya.addEventListener("error", () => {
    if (bizim) {
      showError("gönderilen medya yerelde gösterilemedi (biçim kısıtı)");
    } else if (kayit.kind === "image") {
      showError("gelen fotoğraf gösterilemedi (biçim ya da tarayıcı kısıtı)");
    } else {
      showError("gelen ses kaydı çalınamadı (biçim ya da tarayıcı kısıtı)");
    }
  });
  medya.src = kayit.src;
  el.appendChild(medya);
}

// Draws one record at the end of the board (at most 501 nodes: 500 rows
// and the intro line).
function satiriCiz(kayit) {
  const pano = $("messages");
  const el = document.createElement("div");
  el.className = `bubble ${kayit.sinif}`;
  if (kayit.tur === "medya") {
    medyaCiz(el, kayit);
  } else {
    const metin = document.createElement("span");
    metin.className = "bubble-text";
    metin.textContent = kayit.metin;
    el.appendChild(metin);
    isaretiCiz(el, kayit);
  }
  cizilenSatir.set(kayit, el);
  pano.appendChild(el);
  while (pano.childElementCount > MAX_VISIBLE + 1) pano.firstElementChild.remove();
  pano.scrollTop = pano.scrollHeight;
  return el;
}

// Draws a text row for the row target and stores it unless `kaydet` is
// false (the intro line).
function addBubble(metin, sinif, kaydet = true) {
  const kayit = metinKaydi(metin, sinif);
  const el = satiriCiz(kayit);
  if (kaydet) satirKaydet(kayit);
  return el;
}

function medyaEkle(kind, src, not, sinif) {
  const kayit = {tur: "medya", kind, src, not: String(not ?? ""), sinif};
  const el = satiriCiz(kayit);
  satirKaydet(kayit);
  return el;
}

// A system line for a contact: drawn when its chat is on the board, stored
// either way.
function sistemSatiri(sahip, metin) {
  if (sahip === satirHedefi) {
    addBubble(metin, "sys");
  } else {
    satirKaydet(metinKaydi(metin, "sys"), sahip);
  }
}

// Empties the board, makes `kisi` the row target and draws its stored rows.
function sohbetPanosunuBosalt(kisi) {
  const pano = $("messages");
  if (pano) pano.replaceChildren();
  satirHedefi = Number.isInteger(kisi) ? kisi : null;
  if (satirHedefi === null || !pano) return;
  for (const kayit of sohbetSatirlari.get(satirHedefi) || []) satiriCiz(kayit);
}

// The one gateway of incoming rows: the owner is the index the system put
// into the event, never the chat that happens to be open. True when the
// row went to a chat other than the one on the board.
function gelenKayit(sahip, kayit) {
  if (!Number.isInteger(sahip)) return false;
  if (sahip === satirHedefi) {
    satiriCiz(kayit);
    satirKaydet(kayit, sahip);
    return false;
  }
  satirKaydet(kayit, sahip);
  bolum("kisiler", "okunmamisArtir", sahip);
  return true;
}

function gelenSatir(sahip, metin) {
  return gelenKayit(sahip, metinKaydi(typeof metin === "string" ? metin : "", "in"));
}

function gelenMedya(sahip, kind, src, not) {
  return gelenKayit(
      sahip, {tur: "medya", kind, src, not: not ? String(not) : "medya", sinif: "in"});
}

// Closes or opens the send row; a closed gate says why.
function gonderimKilidi(engelli, gercekSas) {
  const engel = $("sas-engel");
  engel.textContent = engelli ? (gercekSas ? SAS_KAPI_A : SAS_KAPI_B) : "";
  engel.classList.toggle("hidden", !engelli);
  for (const id of ["msg-input", "photo-btn", "audio-btn", "rec-btn", "send-btn"]) {
    const el = $(id);
    if (el) el.disabled = engelli;
  }
}

// The safety-number banner and the gate for `kisi`, with its two buttons
// bound anew to this contact.
function sasKur(kisi, zatenDogrulandi, sasVar) {
  const goster = (id, evet) => $(id).classList.toggle("hidden", !evet);
  goster("sas-ask", !zatenDogrulandi && sasVar);
  goster("sas-done", zatenDogrulandi);
  goster("sas-yok", !zatenDogrulandi && !sasVar);
  gonderimKilidi(!zatenDogrulandi, sasVar);

  $("sas-ok").onclick = async () => {
    if (!cagir) {
      hataGoster("doğrulama kaydedilemedi: arayüz henüz hazır değil — pencereyi yeniden aç");
      return;
    }
    const n = oturumNesli;
    try {
      await cagir("mark_sas_verified", {index: kisi});
    } catch (e) {
      if (ayniOturum(n)) hataGoster(`doğrulama kaydedilemedi: ${String(e)}`);
      return;
    }
    // Another chat on screen by now keeps its own gate.
    if (!ayniOturum(n) || openContactIndex !== kisi) return;
    goster("sas-ask", false);
    goster("sas-done", true);
    gonderimKilidi(false, true);
    $("msg-input").focus();
    try {
      await listeyiTazele();
    } catch (_) {
      // The list catches up at its next drawing.
    }
  };
  $("sas-bad").onclick = () => {
    hataGoster(SAS_FARKLI);
    kisilereDon();
  };
}

function girisSatiri(rol, kapiKapali) {
  if (rol === "sürdürülen") {
    return "kayıtlı sohbet açıldı — bu bir yeniden eşleşme değildir, güvenlik numarası yalnız eşleşme anında üretilir";
  }
  if (kapiKapali) {
    return "eşleştin ✓ — şimdi güvenlik numarasını karşı tarafla karşılaştır; yazışma o andan sonra açılır";
  }
  if (rol === "davetçi") return "eşleştin ✓ — davetli ilk mesajı yollayınca göreceksin";
  return "eşleştin ✓ — ilk mesajı sen yollayabilirsin";
}

function rolRozeti(rol) {
  if (rol === "sürdürülen") return "sürdürülen sohbet";
  if (rol === "davetçi") return "davetçi — ilk mesajı karşı taraf yollar";
  return "davetli — ilk mesajı sen yolla";
}

// Shows the chat of `kisi`. `sasVar` (true when not given) says whether
// `sas` is a real safety number.
function goToChat(sas, rol, kisi, zatenDogrulandi, sasVar = true) {
  openContactIndex = Number.isInteger(kisi) ? kisi : null;
  satirHedefi = openContactIndex;
  const gercekSas = sasVar !== false && typeof sas === "string" && sas !== "";
  const dogrulandi = zatenDogrulandi === true;
  $("sas-value").textContent = gercekSas ? sas : "yok";
  sasKur(openContactIndex, dogrulandi, gercekSas);
  $("role-badge").textContent = rolRozeti(rol);

  for (const ekran of document.querySelectorAll("section.screen")) ekran.classList.add("hidden");
  // A deputy secret shown for one contact never stays on screen in
  // another's chat.
  bolum("vekil", "paneliKapat");
  $("chat-screen").classList.remove("hidden");
  $("contacts-screen").classList.remove("hidden");

  addBubble(girisSatiri(rol, !dogrulandi), "sys", false);

  const katil = $("group-join-btn");
  katil.classList.remove("hidden");
  katil.textContent = "Gruba katıl";
  katil.disabled = openContactIndex === null;
  katil.title = openContactIndex === null ?
      "sohbeti kişiler ekranından aç (hedef bilinmiyor)" :
      "Bu kişi bir grubun yöneticisiyse, seni gruba almasını ister. İstek 1:1 kanaldan gider.";

  const alan = $("msg-input");
  if (!alan.disabled) {
    alan.focus();
  } else if (!$("sas-ask").classList.contains("hidden")) {
    $("sas-ok").focus();
  } else {
    $("back-btn-chat").focus();
  }
}

// Before a text send: only an explicit "no" from the system blocks it; a
// failing query never leaves the user unable to write.
async function agGonderimeHazirMi() {
  try {
    return (await invoke("is_tor_ready")) !== false;
  } catch (_) {
    return true;
  }
}

function gonderimSonucu(kayit, basarili) {
  kayit.sinif = basarili ? "out" : "out failed";
  kayit.isaretSinif = "tick";
  kayit.isaretMetin = basarili ? "✓" : "gönderilemedi";
  const el = cizilenSatir.get(kayit);
  if (el && el.isConnected) {
    el.className = `bubble ${kayit.sinif}`;
    isaretiCiz(el, kayit);
  }
}

async function metinGonder(e) {
  e.preventDefault();
  const alan = $("msg-input");
  const text = alan.value.trim();
  if (text === "") return;
  const n = oturumNesli;
  if ((await agGonderimeHazirMi()) === false) {
    if (ayniOturum(n)) showError(AG_KAPALI_METNI);
    return;
  }
  if (!ayniOturum(n)) return;
  alan.value = "";
  alan.focus();
  // Shown at once, but a pending bubble never looks sent. The send keeps
  // its own record, so a late result still marks the right row.
  const kayit =
      {tur: "metin", metin: text, sinif: "out pending", isaretSinif: "spin", isaretMetin: ""};
  satiriCiz(kayit);
  satirKaydet(kayit);
  try {
    await invoke("send_message", {text});
    gonderimSonucu(kayit, true);
  } catch (err) {
    gonderimSonucu(kayit, false);
    if (ayniOturum(n)) showError(`gönderilemedi: ${String(err)}`);
  }
}

// The fresh entry of the open chat's contact, or null.
async function acikKisi() {
  if (!Number.isInteger(openContactIndex)) return null;
  const index = openContactIndex;
  const k = await bolum("kisiler", "kasadakiKayit", index);
  return k && openContactIndex === index ? k : null;
}

// The open chat's contact for an entry of the chat's menu, as `acikKisi`;
// null as well when session `n` has ended meanwhile, and a warning when no
// chat is open.
async function menuKisisi(n) {
  const k = await acikKisi();
  if (!ayniOturum(n)) return null;
  if (!k) showError("açık sohbet bulunamadı");
  return k;
}

async function adVer() {
  menuKapat();
  const n = oturumNesli;
  const k = await menuKisisi(n);
  if (!k) return;
  const cevap = window.prompt("Bu kişiye vereceğin yerel ad:", k.label || "");
  if (cevap === null || cevap.trim() === "") return;
  const name = cevap.trim();
  try {
    await invoke("set_petname", {index: k.index, name});
  } catch (e) {
    if (ayniOturum(n)) showError(`ad kaydedilemedi: ${String(e)}`);
    return;
  }
  if (!ayniOturum(n)) return;
  showNotice(`takma ad kaydedildi: ${name} (yalnız sende)`);
  kisiListesiniCizBolum();
}

function kisiListesiniCizBolum() {
  return bolum("kisiler", "kisiListesiniCiz");
}

function grupAdiBul(g) {
  const ad = bolum("gruplar", "grupAdi", g);
  if (typeof ad === "string") return ad;
  return g.name ? String(g.name) : `Grup ${g.index}`;
}

// The confirmation of a delete: the groups this contact administers are
// named, since a member's group runs entirely over its administrator's
// channel.
function silmeOnayMetni(ad, notify, grupAdlari) {
  const satirlar = [
    `"${ad}" kişisi silinsin mi?`,
    "",
    notify ?
        "Karşı tarafa haber verilecek." :
        "Karşı tarafa HABER VERİLMEYECEK; sana mesaj atmaya devam edebilir ve ekranında 'gönderildi' yazar.",
  ];
  if (grupAdlari.length > 0) {
    satirlar.push(
        "",
        `⚠️ Bu kişi ${grupAdlari.length} grubun YÖNETİCİSİ (${
            grupAdlari.join(
                ", ")}). Silersen o gruplardan da çıkmış olursun ve geri dönmek yeni bir davet gerektirir.`);
  }
  satirlar.push("", "Bu geri alınamaz: sohbet geçmişi ve kanal durumu gider.");
  return satirlar.join("\n");
}

async function menuSil(notify) {
  menuKapat();
  const n = oturumNesli;
  const k = await menuKisisi(n);
  if (!k) return;
  const ad = k.label ? String(k.label) : String(k.fingerprint ?? "");
  let yonettigi = [];
  try {
    const gruplar = await invoke("group_list");
    if (Array.isArray(gruplar)) {
      yonettigi = gruplar.filter((g) => g && g.isAdmin !== true && g.adminContact === k.index);
    }
  } catch (_) {
    // Never blocks the delete.
  }
  if (!ayniOturum(n)) return;
  if (!window.confirm(silmeOnayMetni(ad, notify, yonettigi.map(grupAdiBul)))) return;
  try {
    await invoke("delete_contact", {index: k.index, notify});
  } catch (e) {
    if (ayniOturum(n)) showError(`kişi silinemedi: ${String(e)}`);
    return;
  }
  if (!ayniOturum(n)) return;
  // The slot can go to a new contact: nothing of this one stays under it.
  sohbetSatirlari.delete(k.index);
  if (satirHedefi === k.index) satirHedefi = null;
  bolum("kisiler", "kisiyiUnut", k.index);
  bolum("vekil", "imhaUnut", k.index);
  showNotice(notify ? "kişi silindi (haber verildi)" : "kişi sessizce silindi");
  bolum("kisiler", "goToContacts", false);
}

async function grubaKatilmaIste() {
  const dugme = $("group-join-btn");
  const hedef = openContactIndex;
  const n = oturumNesli;
  dugme.disabled = true;
  dugme.textContent = "gönderiliyor…";
  let etiket;
  try {
    if (!Number.isInteger(hedef)) throw "hedef bilinmiyor — sohbeti kişiler ekranından aç";
    await invoke("group_join_request", {contact: hedef});
    if (!ayniOturum(n)) return;
    sistemSatiri(
        hedef,
        "gruba katılma isteği gönderildi — bu kişi bir grubun yöneticisiyse isteğini görecek. Onaylarsa grup, kişiler ekranındaki \"Grupların\" listesinde belirir.");
    // The request may not have reached an offline administrator; another
    // only spends a message slot.
    etiket = "Tekrar iste";
  } catch (e) {
    if (!ayniOturum(n)) return;
    showError(`katılım isteği gönderilemedi: ${String(e)}`);
    etiket = "Gruba katıl";
  }
  // A chat opened meanwhile has its own button state.
  if (openContactIndex !== hedef) return;
  dugme.textContent = etiket;
  dugme.disabled = openContactIndex === null;
}

bolumler.sohbet = {
  adim7() {
    $("cm-rename").addEventListener("click", adVer);
    $("cm-del-loud").addEventListener("click", () => menuSil(true));
    $("cm-del-quiet").addEventListener("click", () => menuSil(false));
  },
  adim10() {
    $("group-join-btn").addEventListener("click", grubaKatilmaIste);
  },
  adim11() {
    $("back-btn-chat").addEventListener("click", () => bolum("kisiler", "goToContacts", false));
    $("send-form").addEventListener("submit", metinGonder);
  },
  kilitte() {
    sohbetSatirlari.clear();
    satirHedefi = null;
  },
  gelenSatir,
  gelenMedya,
  depoSayisi(index) {
    if (!Number.isInteger(index)) return -1;
    return (sohbetSatirlari.get(index) || []).length;
  },
  satirHedefi() {
    return satirHedefi;
  },
  goToChat,
  sohbetPanosunuBosalt,
  addBubble,
  medyaEkle,
  agGonderimeHazirMi,
  acikKisi,
  sistemSatiri,
};
// ▲ bölüm sohbet

// ▼ bölüm vekil: deputy panel

// The one two-step confirmation waiting: "send", "assign", "accept",
// "wipe", or "" for none.
let vekilOnay = "";
// Contacts to which a wipe command was dropped in this session: their wipe
// button stays locked (a second command would repeat the first or suggest
// that the first did not go).
const imhaBirakilanlar = new Set();

const VEKIL_ATANDI_SATIRI =
    "🔑 Bu kişiyi vekil atadın — artık hesabını uzaktan imha edebilir. Vazgeçersen: ⋮ → Vekillik → Vekilliği iptal et.";
const IMHA_BIRAKILDI_SATIRI =
    "🧨 Uzaktan imha komutu relay'e BIRAKILDI. Karşı taraf çevrimiçi olup yokladığında uygulanır; uygulandığını GÖREMEYİZ.";
const VEKIL_SAS_YOK =
    "bu kişinin GÜVENLİK NUMARASI karşılaştırılmadı — vekil atamak hesabını imha etme yetkisi vermektir; önce numarayı doğrula (aradaki bir saldırgan bu yetkiyi isteyebilir)";
const IMHA_UYARISI =
    "⚠ Bu, KARŞI TARAFIN hesabını yok etme komutudur ve geri alınamaz. Eminsen tekrar bas.";

// The guarded buttons with their normal texts.
const VEKIL_DUGMELERI = {
  "deputy-send": "Bu kişiyi vekil ata",
  "deputy-assign": "QR ile ata (yüz yüze)",
  "deputy-accept": "Vekil QR'ı gir",
  "deputy-wipe": "Bu kişinin hesabını uzaktan imha et",
};

function vekilRolu(k) {
  return k && typeof k.deputy === "string" && k.deputy !== "" ? k.deputy : "none";
}

function vekilRolSatiri(rol) {
  if (rol === "they_can_wipe_me") {
    return "⚠ Bu kişi VEKİLİN — hesabını uzaktan imha edebilir. (QR yoluyla atadıysan: yalnız OKUTTUYSA geçerli; okutup okutmadığını buradan GÖREMEYİZ.)";
  }
  if (rol === "i_can_wipe_them") {
    return "Bu kişinin vekilisin — onun hesabını uzaktan imha edebilirsin.";
  }
  return "Bu kişiyle vekillik ilişkin yok.";
}

// The deputy QR and its text hold the secret that suffices to wipe an
// account: they leave the document whenever the panel closes.
function vekilQrSil() {
  $("deputy-qr").replaceChildren();
  $("deputy-qr-text").textContent = "";
}

function dugmeleriGeriYaz(haric) {
  for (const [id, metin] of Object.entries(VEKIL_DUGMELERI)) {
    if (id === haric) continue;
    const el = $(id);
    // The locked wipe button keeps its "dropped" text.
    if (id === "deputy-wipe" && el.disabled) continue;
    el.textContent = metin;
  }
}

// Replacing an existing relation always takes two presses of the same
// button; with no relation one press runs the action.
function vekilUzerineYazOnayi(anahtar, rol, dugme, normalMetin, uyari) {
  if (rol === "none" || vekilOnay === anahtar) {
    vekilOnay = "";
    dugme.textContent = normalMetin;
    return true;
  }
  vekilOnay = anahtar;
  dugmeleriGeriYaz(dugme.id);
  dugme.textContent = "EMİN MİSİN? tekrar bas";
  log(uyari, "err");
  return false;
}

// The open chat's contact for a panel action, or null after telling why
// (or when the session ended meanwhile).
async function vekilKisisi(n) {
  const k = await bolum("sohbet", "acikKisi");
  if (!ayniOturum(n)) return null;
  if (!k) showError("açık sohbet bulunamadı");
  return k || null;
}

async function vekilCiz() {
  const n = oturumNesli;
  const k = await vekilKisisi(n);
  if (!k) return;
  const rol = vekilRolu(k);
  $("deputy-state").textContent = vekilRolSatiri(rol);
  $("deputy-clear").classList.toggle("hidden", rol === "none");
  $("deputy-wipe-row").classList.toggle("hidden", rol !== "i_can_wipe_them");
  const imha = $("deputy-wipe");
  if (imhaBirakilanlar.has(k.index)) {
    imha.disabled = true;
    imha.textContent = "✓ Komut bırakıldı (bu oturumda)";
  } else {
    imha.disabled = false;
    if (vekilOnay !== "wipe") imha.textContent = VEKIL_DUGMELERI["deputy-wipe"];
  }
}

function paneliAc() {
  menuKapat();
  vekilOnay = "";
  for (const [id, metin] of Object.entries(VEKIL_DUGMELERI)) $(id).textContent = metin;
  vekilQrSil();
  $("deputy-note").textContent = "";
  $("deputy-box").classList.remove("hidden");
  vekilCiz();
}

function paneliKapat() {
  vekilQrSil();
  $("deputy-note").textContent = "";
  $("deputy-box").classList.add("hidden");
}

async function vekilAta() {
  const dugme = $("deputy-send");
  const n = oturumNesli;
  const k = await vekilKisisi(n);
  if (!k) return;
  if (k.sas_verified !== true) {
    showError(VEKIL_SAS_YOK);
    return;
  }
  if (!vekilUzerineYazOnayi(
          "send", vekilRolu(k), dugme, VEKIL_DUGMELERI["deputy-send"],
          "⚠ Bu kişiyle ZATEN bir vekillik ilişkin var. Yeni atama onu SİLER. Eminsen düğmeye tekrar bas.")) {
    return;
  }
  dugme.disabled = true;
  try {
    await invoke("assign_deputy", {index: k.index});
    if (ayniOturum(n)) {
      $("deputy-note").textContent =
          "Vekil atandı ve KARŞI TARAFA BİLDİRİLDİ — artık hesabını uzaktan imha edebilir. Vazgeçersen 'Vekilliği iptal et'.";
      dugme.textContent = "✓ Vekil atandı — yeniden atamak için bas";
      bolum("sohbet", "sistemSatiri", k.index, VEKIL_ATANDI_SATIRI);
      vekilCiz();
      bolum("kisiler", "kisiListesiniCiz");
    }
  } catch (e) {
    if (ayniOturum(n)) showError(`vekil atanamadı: ${e && e.message ? e.message : String(e)}`);
  }
  dugme.disabled = false;
}

async function vekilQrAta() {
  const dugme = $("deputy-assign");
  const n = oturumNesli;
  const k = await vekilKisisi(n);
  if (!k) return;
  if (!vekilUzerineYazOnayi(
          "assign", vekilRolu(k), dugme, VEKIL_DUGMELERI["deputy-assign"],
          "⚠ Bu kişiyle ZATEN bir vekillik ilişkin var. Yeni atama onu SİLER ve eski QR geçersiz olur. Eminsen düğmeye tekrar bas.")) {
    return;
  }
  let qr;
  try {
    qr = await invoke("create_deputy_qr", {index: k.index});
  } catch (e) {
    if (ayniOturum(n)) showError(`vekil ataması yapılamadı: ${String(e)}`);
    return;
  }
  // The secret is drawn only while the panel still stands for this contact.
  const yerinde = () => ayniOturum(n) && openContactIndex === k.index &&
      !$("deputy-box").classList.contains("hidden");
  if (!yerinde()) return;
  await showQr("deputy-qr", String(qr));
  if (!yerinde()) {
    vekilQrSil();
    return;
  }
  $("deputy-qr-text").textContent = String(qr);
  $("deputy-note").textContent =
      "Vekil QR'ı hazır — karşı taraf OKUTANA/GİRENE KADAR geçerli DEĞİL. Okuttuğunu buradan göremeyiz; ona sor. Bu QR'ı YALNIZ yüz yüze göster. Vazgeçersen 'Vekilliği iptal et'.";
  vekilCiz();
}

async function vekilQrKabul() {
  const dugme = $("deputy-accept");
  const n = oturumNesli;
  const k = await vekilKisisi(n);
  if (!k) return;
  if (!vekilUzerineYazOnayi(
          "accept", vekilRolu(k), dugme, VEKIL_DUGMELERI["deputy-accept"],
          "⚠ Bu kişiyle ZATEN bir vekillik ilişkin var. Girilecek QR onu SİLER. Eminsen düğmeye tekrar bas.")) {
    return;
  }
  const cevap = window.prompt(
      "Seni vekil atayan kişinin EKRANINDAKİ dizeyi gir (vellmoran://d/...).\n\n⚠️ Bu dizeyi YÜZ YÜZE al. Mesajla/e-postayla gelen bir dizeyi buraya yazmak, araya gireni vekil yapmak demektir.");
  if (cevap === null || cevap.trim() === "") return;
  try {
    await invoke("accept_deputy_qr", {index: k.index, qr: cevap.trim()});
  } catch (e) {
    if (ayniOturum(n)) showError(`vekil QR'ı kabul edilmedi: ${String(e)}`);
    return;
  }
  if (!ayniOturum(n)) return;
  $("deputy-note").textContent =
      "Vekilliği kabul ettin — bu kişinin hesabını uzaktan imha edebilirsin.";
  vekilCiz();
  bolum("kisiler", "kisiListesiniCiz");
}

async function vekilligiIptal() {
  const n = oturumNesli;
  const k = await vekilKisisi(n);
  if (!k) return;
  try {
    await invoke("clear_deputy", {index: k.index});
  } catch (e) {
    if (ayniOturum(n)) showError(`vekillik iptal edilemedi: ${String(e)}`);
    return;
  }
  if (!ayniOturum(n)) return;
  vekilQrSil();
  $("deputy-note").textContent = "Vekillik iptal edildi (sır silindi — eski QR artık geçersiz).";
  vekilCiz();
  bolum("kisiler", "kisiListesiniCiz");
}

async function uzaktanImha() {
  const dugme = $("deputy-wipe");
  const n = oturumNesli;
  const k = await vekilKisisi(n);
  if (!k) return;
  if (vekilOnay !== "wipe") {
    vekilOnay = "wipe";
    dugmeleriGeriYaz("deputy-wipe");
    dugme.textContent = "EMİN MİSİN? Hesabını imha et";
    log(IMHA_UYARISI, "err");
    return;
  }
  vekilOnay = "";
  dugme.textContent = "gönderiliyor…";
  dugme.disabled = true;
  try {
    await invoke("send_wipe_to_appointer", {index: k.index});
  } catch (e) {
    if (ayniOturum(n)) {
      showError(`imha komutu GÖNDERİLEMEDİ: ${
          String(
              e)}. Karşı tarafta hiçbir şey olmadı — kendi bağlantını kontrol edip tekrar dene.`);
    }
    // Only a failure opens it again.
    dugme.textContent = VEKIL_DUGMELERI["deputy-wipe"];
    dugme.disabled = false;
    return;
  }
  if (!ayniOturum(n)) return;
  imhaBirakilanlar.add(k.index);
  // Dropped, never "deleted": there is no delivery receipt, since one would
  // tell who is online when.
  $("deputy-note").textContent =
      "Komut BIRAKILDI. Karşı taraf çevrimiçi olup yokladığında uygulanacak. ⚠️ Uygulandığını GÖREMEYİZ — bu araçta teslim/okundu bildirimi yoktur. Cihazı ağdan koparılmışsa (uçak modu; el konulmuş cihazlarda standart) komut hiç ulaşmayabilir.";
  dugme.textContent = "✓ Komut bırakıldı (bu oturumda)";
  bolum("sohbet", "sistemSatiri", k.index, IMHA_BIRAKILDI_SATIRI);
}

// "qv-deputy-wiped": the user's own deputy wiped this account. No vault is
// left to unlock, so the screen becomes a first start and the parts of the
// wipe left undone are shown now, never passed off as done.
function vekilSilindi(satirlar) {
  let liste;
  if (Array.isArray(satirlar)) {
    liste = satirlar.map((s) => String(s));
  } else {
    liste = satirlar === null || satirlar === undefined ? [] : [String(satirlar)];
  }
  const ilk =
      liste.length > 0 && liste[0] !== "" ? liste[0] : "vekil uzaktan imha komutu uygulandı";
  bolum("kilit", "onLocked", ilk);
  bolum("giris", "ilkAcilisGoster");
  for (const satir of liste.slice(1)) showError(satir);
}

bolumler.vekil = {
  adim7() {
    $("cm-deputy").addEventListener("click", paneliAc);
  },
  adim11() {
    $("deputy-send").addEventListener("click", vekilAta);
    $("deputy-assign").addEventListener("click", vekilQrAta);
    $("deputy-accept").addEventListener("click", vekilQrKabul);
    $("deputy-clear").addEventListener("click", vekilligiIptal);
    $("deputy-wipe").addEventListener("click", uzaktanImha);
    $("deputy-close").addEventListener("click", paneliKapat);
  },
  kilitte() {
    vekilOnay = "";
    imhaBirakilanlar.clear();
  },
  vekilSilindi,
  paneliKapat,
  imhaUnut(index) {
    imhaBirakilanlar.delete(index);
  },
};
// ▲ bölüm vekil

// ▼ bölüm gruplar: group screens
const GRUP_ADI_TAVANI_BAYT = 32;
const UYE_ADI_TAVANI_BAYT = 24;
// A group's rows are capped like a chat's: any member can post, so an
// unbounded store would let one member grow this page's memory at will.
const GRUP_SATIR_TAVANI = 500;
const UYE_CIKARILDI_METNI =
    "üye çıkarıldı ve yeni epoch yayımlandı. ⚠ Diğer üyeler bunu bir sonraki eşitlemede (grup sayına göre ~10-40 dk) görür; o ana kadar GÖNDERDİKLERİ mesajları çıkardığın kişi HÂLÂ OKUYABİLİR.";
const UYE_CIKARMA_BILDIRILDI =
    " · bildirim relay'e BIRAKILDI — çıkardığın kişi 7 GÜN içinde bağlanırsa görecek (görüp görmediğini öğrenmenin yolu yok).";
const UYE_CIKARMA_BILDIRILEMEDI =
    " · ⚠ bildirim BIRAKILAMADI (ağ yok ya da o üye v16 öncesi bir kayıtta) — TEKRAR DENENMEYECEK; onun ekranında grup sessizce durup kalacak.";

const groupLines = new Map();      // group index → row records, oldest first
let activeGroup = null;            // index of the open group
let aktifGrupKaydi = null;         // its group_list entry
const grupKayitlari = new Map();   // group index → latest group_list entry
const grupEtiketleri = new Map();  // group index → mentions while closed
const arkadasEklendi = new Set();  // "group:member" added as friends
let grupSayisi = 0;

// Media sources are data URLs of the two kinds the system makes; anything
// else is drawn as its note alone.
function grupResimKaynagiMi(src) {
  return typeof src === "string" && src.startsWith("data:image/jpeg;base64,");
}
function grupSesKaynagiMi(src) {
  return typeof src === "string" && /^data:audio\/[a-z0-9.+-]+(;[a-z0-9.=+-]+)*;base64,/i.test(src);
}

function grupAdi(g) {
  return g && typeof g.name === "string" && g.name !== "" ? g.name : "Grup " + (g ? g.index : "");
}

// The member's own chosen name, or "" — never one made up by the page.
function uyeAdi(gidx, i) {
  const g = grupKayitlari.get(gidx);
  const ad = g && Array.isArray(g.memberNames) ? g.memberNames[i] : undefined;
  return typeof ad === "string" ? ad : "";
}

function uyeEtiketi(gidx, i) {
  const ad = uyeAdi(gidx, i);
  return ad !== "" ? ad + " (üye " + i + ")" : "üye " + i;
}

function benimAdim(g) {
  if (!g || g.myIdx === null || g.myIdx === undefined || !Array.isArray(g.memberNames)) return "";
  const ad = g.memberNames[g.myIdx];
  return typeof ad === "string" ? ad : "";
}

// Stores a group row; the oldest go past the cap. Answers the record.
function grupSatiriSakla(idx, kayit) {
  let satirlar = groupLines.get(idx);
  if (!satirlar) {
    satirlar = [];
    groupLines.set(idx, satirlar);
  }
  satirlar.push(kayit);
  while (satirlar.length > GRUP_SATIR_TAVANI) satirlar.shift();
  return kayit;
}

// Everything of a session's groups leaves memory at a lock.
function grupDepolariniBosalt() {
  groupLines.clear();
  grupKayitlari.clear();
  grupEtiketleri.clear();
  arkadasEklendi.clear();
  activeGroup = null;
  aktifGrupKaydi = null;
  grupSayisi = 0;
}


// Activity times of groups live beside the contacts' (key "g" + index), so
// the two lists sort by one rule.
const grupEtkinlikAnahtari = (idx) => "g" + idx;
function grupEtkinlikYaz(anahtar) {
  bolum("kisiler", "etkinlikYaz", anahtar);
}
function grupEtkinlikOku(anahtar) {
  const t = bolum("kisiler", "etkinlikOku", anahtar);
  return typeof t === "number" ? t : 0;
}
function kisilereGit() {
  return Promise.resolve(bolum("kisiler", "goToContacts", false));
}
// The bubble on the board that shows a record now (a record is drawn
// again when its group is reopened; a send result updates the latest).
const grupBaloncugu = new WeakMap();


function grupSatiriCiz(kayit) {
  const pano = $("group-messages");
  const balon = document.createElement("div");
  balon.className = "bubble " + kayit.sinif;
  if (kayit.kim) {
    const kim = document.createElement("span");
    kim.className = "kim";
    kim.textContent = kayit.kim;
    balon.appendChild(kim);
  }
  if (kayit.tur === "medya") {
    const not = document.createElement("div");
    not.className = "media-note";
    not.textContent = kayit.not;
    balon.appendChild(not);
    const benim = kayit.sinif.split(" ").includes("out");
    const hata = (gelen, giden) => () => showError(benim ? giden : gelen);
    if (kayit.kind === "image" && grupResimKaynagiMi(kayit.src)) {
      const img = document.createElement("img");
      img.className = "media-img";
      img.alt = kayit.not;
      img.draggable = false;
      img.addEventListener("contextmenu", (e) => e.preventDefault());
      img.addEventListener(
          "error",
          hata(
              "gelen grup fotoğrafı gösterilemedi (biçim ya da tarayıcı kısıtı)",
              "gönderilen medya yerelde gösterilemedi (biçim kısıtı)",
              ),
      );
      img.src = kayit.src;
      balon.appendChild(img);
    } else if (kayit.kind === "audio" && grupSesKaynagiMi(kayit.src)) {
      const ses = document.createElement("audio");
      ses.controls = true;
      ses.setAttribute("controlsList", "nodownload noplaybackrate noremoteplayback");
      ses.setAttribute("disablepictureinpicture", "");
      ses.setAttribute("disableremoteplayback", "");
      ses.disableRemotePlayback = true;
      ses.addEventListener("contextmenu", (e) => e.preventDefault());
      ses.addEventListener(
          "error",
          hata(
              "gelen grup ses kaydı çalınamadı (biçim ya da tarayıcı kısıtı)",
              "gönderilen medya yerelde gösterilemedi (biçim kısıtı)",
              ),
      );
      ses.src = kayit.src;
      balon.appendChild(ses);
    }
  } else {
    const metin = document.createElement("span");
    metin.className = "bubble-text";
    metin.textContent = kayit.metin;
    balon.appendChild(metin);
  }
  if (kayit.isaretSinif) {
    const isaret = document.createElement("span");
    isaret.className = kayit.isaretSinif;
    isaret.textContent = kayit.isaretMetin;
    balon.appendChild(isaret);
  }
  grupBaloncugu.set(kayit, balon);
  pano.appendChild(balon);
  while (pano.childElementCount > GRUP_SATIR_TAVANI) pano.firstElementChild.remove();
  pano.scrollTop = pano.scrollHeight;
  return balon;
}

function grupKaydiEkle(idx, kayit) {
  grupSatiriSakla(idx, kayit);
  grupEtkinlikYaz(grupEtkinlikAnahtari(idx));
  return idx === activeGroup ? grupSatiriCiz(kayit) : null;
}

function groupLog(idx, text) {
  return grupKaydiEkle(
      idx, {tur: "metin", sinif: "sys", metin: text, kim: "", isaretSinif: "", isaretMetin: ""});
}

function groupMedia(idx, m) {
  if (idx !== activeGroup) {
    groupLog(idx, "[medya geldi: " + m.note + "] — grubu aç ve tekrar iste");
    return null;
  }
  return grupKaydiEkle(idx, {
    tur: "medya",
    sinif: m.mine ? "out" : "in",
    kind: m.kind,
    src: m.src,
    not: m.note,
    kim: "",
    isaretSinif: m.mine ? "tick" : "",
    isaretMetin: m.mine ? "✓" : "",
  });
}

async function renderGroups() {
  if (sessionLocked) return;
  const oturum = oturumNesli;
  let groups = [];
  let reqs = [];
  try {
    const g = await invoke("group_list");
    if (Array.isArray(g)) groups = g;
  } catch (e) {
    if (!ayniOturum(oturum)) return;
    showError("gruplar alınamadı: " + String(e));
  }
  try {
    const r = await invoke("group_join_reqs");
    if (Array.isArray(r)) reqs = r;
  } catch (e) {
    if (!ayniOturum(oturum)) return;
    showError("gruplar alınamadı: " + String(e));
  }
  if (!ayniOturum(oturum)) return;
  const liste = $("groups-list");
  liste.replaceChildren();
  grupSayisi = groups.length;
  $("groups-empty")
      .classList.toggle("hidden", groups.length > 0 || liste.classList.contains("hidden"));
  const sirali = groups.map((g, i) => ({g, i, t: grupEtkinlikOku(grupEtkinlikAnahtari(g.index))}))
                     .sort((a, b) => b.t - a.t || a.i - b.i)
                     .map((x) => x.g);
  grupKayitlari.clear();
  for (const g of groups) grupKayitlari.set(g.index, g);
  for (const g of sirali) {
    const satir = document.createElement("div");
    satir.className = "contact-row";
    satir.setAttribute("role", "button");
    satir.tabIndex = 0;
    satir.dataset.grup = String(g.index);
    const ad = document.createElement("span");
    ad.className = "contact-name";
    let adMetni = grupAdi(g);
    if (g.isAdmin) adMetni += " · yönetici sensin";
    const anma = grupEtiketleri.get(g.index) || 0;
    if (anma > 0) {
      adMetni += " · @ " + anma + " kez anıldın";
      ad.classList.add("mention");
    }
    ad.textContent = adMetni;
    const durum = document.createElement("span");
    durum.className = "contact-fp";
    let durumMetni = g.name ? "Grup " + g.index + " · " : "";
    durumMetni += "epoch " + g.epoch + " · " + g.members + " üye";
    if (!g.unlocked) durumMetni += " · ⚠ sır elde değil (eşitle)";
    if (g.gaps > 0) durumMetni += " · ⚠ " + g.gaps + " mesaj eksik olabilir";
    durum.textContent = durumMetni;
    satir.append(ad, durum);
    if (g.adminShouldRefresh === true) {
      const uyari = document.createElement("span");
      uyari.className = "contact-fp danger-text grup-tazele";
      uyari.textContent = "⚠ Erişim EN ERKEN " + g.adminDaysLeft +
          " gün sonra biter — tazelemek için grubu eşitle; süre dolarsa grup kurtarılamaz (roster yalnız kutunun içinde yaşıyor).";
      satir.appendChild(uyari);
    }
    satir.addEventListener("click", () => goToGroup(g));
    satir.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        goToGroup(g);
      }
    });
    liste.appendChild(satir);
  }
  const istekler = $("join-reqs");
  istekler.replaceChildren();
  if (reqs.length > 0) {
    const not = document.createElement("div");
    not.className = "contact-fp danger-text";
    not.textContent =
        "👥 " + reqs.length + " katılım isteği bekliyor — grubu aç, ⚙ Grup ayarları'ndan onayla";
    istekler.appendChild(not);
  }
}

function grupPaneliGoster(hangisi) {
  $("group-members-panel").classList.toggle("hidden", hangisi !== "uyeler");
  $("group-settings-panel").classList.toggle("hidden", hangisi !== "ayarlar");
  $("group-info-btn").setAttribute("aria-expanded", hangisi === "ayarlar" ? "true" : "false");
  $("group-title").setAttribute("aria-expanded", hangisi === "uyeler" ? "true" : "false");
}

function grupDurumMetni(g) {
  return "epoch " + g.epoch + " · " + g.members + " üye";
}

async function goToGroup(g) {
  if (sessionLocked || !g) return;
  const oturum = oturumNesli;
  activeGroup = g.index;
  aktifGrupKaydi = g;
  grupKayitlari.set(g.index, g);
  // The count goes when the group opens; the row beside it follows.
  const anilmisti = grupEtiketleri.delete(g.index);
  $("group-myname-input").value = benimAdim(g);
  $("group-title").textContent = grupAdi(g) + (g.isAdmin ? " (yönetici)" : "");
  $("group-rename-row").classList.toggle("hidden", !g.isAdmin);
  $("group-name-input").value = g.isAdmin ? g.name || "" : "";
  $("group-state").textContent = g.unlocked ? grupDurumMetni(g) : "⚠ Grup sırrı elde değil — ⟳";
  $("group-members-state").textContent = g.members + " üye · üye 0 = yönetici";
  let bilgi = grupDurumMetni(g);
  if (!g.unlocked) bilgi += " · ⚠ sır elde değil";
  if (g.gaps > 0) bilgi += " · ⚠ " + g.gaps + " mesaj eksik olabilir";
  if (g.adminShouldRefresh === true)
    bilgi += " · ⚠ Erişim EN ERKEN " + g.adminDaysLeft +
        " gün sonra biter — tazelemek için ⟳; süre dolarsa grup kurtarılamaz (roster yalnız kutunun içinde yaşıyor)";
  $("group-info-state").textContent = bilgi;
  grupPaneliGoster(null);
  $("group-messages").replaceChildren();
  for (const kayit of groupLines.get(g.index) || []) grupSatiriCiz(kayit);

  const uyeler = $("group-members");
  uyeler.replaceChildren();
  let istekler = [];
  try {
    const r = await invoke("group_friend_requests");
    if (Array.isArray(r)) istekler = r.filter((x) => x && x.groupIndex === g.index);
  } catch (e) {
    istekler = [];
  }
  if (!ayniOturum(oturum) || activeGroup !== g.index) return;
  for (const r of istekler) uyeler.appendChild(arkadasIstegiSatiri(g, r));
  for (let i = 0; i < g.members; i++) uyeler.appendChild(uyeSatiri(g, i));

  const ayril = $("group-leave-btn");
  ayril.textContent = g.isAdmin ? "Grubu dağıt" : "Gruptan ayrıl";
  ayril.disabled = false;
  $("group-retry-row").classList.toggle("hidden", g.pendingPublish !== true);
  showOnly("group-screen");
  if (anilmisti) await renderGroups();
  await grupIstekleriniCiz(g);
}

function arkadasIstegiSatiri(g, r) {
  const satir = document.createElement("div");
  satir.className = "member-row friend-req";
  const metin = document.createElement("span");
  metin.textContent = "👥 " +
      (typeof r.fromName === "string" && r.fromName !== "" ? r.fromName : "üye " + r.fromIdx) +
      " seni eklemek istiyor";
  const kabul = document.createElement("button");
  kabul.type = "button";
  kabul.textContent = "kabul";
  const reddet = document.createElement("button");
  reddet.type = "button";
  reddet.textContent = "reddet";
  kabul.addEventListener("click", async () => {
    await dugmeKomutu(
        kabul, "kabul: ", () => invoke("group_friend_accept", {index: g.index, fromIdx: r.fromIdx}),
        async () => {
          arkadasEklendi.add(g.index + ":" + r.fromIdx);
          log("✓ kişi eklendi — Kişiler listende.");
          await grupYenidenAc(g.index);
        },
        {geriAc: "hatada"});
  });
  reddet.addEventListener("click", async () => {
    const oturum = oturumNesli;
    try {
      await invoke("group_friend_reject", {index: g.index, fromIdx: r.fromIdx});
    } catch (e) {
      // a rejected request is dropped quietly, whatever the answer
    }
    if (!ayniOturum(oturum)) return;
    await grupYenidenAc(g.index);
  });
  satir.append(metin, kabul, reddet);
  return satir;
}

// Opens the group again from a fresh list, so its rows and buttons
// follow what the action changed.
async function grupYenidenAc(idx) {
  const oturum = oturumNesli;
  let groups = [];
  try {
    groups = await invoke("group_list");
  } catch (e) {
    if (ayniOturum(oturum)) showError("gruplar alınamadı: " + String(e));
    return;
  }
  if (!ayniOturum(oturum)) return;
  const g = Array.isArray(groups) ? groups.find((x) => x && x.index === idx) : undefined;
  if (g) await goToGroup(g);
}

function uyeSatiri(g, i) {
  const satir = document.createElement("div");
  satir.className = "member-row";
  const ad = document.createElement("span");
  let metin = uyeEtiketi(g.index, i);
  if (i === 0 && g.isAdmin)
    metin += " — sen (yönetici)";
  else if (i === 0)
    metin += " — yönetici";
  else if (i === g.myIdx)
    metin += " — sen";
  ad.textContent = metin;
  satir.appendChild(ad);
  if (i === g.myIdx) return satir;
  if (arkadasEklendi.has(g.index + ":" + i)) {
    const eklendi = document.createElement("span");
    eklendi.className = "eklendi";
    eklendi.textContent = "✓ eklendi";
    satir.appendChild(eklendi);
  } else {
    const ekle = document.createElement("button");
    ekle.type = "button";
    ekle.textContent = "arkadaş ekle";
    ekle.addEventListener("click", async () => {
      await dugmeKomutu(
          ekle, "arkadaş isteği: ",
          () => invoke("group_friend_request", {index: g.index, memberIdx: i}), () => {
            log("arkadaş isteği gönderildi — karşı taraf kabul edince kişilerinde görünür.");
          }, {geriAc: "hatada"});
    });
    satir.appendChild(ekle);
  }
  if (g.isAdmin && i > 0) {
    const cikar = document.createElement("button");
    cikar.type = "button";
    cikar.className = "danger";
    cikar.textContent = "çıkar";
    cikar.addEventListener("click", () => uyeCikar(g, i, cikar));
    satir.appendChild(cikar);
  }
  return satir;
}

async function uyeCikar(g, i, btn) {
  // The list may be stale: the question names the member as well as the
  // position, so the administrator sees whom the number points at now.
  const ad = uyeAdi(g.index, i);
  const soru = "Üye " + i + " (" + (ad !== "" ? ad : "ad seçmemiş") +
      ") gruptan çıkarılsın mı?\n\nYeni epoch yayımlanır; o kişi bundan sonraki mesajları OKUYAMAZ. Geçmişi zaten okumuştu.";
  if (!window.confirm(soru)) return;
  await dugmeKomutu(
      btn, "üye çıkarma: ", () => invoke("group_remove_member", {index: g.index, memberIdx: i}),
      async (bildirildi) => {
        log(UYE_CIKARILDI_METNI +
            (bildirildi === true ? UYE_CIKARMA_BILDIRILDI : UYE_CIKARMA_BILDIRILEMEDI));
        await kisilereGit();
      },
      {hatada: renderGroups, geriAc: "hatada"});
}

async function grupIstekleriniCiz(g) {
  if (sessionLocked || !g) return;
  const oturum = oturumNesli;
  const kutu = $("group-join-reqs");
  const ipucu = $("group-join-hint");
  kutu.replaceChildren();
  let reqs = [];
  if (g.isAdmin) {
    try {
      const r = await invoke("group_join_reqs");
      if (Array.isArray(r)) reqs = r;
    } catch (e) {
      if (!ayniOturum(oturum)) return;
      showError("katılım istekleri okunamadı: " + String(e));
    }
  }
  const groups = [...grupKayitlari.values()];
  if (!ayniOturum(oturum) || activeGroup !== g.index) return;
  kutu.replaceChildren();
  ipucu.classList.toggle("hidden", reqs.length === 0);
  ipucu.textContent = reqs.length > 0 ?
      "👥 " + reqs.length + " katılım isteği bekliyor — onaylamak için ⚙ Grup ayarları" :
      "";
  $("group-join-box").classList.toggle("hidden", !g.isAdmin);
  $("group-join-empty").classList.toggle("hidden", reqs.length > 0);
  const yenile = async () => {
    await renderGroups();
    if (activeGroup === g.index) await grupIstekleriniCiz(g);
  };
  for (const r of reqs) kutu.appendChild(katilimIstegiSatiri(r, groups, yenile));
}

function katilimIstegiSatiri(r, groups, sonra) {
  const kisiler = Array.isArray(window.__qvContacts) ? window.__qvContacts : [];
  const kisi = kisiler.find((c) => c && c.index === r.contact);
  const satir = document.createElement("div");
  satir.className = "join-req";
  const baslik = document.createElement("div");
  baslik.className = "contact-name";
  baslik.textContent = "Katılım isteği — " + (kisi ? kisi.label : "kişi " + r.contact);
  const durum = document.createElement("div");
  durum.className = "contact-fp";
  durum.textContent =
      (kisi ? kisi.fingerprint +
               (kisi.sas_verified ? " · ✓ numara doğrulandı" : " · ⚠ numara DOĞRULANMADI") + " · " :
              "") +
      "onaylarsan roster'a eklenir ve yeni epoch yayımlanır";
  satir.append(baslik, durum);
  const yonetilen = groups.find((x) => x && x.isAdmin === true);
  if (!yonetilen) {
    const not = document.createElement("div");
    not.className = "contact-fp";
    not.textContent =
        "Bu kişi seni bir gruba almanı istiyor ama senin yönettiğin bir grup yok. Önce \"Grup kur\" ile yönetici ol, sonra bu isteği onaylayabilirsin.";
    satir.appendChild(not);
  }
  const reddet = document.createElement("button");
  reddet.type = "button";
  reddet.textContent = "reddet";
  const al = document.createElement("button");
  al.type = "button";
  al.textContent = "gruba al";
  al.disabled = !yonetilen;
  al.addEventListener("click", async () => {
    if (!yonetilen) {
      showError("yöneticisi olduğun bir grup yok");
      return;
    }
    await dugmeKomutu(
        al, "üye alma: ", () => invoke("group_admit", {index: yonetilen.index, contact: r.contact}),
        async () => {
          log("üye gruba alındı ve zincir kökü gönderildi");
          await sonra();
        },
        {
          hatada: async () => {
            try {
              await sonra();
            } catch (e2) {
              // the refresh's own failure is not the user's news here
            }
          },
          geriAc: "hatada",
        });
  });
  reddet.addEventListener("click", async () => {
    await dugmeKomutu(
        reddet, "istek düşürülemedi: ",
        () => invoke("group_join_req_dismiss", {contact: r.contact}), async () => {
          log("katılım isteği reddedildi (karşı tarafa bildirilmedi)");
          await sonra();
        }, {geriAc: "hatada"});
  });
  const dugmeler = document.createElement("div");
  dugmeler.className = "dugmeler";
  dugmeler.append(reddet, al);
  satir.appendChild(dugmeler);
  return satir;
}

async function grupOlustur() {
  await dugmeKomutu(
      $("group-create-btn"), "grup kurulamadı: ", () => invoke("group_create"), async (idx) => {
        log("grup kuruldu (yerel indeks " + idx + ")");
        await kisilereGit();
      });
}

// The name typed in field `alanId`, trimmed; null, with `uyari(bayt)` on
// the error band, when it is longer than `tavan` bytes.
function sinirliAd(alanId, tavan, uyari) {
  const ad = $(alanId).value.trim();
  const bayt = utf8Bayt(ad);
  if (bayt > tavan) {
    showError(uyari(bayt));
    return null;
  }
  return ad;
}

async function grupAdiYayimla() {
  const g = aktifGrupKaydi;
  if (!g) return;
  const ad = sinirliAd(
      "group-name-input", GRUP_ADI_TAVANI_BAYT,
      (bayt) => "grup adı en çok 32 bayt (Türkçe harfler 2 bayt): " + bayt + " bayt");
  if (ad === null) return;
  await dugmeKomutu(
      $("group-rename-btn"),
      "grup adı: ", () => invoke("group_rename", {index: g.index, name: ad}), async () => {
        log("grup adı yayımlandı — üyeler bir sonraki eşitlemede görür");
        if (aktifGrupKaydi && aktifGrupKaydi.index === g.index) {
          aktifGrupKaydi.name = ad;
          $("group-title").textContent =
              grupAdi(aktifGrupKaydi) + (aktifGrupKaydi.isAdmin ? " (yönetici)" : "");
        }
        await renderGroups();
      }, {hatada: renderGroups});
}

async function adimiGonder() {
  const g = aktifGrupKaydi;
  if (!g) return;
  const ad = sinirliAd(
      "group-myname-input", UYE_ADI_TAVANI_BAYT,
      (bayt) => "ad en çok 24 bayt (Türkçe harfler 2 bayt): " + bayt + " bayt");
  if (ad === null) return;
  await dugmeKomutu(
      $("group-myname-btn"),
      "adım: ", () => invoke("group_set_my_name", {index: g.index, name: ad}), async (dogrudan) => {
        log(
            dogrudan === true ? "adın yayımlandı — üyeler bir sonraki eşitlemede görür" :
                                "adın yöneticiye gönderildi — yönetici yayımlayınca herkes görür",
        );
        await renderGroups();
      });
}

async function yenidenYayimla() {
  const g = aktifGrupKaydi;
  if (!g) return;
  await dugmeKomutu(
      $("group-retry-btn"),
      "yeniden yayım: ", () => invoke("group_retry_publish", {index: g.index}), async (yapildi) => {
        log(yapildi === true ? "kutu yayımlandı — üyelik değişimi UYGULANDI" :
                               "bekleyen yayın yok");
        $("group-retry-row").classList.add("hidden");
        await renderGroups();
      });
}

async function grupTerk(g, btn, sonra) {
  if (!g) return;
  const soru = g.isAdmin ? "Grup " + g.index +
          " DAĞITILSIN mı? Bütün üyeler çıkarılır ve grup senden de silinir. Geri alınamaz." :
                           "Grup " + g.index +
          "'ten ayrılasın mı? Geri dönmek için yöneticinin seni yeniden alması gerekir. Geri alınamaz.";
  if (!window.confirm(soru)) return;
  const oturum = oturumNesli;
  btn.disabled = true;
  try {
    if (g.isAdmin) {
      const cikarildi = await invoke("group_disband", {index: g.index, force: false});
      if (!ayniOturum(oturum)) return;
      log(
          cikarildi === true ?
              "grup dağıtıldı — üyeler çıkarıldı ve bunu bir sonraki eşitlemede görecekler" :
              "grup senden silindi ama üyeler ÇIKARILAMADI (ağ) — kutuyu yoklamayı sürdürürler",
      );
    } else {
      const bildirildi = await invoke("group_leave", {index: g.index});
      if (!ayniOturum(oturum)) return;
      log(
          bildirildi === true ?
              "gruptan ayrıldın ve yönetici bilgilendirildi" :
              "gruptan ayrıldın — ⚠️ yönetici BİLGİLENDİRİLEMEDİ (ağ); seni roster'da görmeye devam edebilir",
      );
    }
    await sonra();
    return;
  } catch (e) {
    if (!ayniOturum(oturum)) return;
    if (g.isAdmin && String(e).includes("zorla sil")) {
      const zorla = window.confirm(
          "Kutu yayımlanamadı; çekirdek üyelik değişimini UYGULAMADI. Grubu yine de ZORLA silelim mi?\n\nÜyeler haber ALAMAZ: kutuyu yoklamayı sürdürürler ve seni yönetici sanmaya devam ederler. Geri alınamaz.",
      );
      if (zorla) {
        try {
          await invoke("group_disband", {index: g.index, force: true});
          if (!ayniOturum(oturum)) return;
          log("grup ZORLA silindi — üyeler haber alamadı");
          await sonra();
          return;
        } catch (e2) {
          if (!ayniOturum(oturum)) return;
          showError("zorla silme: " + String(e2));
        }
      }
    }
    showError((g.isAdmin ? "grup dağıtma: " : "gruptan ayrılma: ") + String(e));
    await renderGroups();
    btn.disabled = false;
  }
}

async function grupEsitle() {
  if (activeGroup === null) return;
  const idx = activeGroup;
  await dugmeKomutu(
      $("group-sync-btn"), "eşitlenemedi: ", () => invoke("group_sync", {index: idx}),
      async (s, oturum) => {
        const durum = s && s.status;
        if (durum === "updated")
          groupLog(idx, "— üyelik değişti: epoch " + s.epoch + ", " + s.members + " üye —");
        else if (durum === "reloaded")
          groupLog(idx, "— grup sırrı yeniden yüklendi: epoch " + s.epoch + " —");
        else if (durum === "removed") {
          showError("Bu gruptan çıkarıldın.");
          activeGroup = null;
          await kisilereGit();
          return;
        } else if (durum === "notPublished")
          showError(
              "Grup erişimi yenilenmedi: yönetici en az iki penceredir kutuyu yayımlamamış. Yönetici uygulamayı 3 günde bir açarsa erişim kendiliğinden yenilenir; 7 günü aşarsa bu grup kurtarılamaz ve yeniden kurulması gerekir.",
          );
        else if (durum === "needsBootstrap")
          showError("Grup zinciri koptu — yöneticiden tekrar davet istemen gerekiyor.");
        else if (durum === "fork")
          showError(
              "Grup kutusu roster ZİNCİRİNE bağlanmıyor (çatal): yönetici anahtarı ele geçirilmiş ya da relay sana ayrı bir tarih sunuyor olabilir. Kutu UYGULANMADI — yöneticiyle başka bir kanaldan konuş.",
          );
        else if (durum === "quarantined")
          showError(
              "Grup kutusu okundu ama senin sarmalını taşımıyor (epoch " + s.epoch +
                  "). Grup çalışmaya devam ediyor; yönetici seni yeni epoch'a eklememiş olabilir. Sürerse yöneticiden yeniden eklenmeni iste.",
          );
        let groups = [];
        try {
          groups = await invoke("group_list");
        } catch (e) {
          groups = [];
        }
        if (!ayniOturum(oturum)) return;
        const g = Array.isArray(groups) ? groups.find((x) => x && x.index === idx) : undefined;
        if (g && activeGroup === idx) {
          grupKayitlari.set(idx, g);
          aktifGrupKaydi = g;
          $("group-state").textContent =
              g.unlocked ? grupDurumMetni(g) : "⚠ Grup sırrı hâlâ elde değil.";
        }
        // The rows open their group with the entry they were drawn from:
        // drawn again, they carry what the sync brought (name, roster), not
        // the group as it was before it.
        await renderGroups();
      });
}

async function sendGroup() {
  if (activeGroup === null) return;
  const alan = $("group-input");
  const text = alan.value.trim();
  if (text === "") return;
  const idx = activeGroup;
  const oturum = oturumNesli;
  if ((await bolum("sohbet", "agGonderimeHazirMi")) === false) {
    if (ayniOturum(oturum)) showError(AG_KAPALI_METNI);
    return;
  }
  if (!ayniOturum(oturum) || activeGroup !== idx) return;
  alan.value = "";
  const kayit = {
    tur: "metin",
    sinif: "out pending",
    metin: text,
    kim: "",
    isaretSinif: "spin",
    isaretMetin: ""
  };
  grupKaydiEkle(idx, kayit);
  const isaretle = (sinif, isaret) => {
    kayit.sinif = sinif;
    kayit.isaretSinif = "tick";
    kayit.isaretMetin = isaret;
    const balon = grupBaloncugu.get(kayit);
    if (!balon) return;
    balon.className = "bubble " + sinif;
    const m = balon.querySelector(".spin, .tick");
    if (m) {
      m.className = "tick";
      m.textContent = isaret;
    }
  };
  try {
    await invoke("group_send", {index: idx, text});
    if (!ayniOturum(oturum)) return;
    isaretle("out", "✓");
  } catch (e) {
    if (!ayniOturum(oturum)) return;
    isaretle("out failed", "gönderilemedi");
    showError("grup mesajı gitmedi: " + String(e));
  }
}

// Empties what the group screens show; the stores go in
// grupDepolariniBosalt. Called by the lock.
function grupEkraniniTemizle() {
  grupDepolariniBosalt();
  for (const id of ["group-messages", "group-members", "group-join-reqs"]) $(id).replaceChildren();
  for (const id
           of ["group-title", "group-state", "group-info-state", "group-members-state",
               "group-join-hint"])
    $(id).textContent = "";
  $("group-join-hint").classList.add("hidden");
  grupPaneliGoster(null);
  for (const id of ["group-name-input", "group-myname-input", "group-input"]) $(id).value = "";
}

function grupEkraniniBagla() {
  $("groups-empty").textContent =
      "Henüz grubun yok. \"+ Yeni grup kur\" ile kendin kurabilir ya da bir grubu yöneten kişinin sohbetinde \"Gruba katıl\"a basıp katılmak isteyebilirsin.";
  $("group-create-btn").addEventListener("click", grupOlustur);
  const baslik = $("group-title");
  const uyelerAcKapa = () =>
      grupPaneliGoster($("group-members-panel").classList.contains("hidden") ? "uyeler" : null);
  baslik.addEventListener("click", uyelerAcKapa);
  baslik.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      uyelerAcKapa();
    }
  });
  $("group-info-btn")
      .addEventListener(
          "click",
          () => grupPaneliGoster(
              $("group-settings-panel").classList.contains("hidden") ? "ayarlar" : null),
      );
  $("group-join-hint").addEventListener("click", () => grupPaneliGoster("ayarlar"));
  $("group-rename-btn").addEventListener("click", grupAdiYayimla);
  $("group-myname-btn").addEventListener("click", adimiGonder);
  $("group-retry-btn").addEventListener("click", yenidenYayimla);
  $("group-sync-btn").addEventListener("click", grupEsitle);
  const ayril = $("group-leave-btn");
  ayril.addEventListener(
      "click",
      () => grupTerk(
          aktifGrupKaydi, ayril,
          async () => {
            activeGroup = null;
            aktifGrupKaydi = null;
            await kisilereGit();
          }),
  );
  $("group-send-btn").addEventListener("click", sendGroup);
  enterTriggers($("group-input"), $("group-send-btn"));
}

bolumler.gruplar = {
  adim7: grupEkraniniBagla,
  adim11: () => {
    $("group-back-btn").addEventListener("click", () => {
      activeGroup = null;
      kisilereGit();
    });
  },
  renderGroups,
  grupIstekleriniCiz: () => grupIstekleriniCiz(aktifGrupKaydi),
  grupAcik: () => activeGroup !== null,
  sonGrupSayisi: () => grupSayisi,
  grupAdi,
  groupLog,
  groupMedia,
  kilitte: grupEkraniniTemizle,
};
// ▲ bölüm gruplar

// ▼ bölüm grupDongusu: group poll loop
// The page drives group polling: one endless loop, started once, asks the
// system for a jittered wait (its spread is the system's, so every client
// waits alike), then polls one group inbox per cycle, also while the user is
// in no group, so that polling itself never tells membership.
const GRUP_TABAN_SN = 30;
const GRUP_HIZLI_SN = 10;

// Plain containment: "@" + my chosen name, "@üye N" or "@üye N" without
// the blank. There is no mention of everyone.
function beniAndiMi(gidx, text) {
  const g = grupKayitlari.get(gidx);
  if (!g || typeof text !== "string") return false;
  if (g.myIdx === null || g.myIdx === undefined) return false;
  const ad = benimAdim(g);
  if (ad !== "" && text.includes("@" + ad)) return true;
  return text.includes("@üye " + g.myIdx) || text.includes("@üye" + g.myIdx);
}

// The poll loop's row for a sync outcome; null when there is nothing to say.
function sohbetGrupDurumu(sync) {
  if (!sync || sync.status === undefined || sync.status === null) return null;
  const epoch = sync.epoch;
  switch (sync.status) {
    case "current":
      return null;
    case "updated":
      return "— uyelik degisti (epoch " + epoch + ") —";
    case "reloaded":
      return "— grup sirri yeniden yuklendi: epoch " + epoch + " —";
    case "removed":
      return "— bu gruptan CIKARILDIN —";
    case "quarantined":
      return (
          "⚠ Grup kutusu okundu ama senin sarmalini tasimiyor (epoch " + epoch +
          ") — yonetici seni yeni epoch'a eklememis olabilir.");
    case "notPublished":
      return "⚠ Grup erişimi yenilenmedi: yönetici en az iki penceredir kutuyu yayımlamamış. Uzun süre çevrimdışı kaldıysan erişim kutusu artık yerinde olmayabilir. Yöneticiyle olan sohbeti aç ve „gruba katılma isteği gönder“ e bas; yönetici onayladığı anda erişimin yenilenir.";
    case "needsBootstrap":
      return "⚠ Grup zinciri koptu — yoneticiden tekrar davet istemen gerekiyor.";
    case "fork":
      return "🔴 Grup kutusu roster ZİNCİRİNE bağlanmıyor (çatal): yönetici anahtarı ele geçirilmiş ya da relay sana ayrı bir tarih sunuyor olabilir. Kutu UYGULANMADI. Yöneticiyle başka bir kanaldan konuşmadan bu grupta yazma.";
    default:
      return "⚠ Grup esitlemesi taninmayan bir durum dondurdu: " + sync.status;
  }
}

const grupBekle = (ms) => new Promise((r) => setTimeout(r, ms));

async function groupPollLoop() {
  for (;;) {
    const taban = activeGroup !== null ? GRUP_HIZLI_SN : GRUP_TABAN_SN;
    let sn = taban;
    try {
      const d = await invoke("poll_delay_secs", {baseSecs: taban});
      if (typeof d === "number" && Number.isFinite(d) && d >= 1) sn = d;
    } catch (e) {
      // the base itself is waited; a failed delay never skips a cycle
    }
    await grupBekle(sn * 1000);
    if (sessionLocked) continue;
    // The cycle belongs to the session open at its tick: whatever comes
    // back after that session ended is dropped, never written into the
    // next one (which may be the decoy account).
    const oturum = oturumNesli;
    const ayni = () => !sessionLocked && ayniOturum(oturum);
    try {
      await grupTuru(ayni);
    } catch (e) {
      // a broken cycle must not end the loop; the next one polls again
    }
  }
}

async function grupTuru(ayni) {
  let tick;
  try {
    tick = await invoke("group_poll_tick");
  } catch (e) {
    return;
  }
  if (!ayni() || !tick || typeof tick !== "object") return;
  const hedef = tick.syncTarget;
  if (hedef !== undefined && hedef !== null) {
    let s = null;
    try {
      s = await invoke("group_sync", {index: hedef});
    } catch (e) {
      s = null;
    }
    if (!ayni()) return;
    const metin = sohbetGrupDurumu(s);
    if (metin !== null) {
      groupLog(hedef, metin);
      await renderGroups();
      if (!ayni()) return;
    }
  }
  if (tick.cover === true) return;
  const gidx = tick.groupIndex;
  if (typeof gidx !== "number") return;
  let anildi = false;
  for (const m of Array.isArray(tick.messages) ? tick.messages : []) {
    if (!m || typeof m !== "object") continue;
    if (gidx !== activeGroup && beniAndiMi(gidx, m.text)) {
      grupEtiketleri.set(gidx, (grupEtiketleri.get(gidx) || 0) + 1);
      anildi = true;
    }
    if (m.friendDone !== undefined && m.friendDone !== null)
      arkadasEklendi.add(gidx + ":" + m.friendDone);
    let metin = typeof m.text === "string" ? m.text : "";
    if (m.gaps > 0) metin += "  (⚠ öncesinde " + m.gaps + " mesaj eksik olabilir)";
    grupKaydiEkle(gidx, {
      tur: "metin",
      sinif: "in",
      metin,
      kim: uyeEtiketi(gidx, m.senderIdx),
      isaretSinif: "",
      isaretMetin: "",
    });
  }
  if (anildi) {
    await renderGroups();
    if (!ayni()) return;
  }
  for (const md of Array.isArray(tick.media) ? tick.media : []) {
    if (!md || typeof md !== "object") continue;
    groupMedia(gidx, {kind: md.kind, src: md.src, note: md.note});
  }
  if (tick.mediaDropped > 0)
    groupLog(
        gidx,
        "⚠ " + tick.mediaDropped + " yarım medya düştü (tampon taştı) — gönderenden tekrar iste");
  if (tick.dropped > 0)
    groupLog(
        gidx,
        "⚠ " + tick.dropped +
            " kayıt düşürüldü (tekrar / eski / makul olmayan) — bu sayı sürekli artıyorsa halkaya çöp yazılıyor olabilir",
    );
  if (tick.persistFailed === true)
    showError("grup imleci kasaya yazılamadı — uygulama kapanınca aynı mesajlar tekrar gelebilir");
}

bolumler.grupDongusu = {
  // Started without waiting: the loop never returns.
  adim7: () => {
    groupPollLoop();
  },
};
// ▲ bölüm grupDongusu

// ▼ bölüm medya: media and audio
// Photos leave as a fresh JPEG drawn from their pixels (no metadata of the
// picked file survives), audio as it is; voice notes are recorded in
// memory only. Every limit comes from the system's media_limits.
const KAYIT_BICIMLERI = [
  "audio/mp4;codecs=mp4a.40.2",
  "audio/mp4",
  "audio/webm;codecs=opus",
  "audio/webm",
  "audio/ogg;codecs=opus",
];
const KAYIT_BIT_HIZI = 32000;
const KAYIT_TAVAN_SN = 120;
let mediaLimits = null;

function kbYaz(bayt) {
  return Math.round(bayt / 1024);
}

// Pieces of one item: a group piece is smaller than a chat piece.
function parcaSayisi(uzunluk, limits, toGroup) {
  const parca = toGroup ? limits.grpChunkData : limits.chunkData;
  return Math.ceil(uzunluk / parca);
}

function onayMetni(kind, uzunluk, parca) {
  return [
    (kind === "image" ? "Fotoğraf" : "Ses kaydı") + " gönderilsin mi?",
    "",
    kbYaz(uzunluk) + " KB · ~" + parca + " parça, her biri ayrı Tor turu",
    "",
    "⚠️ Gönderim GERİ ALINAMAZ: karşı tarafa ulaştıktan sonra silemezsin.",
  ].join("\n");
}

// A recording stops once its pieces reach 92 per cent of the cap, so the
// last piece, which comes after the stop, still fits under it.
function kayitFreni(limits) {
  return Math.floor((limits.maxBytes * 92) / 100);
}

// The JPEG without its application and comment blocks: the encoder may
// still add one of its own (a colour profile), and nothing but the JFIF
// header and the picture leaves. Answers the bytes unchanged when they are
// not a JPEG it can walk.
function jpegUstverisiz(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return bytes;
  const parcalar = [bytes.subarray(0, 2)];
  let i = 2;
  while (i + 4 <= bytes.length) {
    if (bytes[i] !== 0xff) return bytes;
    const m = bytes[i + 1];
    if (m === 0xda) break;  // the picture data from here on
    const len = (bytes[i + 2] << 8) | bytes[i + 3];
    if (len < 2 || i + 2 + len > bytes.length) return bytes;
    const ustveri = (m >= 0xe1 && m <= 0xef) || m === 0xfe;
    if (!ustveri) parcalar.push(bytes.subarray(i, i + 2 + len));
    i += 2 + len;
  }
  if (i + 4 > bytes.length) return bytes;
  parcalar.push(bytes.subarray(i));
  const out = new Uint8Array(parcalar.reduce((n, p) => n + p.length, 0));
  let k = 0;
  for (const p of parcalar) {
    out.set(p, k);
    k += p.length;
  }
  return out;
}

function sureYaz(sn) {
  const s = Math.max(0, Math.floor(sn));
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

// Built in slices so a 150 KB item never becomes one huge argument list.
function toDataUrl(bytes, type) {
  let ikili = "";
  for (let i = 0; i < bytes.length; i += 32768)
    ikili += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return "data:" + type + ";base64," + btoa(ikili);
}

// The size steps of a photo: the quality and the scale of each attempt.
function jpegDenemeleri(w, h) {
  const out = [];
  let s = Math.min(1, 1600 / Math.max(w, h));
  for (let deneme = 0; deneme < 8; deneme++) {
    if (deneme >= 3) s *= 0.75;
    out.push({
      w: Math.max(1, Math.round(w * s)),
      h: Math.max(1, Math.round(h * s)),
      q: Math.max(0.4, 0.85 - 0.15 * deneme),
    });
  }
  return out;
}

// Microphone refused: the user's way out on this system. (The desktop's
// privacy switch, or the sound server's input muted or missing.)
const MIKROFON_IZIN_METNI =
    "mikrofon izni verilmedi — izin sorusunda 'İzin ver' de; sistem ayarlarında (Gizlilik → Mikrofon, ya da PipeWire/PulseAudio ses ayarları) mikrofon kapatılmış ya da sessize alınmış olmamalı";

const SINIR_YOK_METNI = "medya sınırları bilinmiyor — uygulamayı yeniden başlat";
const GRUP_YOK_METNI = "önce bir grup aç";

async function medyaSinirlariniOku() {
  try {
    const l = await invoke("media_limits");
    mediaLimits = l && typeof l === "object" ? l : null;
  } catch (e) {
    mediaLimits = null;
    showError("medya sınırları alınamadı: " + String(e));
  }
}

const blobBaytlari = async (blob) => new Uint8Array(await blob.arrayBuffer());

// A fresh JPEG drawn from the pixels: no metadata block of the picked
// file (location, device, time) survives, and the result fits the cap.
async function prepareJpeg(file, maxBytes) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(file, {imageOrientation: "from-image"});
  } catch (e) {
    // An engine that knows only the older orientation values refuses the
    // option; its default decoding is tried before giving up.
    try {
      bitmap = await createImageBitmap(file);
    } catch (e2) {
      throw "fotoğraf yeniden kodlanamadı";
    }
  }
  try {
    for (const d of jpegDenemeleri(bitmap.width, bitmap.height)) {
      const tuval = document.createElement("canvas");
      tuval.width = d.w;
      tuval.height = d.h;
      const ctx = tuval.getContext("2d");
      if (!ctx) throw "fotoğraf yeniden kodlanamadı";
      ctx.drawImage(bitmap, 0, 0, d.w, d.h);
      const blob = await new Promise((r) => tuval.toBlob(r, "image/jpeg", d.q));
      tuval.width = 0;
      tuval.height = 0;
      if (!blob) throw "fotoğraf yeniden kodlanamadı";
      const bytes = jpegUstverisiz(await blobBaytlari(blob));
      if (bytes.length <= maxBytes) return bytes;
    }
  } finally {
    bitmap.close();
  }
  throw "fotoğraf sınıra indirilemedi — daha küçük bir görsel seç";
}

// A system row in the conversation the item goes to: the group `hedef`,
// or the open chat when it is null.
function medyaSatiri(hedef, text) {
  if (hedef !== null) {
    groupLog(hedef, text);
  } else {
    bolum("sohbet", "addBubble", text, "sys");
  }
}

// The sent item where it went. A group left meanwhile gets the note alone
// (its bytes are not kept for a group that is not on screen).
function echoSentMedia(kind, src, note, hedef) {
  if (hedef === null) {
    bolum("sohbet", "medyaEkle", kind, src, note, "out");
  } else if (hedef === activeGroup) {
    groupMedia(hedef, {kind, src, note, mine: true});
  } else {
    groupLog(hedef, note);
  }
}

// Sends prepared bytes to the open group (`toGroup`) or the open chat after
// the user's confirmation. True when sent, false when the user declined; a
// refusal of the command is thrown to the caller.
async function medyayiYolla(kind, bytes, mimeTag, mimeStr, note, toGroup) {
  const hedef = toGroup ? activeGroup : null;
  if (toGroup && hedef === null) throw GRUP_YOK_METNI;
  const n = parcaSayisi(bytes.length, mediaLimits, toGroup);
  const kb = kbYaz(bytes.length);
  medyaSatiri(
      hedef,
      (toGroup ? "grup medyası" : "medya") + " gönderiliyor: " + kb + " KB · ~" + n +
          " parça, her biri ayrı Tor turu — dakikalar sürebilir. ⚠️ Bu sürede pencereyi KÜÇÜLTME ve odak kilidi açıksa başka pencerede uzun kalma (süre Ayarlar'da): oturum kilitlenirse gönderim yarıda kalır.");
  if (!window.confirm(onayMetni(kind, bytes.length, n))) {
    medyaSatiri(hedef, "gönderim iptal edildi");
    return false;
  }
  const oturum = oturumNesli;
  const dizi = Array.from(bytes);
  const parca = toGroup ?
      await invoke("group_send_media", {index: hedef, mime: mimeTag, bytes: dizi}) :
      await invoke("send_media", {mime: mimeTag, bytes: dizi});
  if (!ayniOturum(oturum)) return true;
  echoSentMedia(
      kind, toDataUrl(bytes, mimeStr), note + " — " + parca + " parça gönderildi ✓", hedef);
  return true;
}

async function handleMediaPick(file, kind, toGroup) {
  if (!file) return;
  if (!mediaLimits) {
    showError(SINIR_YOK_METNI);
    return;
  }
  if (toGroup && activeGroup === null) {
    showError(GRUP_YOK_METNI);
    return;
  }
  const oturum = oturumNesli;
  try {
    if (kind === "image") {
      const bytes = await prepareJpeg(file, mediaLimits.maxBytes);
      await medyayiYolla(
          "image",
          bytes,
          mediaLimits.mimeJpeg,
          "image/jpeg",
          "[fotoğraf] yeniden kodlandı — EXIF (konum/cihaz/zaman) düştü",
          toGroup,
      );
    } else {
      const bytes = await blobBaytlari(file);
      if (bytes.length > mediaLimits.maxBytes)
        throw (
            "ses dosyası çok büyük (" + kbYaz(bytes.length) + " KB) — sınır " +
            kbYaz(mediaLimits.maxBytes) + " KB");
      await medyayiYolla(
          "audio",
          bytes,
          mediaLimits.mimeAudio,
          file.type || "audio/mp4",
          "[ses] ⚠️ kapsayıcı üstverisi (kayıt zamanı, cihaz/kodlayıcı) TEMİZLENMEDİ",
          toGroup,
      );
    }
  } catch (e) {
    // A failure that comes back after a lock belongs to no open session.
    if (ayniOturum(oturum)) showError("medya gitmedi: " + String(e));
  }
}

function wireMedia(btn, input, kind, toGroup) {
  if (!btn || !input) return;
  btn.addEventListener("click", () => input.click());
  input.addEventListener("change", () => {
    const file = input.files && input.files[0];
    input.value = "";
    if (file) handleMediaPick(file, kind, toGroup);
  });
}

// One recorder's controls (the chat's or the group screen's). Answers the
// function that the lock calls to drop everything it holds.
function kayitKur(k) {
  const d = {
    recorder: null,
    stream: null,
    parcalar: [],
    toplam: 0,
    baslangic: 0,
    saat: null,
    hazir: null,
    iptal: false,
    soruluyor: false,
  };
  const btn = $(k.btn);
  const preview = $(k.preview);
  const player = $(k.audio);
  const info = $(k.info);
  if (!btn || !preview || !player || !info || !$(k.send) || !$(k.discard)) return () => {};
  const dinlenmez = () => {
    player.pause();
    player.removeAttribute("src");
    player.load();
  };
  // The player gets its controls only while it holds a recording: the
  // engine builds a player's controls (a script of its own, with its own
  // script world) as soon as a "controls" element is in the document, and
  // two idle players cost the page about 20 MiB from its start.
  const onizlemeKapat = () => {
    dinlenmez();
    player.controls = false;
    info.textContent = "";
    preview.classList.add("hidden");
  };
  const dinlenen = () => {
    btn.textContent = "🎤";
    btn.title = k.dinlenme;
    btn.setAttribute("aria-label", k.dinlenme);
  };
  const sifirla = () => {
    if (d.saat !== null) clearInterval(d.saat);
    d.saat = null;
    if (d.stream)
      for (const t of d.stream.getTracks()) t.stop();
    d.stream = null;
    d.recorder = null;
    d.parcalar = [];
    d.toplam = 0;
    dinlenen();
  };
  const durdur = () => {
    const r = d.recorder;
    if (r && r.state !== "inactive") {
      try {
        r.stop();
      } catch (e) {
        sifirla();
      }
    }
  };
  const bitti = async (tur) => {
    const sn = Math.max(1, Math.round((Date.now() - d.baslangic) / 1000));
    const blob = new Blob(d.parcalar, {type: tur});
    const iptal = d.iptal;
    sifirla();
    if (iptal) return;
    if (blob.size === 0) {
      showError("kayıt boş — mikrofon ses vermedi");
      return;
    }
    const limit = mediaLimits ? mediaLimits.maxBytes : 0;
    if (blob.size > limit) {
      showError("kayıt çok uzun (" + kbYaz(blob.size) + " KB) — sınır " + kbYaz(limit) + " KB");
      return;
    }
    const bytes = await blobBaytlari(blob);
    if (d.iptal) return;
    d.hazir = {bytes, type: tur, sn};
    player.controls = true;
    player.src = toDataUrl(bytes, tur);
    info.textContent = sureYaz(sn) + " · " + kbYaz(bytes.length) + " KB · ~" +
        parcaSayisi(bytes.length, mediaLimits, k.toGroup) +
        " parça — dinle, sonra Gönder ya da Sil";
    preview.classList.remove("hidden");
  };

  btn.title = k.dinlenme;
  btn.setAttribute("aria-label", k.dinlenme);
  btn.addEventListener("click", async () => {
    if (d.recorder) {
      durdur();
      return;
    }
    if (d.soruluyor) return;  // the microphone question is still open
    if (!mediaLimits) {
      showError(SINIR_YOK_METNI);
      return;
    }
    if (k.toGroup && activeGroup === null) {
      showError(GRUP_YOK_METNI);
      return;
    }
    if (d.hazir && !window.confirm("Gönderilmemiş bir kaydın var. Silinip yeni kayıt başlasın mı?"))
      return;
    const destek = typeof window.MediaRecorder === "function";
    const mikrofon = !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia);
    if (!destek || !mikrofon) {
      showError(
          "bu pencere ses kaydını desteklemiyor (MediaRecorder yok) — 🎵 ile dosya gönderebilirsin");
      return;
    }
    let bicim = "";
    for (const b of KAYIT_BICIMLERI) {
      let var_ = false;
      try {
        var_ = MediaRecorder.isTypeSupported(b);
      } catch (e) {
        var_ = false;
      }
      if (var_) {
        bicim = b;
        break;
      }
    }
    d.hazir = null;
    onizlemeKapat();
    d.iptal = false;
    const oturum = oturumNesli;
    let stream;
    d.soruluyor = true;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: {channelCount: 1, echoCancellation: true, noiseSuppression: true},
      });
    } catch (e) {
      d.soruluyor = false;
      const ad = e && e.name;
      if (ad === "NotAllowedError" || ad === "SecurityError")
        showError(MIKROFON_IZIN_METNI);
      else if (ad === "NotFoundError")
        showError("mikrofon bulunamadı");
      else if (ad === "NotReadableError")
        showError("mikrofon başka bir uygulama tarafından kullanılıyor");
      else
        showError("kayıt başlatılamadı: " + (e && e.message ? e.message : String(e)));
      sifirla();
      return;
    }
    d.soruluyor = false;
    d.stream = stream;
    if (d.iptal || !ayniOturum(oturum)) {
      sifirla();
      return;
    }
    let r;
    try {
      const secenek = {audioBitsPerSecond: KAYIT_BIT_HIZI};
      if (bicim) secenek.mimeType = bicim;
      r = new MediaRecorder(stream, secenek);
    } catch (e) {
      showError("kayıt başlatılamadı: " + String(e));
      sifirla();
      return;
    }
    const tur = (r.mimeType || bicim || "audio/webm").split(";")[0];
    d.recorder = r;
    d.parcalar = [];
    d.toplam = 0;
    const fren = kayitFreni(mediaLimits);
    r.ondataavailable = (e) => {
      if (!e.data || e.data.size === 0 || d.recorder !== r) return;
      d.parcalar.push(e.data);
      d.toplam += e.data.size;
      if (d.toplam >= fren) durdur();
    };
    r.onerror = (e) => {
      if (d.recorder !== r) return;
      showError("kayıt hatası: " + String((e && e.error) || e));
      d.iptal = true;
      sifirla();
    };
    r.onstop = () => {
      if (d.recorder === r) bitti(tur);
    };
    try {
      r.start(500);
    } catch (e) {
      showError("kayıt başlatılamadı: " + String(e));
      sifirla();
      return;
    }
    d.baslangic = Date.now();
    btn.textContent = "■ 0:00";
    btn.title = "kaydı durdur";
    btn.setAttribute("aria-label", "kaydı durdur");
    d.saat = setInterval(() => {
      const gecen = (Date.now() - d.baslangic) / 1000;
      btn.textContent = "■ " + sureYaz(gecen);
      if (gecen >= KAYIT_TAVAN_SN) durdur();
    }, 1000);
  });

  $(k.send).addEventListener("click", async () => {
    const h = d.hazir;
    if (!h) return;
    const btnGonder = $(k.send);
    const oturum = oturumNesli;
    btnGonder.disabled = true;
    try {
      if (!mediaLimits) throw SINIR_YOK_METNI;
      if (k.toGroup && activeGroup === null) throw GRUP_YOK_METNI;
      const gitti = await medyayiYolla(
          "audio",
          h.bytes,
          mediaLimits.mimeAudio,
          h.type,
          "[ses kaydı] " + sureYaz(h.sn) + " · mikrofon — kapsayıcı " + h.type +
              " (tarayıcı üretti: konum/cihaz yok, oluşturma zamanı olabilir)",
          k.toGroup,
      );
      if (gitti && d.hazir === h) {
        d.hazir = null;
        onizlemeKapat();
      }
    } catch (e) {
      // A failure that comes back after a lock belongs to no open session.
      if (!ayniOturum(oturum)) return;
      showError("ses kaydı gitmedi: " + String(e) + " — kayıt duruyor, tekrar deneyebilirsin");
    } finally {
      btnGonder.disabled = false;
    }
  });
  $(k.discard).addEventListener("click", () => {
    d.hazir = null;
    onizlemeKapat();
  });

  // The lock: a running recording is stopped without keeping its
  // result, the microphone is let go and a held recording is dropped.
  return () => {
    d.iptal = true;
    d.hazir = null;
    const r = d.recorder;
    sifirla();
    if (r && r.state !== "inactive") {
      try {
        r.stop();
      } catch (e) {
        // already stopped
      }
    }
    onizlemeKapat();
  };
}

const kayitBirakicilari = [];

bolumler.medya = {
  adim11: async () => {
    await medyaSinirlariniOku();
    wireMedia($("photo-btn"), $("photo-file"), "image", false);
    wireMedia($("audio-btn"), $("audio-file"), "audio", false);
    wireMedia($("group-photo-btn"), $("group-photo-file"), "image", true);
    wireMedia($("group-audio-btn"), $("group-audio-file"), "audio", true);
    kayitBirakicilari.push(
        kayitKur({
          btn: "rec-btn",
          preview: "rec-preview",
          audio: "rec-audio",
          info: "rec-info",
          send: "rec-send",
          discard: "rec-discard",
          toGroup: false,
          dinlenme: "Ses kaydı — mikrofondan, yalnız RAM'de; diske yazılmaz",
        }),
        kayitKur({
          btn: "group-rec-btn",
          preview: "group-rec-preview",
          audio: "group-rec-audio",
          info: "group-rec-info",
          send: "group-rec-send",
          discard: "group-rec-discard",
          toGroup: true,
          dinlenme: "Gruba ses kaydı — parça başına ayrı Tor turu, sürer",
        }),
    );
  },
  // A running recording stops without its result, the microphone is let
  // go, a held recording is dropped and both previews close.
  kilitte: () => {
    for (const birak of kayitBirakicilari) birak();
  },
};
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
  isaretciyiIzle();

  // 3. The first subscriptions.
  // While no session is open a progress line (Tor coming up after a lock, a
  // pairing step of the session that ended) goes only to the setup log,
  // which the next pairing screen empties: never to a band over the lock
  // screen.
  listen("qv-log", (e) => log(String(e.payload), undefined, !sessionLocked))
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
            // A missing index names no contact (Number(null) would be 0).
            const ham = yuk.index;
            if (typeof ham !== "number" && (typeof ham !== "string" || ham.trim() === "")) return;
            const index = Number(ham);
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
