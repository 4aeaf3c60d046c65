// A host whose answers a test writes: it stands where qv_headless stands
// in `openPage`, for page behaviour that a real backend cannot be made to
// show on demand (a 501st row, a failing open_contact, an answer that comes
// after a lock, two groups administered by one contact). Every call is
// recorded; events are raised by the test with `emit`.
//
// The answers start from a small unlocked account with no contacts and no
// groups; `set(cmd, handler)` replaces one. A handler gets the arguments
// and answers a value, or throws (a string or an Error) for the command's
// Turkish sentence. A command without a handler is answered as the shell
// answers a name outside the table.
import {until} from "./bridge.mjs";

export class ScriptedHost {
  constructor(handlers = {}) {
    this.calls = [];
    this.listeners = new Set();
    this.handlers = {
      keystore_status: () => "exists",
      unlock_gate: () => ({waitSecs: 0, failures: 0, wipeAfter: 0, remaining: 0}),
      unlock_account: () => ({status: "ok", relay: "", notices: []}),
      build_info: () => ({level: "ok", message: "sınama", build_date: "2026-12-15"}),
      lock_policy: () => ({focusSecs: 300, idleSecs: 600, choices: [0, 60, 300]}),
      security_state: () => ({memoryLock: true}),
      media_limits: () =>
          ({maxBytes: 153600, mimeJpeg: 1, mimeAudio: 2, chunkData: 2900, grpChunkData: 2800}),
      get_bridges: () => "",
      get_relay: () => "",
      has_default_relay: () => true,
      pair_request_pending: () => null,
      note_activity: () => null,
      list_contacts: () => [],
      group_list: () => [],
      group_join_reqs: () => [],
      group_friend_requests: () => [],
      poll_delay_secs: () => 30,
      group_poll_tick: () => ({}),
      close_contact: () => null,
      open_contact: () => null,
      start_tor: () => null,
      is_tor_ready: () => true,
      send_message: () => null,
      qr_svg: () =>
          "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\"><path d=\"M4 4h1v1h-1z\"/></svg>",
      ...handlers,
    };
  }

  set(cmd, handler) {
    this.handlers[cmd] = handler;
  }

  async request(cmd, args) {
    this.calls.push({cmd, args});
    const h = this.handlers[cmd];
    if (!h) return {err: `Command ${cmd} not found`};
    try {
      const v = await h(args ?? {}, this);
      return {ok: v === undefined ? null : v};
    } catch (e) {
      return {err: e instanceof Error ? e.message : String(e)};
    }
  }

  onEvent(f) {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  emit(event, payload) {
    for (const f of this.listeners) f({event, payload});
  }

  // The calls of `cmd` so far.
  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

// A contact as list_contacts answers it.
export function contact(index, fields = {}) {
  return {
    index,
    label: `kişi ${index}`,
    fingerprint: `fp${index}`.padEnd(16, "0"),
    resumable: true,
    confirmed: true,
    sas_verified: true,
    deputy: "none",
    ...fields,
  };
}

// Unlocks the page against a scripted host and waits for the contact list.
export async function unlock(page) {
  // Every button is wired once the start routine has said so.
  await until(
      () => page.evaluate(
          () => document.getElementById("setup-log").innerText.includes("arayüz hazır ✓")),
      "the start routine's end");
  await page.fill("#pw-open", "parola");
  await page.click("#unlock-btn");
  await until(
      () => page.evaluate(
          () => !document.getElementById("contacts-screen").classList.contains("hidden")),
      "the contact list");
}
