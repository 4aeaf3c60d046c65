// What a person sees on the page: texts, visible elements, waits for them.
import {until} from "./bridge.mjs";

// The element's innerText ("" for a hidden one), or null when it is missing.
export const text = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return el ? el.innerText : null;
}, id);

export const visible = (page, id) => page.isVisible(`#${id}`);

export const bodyText = (page) => page.evaluate(() => document.body.innerText);

// Waits until the element's text satisfies `want` (a string: equal; a
// RegExp: matches).
export async function waitText(page, id, want, ms = 15000) {
  const ok = (t) => (want instanceof RegExp ? want.test(t ?? "") : t === want);
  let last;
  try {
    return await until(
        async () => ok((last = await text(page, id))) && last, `#${id} to read ${want}`, ms);
  } catch (e) {
    throw new Error(`${e.message}; it reads ${JSON.stringify(last)}`);
  }
}

export async function waitVisible(page, id, ms = 15000) {
  await page.locator(`#${id}`).waitFor({state: "visible", timeout: ms});
}

export async function waitHidden(page, id, ms = 15000) {
  await page.locator(`#${id}`).waitFor({state: "hidden", timeout: ms});
}

// Lines of a log box or band, as the person reads them.
export async function lines(page, id) {
  const t = await text(page, id);
  return t ? t.split("\n").filter((l) => l !== "") : [];
}

// Types into a field as a person does (input events included).
export async function type(page, id, value) {
  await page.locator(`#${id}`).fill(value);
}
