// The shell tests' page: shows that its script ran, and keeps what the
// shell's page interface delivers where a test can read it.
"use strict";
window.qvTest = { events: [], answers: [] };
document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("state").textContent = window.qvShell ? "script ran" : "no interface";
  for (const name of ["qv-veil", "qv-unveil", "qv-locked", "qv-log"]) {
    if (window.qvShell) window.qvShell.listen(name, (e) => window.qvTest.events.push([name, e.payload]));
  }
});
