// vellmoran: the page's one script, written in several files.
//
// The window serves one app.js. The build joins it from the files of
// ui/app/, end to end with nothing between them, in the order the list in
// cmake/QvPageScript.cmake gives: this file first (shared state, small
// routines, the owner-bearing events), then one file per screen, named for
// it, and start.js (the start routine) last. The result is one script with
// one top level: a name declared in any file is seen in all, but top-level
// statements run in the joined order, so a file may use while the script
// loads only what the files before it declared; the "use strict" below
// holds for all of them. The page's tests load the joined app.js, never
// these files one by one.
//
// Two levels. The outer level holds pure routines and in-memory stores that
// need nothing of the start routine (they touch neither the document nor a
// command, so node's test runner loads the script in a vm context and calls
// them directly). The start routine (`baslat`, run on DOMContentLoaded)
// takes `invoke` and `listen` from the shell's page interface and wires
// every screen.
//
// Screens are written in sections, each between a "▼ bölüm NAME" and a
// "▲ bölüm NAME" line: one section per screen file of ui/app/, and the
// same screens in index.html. A section registers itself in
// `bolumler[NAME]` with the steps the start routine runs for it (adim4,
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

// Sections of the page, by name, each in its file of ui/app/: "giris"
// (sign_in.js), "kilit" (lock.js), "ayarlar" (settings.js), "kurulum"
// (pairing.js), "kisiler" (contacts.js), "sohbet" (chat.js), "vekil"
// (deputy.js), "gruplar" (groups.js), "grupDongusu" (group_loop.js),
// "medya" (media.js). Routines the frame and the other sections call by
// name:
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

// ─── questions to the user ──────────────────────────────────────────────

// Every yes-or-no question of the page goes through `sor` and every
// question for a line of text through `metinIste`, never through
// window.confirm or window.prompt directly. The window asks them in dialogs
// of its own, with "Vazgeç" and the action's word `eylem` on the buttons
// and Vazgeç the default where the action cannot be undone
// (`geriAlinamaz`); `vazgec` names the cancel button where the text itself
// names it. The words go to the window beside the very text, through the
// shell's interface, just before the question. Both answer as confirm and
// prompt do; in a browser the browser's own dialog asks.
function soruyuTanit(metin, eylem, geriAlinamaz, vazgec) {
  const kabuk = window.qvShell;
  if (kabuk && typeof kabuk.describeDialog === "function") {
    kabuk.describeDialog({text: metin, action: eylem, irreversible: geriAlinamaz, cancel: vazgec});
  }
}

function sor(metin, eylem, {geriAlinamaz = false, vazgec} = {}) {
  soruyuTanit(metin, eylem, geriAlinamaz, vazgec);
  return window.confirm(metin);
}

function metinIste(metin, varsayilan, eylem) {
  soruyuTanit(metin, eylem, false);
  return varsayilan === undefined ? window.prompt(metin) : window.prompt(metin, varsayilan);
}

// ─── screens ────────────────────────────────────────────────────────────

// Every session starts at the top of every screen: a screen shown for the
// first time since the last lock is scrolled back to its top, with the
// boxes inside it, so the next session (which may be the other account)
// never opens where the previous one left off. Within a session a screen
// keeps its place. The chat and group boards are left alone: their screens
// draw them with the newest row in view.
const KENDI_SONUNU_GOSTEREN = "#messages, #group-messages";
const ekranNesli = new WeakMap();
function oturumdaIlkGosterim(ekran) {
  if (ekranNesli.get(ekran) === oturumNesli) return;
  ekranNesli.set(ekran, oturumNesli);
  for (const el of [ekran, ...ekran.querySelectorAll("*")]) {
    if (el.scrollTop !== 0 && !el.matches(KENDI_SONUNU_GOSTEREN)) el.scrollTop = 0;
  }
}

// Shows one screen; the contacts panel stays beside a screen that carries
// data-kisi-paneli. The screens are read from the document each time.
function showOnly(id) {
  const hedef = $(id);
  const panelKalsin = !!hedef && hedef.hasAttribute("data-kisi-paneli");
  for (const ekran of document.querySelectorAll("section.screen")) {
    const goster = ekran === hedef || (ekran.id === "contacts-screen" && panelKalsin);
    ekran.classList.toggle("hidden", !goster);
    if (goster) oturumdaIlkGosterim(ekran);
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

// The last `build_info` answer; null until it comes (or when it failed,
// and the banner stays hidden).
let surumBilgisi = null;

// Writes the banner from the build and the lock policy as they are now.
// Called when `build_info` answers and whenever the policy is read again
// (at start, on a veil, after a change in the settings), so the focus
// sentence never keeps a time that no longer holds.
function surumSeridiniCiz() {
  const serit = $("version-banner");
  if (!surumBilgisi || !serit) return;
  serit.textContent = surumMetni(surumBilgisi, kilitPolitikasi);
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

