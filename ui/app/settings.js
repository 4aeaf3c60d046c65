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

