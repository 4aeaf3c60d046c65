// The shell's page interface, injected at document start into the app's
// own pages only. It gives the page `qvShell.invoke(name, args)`,
// `qvShell.listen(name, handler)` and `qvShell.describeDialog(question)`;
// nothing else of the shell is reachable.
//
// invoke resolves to the command's JSON result, or rejects with the bare
// Turkish sentence of the answer, so the page can show the rejection as is.
// listen resolves to a function that removes the subscription.
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.qv;
  const listeners = new Map();

  const invoke = (name, args) =>
    channel
      .postMessage(JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args }))
      .then((reply) => {
        const answer = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
        return answer.ok;
      });

  const listen = (name, handler) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = { handler };
    listeners.get(key).add(entry);
    return Promise.resolve(() => {
      const set = listeners.get(key);
      if (set) set.delete(entry);
    });
  };

  // The window asks the page's confirm and prompt questions in dialogs of
  // its own, whose buttons carry "Vazgeç" and the action's word, and whose
  // default is Vazgeç where the action cannot be undone. The page describes
  // each question right before it asks it: { text (the question's exact
  // text), action (the action button's word), irreversible (true where the
  // action cannot be undone), cancel (optional: the cancel button's word,
  // where the text names it) }. The window reads the description before it
  // answers the question. Where no window listens (a browser), this does
  // nothing and the browser asks in its own dialog.
  const dialogs = window.webkit.messageHandlers.qvDialog;
  const describeDialog = (question) => {
    if (!dialogs) return;
    const q = question || {};
    const described = {
      text: String(q.text),
      action: String(q.action),
      irreversible: q.irreversible === true,
    };
    if (q.cancel !== undefined && q.cancel !== null) described.cancel = String(q.cancel);
    dialogs.postMessage(JSON.stringify(described)).catch(() => {});
  };

  // The shell calls this with the event's name and its payload as JSON
  // text; the text is parsed here, never pasted into a script.
  const deliver = (name, payloadText) => {
    const set = listeners.get(name);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const entry of [...set]) {
      try {
        entry.handler({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  Object.defineProperty(window, "__qvDeliver", { value: deliver });
  Object.defineProperty(window, "qvShell", {
    value: Object.freeze({ invoke, listen, describeDialog }),
    enumerable: true,
  });
})();
