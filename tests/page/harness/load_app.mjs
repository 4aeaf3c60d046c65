// Loads ui/app.js into a vm context with no document and no shell, as
// node's test runner sees the page's pure routines. `app.sifreGucu(...)`
// etc. reach the script's top-level names (functions, let and const).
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
      },
  );
}
