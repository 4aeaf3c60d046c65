// The frame in Chromium against a real host: the start routine, the bands,
// the page without a shell, and what the page never does (leave its origin,
// use browser storage).
import assert from "node:assert/strict";
import {after, before, test} from "node:test";

import {cleanup, Host, openPage, until, workFolder} from "../harness/bridge.mjs";
import {browserStorage, FlowSetup} from "../harness/flow_setup.mjs";

const flows = new FlowSetup();
let browser, server, root, host;

before(async () => {
  ({browser, server} = await flows.start());
  root = workFolder("frame");
  host = await Host.start({root});
});

after(async () => {
  await host?.stop();
  await flows.stop();
  cleanup(root);
});

const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.innerText ?? null, id);
const hidden = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !el || el.classList.contains("hidden") || el.offsetParent === null;
}, id);

test("the start routine ends with its notice and uses neither network nor storage", async () => {
  const p = await openPage(browser, server, host);
  try {
    await until(
        async () => (await text(p.page, "notice-text")) === "arayüz hazır ✓", "the ready notice");
    assert.equal(await p.page.evaluate(() => document.getElementById("fatal-banner")), null);
    assert.equal(await p.page.title(), "vellmoran");
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), "tr");
    assert.deepEqual(p.outside, []);
    assert.deepEqual(await browserStorage(p.page), {local: 0, session: 0, cookie: "", idb: 0});
    assert.deepEqual(p.consoleErrors, []);
  } finally {
    await p.close();
  }
});

test(
    "without the shell's interface only the fatal band shows and no command is called",
    async () => {
      const calls = [];
      const quiet = {request: (cmd) => calls.push(cmd), onEvent: () => () => {}};
      const p = await openPage(browser, server, quiet, {shell: false});
      try {
        await until(
            () => p.page.evaluate(() => !!document.getElementById("fatal-banner")),
            "the fatal band");
        assert.match(await text(p.page, "fatal-banner"), /arayüzü bulunamadı/);
        assert.equal(await hidden(p.page, "notice-banner"), true);
        assert.equal(await hidden(p.page, "error-banner"), true);
        assert.deepEqual(calls, []);
      } finally {
        await p.close();
      }
    });
