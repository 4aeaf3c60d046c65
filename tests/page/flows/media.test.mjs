// Media on the page, in Chromium: photos re-encoded within the cap and
// without metadata (EXIF orientation applied), audio files at the cap and
// one byte over it, a declined confirmation, and voice recording with
// Chromium's fake microphone (stopped by the clock at 120 s, or by the byte
// brake). The backend is scripted (ScriptedHost): what is tested is the page.
import assert from "node:assert/strict";
import {createRequire} from "node:module";
import {after, before, test} from "node:test";

import {describedQuestions, openPage, ORIGIN, PageServer, until} from "../harness/bridge.mjs";
import {acikGrup, grupHost, grupKaydi, held, LIMITS, unlock} from "../harness/group_page.mjs";

const require = createRequire(import.meta.url);
let browser;
let server;

before(async () => {
  const {chromium} = require("playwright-core");
  browser = await chromium.launch({
    executablePath: process.env.QV_CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      // A microphone that plays a tone, and no permission question.
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
      // The bridge's origin is plain http; the window's own scheme is a
      // secure context, where the microphone is offered.
      `--unsafely-treat-insecure-origin-as-secure=${ORIGIN}`,
    ],
  });
  server = PageServer.start();
});
after(async () => {
  await browser?.close();
  server?.stop();
});

// The page's prepareJpeg on a picture drawn in the page: `opts.exif6` puts
// an EXIF block with orientation 6 ("turn 90° clockwise to view") after
// the start marker; `opts.noise` makes the picture incompressible.
async function hazirla(page, opts) {
  return page.evaluate(async ({w, h, exif6, noise, maxBytes}) => {
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    const x = c.getContext("2d");
    const g = x.createLinearGradient(0, 0, w, h);
    g.addColorStop(0, "#204060");
    g.addColorStop(1, "#a0c0e0");
    x.fillStyle = g;
    x.fillRect(0, 0, w, h);
    // A red block in the stored picture's top-left corner.
    x.fillStyle = "#ff0000";
    x.fillRect(0, 0, w / 4, h / 4);
    if (noise) {
      const d = x.getImageData(0, 0, w, h);
      for (let i = 0; i < d.data.length; i++) d.data[i] = (Math.random() * 256) | 0;
      x.putImageData(d, 0, 0);
    }
    let bytes = new Uint8Array(
        await (await new Promise((r) => c.toBlob(r, "image/jpeg", 0.95))).arrayBuffer());
    if (exif6) {
      // APP1 "Exif\0\0", big-endian TIFF, one IFD entry: Orientation = 6.
      const tiff = [
        0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0,
        3,    0,    0, 0,    1, 0, 6, 0, 0, 0, 0,    0,    0
      ];
      const body = [0x45, 0x78, 0x69, 0x66, 0, 0, ...tiff];
      const app1 = [0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body];
      const out = new Uint8Array(bytes.length + app1.length);
      out.set(bytes.subarray(0, 2));
      out.set(app1, 2);
      out.set(bytes.subarray(2), 2 + app1.length);
      bytes = out;
    }
    const file = new File([bytes], "foto.jpg", {type: "image/jpeg"});
    let out;
    try {
      out = await prepareJpeg(file, maxBytes);
    } catch (e) {
      return {error: String(e)};
    }
    // The segments before the picture data: markers and their names.
    const segments = [];
    for (let i = 2; i + 4 <= out.length && out[i] === 0xff && out[i + 1] !== 0xda;) {
      const len = (out[i + 2] << 8) | out[i + 3];
      segments.push({marker: out[i + 1], name: String.fromCharCode(...out.subarray(i + 4, i + 8))});
      i += 2 + len;
    }
    const bmp = await createImageBitmap(new Blob([out], {type: "image/jpeg"}));
    const k = document.createElement("canvas");
    k.width = bmp.width;
    k.height = bmp.height;
    const kx = k.getContext("2d");
    kx.drawImage(bmp, 0, 0);
    const at = (px, py) => Array.from(kx.getImageData(px, py, 1, 1).data.slice(0, 3));
    return {
      size: out.length,
      soi: out[0] === 0xff && out[1] === 0xd8,
      w: bmp.width,
      h: bmp.height,
      segments,
      topLeft: at(5, 5),
      topRight: at(bmp.width - 6, 5),
    };
  }, {exif6: false, noise: false, maxBytes: LIMITS.maxBytes, ...opts});
}

const kirmizi = ([r, g, b]) => r > 200 && g < 60 && b < 60;

test(
    "a 4000×3000 photo leaves at 1600×1200 within 153600 bytes, without EXIF; orientation 6 is applied",
    async () => {
      const {page, close} = await openPage(browser, server, grupHost(), {});
      try {
        await until(() => page.evaluate(() => typeof prepareJpeg === "function"), "the script");
        const duz = await hazirla(page, {w: 4000, h: 3000});
        assert.equal(duz.error, undefined, duz.error);
        assert.ok(duz.soi);
        assert.deepEqual([duz.w, duz.h], [1600, 1200]);
        assert.ok(duz.size <= 153600, `${duz.size} bytes`);
        assert.ok(kirmizi(duz.topLeft), `top-left ${duz.topLeft}`);
        assert.ok(!kirmizi(duz.topRight), `top-right ${duz.topRight}`);
        // No APP1 block (EXIF, XMP) and no other application block but JFIF's.
        for (const s of duz.segments) {
          assert.ok(s.marker !== 0xe1, `APP1 ${s.name}`);
          if (s.marker >= 0xe1 && s.marker <= 0xef)
            assert.fail(`application block APP${s.marker - 0xe0}`);
        }

        const dondu = await hazirla(page, {w: 4000, h: 3000, exif6: true});
        assert.equal(dondu.error, undefined, dondu.error);
        // Upright: the stored top-left corner is seen at the top right.
        assert.deepEqual([dondu.w, dondu.h], [1200, 1600]);
        assert.ok(kirmizi(dondu.topRight), `top-right ${dondu.topRight}`);
        assert.ok(!kirmizi(dondu.topLeft), `top-left ${dondu.topLeft}`);
        assert.ok(dondu.segments.every((s) => s.marker !== 0xe1), JSON.stringify(dondu.segments));

        // Noise never fits 2000 bytes, down to the smallest attempt.
        const olmaz = await hazirla(page, {w: 1000, h: 800, noise: true, maxBytes: 2000});
        assert.equal(olmaz.error, "fotoğraf sınıra indirilemedi — daha küçük bir görsel seç");
      } finally {
        await close();
      }
    });

test(
    "an audio file of exactly 153600 bytes is offered, one byte more is refused; declining sends nothing",
    async () => {
      const host =
          grupHost({group_list: () => [grupKaydi(0, {isAdmin: true, myIdx: 0}), grupKaydi(1)]});
      host.set("group_send_media", ({bytes}) => Math.ceil(bytes.length / LIMITS.grpChunkData));
      const {page, close} = await openPage(browser, server, host, {});
      const dialogs = [];
      let cevap = false;
      page.on("dialog", (d) => {
        dialogs.push(d.message());
        (cevap ? d.accept() : d.dismiss()).catch(() => {});
      });
      try {
        await unlock(page);
        await acikGrup(page, 0);
        const ses = (n) => ({name: "ses.ogg", mimeType: "audio/ogg", buffer: Buffer.alloc(n, 7)});

        await page.setInputFiles("#group-audio-file", ses(153601));
        await until(() => page.locator("#error-text").innerText(), "the refusal");
        assert.equal(
            await page.locator("#error-text").innerText(),
            "medya gitmedi: ses dosyası çok büyük (150 KB) — sınır 150 KB",
        );
        assert.equal(dialogs.length, 0);

        // Exactly at the cap: the progress line, the question, then the note
        // of the cancelled send; nothing goes to the system.
        await page.setInputFiles("#group-audio-file", ses(153600));
        await until(() => dialogs.length === 1, "the confirmation");
        assert.equal(
            dialogs[0],
            "Ses kaydı gönderilsin mi?\n\n150 KB · ~52 parça, her biri ayrı Tor turu\n\n⚠️ Gönderim GERİ ALINAMAZ: karşı tarafa ulaştıktan sonra silemezsin.",
        );
        const satirlar = () => page.locator("#group-messages .bubble").allInnerTexts();
        await until(
            async () => (await satirlar()).includes("gönderim iptal edildi"), "the cancel row");
        const s = await satirlar();
        assert.match(
            s.at(-2),
            /^grup medyası gönderiliyor: 150 KB · ~52 parça, her biri ayrı Tor turu/);
        assert.equal(host.callsOf("group_send_media").length, 0);

        // The same file again: asked again, and this time sent and shown.
        cevap = true;
        await page.setInputFiles("#group-audio-file", ses(153600));
        await until(() => host.callsOf("group_send_media").length === 1, "the send");
        const gonderim = host.callsOf("group_send_media")[0].args;
        assert.equal(gonderim.index, 0);
        assert.equal(gonderim.mime, LIMITS.mimeAudio);
        assert.equal(gonderim.bytes.length, 153600);
        assert.ok(gonderim.bytes.every((b) => b === 7));
        await until(() => page.locator("#group-messages .bubble.out audio").count(), "the echo");
        const yanki = page.locator("#group-messages .bubble.out").last();
        assert.match(await yanki.innerText(), /TEMİZLENMEDİ — 52 parça gönderildi ✓/);
        assert.match(
            await yanki.locator("audio").getAttribute("src"), /^data:audio\/ogg;base64,BwcH/);
        assert.equal(dialogs.length, 2);
        // A send cannot be taken back: Vazgeç is the window's default.
        assert.deepEqual(
            await describedQuestions(page),
            dialogs.map((text) => ({text, action: "Gönder", irreversible: true})));

        // A send answered after the user opened another group: the item's note
        // goes to the group it was sent to, without its bytes, and nowhere else.
        const cevapla = held();
        host.set("group_send_media", () => cevapla.promise);
        await page.setInputFiles("#group-audio-file", ses(3000));
        await until(() => host.callsOf("group_send_media").length === 2, "the second send");
        assert.equal(host.callsOf("group_send_media")[1].args.index, 0);
        await acikGrup(page, 1);
        cevapla.resolve(1);
        await until(
            async () => (await page.locator("#group-messages").innerText()) === "",
            "group 1 untouched");
        await acikGrup(page, 0);
        const son = page.locator("#group-messages .bubble").last();
        await until(
            async () => /— 1 parça gönderildi ✓$/.test(await son.innerText()),
            "the note in group 0");
        assert.equal(await son.getAttribute("class"), "bubble sys");
        assert.equal(await son.locator("audio").count(), 0);
        await acikGrup(page, 1);
        assert.equal(await page.locator("#group-messages").innerText(), "");
      } finally {
        await close();
      }
    });

test("a voice recording stops by itself at 120 s, and at 92 per cent of the cap", async () => {
  const host = grupHost({group_list: () => [grupKaydi(0, {isAdmin: true, myIdx: 0})]});
  host.set("group_send_media", ({bytes}) => Math.ceil(bytes.length / LIMITS.grpChunkData));
  const {page, close} = await openPage(browser, server, host, {});
  page.on("dialog", (d) => d.accept().catch(() => {}));
  try {
    await unlock(page);
    await acikGrup(page, 0);
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const dugme = page.locator("#group-rec-btn");
    await dugme.click();
    await until(async () => (await dugme.innerText()) === "■ 0:00", "recording", 30000);
    assert.equal(await dugme.getAttribute("title"), "kaydı durdur");
    // The page's clock is paused, the capture is not: the recorder hands
    // over its first piece after half a second of real time, and a stop
    // before that (a loaded two-core machine reaches the 120 s of the
    // page's clock sooner) finds an empty recording and no preview.
    await new Promise((r) => setTimeout(r, 3000));
    await page.clock.runFor(65000);
    assert.equal(await dugme.innerText(), "■ 1:05");
    await page.clock.runFor(55000);
    await until(async () => (await dugme.innerText()) === "🎤", "the stop at 120 s", 30000);
    await until(() => page.locator("#group-rec-preview:not(.hidden)").count(), "the preview", 30000);
    assert.match(
        await page.locator("#group-rec-info").innerText(),
        /^2:00 · \d+ KB · ~\d+ parça — dinle, sonra Gönder ya da Sil$/);
    assert.match(
        await page.locator("#group-rec-audio").getAttribute("src"),
        /^data:audio\/(webm|mp4|ogg);base64,/);

    // Sent: the bytes are the recorder's container, as it made them.
    await page.click("#group-rec-send");
    await until(() => host.callsOf("group_send_media").length === 1, "the send");
    const b = host.callsOf("group_send_media")[0].args.bytes;
    const ebml = b[0] === 0x1a && b[1] === 0x45 && b[2] === 0xdf && b[3] === 0xa3;
    const ftyp = String.fromCharCode(...b.slice(4, 8)) === "ftyp";
    assert.ok(ebml || ftyp, `container ${b.slice(0, 8)}`);
    await until(() => page.locator("#group-rec-preview.hidden").count(), "the preview closed");
    assert.equal(await page.locator("#group-rec-audio").getAttribute("src"), null);
  } finally {
    await close();
  }

  // The byte brake, with a cap the fake backend makes small (the rule is
  // the page's; its value for the real cap is a node table): the recording
  // ends long before 120 s, its size at least the brake and within the cap.
  const small = {...LIMITS, maxBytes: 50000};
  const host2 = grupHost(
      {media_limits: () => small, group_list: () => [grupKaydi(0, {isAdmin: true, myIdx: 0})]});
  const p2 = await openPage(browser, server, host2, {});
  try {
    await unlock(p2.page);
    await acikGrup(p2.page, 0);
    const t0 = Date.now();
    await p2.page.click("#group-rec-btn");
    await until(
        () => p2.page.locator("#group-rec-preview:not(.hidden)").count(), "the brake", 60000, 100);
    assert.ok(Date.now() - t0 < 60000);
    const info = await p2.page.locator("#group-rec-info").innerText();
    const kb = Number(/· (\d+) KB/.exec(info)[1]);
    // The brake is 46000 bytes; the piece after the stop still fits.
    assert.ok(kb >= 45 && kb <= 49, info);
    assert.equal(await p2.page.locator("#group-rec-btn").innerText(), "🎤");

    // A send that fails only after a lock says nothing in the next session.
    let reddet;
    host2.set("group_send_media", () => new Promise((_, rej) => (reddet = rej)));
    p2.page.on("dialog", (d) => d.accept().catch(() => {}));
    await p2.page.click("#group-rec-send");
    await until(() => reddet, "the held send");
    host2.emit("qv-locked", "oturum kilitlendi — uygulama kapandı");
    await p2.settled();
    reddet("relay yok");
    await until(async () => !(await p2.page.locator("#group-rec-send").isDisabled()), "answered");
    assert.equal(
        await p2.page.evaluate(
            () => document.getElementById("error-text").textContent.includes("ses kaydı gitmedi")),
        false);

    // The same for a picked audio file, in the next session.
    await unlock(p2.page, undefined, {ilk: false});
    await acikGrup(p2.page, 0);
    reddet = null;
    await p2.page.setInputFiles(
        "#group-audio-file", {name: "ses.ogg", mimeType: "audio/ogg", buffer: Buffer.alloc(3000, 7)});
    await until(() => reddet, "the held file send");
    host2.emit("qv-locked", "oturum kilitlendi — uygulama kapandı");
    await p2.settled();
    reddet("relay yok");
    // The refusal reaches the page before a later evaluation, and is
    // handled within its own task.
    await new Promise((r) => setImmediate(r));
    await p2.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(
        await p2.page.evaluate(
            () => document.getElementById("error-text").textContent.includes("medya gitmedi")),
        false);
  } finally {
    await p2.close();
  }
});

test(
    "a photo to the open chat: progress, confirmation, send_media, the item in the chat",
    async () => {
      const kisi = {
        index: 0,
        label: "Deniz",
        fingerprint: "ab12cd34",
        resumable: true,
        confirmed: true,
        sas_verified: true,
        deputy: "none",
      };
      const host = grupHost({list_contacts: () => [kisi], open_contact: () => null});
      host.set("send_media", ({bytes}) => Math.ceil(bytes.length / LIMITS.chunkData));
      const {page, close} = await openPage(browser, server, host, {});
      const cevaplar = [false, true];
      const dialogs = [];
      page.on("dialog", (d) => {
        dialogs.push(d.message());
        (cevaplar.shift() ? d.accept() : d.dismiss()).catch(() => {});
      });
      try {
        await unlock(page);
        await page.locator("#contacts-list .contact-row[data-kisi=\"0\"]").click();
        await page.locator("#chat-screen:not(.hidden)").waitFor();
        await until(() => page.locator("#photo-btn").isEnabled(), "the open gate");
        const jpeg = await page.evaluate(async () => {
          const c = document.createElement("canvas");
          c.width = 300;
          c.height = 200;
          c.getContext("2d").fillRect(0, 0, 150, 100);
          const b = await new Promise((r) => c.toBlob(r, "image/jpeg", 0.9));
          return Array.from(new Uint8Array(await b.arrayBuffer()));
        });
        const dosya = {name: "foto.jpg", mimeType: "image/jpeg", buffer: Buffer.from(jpeg)};

        // Declined: the progress line stays, the cancel line follows.
        await page.setInputFiles("#photo-file", dosya);
        await until(
            async () =>
                (await page.locator("#messages").innerText()).includes("gönderim iptal edildi"),
            "the cancel line");
        assert.match(
            await page.locator("#messages").innerText(),
            /medya gönderiliyor: \d+ KB · ~1 parça/);
        assert.equal(host.callsOf("send_media").length, 0);

        // The same file again, accepted: one piece, shown like an incoming item.
        await page.setInputFiles("#photo-file", dosya);
        await until(() => host.callsOf("send_media").length === 1, "the send");
        const {mime, bytes} = host.callsOf("send_media")[0].args;
        assert.equal(mime, LIMITS.mimeJpeg);
        assert.deepEqual(bytes.slice(0, 2), [0xff, 0xd8]);
        assert.equal(dialogs.length, 2);
        assert.match(dialogs[1], /^Fotoğraf gönderilsin mi\?\n\n\d+ KB · ~1 parça/);
        const img = page.locator("#messages img");
        await until(() => img.count(), "the echo");
        assert.match(await img.last().getAttribute("src"), /^data:image\/jpeg;base64,\/9j\//);
        assert.match(
            await page.locator("#messages").innerText(),
            /EXIF \(konum\/cihaz\/zaman\) düştü — 1 parça gönderildi ✓/);
      } finally {
        await close();
      }
    });
