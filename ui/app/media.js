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
  if (!sor(onayMetni(kind, bytes.length, n), "Gönder", {geriAlinamaz: true})) {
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
    const yenidenSoru = "Gönderilmemiş bir kaydın var. Silinip yeni kayıt başlasın mı?";
    if (d.hazir && !sor(yenidenSoru, "Sil", {geriAlinamaz: true})) return;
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

