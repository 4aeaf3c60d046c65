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
  if (!sor(soru, "Çıkar", {geriAlinamaz: true})) return;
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
  if (!sor(soru, g.isAdmin ? "Dağıt" : "Ayrıl", {geriAlinamaz: true})) return;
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
      const zorla = sor(
          "Kutu yayımlanamadı; çekirdek üyelik değişimini UYGULAMADI. Grubu yine de ZORLA silelim mi?\n\nÜyeler haber ALAMAZ: kutuyu yoklamayı sürdürürler ve seni yönetici sanmaya devam ederler. Geri alınamaz.",
          "Zorla sil", {geriAlinamaz: true});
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

