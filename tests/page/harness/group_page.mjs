// Steps the group and media page tests share: a scripted host with the
// system's media limits, an unlocked page, a group_list entry with every
// field the page reads, a group opened from the Groups tab, an answer held
// back.
import {until} from "./bridge.mjs";
import {ScriptedHost} from "./scripted_host.mjs";

// media_limits as the system answers it.
export const LIMITS = {
  maxBytes: 153600,
  mimeJpeg: 1,
  mimeAudio: 2,
  chunkData: 3974,
  grpChunkData: 2979
};

// A scripted host (scripted_host.mjs) whose media limits are the system's.
export function grupHost(handlers = {}) {
  return new ScriptedHost({media_limits: () => LIMITS, ...handlers});
}

// A promise with its resolve at hand: a command's answer held back.
export function held() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return {promise, resolve};
}

// Unlocks through the page's own sign-in block and waits for the list.
// The first time, it waits for the start routine's end (the buttons are
// wired by then); after a lock the start routine's line is gone.
export async function unlock(page, password = "parola-sayfa", {ilk = true} = {}) {
  if (ilk) {
    await until(
        () => page.evaluate(
            () => document.getElementById("setup-log").innerText.includes("arayüz hazır ✓")),
        "the start routine's end", 30000);
  }
  await page.locator("#unlock-block:not(.hidden)").waitFor();
  await page.fill("#pw-open", password);
  await page.click("#unlock-btn");
  await page.locator("#contacts-screen:not(.hidden)").waitFor();
}

// A group_list entry: a member's group of three by default.
export function grupKaydi(index, fields = {}) {
  return {
    index,
    name: "",
    isAdmin: false,
    adminContact: 0,
    epoch: 1,
    members: 3,
    unlocked: true,
    gaps: 0,
    adminShouldRefresh: false,
    adminDaysLeft: null,
    memberNames: ["", "", ""],
    myIdx: 1,
    pendingPublish: false,
    ...fields,
  };
}

// Opens the Groups tab and the group with this index.
export async function acikGrup(page, index) {
  await bas(page, "#tab-groups");
  const satir = page.locator(`#groups-list .contact-row[data-grup="${index}"]`);
  await until(() => satir.count(), `the row of group ${index}`);
  await satir.click();
  await page.locator("#group-screen:not(.hidden)").waitFor();
}

// The band stack lies over the top of the screens; a person closes it to
// reach what is under it. Closes both bands, then clicks.
export async function bas(page, selector) {
  for (const id of ["error-dismiss", "notice-dismiss"]) {
    const b = page.locator(`#${id}`);
    if (await b.isVisible()) await b.click();
  }
  await page.click(selector);
}

// The last line of a band.
export async function sonSatir(page, id) {
  return (await page.locator(`#${id}`).innerText()).split("\n").at(-1);
}
