// The page world: hosts with their pages open bring Tor up the way the
// page's Tor button does (start_tor with an empty path, through the shell's
// interface), reach the world's test relay and pair through it; a third
// host, started again after a crash, starts Tor again, retries a start that
// failed and pairs with the first.
//
// Steps the page has no screen for yet (account creation, the invite, the
// approval) are host commands.
import assert from "node:assert/strict";
import {readFileSync} from "node:fs";
import path from "node:path";
import {test} from "node:test";

import {until} from "../harness/bridge.mjs";
import {createAccounts, worldPages} from "../harness/world_page.mjs";

// Sized for a proof of work of the production size and the inviter's relay
// rounds, on a machine other engineers share.
const PAIR_MS = 270000;

const wp = worldPages();

// What the page's Tor button sends, through the page's own shell interface.
function startTorFromPage(p) {
  return p.page.evaluate(
      () => window.qvShell.invoke("start_tor", {torPath: ""})
                .then((ok) => ({ok}), (err) => ({err: String(err)})));
}

const setupLog = (p) =>
    p.page.evaluate(() => document.getElementById("setup-log")?.innerText ?? "");

// An invite of `inviter` accepted by `invitee`, approved: both "qv-paired".
async function pair(inviter, invitee) {
  const from = {inviter: inviter.events.length, invitee: invitee.events.length};
  const link = await inviter.call("create_invite", {ttlSecs: 600});
  assert.match(link, /^vellmoran:\/\/i\//);
  assert.equal(await invitee.call("accept_invite", {link}), null);
  const request = await inviter.waitEvent("qv-pair-request", {from: from.inviter, ms: PAIR_MS});
  assert.equal(await inviter.call("pair_request_pending"), request.payload.index);
  assert.equal(await inviter.call("pair_approve"), null);
  const a = await inviter.waitEvent("qv-paired", {from: from.inviter, ms: PAIR_MS});
  const b = await invitee.waitEvent("qv-paired", {from: from.invitee, ms: PAIR_MS});
  assert.equal(a.payload.role, "davetçi");
  assert.equal(b.payload.role, "davetli");
  assert.equal(b.payload.sas, a.payload.sas);
  assert.equal(a.payload.sas, request.payload.sas);
  return {inviter: a.payload, invitee: b.payload};
}

test("two hosts start Tor as the page's button does and pair through the relay", async () => {
  const a = await wp.world.host("a");
  const b = await wp.world.host("b");
  const pa = await wp.open(a);
  const pb = await wp.open(b);
  await createAccounts([a, b]);

  for (const [h, p] of [[a, pa], [b, pb]]) {
    assert.deepEqual(await startTorFromPage(p), {ok: null}, h.stderr);
    assert.equal(await h.call("is_tor_ready"), true);
    assert.equal(await wp.world.launches(h), 1);
    // The bring-up's last line reached the page's setup log.
    await until(async () => /tor hazır ✓/.test(await setupLog(p)), "the Tor line in the page");
  }

  const writesBefore = await wp.world.relayWrites();
  const paired = await pair(a, b);
  assert.equal(paired.inviter.contact, 0);
  assert.equal(paired.invitee.contact, 0);
  // The invite's bundle and the answer went to the world's relay.
  assert.ok(await wp.world.relayWrites() >= writesBefore + 2);

  for (const p of [pa, pb]) {
    assert.deepEqual(p.outside, []);
    assert.deepEqual(p.consoleErrors, []);
  }
});

// The tor a host's current process launched last (the fake tor notes each
// launch in the world's plan log), and whether a process still runs.
function lastTorPid(host) {
  const lines = readFileSync(path.join(host.root, "tor-plan.log"), "utf8").trim().split("\n");
  return Number(lines.at(-1).split(" ")[0]);
}
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch (_) {
    return false;
  }
}

test(
    "a third host, restarted after a crash and with a refused Tor start retried, pairs with the first",
    async () => {
      const a = wp.world.hosts.get("a");
      assert.ok(a && !a.exited, "the first test's inviter, its Tor up");
      const c = await wp.world.host("c");
      await createAccounts([c]);
      const pc = await wp.open(c);
      assert.deepEqual(await startTorFromPage(pc), {ok: null}, c.stderr);
      const tor = lastTorPid(c);
      assert.equal(running(tor), true);

      // A crash: the process ends without its exit and leaves its tor
      // running; the world ends that tor when the host starts again.
      const gone = new Promise((r) => c.child.once("exit", r));
      c.child.kill("SIGKILL");
      await gone;
      await pc.close();
      const c2 = await wp.world.restart(c);
      assert.notEqual(c2, c);
      assert.equal(wp.world.hosts.get("c"), c2);
      assert.equal(running(tor), false);
      const unlocked = await c2.call("unlock_account", {password: "parola-c"});
      assert.equal(unlocked.status, "ok");

      // Its Tor refuses it: the start fails and leaves no tor; once Tor
      // answers again, the same process starts it from its page.
      await wp.world.setTor(c2, "refuse");
      const pc2 = await wp.open(c2);
      const failed = await startTorFromPage(pc2);
      assert.match(failed.err ?? "", /hiçbir yoldan bağlanılamadı/);
      assert.equal(await c2.call("is_tor_ready"), false);
      const failedLaunches = await wp.world.launches(c2);
      assert.ok(failedLaunches >= 1);
      await wp.world.setTor(c2, "ready");
      assert.deepEqual(await startTorFromPage(pc2), {ok: null}, c2.stderr);
      assert.equal(await c2.call("is_tor_ready"), true);
      assert.equal(await wp.world.launches(c2), failedLaunches + 1);

      // The first host invites the restarted one: its second contact.
      const paired = await pair(a, c2);
      assert.equal(paired.inviter.contact, 1);
      assert.equal(paired.invitee.contact, 0);
      assert.deepEqual(pc2.outside, []);
      assert.deepEqual(pc2.consoleErrors, []);
    });
