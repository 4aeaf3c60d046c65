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

// How the system's answer begins when only the user's saved bridge lines
// were tried.
const KENDI_KOPRULERI_DENENDI = "Kayıtlı köprü satırların denendi";

// The sentence for a failed start of Tor. After a start over the user's
// own bridge lines the fallback advice does not hold (no other way was
// tried, and a saved line may be the cause): the answer itself says to
// check them.
function torBaslatilamadiMetni(hata) {
  const metin = String(hata);
  const kuyruk = metin.startsWith(KENDI_KOPRULERI_DENENDI) ? " ile tekrar deneyebilirsin." :
                                                             TOR_BASLATILAMADI_KUYRUGU;
  return `Tor başlatılamadı: ${metin} — "Tor'u başlat"${kuyruk}`;
}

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
    "davet linki geçersiz — bir karakteri eksik, fazla ya da yanlış; linki olduğu gibi yeniden yapıştır (vellmoran://i/ ile başlar).";

// The answer to the last press of a button of this screen stands right
// under that button's row, alone: the screen's log box below the long notes
// is for the system's progress lines (Tor's among them), where an answer
// was out of sight and piled up with every repeated press. A press starts
// its answer anew (`cevabaBasla`); a line that only says what is under way
// (`suruyor`) gives its place to the next line of the same press, so no
// progress line outlives what it announced. While the screen is not in
// view a line goes to a band as well, as `log` does.
function cevabaBasla(dugme) {
  const kutu = $("setup-answer");
  if (!kutu) return;
  const satir = dugme.closest(".dugme-satiri") || dugme;
  if (satir.nextElementSibling !== kutu) satir.after(kutu);
  kutu.replaceChildren();
}

function cevapYaz(metin, sinif, suruyor = false) {
  const kutu = $("setup-answer");
  if (!kutu) return;
  for (const eski of kutu.querySelectorAll(".suruyor")) eski.remove();
  const satir = document.createElement("div");
  if (sinif) satir.classList.add(sinif);
  if (suruyor) satir.classList.add("suruyor");
  satir.textContent = String(metin);
  kutu.appendChild(satir);
  const ekran = $("setup-screen");
  if (ekran && !ekran.classList.contains("hidden")) {
    if (typeof satir.scrollIntoView === "function") satir.scrollIntoView({block: "nearest"});
    return;
  }
  if (suruyor) return;
  if (sinif === "err") {
    showError(String(metin));
  } else {
    showNotice(String(metin));
  }
}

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
  $("setup-answer").replaceChildren();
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
  cevabaBasla(git);
  // A link is looked at before anything starts: a mistyped one answers at
  // once, not after Tor's bootstrap.
  let kabulLinki = "";
  if (mod === "accept") {
    kabulLinki = $("invite-link").value.trim();
    if (kabulLinki === "") {
      cevapYaz("davet linki gerekli", "err");
      return;
    }
    const gecerli = await davetLinkiGecerliMi(kabulLinki);
    if (!ayniOturum(n)) return;
    if (!gecerli) {
      cevapYaz(DAVET_LINKI_GECERSIZ, "err");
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
    cevapYaz("relay adresi gerekli — Kişiler → Ayarlar'dan gir (bir kez).", "err");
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
  // Said only while it is true: a Tor that is up is not being started.
  let torHazir = false;
  try {
    torHazir = (await invoke("is_tor_ready")) === true;
  } catch (_) {
    // Counts as not up; start_tor tells.
  }
  if (!ayniOturum(n)) return;
  if (!torHazir) {
    git.textContent = "Tor başlatılıyor...";
    cevapYaz("tor başlatılıyor (ilk bootstrap 1-2 dk sürebilir)...", undefined, true);
  }
  try {
    await invoke("start_tor", {torPath});
    if (!ayniOturum(n)) return;
    if (mod === "accept") {
      git.textContent = "Bağlanılıyor...";
      await invoke("accept_invite", {link: kabulLinki});
      if (!ayniOturum(n)) return;
      cevapYaz("davet kabul edildi — eşleşme kuruluyor (birkaç Tor turu sürebilir)...");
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
      if (!sor(bekleyenDavetMetni(), "Yenisini oluştur", {geriAlinamaz: true})) throw ilkHata;
      await invoke("cancel_invite");
      if (!ayniOturum(n)) return;
      cevapYaz("önceki davet iptal edildi — o link artık ölü. Yeni davet üretiliyor…");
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
    cevapYaz("davet hazır — QR'ı okut ya da linki gönder. Davetli bağlanınca sohbet açılır.");
    // It stays disabled: the user now waits for the other side.
    git.classList.add("hidden");
  } catch (e) {
    if (!ayniOturum(n)) return;
    cevapYaz(String(e), "err");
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
  cevabaBasla(dugme);
  try {
    await navigator.clipboard.writeText(link);
  } catch (_) {
    dugme.textContent = "kopyalanamadı — elle seç";
    return;
  }
  dugme.textContent = "Kopyalandı ✓ (pano 120 sn sonra temizlenir)";
  cevapYaz("Link panoya kopyalandı; 120 sn sonra pano temizlenir. Pano GEÇMİŞİ tutan bir pano yöneticisi (Klipper, CopyQ, GNOME pano eklentileri) ya da panoyu telefona taşıyan KDE Connect/GSConnect açıksa link orada kalmış olabilir — kapatıp sil.");
  // Runs to its end even when the screen changes or the session locks.
  setTimeout(() => {
    panoyuTemizle(link);
  }, PANO_TEMIZLEME_SN * 1000);
}

async function davetiIptalEt() {
  const iptal = $("cancel-invite-btn");
  cevabaBasla(iptal);
  await dugmeKomutu(
      iptal, "davet iptal edilemedi: ", () => invoke("cancel_invite"), (geriAlindi) => {
        if (geriAlindi === true) {
          $("created-link-box").classList.add("hidden");
          const git = $("go-btn");
          git.classList.remove("hidden");
          git.disabled = false;
          // Not the "publishing" label the button was hidden with.
          git.textContent = kurulumDugmeEtiketi();
          // The box and its button are gone: the answer stands under the
          // button that makes the next invite.
          cevabaBasla(git);
          cevapYaz("davet iptal edildi — o link artık ölü. Yeni davet oluşturabilirsin.");
        } else {
          cevapYaz("iptal edilecek bekleyen davet yok");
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
  // The text names the buttons "Tamam" and "İptal": so do the buttons.
  const onay = sor(eslesmeSorusuMetni(sas), "Tamam", {vazgec: "İptal"});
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
    showError(torBaslatilamadiMetni(e));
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

