// Steps of the group flows against real hosts in the page world, done on
// the pages as a person does them: a pairing through a group's invite, a
// join request from the chat and its admission from the group screen,
// and what a page shows (bands, member rows, group rows).
import assert from "node:assert/strict";

import {until} from "./bridge.mjs";
import {acikGrup, bas} from "./group_page.mjs";

// Sized for a control box (twelve parts) with production proofs of work and
// an invite's rounds, on a loaded machine other engineers share; a cheap
// world needs far less.
export const POW_MS = 300000;
export const PAIR_MS = 270000;

// The page's group poll loop without its waits: the page asks
// `poll_delay_secs` with its base (30 s, 10 s while a group is open) and
// waits one second whatever the base, so that a message, which one tick in
// eight fetches, and a sync, which one tick in twenty runs, come within a
// flow's time. A host may be held: its loop's next wait is ten minutes,
// so nothing of the loop gets ahead of what the test does on its page.
export function tempo() {
  const held = new Set();
  return {
    delay: (name) => () => held.has(name) ? 600 : 1,
    hold: (name) => held.add(name),
  };
}

// Seconds since the flow began, at each step, in the test's report (for
// the flows' running time on a loaded machine).
const begun = Date.now();
export function lap(t, what) {
  t.diagnostic(`${what}: ${((Date.now() - begun) / 1000).toFixed(1)} s`);
}

export const text = (p, id) =>
    p.page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id);
export const visible = (p, id) => p.page.isVisible(`#${id}`);

// Waits until a band (notice-text, error-text) holds `part`; a failure
// names what both bands hold.
export async function waitBand(p, id, part, ms = 15000) {
  try {
    await until(async () => ((await text(p, id)) ?? "").includes(part), `${id}: ${part}`, ms, 250);
  } catch (e) {
    const bands = {notice: await text(p, "notice-text"), error: await text(p, "error-text")};
    throw new Error(`${e.message}; the bands read ${JSON.stringify(bands)}`);
  }
}

// The member rows of the open group: the label and the buttons of each.
export const memberRows = (p) => p.page.evaluate(
    () => [...document.querySelectorAll("#group-members .member-row")].map(
        (r) => ({
          label: r.firstElementChild.textContent,
          buttons: [...r.querySelectorAll("button")].map((b) => b.textContent),
        })));

// Waits until the open group's member rows are `want` (the rows are drawn
// after the screen shows when the group was open already).
export async function waitMembers(p, want, ms = 15000) {
  let last;
  try {
    await until(async () => {
      last = await memberRows(p);
      return JSON.stringify(last) === JSON.stringify(want);
    }, "the member rows", ms, 250);
  } catch (e) {
    assert.deepEqual(last, want, e.message);
  }
}

// The group's row in the Groups tab: { name, state, mention } or null.
export const groupRow = (p, index) => p.page.evaluate((i) => {
  const row = document.querySelector(`#groups-list .contact-row[data-grup="${i}"]`);
  if (!row) return null;
  const name = row.querySelector(".contact-name");
  return {
    name: name.textContent,
    state: row.querySelector(".contact-fp").textContent,
    mention: name.classList.contains("mention"),
  };
}, index);

// The bubbles of the group board: { cls, who, text }.
export const groupBubbles = (p) => p.page.evaluate(
    () => [...document.querySelectorAll("#group-messages .bubble")].map(
        (b) => ({
          cls: b.className,
          who: b.querySelector(".kim")?.textContent ?? "",
          text: b.querySelector(".bubble-text")?.textContent ?? "",
        })));

// The texts of the chat board.
export const chatTexts = (p) => p.page.evaluate(
    () => [...document.querySelectorAll("#messages .bubble-text")].map((b) => b.textContent));

// The inviter makes an invite for group `index` on its setup screen; the
// member accepts it on its own; the inviter's approval dialog (which shows
// the safety number) is answered OK; both mark the number as compared.
export async function pairThroughGroupInvite(admin, member, index) {
  await bas(admin.page, "#new-pair-btn");
  await admin.page.locator("#setup-screen:not(.hidden)").waitFor();
  // The ordinary invite is the default; the group's must be chosen.
  assert.equal(await admin.page.inputValue("#invite-scope"), "");
  await admin.page.selectOption("#invite-scope", String(index));
  await admin.page.click("#go-btn");
  await until(() => visible(admin, "created-link-box"), "the group invite", PAIR_MS, 250);
  const link = await text(admin, "created-link");
  assert.match(link, /^vellmoran:\/\/i\/[a-z2-7]{60}$/);

  const asked = admin.dialogs.length;
  await bas(member.page, "#new-pair-btn");
  await member.page.locator("#setup-screen:not(.hidden)").waitFor();
  await member.page.check("input[name=\"mode\"][value=\"accept\"]");
  await member.page.fill("#invite-link", link);
  await member.page.click("#go-btn");
  await until(
      async () => (await text(member, "setup-answer")).includes("davet kabul edildi"),
      "the acceptance", PAIR_MS, 250);

  await until(() => visible(admin, "chat-screen"), "the inviter's chat", PAIR_MS, 250);
  await until(() => visible(member, "chat-screen"), "the member's chat", PAIR_MS, 250);
  const sas = await text(admin, "sas-value");
  const question = admin.dialogs.slice(asked).find((d) => d.message.includes("EŞLEŞME İSTEĞİ"));
  assert.ok(question, "the approval was asked");
  assert.ok(question.message.includes(`GÜVENLİK NUMARASI:\n${sas}\n`));
  assert.equal(await text(member, "sas-value"), sas);
  for (const p of [admin, member]) {
    await bas(p.page, "#sas-ok");
    await p.page.locator("#sas-done:not(.hidden)").waitFor();
  }
}

// The member asks to join from its open chat with the administrator; the
// administrator opens the Groups tab, the group, and admits the request
// from the settings panel's row (`index`: the administrator's group).
export async function askAndAdmit(admin, member, index) {
  await bas(member.page, "#group-join-btn");
  await until(
      async () =>
          (await chatTexts(member)).some((t) => t.startsWith("gruba katılma isteği gönderildi")),
      "the request's line", PAIR_MS, 250);

  await bas(admin.page, "#tab-groups");
  await until(
      async () => (await text(admin, "join-reqs")) ===
          "👥 1 katılım isteği bekliyor — grubu aç, ⚙ Grup ayarları'ndan onayla",
      "the request's note in the list", PAIR_MS, 250);
  await acikGrup(admin.page, index);
  await until(
      async () => (await text(admin, "group-join-hint")) ===
          "👥 1 katılım isteği bekliyor — onaylamak için ⚙ Grup ayarları",
      "the request's hint");
  await bas(admin.page, "#group-join-hint");
  await admin.page.locator("#group-settings-panel:not(.hidden)").waitFor();
  const rows = admin.page.locator("#group-join-reqs .join-req");
  assert.equal(await rows.count(), 1);
  assert.match(await rows.locator(".contact-name").innerText(), /^Katılım isteği — \S/);
  assert.match(
      await rows.locator(".contact-fp").first().innerText(),
      / · ✓ numara doğrulandı · onaylarsan roster'a eklenir ve yeni epoch yayımlanır$/);
  await rows.locator("button", {hasText: "gruba al"}).click();
  await waitBand(admin, "notice-text", "üye gruba alındı ve zincir kökü gönderildi", POW_MS);
  await until(() => visible(admin, "group-join-empty"), "the empty request box");
}

// The admission reaches the member over its open chat (a line on its
// notice band) and the group its Groups tab (`index`: the member's group).
export async function admitted(member, index) {
  await waitBand(
      member, "notice-text", `👥 Gruba alındın (yerel indeks ${index}) — listede görünür.`, PAIR_MS);
  await bas(member.page, "#tab-groups");
  await until(() => groupRow(member, index), "the group in the member's list", PAIR_MS, 250);
}
