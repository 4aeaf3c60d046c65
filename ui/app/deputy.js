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
  const cevap = metinIste(
      "Seni vekil atayan kişinin EKRANINDAKİ dizeyi gir (vellmoran://d/...).\n\n⚠️ Bu dizeyi YÜZ YÜZE al. Mesajla/e-postayla gelen bir dizeyi buraya yazmak, araya gireni vekil yapmak demektir.",
      undefined, "Kabul et");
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

