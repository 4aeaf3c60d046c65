// Loads ui/app.js into a vm context with no document and no shell, as
// node's test runner sees the page's pure routines. `app.sifreGucu(...)`
// etc. reach the script's top-level names (functions, let and const);
// `app.oturumNesli = 3` assigns one (a let, or a function replaced by a
// stand-in), as the page's own code would.
import {readFileSync} from "node:fs";
import path from "node:path";
import {fileURLToPath} from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
export const APP_JS = path.resolve(here, "../../../ui/app.js");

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
