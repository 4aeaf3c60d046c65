// Pairing, the chat and the deputy through the page, in Chromium, against
// real hosts that reach the world's test relay: everything a person does
// here is done on the pages (the Tor button, the setup screen, the approval
// dialog, the safety number, the send row, the deputy panel); the hosts
// are only asked what they hold.
//
// The tests run in order and build on each other: the accounts and Tor,
// the invites, the pairing, the messages, the deputy.
import assert from "node:assert/strict";
import {test} from "node:test";

import {screenshot, until} from "../harness/bridge.mjs";
import {ACCOUNT_MS, createAccounts, worldPages} from "../harness/world_page.mjs";

// Sized for proofs of work of the production size and the inviter's relay
// rounds, on a machine other engineers share.
const PAIR_MS = 270000;

let a, b, c;     // hosts: a invites, b accepts, c tries a dead link
let pa, pb, pc;  // their pages
let sas;

const wp = worldPages({
  setup: async ({world}) => {
    [a, b, c] = await Promise.all(["a", "b", "c"].map((n) => world.host(n)));
    // Accounts side by side, before the pages open (the pages then show the
    // unlock block).
    await createAccounts([a, b, c]);
  },
});

const text = (p, id) => p.page.evaluate((i) => document.getElementById(i)?.innerText ?? null, id);
const visible = (p, id) => p.page.evaluate((i) => {
  const el = document.getElementById(i);
  return !!el && !el.classList.contains("hidden") && el.offsetParent !== null;
}, id);
const boardTexts = (p) => p.page.evaluate(
    () => [...document.querySelectorAll("#messages .bubble-text")].map((b) => b.textContent));

async function closeBands(p) {
  for (const id of ["error-dismiss", "notice-dismiss"]) {
    if (await visible(p, id)) await p.page.click(`#${id}`);
  }
}

// The page of `host`, its dialogs answered by `p.answer` (true: OK) and
// recorded; `hold` keeps events back for the test to hand over.
async function open(host, hold) {
  const p = await wp.open(host, {hold});
  await until(
      async () => (await text(p, "setup-log")).includes("arayüz hazır ✓"), "the page's start");
  return p;
}

async function unlockOnPage(p, password) {
  await p.page.fill("#pw-open", password);
  await p.page.click("#unlock-btn");
  await until(() => visible(p, "contacts-screen"), "the contact list", ACCOUNT_MS);
}

const torReady = (p) =>
    until(async () => (await text(p, "tor-btn")) === "Tor hazır ✓", "Tor ready", 60000);

let holding = true;
let heldRequest = null;

test("the pages unlock and start Tor; the Tor button pressed twice starts one tor", async () => {
  pa = await open(a, (name, payload) => {
    if (name !== "qv-pair-request" || !holding) return false;
    heldRequest = payload;
    return true;
  });
  pb = await open(b);
  pc = await open(c);
  await wp.world.setTor(c, "refuse");
  await Promise.all(
      [unlockOnPage(pa, "parola-a"), unlockOnPage(pb, "parola-b"), unlockOnPage(pc, "parola-c")]);
  await Promise.all([torReady(pa), torReady(pb)]);
  assert.equal(await wp.world.launches(a), 1);

  // c's start after the unlock failed: the button says so and can be used.
  await until(
      async () => (await text(pc, "tor-btn")) === "Tor'u başlat", "the failed start", 60000);
  assert.match(
      await text(pc, "error-text"),
      /Tor başlatılamadı: .* — "Tor'u başlat" ile tekrar deneyebilirsin/);
  assert.equal(await pc.page.evaluate(() => document.getElementById("tor-btn").disabled), false);
  const before = await wp.world.launches(c);
  await wp.world.setTor(c, "ready");
  await pc.page.evaluate(() => {
    document.getElementById("tor-btn").click();
    document.getElementById("tor-btn").click();
  });
  await torReady(pc);
  assert.equal(await wp.world.launches(c), before + 1);
});

test(
    "an invite cancelled on the page is dead; a second invite asks before cancelling the first",
    async () => {
      await closeBands(pa);
      await pa.page.click("#new-pair-btn");
      await until(() => visible(pa, "setup-screen"), "the setup screen");
      assert.equal(await text(pa, "go-btn"), "Davet Oluştur");
      assert.equal(await visible(pa, "invite-scope-row"), false);
      await pa.page.click("#go-btn");
      await until(() => visible(pa, "created-link-box"), "the first invite", PAIR_MS);
      const dead = await text(pa, "created-link");
      assert.match(dead, /^vellmoran:\/\/i\/[a-z2-7]{60}$/);
      assert.equal(await pa.page.evaluate(() => !!document.querySelector("#invite-qr svg")), true);
      assert.equal(await visible(pa, "go-btn"), false);
      await screenshot(pa.page, "kurulum-davet");

      await pa.page.click("#cancel-invite-btn");
      await until(
          async () =>
              (await text(pa, "setup-answer")).includes("davet iptal edildi — o link artık ölü"),
          "the cancellation");
      assert.equal(await visible(pa, "created-link-box"), false);
      assert.equal(await text(pa, "go-btn"), "Davet Oluştur");
      // Somebody with the dead link gets nowhere: checked once the pairing
      // below has run (the inviter's rounds have long passed by then).
      assert.equal(await c.call("accept_invite", {link: dead}), null);

      // A live invite, then the screen opened again: the next asks first.
      await pa.page.click("#go-btn");
      await until(() => visible(pa, "created-link-box"), "the second invite", PAIR_MS);
      const second = await text(pa, "created-link");
      await pa.page.click("#pair-back-btn");
      await until(() => visible(pa, "contacts-screen"), "the contact list");
      await pa.page.click("#new-pair-btn");
      await until(() => visible(pa, "setup-screen"), "the setup screen");
      assert.equal(await visible(pa, "created-link-box"), false);

      pa.answer = false;  // "Cancel": the old invite stays, the refusal is logged
      await pa.page.click("#go-btn");
      await until(
          async () => (await text(pa, "setup-answer")).includes("zaten bekleyen bir davetin var"),
          "the refusal", PAIR_MS);
      assert.equal(pa.dialogs.at(-1).type, "confirm");
      assert.match(
          pa.dialogs.at(-1).message,
          /^Önceden oluşturduğun ve hâlâ bekleyen bir davet var\.\n\n/);
      assert.equal(await visible(pa, "go-btn"), true);

      pa.answer = true;  // OK: the old one is cancelled and a new one made
      await pa.page.click("#go-btn");
      await until(() => visible(pa, "created-link-box"), "the third invite", PAIR_MS);
      assert.match(
          await text(pa, "setup-answer"), /önceki davet iptal edildi — o link artık ölü/);
      const live = await text(pa, "created-link");
      assert.notEqual(live, second);
      pa.live = live;
    });

test(
    "accepting on the page, approving with the number, both chats open behind gate A", async () => {
      await closeBands(pb);
      await pb.page.click("#new-pair-btn");
      await until(() => visible(pb, "setup-screen"), "b's setup screen");
      await pb.page.check("input[name=\"mode\"][value=\"accept\"]");
      assert.equal(await text(pb, "go-btn"), "Bağlan");
      assert.equal(await visible(pb, "link-input-row"), true);
      assert.equal(await visible(pb, "ttl-row"), false);
      await pb.page.fill("#invite-link", pa.live);
      await pb.page.click("#go-btn");
      await until(
          async () => (await text(pb, "setup-answer")).includes("davet kabul edildi"),
          "the acceptance", PAIR_MS);

      await until(() => heldRequest, "a's pairing request", PAIR_MS);
      holding = false;
      // A request without a number asks nothing and decides nothing.
      await pa.deliver("qv-pair-request", {index: heldRequest.index, sas: ""});
      await until(
          async () => (await text(pa, "error-text")).includes("karar SORULMADI"), "the warning");
      assert.equal(
          pa.dialogs.filter((d) => d.message.includes("EŞLEŞME İSTEĞİ gönderdi")).length, 0);
      assert.equal(await a.call("pair_request_pending"), heldRequest.index);

      // The real one: the number in the dialog, OK.
      sas = heldRequest.sas;
      assert.match(sas, /\d/);
      await pa.deliver("qv-pair-request", heldRequest);
      await until(() => visible(pa, "chat-screen"), "a's chat", PAIR_MS);
      const asked = pa.dialogs.find((d) => d.message.includes("EŞLEŞME İSTEĞİ gönderdi"));
      assert.ok(asked.message.includes(`GÜVENLİK NUMARASI:\n${sas}\n`));
      await until(() => visible(pb, "chat-screen"), "b's chat", PAIR_MS);

      for (const [p, role] of [
               [pa, "davetçi — ilk mesajı karşı taraf yollar"],
               [pb, "davetli — ilk mesajı sen yolla"]]) {
        assert.equal(await text(p, "sas-value"), sas);
        assert.equal(await text(p, "role-badge"), role);
        assert.equal(await visible(p, "sas-ask"), true);
        assert.match(await text(p, "sas-engel"), /Numara YUKARIDA duruyor/);
        assert.equal(
            await p.page.evaluate(() => document.getElementById("msg-input").disabled), true);
        assert.equal(await p.page.evaluate(() => document.activeElement.id), "sas-ok");
        assert.match(
            await p.page.innerText("#contacts-list"), /GÜVENLİK NUMARASI KARŞILAŞTIRILMADI/);
      }
      await screenshot(pa.page, "sohbet-kapi-a");
    });

test("the number compared opens writing; texts go both ways and arrive as text", async () => {
  for (const p of [pa, pb]) {
    await closeBands(p);
    await p.page.click("#sas-ok");
    await until(() => visible(p, "sas-done"), "verified");
    assert.equal(await p.page.evaluate(() => document.getElementById("msg-input").disabled), false);
    assert.equal(await visible(p, "sas-engel"), false);
    await until(
        async () => !(await p.page.innerText("#contacts-list")).includes("KARŞILAŞTIRILMADI"),
        "the list's warning gone");
  }
  // The invitee writes first; then the inviter answers.
  await pb.page.fill("#msg-input", "merhaba, ben b");
  await pb.page.press("#msg-input", "Enter");
  await until(
      async () => (await boardTexts(pa)).includes("merhaba, ben b"), "b's text at a", PAIR_MS);
  await until(
      () => pb.page.evaluate(
          () => document.querySelector("#messages .bubble.out")?.className === "bubble out"),
      "b's sent mark", PAIR_MS);

  const markup = "<img src=x onerror=\"window.__ele = 1\"> selam";
  await pa.page.fill("#msg-input", markup);
  await pa.page.press("#msg-input", "Enter");
  await until(async () => (await boardTexts(pb)).includes(markup), "a's text at b", PAIR_MS);
  assert.equal(await pb.page.evaluate(() => document.querySelectorAll("#messages img").length), 0);
  assert.equal(await pb.page.evaluate(() => window.__ele), undefined);
  await screenshot(pb.page, "sohbet-acik");

  // Nothing came of the dead link on the inviter's side (its taker may
  // believe it paired: that side cannot know): one request, one contact.
  assert.equal(a.events.filter((e) => e.event === "qv-pair-request").length, 1);
  assert.equal((await a.call("list_contacts")).length, 1);
});

test("a appoints b as deputy; b's wipe wipes a, whose page shows a first start", async () => {
  const panel = async (p) => {
    await closeBands(p);
    await p.page.click("#chat-menu-btn");
    await p.page.click("#cm-deputy");
    await until(() => visible(p, "deputy-box"), "the panel");
  };
  await panel(pa);
  await until(
      async () => (await text(pa, "deputy-state")) === "Bu kişiyle vekillik ilişkin yok.",
      "no relation");
  await pa.page.click("#deputy-send");
  await until(
      async () => (await text(pa, "deputy-state")).startsWith("⚠ Bu kişi VEKİLİN"),
      "the appointment", PAIR_MS);
  assert.ok((await boardTexts(pa)).some((t) => t.startsWith("🔑 Bu kişiyi vekil atadın")));

  // b learns it over the channel; its panel then offers the wipe.
  await until(async () => {
    await panel(pb);
    await new Promise((r) => setTimeout(r, 1000));
    return (await text(pb, "deputy-state")).startsWith("Bu kişinin vekilisin");
  }, "b's role", PAIR_MS, 500);
  assert.equal(await visible(pb, "deputy-wipe-row"), true);
  await pb.page.click("#deputy-wipe");
  await until(
      async () => (await text(pb, "deputy-wipe")) === "EMİN MİSİN? Hesabını imha et",
      "the first press");
  await closeBands(pb);
  await pb.page.click("#deputy-wipe");
  await until(
      async () => (await text(pb, "deputy-wipe")) === "✓ Komut bırakıldı (bu oturumda)", "dropped",
      PAIR_MS);

  const wiped = await a.waitEvent("qv-deputy-wiped", {ms: PAIR_MS});
  const lines = wiped.payload;
  await until(() => visible(pa, "create-block"), "a's first start");
  assert.equal(await visible(pa, "unlock-block"), false);
  assert.ok((await text(pa, "auth-log")).includes(lines[0]));
  const rest = lines.slice(1);
  if (rest.length > 0) {
    assert.equal(await text(pa, "error-text"), rest.join("\n"));
  } else {
    assert.equal(await visible(pa, "error-banner"), false);
  }
  assert.equal(
      await pa.page.evaluate(() => document.getElementById("messages").children.length), 0);
  assert.equal(await a.call("keystore_status"), "new");
  await screenshot(pa.page, "vekil-imha-sonrasi");
});
