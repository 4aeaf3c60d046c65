// The frame's pure routines.
import assert from "node:assert/strict";
import {test} from "node:test";

import {loadApp} from "../harness/load_app.mjs";

const app = loadApp();

test("sureMetni: whole minutes in minutes, anything else in seconds", () => {
  for (const [sn, want] of [
           [300, "5 dakika"],
           [60, "1 dakika"],
           [90, "90 saniye"],
           [900, "15 dakika"],
           [59, "59 saniye"],
           [0, "0 dakika"],
  ]) {
    assert.equal(app.sureMetni(sn), want, `sureMetni(${sn})`);
  }
});

test("utf8Bayt counts bytes as the system does", () => {
  for (const [text, want] of [
           ["", 0],
           ["abc", 3],
           ["ğüşıöç", 12],
           ["€", 3],
           ["😀", 4],
           ["a😀b", 6],
           ["\uD800", 3],
  ]) {
    assert.equal(app.utf8Bayt(text), want, JSON.stringify(text));
  }
});

test("svgGuvenli takes the QR drawing and nothing else", () => {
  const qr =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" shape-rendering=\"crispEdges\">" +
      "<rect width=\"29\" height=\"29\" fill=\"#fff\"/><path d=\"M4 4h7v1H4z\" fill=\"#000\"/></svg>";
  assert.equal(app.svgGuvenli(qr), true);
  for (const bad
           of ["",
               null,
               "<img src=x onerror=alert(1)>",
               "<svg><script>alert(1)</script></svg>",
               "<svg onload=\"alert(1)\"><rect/></svg>",
               "<svg><rect onclick=\"x()\"/></svg>",
               "<svg><a href=\"javascript:alert(1)\"><rect/></a></svg>",
               "<svg><foreignObject><div/></foreignObject></svg>",
               "<svg><rect fill=\"url(http://x/)\"/></svg>",
               "<svg><rect/></svg><img src=x>",
               "<svg>text outside</svg>",
  ]) {
    assert.equal(app.svgGuvenli(bad), false, String(bad));
  }
});
