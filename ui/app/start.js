// ─── the start routine ──────────────────────────────────────────────────

// Runs one step of every section that has it, in the given order, waiting
// for each answer that is a promise.
async function bolumAdimi(adim, sira) {
  for (const ad of sira) await bolum(ad, adim);
}

async function baslat() {
  // 1. The shell's interface.
  const kabuk = window.qvShell;
  if (!kabuk || typeof kabuk.invoke !== "function" || typeof kabuk.listen !== "function") {
    showFatal(
        "Kabuğun arayüzü bulunamadı: sayfa arka uca ulaşamıyor, hiçbir işlem yapılamaz.",
    );
    return;
  }
  invoke = (ad, argumanlar) => kabuk.invoke(ad, argumanlar);
  listen = (ad, isleyici) => kabuk.listen(ad, isleyici);
  const sessizDinle = (p) => Promise.resolve(p).catch(() => {});

  // 2. The error band.
  window.__qvShowError = showError;
  $("error-dismiss").addEventListener("click", hataBandiniTemizle);
  $("notice-dismiss").addEventListener("click", bildirimBandiniTemizle);
  isaretciyiIzle();

  // 3. The first subscriptions.
  // While no session is open a progress line (Tor coming up after a lock, a
  // pairing step of the session that ended) goes only to the setup log,
  // which the next pairing screen empties: never to a band over the lock
  // screen.
  listen("qv-log", (e) => log(String(e.payload), undefined, !sessionLocked))
      .catch(
          (err) => showFatal(`listen(qv-log): ${String(err)}`),
      );
  sessizDinle(
      listen(
          "qv-error",
          (e) => {
            if (sessionLocked) return;
            const metin = String(e.payload);
            showError(metin);
            log(metin, "err");
          }),
  );
  sessizDinle(
      listen(
          "qv-message",
          (e) => sahipliGelen(
              "qv-message", "mesaj",
              (y) =>
                  bolum("sohbet", "gelenSatir", y.index, typeof y.text === "string" ? y.text : ""),
              e),
          ),
  );
  sessizDinle(listen("qv-paired", (e) => bolum("kurulum", "eslesti", e.payload)));
  sessizDinle(listen("qv-pair-request", (e) => bolum("kurulum", "eslesmeIstegi", e.payload)));

  // 4. A pairing request that came before the page.
  bolumAdimi("adim4", ["kurulum"]);

  // 5. Media, tabs, veil, lock policy, lock and background events.
  sessizDinle(
      listen(
          "qv-media",
          (e) => sahipliGelen(
              "qv-media", "medya",
              (y) =>
                  bolum("sohbet", "gelenMedya", y.index, y.kind, y.src, y.note ? y.note : "medya"),
              e),
          ),
  );
  $("tab-contacts").addEventListener("click", () => sekmeSec(false));
  $("tab-groups").addEventListener("click", () => sekmeSec(true));
  sekmeSec(false);
  await bolumAdimi("adim5", ["ayarlar", "kilit"]);
  sessizDinle(listen("qv-veil", () => bolum("kilit", "perdeAc")));
  sessizDinle(listen("qv-unveil", () => bolum("kilit", "perdeKapat")));
  bolum("kilit", "kilitPolitikasiniOku");
  sessizDinle(listen("qv-locked", (e) => bolum("kilit", "onLocked", String(e.payload))));
  sessizDinle(listen("qv-deputy-wiped", (e) => bolum("vekil", "vekilSilindi", e.payload)));
  sessizDinle(
      listen(
          "qv-join-req",
          () => {
            if (sessionLocked) return;
            const panel = $("contacts-screen");
            if (panel && !panel.classList.contains("hidden")) {
              bolum("gruplar", "renderGroups");
            } else {
              showError(
                  "👥 Bir kişi gruba katılmak istiyor — Kişiler ekranındaki grup listesinden onayla.",
              );
            }
            if (bolum("gruplar", "grupAcik") === true) bolum("gruplar", "grupIstekleriniCiz");
          }),
  );
  sessizDinle(
      listen(
          "qv-unread",
          (e) => {
            if (sessionLocked) return;
            const yuk = e.payload || {};
            // A missing index names no contact (Number(null) would be 0).
            const ham = yuk.index;
            if (typeof ham !== "number" && (typeof ham !== "string" || ham.trim() === "")) return;
            const index = Number(ham);
            if (!Number.isInteger(index)) return;
            const sayi = Number(yuk.count);
            bolum("kisiler", "okunmamisAyarla", index, Number.isFinite(sayi) ? sayi : 0);
            const panel = $("contacts-screen");
            if (panel && !panel.classList.contains("hidden")) bolum("kisiler", "kisiListesiniCiz");
          }),
  );

  // 6. The hooks.
  kisilereDon = () => Promise.resolve(bolum("kisiler", "goToContacts", false))
                          .catch(
                              (err) => showError(`kişiler alınamadı: ${String(err)}`),
                          );
  cagir = invoke;
  hataGoster = showError;
  listeyiTazele = () => bolum("kisiler", "kisiListesiniCiz");

  // 7. Chat menu, deputy panel, settings, password fields, activity
  //    notices, Enter keys; the group screen and its poll loop.
  $("chat-menu-btn").addEventListener("click", (e) => {
    e.stopPropagation();
    const menu = $("chat-menu");
    const acik = menu.classList.toggle("hidden") === false;
    $("chat-menu-btn").setAttribute("aria-expanded", acik ? "true" : "false");
  });
  document.addEventListener("click", (e) => {
    const menu = $("chat-menu");
    const dugme = $("chat-menu-btn");
    if (!menu || menu.classList.contains("hidden")) return;
    if (menu.contains(e.target) || (dugme && dugme.contains(e.target))) return;
    menuKapat();
  });
  await bolumAdimi("adim7", ["sohbet", "vekil", "ayarlar", "giris", "kilit"]);
  enterTriggers($("pw-open"), $("unlock-btn"));
  for (const id of ["pw-unlock", "pw-unlock2", "pw-decoy", "pw-decoy2", "pw-wipe", "pw-wipe2"]) {
    enterTriggers($(id), $("create-btn"));
  }
  enterTriggers($("relay"), $("relay-save-btn"));
  listen("qv-groups-changed", () => bolum("gruplar", "renderGroups"));
  await bolumAdimi("adim7", ["gruplar", "grupDongusu"]);

  // 8. The version banner.
  try {
    const bilgi = await invoke("build_info");
    if (bilgi && typeof bilgi === "object") {
      const serit = $("version-banner");
      surumBilgisi = bilgi;
      surumSeridiniCiz();
      serit.classList.remove("hidden");
      serit.classList.add(`v-${String(bilgi.level)}`);
    }
  } catch (_) {
    // The banner stays hidden; nothing depends on it.
  }

  // 9. Which block the sign-in screen shows.
  await bolumAdimi("adim9", ["giris"]);

  // 10. Sign-in, relay and pairing buttons; joining a group from a chat.
  await bolumAdimi("adim10", ["giris", "ayarlar", "kurulum", "sohbet"]);

  // 11. Media limits and controls; back buttons, bridges, invites, the
  //     chat's send form.
  await bolumAdimi(
      "adim11", ["medya", "kisiler", "ayarlar", "kurulum", "sohbet", "vekil", "gruplar"]);

  // 12.
  log("arayüz hazır ✓");
}

if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
  window.addEventListener("error", (e) => {
    showFatal(`Betik hatası: ${e.message} (satır ${e.lineno})`);
  });
  window.addEventListener("unhandledrejection", (e) => {
    showFatal(`Promise hatası: ${String(e.reason)}`);
  });
  window.addEventListener("DOMContentLoaded", () => {
    baslat();
  });
}
