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

