// The page harness: the embedded page in Debian's Chromium (playwright-core,
// never a downloaded browser), talking to real qv_headless processes.
//
// The bridge stands where the window shell stands. It serves the page's
// files from qv_page_server, which answers with the shell's own serving
// routine (same bytes, content type and policy header), under one origin of
// its own; it injects the very page interface the window injects, after a
// one-line stand-in for WebKit's script-message channel; and it carries
// each `invoke` to the host as a JSON line and each host event back into the
// page through the interface's `__qvDeliver`, in the order the host wrote
// them. Window events (focus lost or gained, minimised, close) go to the
// host's window channel, as the window would send them.
//
// Every request that leaves the page's origin is refused and recorded
// (`outside`), so a test can assert that the page reached nothing else.
//
// Paths come from the environment that ctest sets (tests/page/CMakeLists.txt):
// QV_HEADLESS, QV_PAGE_SERVER, QV_TEST_RELAY, QV_PAGE_WORLD, QV_CHROMIUM,
// QV_PAGE_WORK, and QV_PAGE_SHOTS for screenshots (CI's output folder; the
// work folder when unset).
//
// Hosts that must reach a relay run in a `World` (qv_page_world): the test
// relay, a SOCKS proxy standing in for Tor's, and per host a fake tor and a
// tor-like control server, so start_tor (and the page's Tor button, which
// sends an empty path) brings Tor up and invites, pairings and messages go
// through the relay.
//
// Hosts do cheap work unless told otherwise (`work: "production"`): they
// start with qv_headless's --cheap-work (a cheap proof of work for each
// relay write, cheap Argon2id for each new vault), and a world's relay
// demands that cheap rule. What the page does is the same either way; the
// production work is covered once, by the headless tests.
import {spawn} from "node:child_process";
import {mkdirSync, mkdtempSync, rmSync} from "node:fs";
import {createRequire} from "node:module";
import path from "node:path";
import readline from "node:readline";

const require = createRequire(import.meta.url);

export const ORIGIN = "http://vellmoran.sayfa";

function needEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the page tier through ctest`);
  return v;
}

// Waits for `check()` to be truthy, polling; throws with `what` after `ms`.
export async function until(check, what, ms = 10000, every = 25) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// A folder of its own under the work folder, removed by `cleanup`.
export function workFolder(name) {
  const base = process.env.QV_PAGE_WORK || "/tmp";
  mkdirSync(base, {recursive: true});
  return mkdtempSync(path.join(base, `${name}-`));
}

// Reads JSON lines from a child's standard output.
function lines(child, onLine) {
  const rl = readline.createInterface({input: child.stdout});
  rl.on("line", (text) => {
    if (!text) return;
    let line;
    try {
      line = JSON.parse(text);
    } catch (_) {
      return;
    }
    onLine(line);
  });
}

// ─── one application instance ───────────────────────────────────────────

// The start arguments of a host that does `work`: "cheap" or "production".
function workArgs(work) {
  if (work === "cheap") return ["--cheap-work"];
  if (work === "production") return [];
  throw new Error(`work is "cheap" or "production", not ${work}`);
}

export class Host {
  // Starts qv_headless with its folders under `root` (created) and waits for
  // its ready line. Without `program` the process runs in a network
  // namespace of its own (unshare --net), with not even a loopback up. `work`: "cheap" (the
  // default) or "production"; `args`: further start arguments (--default-relay ADDRESS);
  // `env`: extra environment; `program`: another copy of qv_headless (a world's, beside its
  // tor; a world's hosts are started by the world, with its work).
  static async start({root, work = "cheap", args = [], env = {}, readyMs = 20000, program} = {}) {
    const h = new Host(root ?? workFolder("host"), [...workArgs(work), ...args], env, program);
    await h.ready(readyMs);
    return h;
  }

  constructor(root, args, env, program = undefined) {
    this.root = root;
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];  // every event, in order: { event, payload }
    this.sent = [];    // every command sent, by name, in order
    this.eventListeners = new Set();
    this.stderr = "";
    this.exited = null;
    const dirs = {};
    for (const sub of ["appdata", "localappdata", "home", "config", "data", "state", "cache"]) {
      dirs[sub] = path.join(root, sub);
      mkdirSync(dirs[sub], {recursive: true});
    }
    // The instance sees only its own folders, like the headless tests'.
    const childEnv = {
      APPDATA: dirs.appdata,
      LOCALAPPDATA: dirs.localappdata,
      HOME: dirs.home,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.data,
      XDG_STATE_HOME: dirs.state,
      XDG_CACHE_HOME: dirs.cache,
      ...env,
    };
    for (const keep of ["PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
      if (process.env[keep] !== undefined && childEnv[keep] === undefined)
        childEnv[keep] = process.env[keep];
    }
    // A host outside a world has no network at all: the page starts Tor
    // after every unlock, and with no tor beside the program that is the
    // system's tor, which must never reach out from a test. A world's copy
    // (`program`) finds the world's fake tor beside it and needs the
    // loopback to reach the world's proxy.
    const [file, argv] =
        program ? [program, args] : ["unshare", ["--net", "--", needEnv("QV_HEADLESS"), ...args]];
    this.child = spawn(file, argv, {env: childEnv, stdio: ["pipe", "pipe", "pipe"]});
    this.child.stderr.on("data", (d) => (this.stderr += d.toString()));
    this.child.on("exit", (code, signal) => {
      this.exited = {code, signal};
      for (const {reject} of this.pending.values())
        reject(new Error(`qv_headless ended: ${this.stderr}`));
      this.pending.clear();
    });
    this.readyPromise = new Promise((resolve) => (this.onReady = resolve));
    lines(this.child, (line) => this.#line(line));
  }

  #line(line) {
    if (line.ready === true) {
      this.onReady();
    } else if (Object.hasOwn(line, "id")) {
      const p = this.pending.get(line.id);
      if (!p) return;
      this.pending.delete(line.id);
      p.resolve(Object.hasOwn(line, "err") ? {err: line.err} : {ok: line.ok});
    } else if (typeof line.event === "string") {
      const e = {event: line.event, payload: line.payload};
      this.events.push(e);
      for (const f of this.eventListeners) f(e);
    }
  }

  async ready(ms) {
    let timer;
    await Promise
        .race([
          this.readyPromise,
          new Promise((_, rej) => {
            timer = setTimeout(() => rej(new Error(`qv_headless not ready: ${this.stderr}`)), ms);
          }),
        ])
        .finally(() => clearTimeout(timer));
  }

  // Sends a command; resolves to { ok: value } or { err: text }.
  request(cmd, args) {
    const id = this.nextId++;
    this.sent.push(String(cmd));
    const line = {id, cmd: String(cmd), args: args === undefined ? {} : args};
    return new Promise((resolve, reject) => {
      this.pending.set(id, {resolve, reject});
      this.child.stdin.write(`${JSON.stringify(line)}\n`);
    });
  }

  // A command from a test: its value, or a thrown Error with the sentence.
  async call(cmd, args) {
    const a = await this.request(cmd, args);
    if (Object.hasOwn(a, "err")) throw new Error(a.err);
    return a.ok;
  }

  // "focus-lost", "focus-gained", "minimised", "restored", "close", "exit".
  window(what) {
    this.child.stdin.write(`${JSON.stringify({window: what})}\n`);
  }

  onEvent(f) {
    this.eventListeners.add(f);
    return () => this.eventListeners.delete(f);
  }

  // The first event called `name` after position `from` of `events`.
  async waitEvent(name, {from = 0, ms = 10000} = {}) {
    return until(() => this.events.slice(from).find((e) => e.event === name), `event ${name}`, ms);
  }

  async stop() {
    if (this.exited) return;
    const done = new Promise((r) => this.child.once("exit", r));
    try {
      this.window("exit");
      this.child.stdin.end();
    } catch (_) {
      // already closing
    }
    const t = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await done;
    clearTimeout(t);
  }
}

// ─── the served page ────────────────────────────────────────────────────

export class PageServer {
  static start() {
    return new PageServer();
  }

  constructor() {
    this.child = spawn(needEnv("QV_PAGE_SERVER"), [], {stdio: ["pipe", "pipe", "inherit"]});
    this.queue = [];
    lines(this.child, (line) => {
      const next = this.queue.shift();
      if (next) next(line);
    });
  }

  #ask(request) {
    return new Promise((resolve) => {
      this.queue.push(resolve);
      this.child.stdin.write(`${JSON.stringify(request)}\n`);
    });
  }

  // { status, type, policy, body: Buffer } for a path under the origin.
  async serve(pathname) {
    const a = await this.#ask({path: pathname});
    if (a.status !== 200) return {status: a.status};
    return {status: 200, type: a.type, policy: a.policy, body: Buffer.from(a.body, "base64")};
  }

  // The page interface the window injects.
  async shim() {
    const a = await this.#ask({shim: true});
    if (!a.body) throw new Error("qv_page_server holds no page interface");
    return Buffer.from(a.body, "base64").toString("utf8");
  }

  stop() {
    this.child.stdin.end();
  }
}

// ─── the browser ────────────────────────────────────────────────────────

export async function launchBrowser() {
  const {chromium} = require("playwright-core");
  return chromium.launch({
    executablePath: needEnv("QV_CHROMIUM"),
    headless: true,
    // Root in CI has no user namespace sandbox to give Chromium.
    // The window serves the page from a scheme registered as secure, so the
    // page is a secure context there (the clipboard needs one); so it is here.
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
      `--unsafely-treat-insecure-origin-as-secure=${ORIGIN}`
    ],
  });
}

// The stand-in for WebKit's script-message channels: `qv.postMessage(text)`
// resolves to the reply text, as the window's handler does; what the page
// says of its questions on `qvDialog` (the words the window puts on its
// own dialog's buttons) is kept in order for `describedQuestions`, and the
// browser's own dialog asks the question.
const CHANNEL = `(() => {
  const post = window.__qvBridgePost;
  const described = [];
  Object.defineProperty(window, "__qvDescribed", { value: described });
  Object.defineProperty(window, "webkit", { value: Object.freeze({
    messageHandlers: Object.freeze({
      qv: Object.freeze({ postMessage: (text) => post(text) }),
      qvDialog: Object.freeze({ postMessage: (text) => {
        described.push(JSON.parse(text));
        return Promise.resolve(null);
      } }),
    }),
  }) });
})();`;

// The page's descriptions of the questions it asked so far, in order:
// {text, action, irreversible, cancel?} each. Read only while no dialog is
// open.
export function describedQuestions(page) {
  return page.evaluate(() => window.__qvDescribed.map((d) => ({...d})));
}

// Opens the page for one host in a fresh browser context. Answers
// { page, context, outside, consoleErrors, deliverPaused, close }.
// Options: viewport; `shell: false` leaves the interface out (the page
// without a shell); `hold(name, payload)` → true keeps an event back
// (a test may deliver it later with `deliver`); `pollDelay(baseSecs)` →
// seconds answers the page's `poll_delay_secs` in the host's stead, so a
// flow that waits for the group poll loop need not wait the loop's real
// pace (each base the page asked with is recorded in `pollBases`).
export async function openPage(browser, server, host, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? {width: 1200, height: 800},
    serviceWorkers: "block",
  });
  const page = await context.newPage();
  const outside = [];
  const consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));

  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      outside.push(route.request().url());
      return route.abort("blockedbyclient");
    }
    const served = await server.serve(url.pathname);
    if (served.status !== 200) return route.fulfill({status: served.status, body: ""});
    const headers = {"content-type": served.type, "cache-control": "no-store"};
    if (served.policy) headers["content-security-policy"] = served.policy;
    return route.fulfill({status: 200, headers, body: served.body});
  });

  let delivering = Promise.resolve();
  const deliver = (name, payload) => {
    delivering = delivering.then(
        () => page.evaluate(
                      ([n, p]) => window.__qvDeliver && window.__qvDeliver(n, p),
                      [name, JSON.stringify(payload ?? null)])
                  .catch(() => {}),
    );
    return delivering;
  };

  const pollBases = [];
  if (options.shell !== false) {
    await page.exposeBinding("__qvBridgePost", async (_source, text) => {
      const {cmd, args} = JSON.parse(text);
      if (options.pollDelay && cmd === "poll_delay_secs") {
        pollBases.push(args?.baseSecs);
        return JSON.stringify({ok: options.pollDelay(args?.baseSecs)});
      }
      const answer = await host.request(cmd, args);
      return JSON.stringify(answer);
    });
    await page.addInitScript({content: CHANNEL});
    await page.addInitScript({content: await server.shim()});
    const off = host.onEvent((e) => {
      if (options.hold && options.hold(e.event, e.payload)) return;
      deliver(e.event, e.payload);
    });
    page.once("close", off);
  }

  await page.goto(`${ORIGIN}/`);
  return {
    page,
    context,
    outside,
    consoleErrors,
    pollBases,
    deliver,
    // Resolves once every event handed over so far is in the page.
    settled: () => delivering,
    close: () => context.close(),
  };
}

// A screenshot into CI's output folder (QV_PAGE_SHOTS), named `name`.png.
export async function screenshot(page, name) {
  const dir = process.env.QV_PAGE_SHOTS || path.join(process.env.QV_PAGE_WORK || "/tmp", "shots");
  mkdirSync(dir, {recursive: true});
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({path: file, fullPage: false});
  return file;
}

// ─── the fixture relay ──────────────────────────────────────────────────

// Starts qv_test_relay on a free loopback port; answers { port, stop }.
// The relay stops by itself after `limitMs`.
export async function startRelay({limitMs = 600000, extra = []} = {}) {
  const child = spawn(needEnv("QV_TEST_RELAY"), ["--time-limit-ms", String(limitMs), ...extra], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({input: child.stdout});
    rl.once("line", (l) => {
      const m = /^PORT (\d+)$/.exec(l.trim());
      if (m)
        resolve(Number(m[1]));
      else
        reject(new Error(`qv_test_relay: ${l}`));
    });
    child.once("exit", () => reject(new Error("qv_test_relay ended before its port")));
  });
  return {
    port,
    stop: () => new Promise((r) => {
      if (child.exitCode !== null) return r();
      child.once("exit", r);
      child.kill("SIGTERM");
    }),
  };
}

export function cleanup(folder) {
  rmSync(folder, {recursive: true, force: true});
}

// ─── the world ──────────────────────────────────────────────────────────

// Hosts that reach one test relay, through qv_page_world: the relay demands
// the proof of work of the world's `work` ("cheap" by default, or
// "production"), and the world starts its hosts to do that work; each
// host's tor is the fake one beside its program, answered by a tor-like
// control server of its own that names the world's SOCKS proxy, which
// carries the built-in default relay's onion host to the relay.
//
//   const world = await World.start();
//   const a = await world.host("a");      // a Host, started in the world
//   await a.call("start_tor", {torPath: ""});   // what the Tor button sends
//   const a2 = await world.restart(a);   // same folders, a new process
//   await world.stop();                  // its hosts, then the world
//
// Every start of tor works, in every process of a host, until `setTor`
// says otherwise. The world and its tors end by themselves after `limitMs`.
export class World {
  static async start({limitMs = 900000, readyMs = 60000, work = "cheap"} = {}) {
    const w = new World(limitMs, work);
    await w.#waitReady(readyMs);
    if (w.work !== work) throw new Error(`qv_page_world does ${w.work} work, not ${work}`);
    return w;
  }

  constructor(limitMs, work) {
    const base = path.resolve(process.env.QV_PAGE_WORK || "/tmp");
    mkdirSync(base, {recursive: true});
    this.hosts = new Map();    // name -> the host's current Host
    this.started = new Map();  // name -> {args, env} it was started with
    this.pending = new Map();
    this.nextId = 1;
    this.stderr = "";
    this.exited = null;
    this.child = spawn(
        needEnv("QV_PAGE_WORLD"),
        ["--dir", base, "--time-limit-ms", String(limitMs), ...workArgs(work)],
        {stdio: ["pipe", "pipe", "pipe"]});
    this.child.stderr.on("data", (d) => (this.stderr += d.toString()));
    this.readyPromise = new Promise((resolve, reject) => {
      this.onReady = resolve;
      this.onEnd = reject;
    });
    this.child.on("exit", (code, signal) => {
      this.exited = {code, signal};
      const why = new Error(`qv_page_world ended (${code ?? signal}): ${this.stderr}`);
      this.onEnd(why);
      for (const {reject} of this.pending.values()) reject(why);
      this.pending.clear();
    });
    lines(this.child, (line) => {
      if (line.ready === true) {
        // relayPort, socksPort, relayHost, program, torPath, work
        Object.assign(this, {
          relayPort: line.relayPort,
          socksPort: line.socksPort,
          relayHost: line.relayHost,
          program: line.program,
          torPath: line.torPath,
          work: line.work,
        });
        this.onReady();
        return;
      }
      const p = this.pending.get(line.id);
      if (!p) return;
      this.pending.delete(line.id);
      if (Object.hasOwn(line, "err"))
        p.reject(new Error(`qv_page_world: ${line.err}`));
      else
        p.resolve(line.ok);
    });
  }

  async #waitReady(ms) {
    let timer;
    await Promise
        .race([
          this.readyPromise,
          new Promise((_, rej) => {
            timer = setTimeout(() => rej(new Error(`qv_page_world not ready: ${this.stderr}`)), ms);
          }),
        ])
        .finally(() => clearTimeout(timer));
  }

  #ask(cmd, fields = {}) {
    if (this.exited) return Promise.reject(new Error(`qv_page_world ended: ${this.stderr}`));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, {resolve, reject});
      this.child.stdin.write(`${JSON.stringify({id, cmd, ...fields})}\n`);
    });
  }

  static #name(hostOrName) {
    return typeof hostOrName === "string" ? hostOrName : hostOrName?.worldName;
  }

  // The host's process: the world's start arguments (its work) and
  // environment, then the caller's.
  async #launch(name, root, world, {args = [], env = {}, readyMs = 20000}) {
    const host = new Host(root, [...world.args, ...args], {...world.env, ...env}, this.program);
    host.worldName = name;
    this.hosts.set(name, host);
    this.started.set(name, {args, env});
    try {
      await host.ready(readyMs);
    } catch (e) {
      await host.stop();
      throw e;
    }
    return host;
  }

  // A new host called `name` (1-32 of a-z 0-9 _ -), its folders in the
  // world's. `args` and `env` as for Host.start.
  async host(name, options = {}) {
    const x = await this.#ask("instance", {name});
    return this.#launch(name, x.root, x, options);
  }

  // Ends a host as the user's exit does (when it still runs) and starts it
  // again on the same folders, with the same args and env unless given.
  // Tor is not running in the new process, and starts as in a new host.
  async restart(hostOrName, options = {}) {
    const name = World.#name(hostOrName);
    const old = this.hosts.get(name);
    if (!old) throw new Error(`no host ${name} in this world`);
    await old.stop();
    const x = await this.#ask("restart", {name});
    return this.#launch(name, x.root, x, {...this.started.get(name), ...options});
  }

  // How the host's next starts of tor go: "ready" (the default: tor comes
  // up at once) or "refuse" (its control port refuses the host, so every
  // attempt fails at once and start_tor answers its error).
  setTor(hostOrName, mode) {
    return this.#ask("tor", {name: World.#name(hostOrName), mode});
  }

  // How many tors the host's current process has launched.
  launches(hostOrName) {
    return this.#ask("launches", {name: World.#name(hostOrName)});
  }

  // How many writes (stored records and group appends) the relay was asked
  // for so far, refused ones included.
  relayWrites() {
    return this.#ask("relayWrites");
  }

  // The relay refuses the next `count` stored-record writes (control-box
  // parts, invites, chat records), from any host, with its generic
  // refusal; group appends and reads pass. 0 disarms. Answers how many of
  // the refusals armed before were still to come.
  refuseWrites(count) {
    return this.#ask("refuseWrites", {count});
  }

  // The same for group appends (group messages and media, notices).
  refuseAppends(count) {
    return this.#ask("refuseAppends", {count});
  }

  // Stops every host, then the world (its tors, servers and folders).
  // Throws when the world had ended by itself (its time limit).
  async stop() {
    for (const host of this.hosts.values()) await host.stop();
    this.hosts.clear();
    const endedBefore = this.exited;
    if (!this.exited) {
      const done = new Promise((r) => this.child.once("exit", r));
      this.child.stdin.end();
      const t = setTimeout(() => this.child.kill("SIGKILL"), 20000);
      await done;
      clearTimeout(t);
    }
    if (endedBefore) throw new Error(`qv_page_world had ended by itself: ${this.stderr}`);
    if (this.exited.code !== 0)
      throw new Error(
          `qv_page_world ended with ${this.exited.code ?? this.exited.signal}: ${this.stderr}`);
  }
}
