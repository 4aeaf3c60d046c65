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
  const cevap = metinIste("Bu kişiye vereceğin yerel ad:", k.label || "", "Yeniden adlandır");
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
  if (!sor(silmeOnayMetni(ad, notify, yonettigi.map(grupAdiBul)), "Sil", {geriAlinamaz: true})) {
    return;
  }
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

