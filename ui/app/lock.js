// ▼ bölüm kilit: lock, veil and activity notices (outer level)

// The lock rule in words, from the system's own thresholds; nothing is made
// up when the rule could not be read.
function kilitAnlatimi(politika) {
  if (!politika) {
    return "Bu yalnızca bir perde: oturum AÇIK kalıyor. Kilit kuralı okunamadı — kasayı hemen kapatmak için uygulamayı kapat.";
  }
  const kuyruk = `Kilit ayrıca şunlarda gelir: pencereyi küçültünce, ${
      sureMetni(
          politika
              .idleSecs)} boyunca BU pencereye hiç dokunmayınca (başka uygulamada çalışmak bu sayacı DURDURMAZ) ve uygulamayı kapatınca.`;
  if (politika.focusSecs > 0) {
    return `Bu bir perde: oturum şu an AÇIK. Başka pencerede ${
        sureMetni(politika.focusSecs)} kalırsan kasa KİLİTLENİR. ${kuyruk}`;
  }
  return `⚠️ Odak kilidi KAPALI (bunu sen seçtin): başka pencereye geçmek kasayı kilitlemez, ne kadar kalırsan kal — kasa AÇIK kalır ve ekranını gören ya da bilgisayarını eline geçiren biri onu açık bulur. ${
      kuyruk}`;
}

function perdeMetniniTazele() {
  const satir = $("veil-rule");
  if (satir) satir.textContent = kilitAnlatimi(kilitPolitikasi);
}

async function kilitPolitikasiniOku() {
  try {
    const p = await invoke("lock_policy");
    kilitPolitikasi = p && typeof p === "object" ? p : null;
  } catch (_) {
    kilitPolitikasi = null;
  }
  perdeMetniniTazele();
  surumSeridiniCiz();
  return kilitPolitikasi;
}

// Helpers of the lock: each does nothing for an element that is missing,
// so the lock never stops half-way.
function metniBosalt(id) {
  const el = $(id);
  if (el) el.textContent = "";
}
function gizle(id) {
  const el = $(id);
  if (el) el.classList.add("hidden");
}

// The system locked the session: every trace of it leaves the page, and the
// unlock block comes back. Runs to its end without waiting for anything.
function onLocked(neden) {
  // 1. The gate first, so that every event queued behind this one finds it
  //    closed; a new generation, so that no late answer draws anything.
  sessionLocked = true;
  oturumNesli += 1;
  torReady = false;
  openContactIndex = null;

  // 2. The other screens' stores in memory.
  for (const ad of ["kisiler", "sohbet", "vekil"]) bolum(ad, "kilitte");
  delete window.__qvContacts;

  // 3.
  gizle("veil");

  // 4. Messages, contacts, invite link and codes, the deputy's secret QR.
  for (const id
           of ["messages", "contacts-list", "created-link", "invite-qr", "relay-qr", "deputy-qr",
               "deputy-qr-text", "deputy-state", "deputy-note", "setup-log", "setup-answer", "auth-log",
               "poll-timing-note", "relay-state", "bridge-state"]) {
    metniBosalt(id);
  }
  // The settings' status lines (the last chat's index and row count, the
  // last saves) are of this session too.
  const relaySatiri = $("relay-state");
  if (relaySatiri) relaySatiri.className = "hint";
  gizle("deputy-box");
  const sas = $("sas-value");
  if (sas) sas.textContent = "—";

  // 5. The bands carry session details.
  hataBandiniTemizle();
  bildirimBandiniTemizle();
  const olumcul = $("fatal-banner");
  if (olumcul) olumcul.remove();

  // 6. Groups.
  bolum("gruplar", "kilitte");
  for (const id
           of ["group-messages", "group-members", "group-join-reqs", "group-title", "group-state",
               "group-info-state", "group-members-state", "group-join-hint", "relay-confirm-text",
               "role-badge"]) {
    metniBosalt(id);
  }
  for (const id of ["group-join-hint", "group-members-panel", "group-settings-panel"]) gizle(id);

  // 7. Every field of the page (the passwords, the relay, a Tor path that
  //    may hold the user's name, typed messages, names).
  for (const el of document.querySelectorAll("input, textarea")) {
    if (el.type === "checkbox" || el.type === "radio") continue;
    if (el.type === "button" || el.type === "submit") continue;
    el.value = "";
  }

  // 8. Creation fields back to hidden input; the strength lines, now empty.
  const goster = $("pw-show");
  if (goster) goster.checked = false;
  sifreGorunurlugu(false);
  sifreGucunuCiz();

  // 9. Recording, menus, boxes, the advanced settings; the contacts panel
  //    back on its Kişiler tab (the tab a session ended on is a trace of it).
  sekmeSec(false);
  bolum("medya", "kilitte");
  for (const id
           of ["rec-preview", "group-rec-preview", "created-link-box", "relay-qr-box",
               "relay-confirm", "contacts-empty"]) {
    gizle(id);
  }
  menuKapat();
  gelismisKapat();
  const git = $("go-btn");
  if (git) {
    git.classList.remove("hidden");
    git.disabled = false;
  }
  // The Tor button is the page's only Tor status display: the next session
  // (a new account after a wipe, the decoy) starts from "Tor'u başlat".
  torStarting = false;
  const tor = $("tor-btn");
  if (tor) {
    tor.textContent = "Tor'u başlat";
    tor.disabled = false;
  }

  // 10. Back to the unlock block.
  gizle("create-block");
  $("unlock-block").classList.remove("hidden");
  showOnly("auth-screen");
  authLog(neden ? String(neden) : "oturum kilitlendi");
  $("pw-open").focus();
  refreshGate();
}

// Tells the system the user is at the window, at most once every two
// seconds; the decision to lock stays with the system.
let lastNote = 0;
function noteActivity() {
  const simdi = Date.now();
  if (simdi - lastNote < 2000) return;
  lastNote = simdi;
  if (invoke) invoke("note_activity").catch(() => {});
}

bolumler.kilit = {
  kilitAnlatimi,
  kilitPolitikasiniOku,
  onLocked,
  perdeAc() {
    $("veil").classList.remove("hidden");
    if (kilitPolitikasi)
      perdeMetniniTazele();
    else
      kilitPolitikasiniOku();
  },
  perdeKapat() {
    $("veil").classList.add("hidden");
  },
  adim7() {
    for (const olay of ["mousemove", "keydown", "mousedown", "wheel", "touchstart"]) {
      window.addEventListener(olay, noteActivity, {passive: true});
    }
  },
};
// ▲ bölüm kilit

