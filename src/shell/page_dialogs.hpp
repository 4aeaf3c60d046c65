// The page's own questions (confirm, prompt, alert), asked by the window
// in dialogs of its own rather than the engine's.
//
// The engine's dialog says "JavaScript - vellmoran://app/" above the text
// and "Cancel"/"OK" (in the toolkit's language) on its buttons, with OK the
// default even where the page asks whether to delete something for good.
// The window's dialog carries the program's title, the text as the page
// wrote it, "Vazgeç" and the action's word on its buttons, and makes Vazgeç
// the default wherever the action cannot be undone. Escape and closing the
// dialog always answer Vazgeç (false, or null for a prompt).
//
// The page describes each question on the script-message channel
// "qvDialog" right before it asks it: a JSON object
//   {"text": the question's exact text, "action": the action button's word,
//    "irreversible": true where the action cannot be undone,
//    "cancel": optionally, the cancel button's word where the text names it}
// Descriptions are kept in the order they came (a few at most); a question
// takes the first one whose text is its own, and the ones before it are
// dropped. A question without a description gets "Vazgeç" and "Tamam",
// with Vazgeç the default, since nothing says it can be undone; an alert
// gets "Tamam" alone.
//
// The answer is given once the user has chosen (the engine waits for it),
// so the window's main loop goes on meanwhile. Everything here runs on the
// GTK main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qv::shell {

// Answers every confirm, prompt and alert of `view`'s pages with a dialog
// modal to `parent`, titled `title`. When `report` is set (the test window
// only), each dialog, once shown, is written to standard output as one line
// "qv-automation: dialog: {json}" (title, text, buttons with their words,
// screen rectangles and which one has the focus and which is the default,
// and the prompt's text field), so the shell tier can see what the user
// sees.
void answer_page_dialogs(WebKitWebView* view, GtkWindow* parent, const char* title, bool report);

}  // namespace qv::shell
