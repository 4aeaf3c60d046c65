// Loads the page's script as the window serves it (the app.js the build
// joins from ui/app/, named by QV_PAGE_SCRIPT, which ctest sets) into a
// vm context with no document and no shell, as node's test runner sees the
// page's pure routines. `app.sifreGucu(...)` etc. reach the script's
// top-level names (functions, let and const); `app.oturumNesli = 3`
// assigns one (a let, or a function replaced by a stand-in), as the page's
// own code would.
import {readFileSync} from "node:fs";
import vm from "node:vm";

// Never a file of the source tree in its place: the tests must see what
// is served, or they pass on a script nobody runs.
export const APP_JS = process.env.QV_PAGE_SCRIPT;
if (!APP_JS) {
  throw new Error(
      "QV_PAGE_SCRIPT is not set: run the page's tests through ctest, which names the " +
      "joined app.js of the build (<build>/ui/app.js)");
}

export function loadApp() {
  const context = vm.createContext({console});
  vm.runInContext(readFileSync(APP_JS, "utf8"), context, {filename: "app.js"});
  return new Proxy(
      {},
      {
        get: (_, name) => vm.runInContext(String(name), context),
        set: (_, name, value) => {
          context.__qvAtanan = value;
          vm.runInContext(`${String(name)} = __qvAtanan; delete globalThis.__qvAtanan;`, context);
          return true;
        },
      },
  );
}
