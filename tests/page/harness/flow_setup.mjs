// What a flow file starts before its tests and ends after them, and the
// steps its tests repeat around a page.
//
// `FlowSetup.start()` starts a browser and the page server; with `world`,
// also a world, its host "a" (whose fake tor answers the start_tor of every
// unlock) and one page on that host, through which `account`, when given,
// is created. `stop()` ends whatever was started, in the reverse order,
// also after a start that failed halfway.
//
// For flows against a scripted host (scripted_host.mjs), `unlocked(host)`
// opens a page, answers its dialogs and unlocks it, and
// `withUnlocked(host, body)` runs a test's steps on such a page and closes
// the page however the steps end.
import {launchBrowser, openPage, PageServer, World} from "./bridge.mjs";
import {unlock} from "./scripted_host.mjs";
import {createAccount} from "./session.mjs";

export class FlowSetup {
  async start({world = false, account = null} = {}) {
    this.browser = await launchBrowser();
    this.server = PageServer.start();
    if (world) {
      this.world = await World.start();
      this.host = await this.world.host("a");
      this.p = await openPage(this.browser, this.server, this.host);
      if (account) await createAccount(this.p.page, account);
    }
    return this;
  }

  async stop() {
    await this.p?.close();
    await this.world?.stop();
    this.server?.stop();
    await this.browser?.close();
  }

  // A page unlocked against `host`; the dialogs it raises are answered by
  // `dialogs` (a function of the dialog answering false to dismiss, a
  // string to type, anything else to accept; default: accept) and recorded
  // in `p.dialogs` as {type, message}.
  async unlocked(host, {dialogs, viewport} = {}) {
    const p = await openPage(this.browser, this.server, host, {viewport});
    p.dialogs = [];
    p.page.on("dialog", async (d) => {
      p.dialogs.push({type: d.type(), message: d.message()});
      const answer = dialogs ? await dialogs(d) : true;
      if (answer === false) {
        await d.dismiss();
      } else if (typeof answer === "string") {
        await d.accept(answer);
      } else {
        await d.accept();
      }
    });
    await unlock(p.page);
    return p;
  }

  // `body(p)` on a page unlocked against `host` (options as `unlocked`);
  // the page is closed however `body` ends.
  async withUnlocked(host, options, body) {
    if (typeof options === "function") [options, body] = [{}, options];
    const p = await this.unlocked(host, options);
    try {
      return await body(p);
    } finally {
      await p.close();
    }
  }
}

// What the page holds in browser storage: the entries of local and session
// storage, its cookie and its IndexedDB databases.
export const browserStorage = (page) => page.evaluate(async () => ({
                                                        local: localStorage.length,
                                                        session: sessionStorage.length,
                                                        cookie: document.cookie,
                                                        idb: (await indexedDB.databases()).length,
                                                      }));
