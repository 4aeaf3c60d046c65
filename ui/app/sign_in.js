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

// Where the new account's key will be kept, as the system answers it
// before the account exists (the `keyStore` of security_state), in the
// words of the warning the first unlock raises for a key file. Answers
// [text, whether it is a warning]. Nothing is guessed: an answer that does
// not say gives only what holds either way.
const ANAHTAR_IKI_YER =
    "Anahtar bu Linux kullanıcısına bağlanır: oturumda bir anahtar zinciri (Secret Service) varsa orada, yoksa bir dosyada tutulur.";
function anahtarYeriMetni(yer) {
  const y = yer && typeof yer === "object" ? yer : {};
  if (y.kind === "keyring") {
    return ["Anahtar bu Linux kullanıcısının anahtar zincirine (Secret Service) bağlıdır.", false];
  }
  if (y.kind === "file" && typeof y.folder === "string" && y.folder !== "") {
    return [
      `⚠️ Bu oturumda anahtarlık (Secret Service) yok: ana anahtarını bu kullanıcıya bağlayan anahtar bir dosyada, ${
          y.folder} içinde tutulacak. O dosyayı veri klasörüyle birlikte ele geçiren, şifre sormadan ana anahtara ulaşır (kasayı açmak için yine şifren gerekir). Bir anahtarlık (GNOME Keyring, KWallet) kullanman önerilir.`,
      true,
    ];
  }
  if (y.kind === "unknown" && typeof y.detail === "string" && y.detail !== "") {
    return [
      `${ANAHTAR_IKI_YER} Bu oturumda hangisi olacağı şu an anlaşılamadı: ${y.detail}`,
      true,
    ];
  }
  return [ANAHTAR_IKI_YER, false];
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

// Says in the creation block where the new account's key will be kept:
// the system's choice is made afresh at creation, so it is asked whenever
// the block is shown.
async function anahtarYeriniYaz() {
  let yer = null;
  try {
    const durum = await invoke("security_state");
    yer = durum && typeof durum === "object" ? durum.keyStore : null;
  } catch (_) {
    yer = null;
  }
  const not = $("key-home-note");
  if (!not) return;
  const [metin, uyari] = anahtarYeriMetni(yer);
  not.textContent = metin;
  not.className = uyari ? "hint warn-box" : "hint";
}

// The first-start block: after a wipe, an orphan reset or a remote wipe.
function ilkAcilisGoster() {
  $("unlock-block").classList.add("hidden");
  $("orphan-block").classList.add("hidden");
  $("create-block").classList.remove("hidden");
  $("pw-unlock").focus();
  anahtarYeriniYaz();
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
// device key is gone or whose vault file is damaged.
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
    if (durum === "orphan" || durum === "damaged") {
      // One way out for both; the note says which of the two it is.
      $("orphan-note").classList.toggle("hidden", durum !== "orphan");
      $("damaged-note").classList.toggle("hidden", durum !== "damaged");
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
      anahtarYeriniYaz();
    }
  },
  adim10() {
    $("orphan-reset").addEventListener("click", yetimSifirla);
    $("create-btn").addEventListener("click", hesapOlustur);
    $("unlock-btn").addEventListener("click", kilidiAc);
  },
};
// ▲ bölüm giris

