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

