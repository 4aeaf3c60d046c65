// A group read that fails only after the session locked shows nothing over
// the lock screen: the group list's handler checks the session before its
// failure line, against a scripted backend that holds the answers back.
import assert from "node:assert/strict";
import {after, before, test} from "node:test";

import {openPage, until} from "../harness/bridge.mjs";
import {FlowSetup} from "../harness/flow_setup.mjs";
import {grupHost, held, unlock} from "../harness/group_page.mjs";
import {bodyText, visible} from "../harness/look.mjs";

const flows = new FlowSetup();
before(() => flows.start());
after(() => flows.stop());

test("group reads that fail after a lock put no line on the bands", async () => {
  const host = grupHost();
  const p = await openPage(flows.browser, flows.server, host, {});
  try {
    await unlock(p.page);
    const gate = held();
    host.set("group_list", async () => {
      await gate.promise;
      throw "gruplar okunamadı (sınama)";
    });
    host.set("group_join_reqs", async () => {
      await gate.promise;
      throw "istekler okunamadı (sınama)";
    });
    host.emit("qv-groups-changed", null);
    await until(() => host.callsOf("group_list").length > 0, "the group list asked for");

    host.emit("qv-locked", "oturum kilitlendi — sınama");
    await p.page.locator("#unlock-block:not(.hidden)").waitFor();
    gate.resolve();
    // Both answers are in once the second read was asked and answered.
    await until(() => host.callsOf("group_join_reqs").length > 0, "the join requests asked for");
    await p.page.evaluate(() => new Promise((r) => setTimeout(r, 200)));

    assert.equal(await visible(p.page, "error-banner"), false);
    assert.equal((await bodyText(p.page)).includes("alınamadı"), false);
  } finally {
    await p.close();
  }
});
