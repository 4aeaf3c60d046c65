#include "shell/page_dialogs.hpp"

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace qv::shell {
namespace {

using nlohmann::json;

constexpr const char* kCancelWord = "Vazgeç";
constexpr const char* kOkWord = "Tamam";
// The words a description may give: a few words on a button.
constexpr std::size_t kMaxWordBytes = 64;
// A question follows its description at once; more than this many waiting
// means the page described questions it never asked.
constexpr std::size_t kMaxWaiting = 8;

struct Description {
  std::string text;
  std::string action;
  std::string cancel;  // empty: "Vazgeç"
  bool irreversible = false;
};

struct Settings {
  GtkWindow* parent;
  std::string title;
  bool report;
};

// Main thread only.
std::deque<Description> g_waiting;
Settings* g_settings = nullptr;

std::optional<Description> parse_description(const char* raw) {
  const json d = json::parse(raw, nullptr, false);
  if (!d.is_object()) return std::nullopt;
  const auto word = [&](const char* key) -> std::optional<std::string> {
    if (!d.contains(key) || !d[key].is_string()) return std::nullopt;
    std::string w = d[key].get<std::string>();
    if (w.empty() || w.size() > kMaxWordBytes) return std::nullopt;
    return w;
  };
  if (!d.contains("text") || !d["text"].is_string()) return std::nullopt;
  if (!d.contains("irreversible") || !d["irreversible"].is_boolean()) return std::nullopt;
  std::optional<std::string> action = word("action");
  if (!action) return std::nullopt;
  Description out{.text = d["text"].get<std::string>(),
                  .action = std::move(*action),
                  .cancel = {},
                  .irreversible = d["irreversible"].get<bool>()};
  if (d.contains("cancel") && !d["cancel"].is_null()) {
    std::optional<std::string> cancel = word("cancel");
    if (!cancel) return std::nullopt;
    out.cancel = std::move(*cancel);
  }
  return out;
}

gboolean on_description(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer) {
  if (jsc_value_is_string(message)) {
    char* raw = jsc_value_to_string(message);
    std::optional<Description> d = parse_description(raw);
    g_free(raw);
    if (d) {
      g_waiting.push_back(std::move(*d));
      if (g_waiting.size() > kMaxWaiting) g_waiting.pop_front();
    }
  }
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

// The description of the question with this text, if the page gave one.
std::optional<Description> take_description(const char* text) {
  while (!g_waiting.empty()) {
    Description d = std::move(g_waiting.front());
    g_waiting.pop_front();
    if (text != nullptr && d.text == text) return d;
  }
  return std::nullopt;
}

// One question on screen.
struct Asked {
  WebKitScriptDialog* script;  // a reference of ours
  WebKitScriptDialogType type;
  GtkWidget* entry = nullptr;  // a prompt's text field
  bool answered = false;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* asked = static_cast<Asked*>(data);
  const bool yes = response == GTK_RESPONSE_ACCEPT;
  if (asked->type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(asked->script, yes);
  } else if (asked->type == WEBKIT_SCRIPT_DIALOG_PROMPT && yes) {
    // Left unset, the prompt answers null.
    webkit_script_dialog_prompt_set_text(asked->script,
                                         gtk_entry_get_text(GTK_ENTRY(asked->entry)));
  }
  asked->answered = true;
  webkit_script_dialog_close(asked->script);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The dialog went without an answer (its window was destroyed with the
// main window): the question is answered as Vazgeç.
void on_destroy(GtkWidget*, gpointer data) {
  auto* asked = static_cast<Asked*>(data);
  if (!asked->answered) {
    if (asked->type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(asked->script, FALSE);
    webkit_script_dialog_close(asked->script);
  }
  webkit_script_dialog_unref(asked->script);
  delete asked;
}

// What the test window writes once a dialog is on screen.
gboolean report_dialog(GtkWidget* dialog, GdkEvent*, gpointer) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(dialog), &ox, &oy);
  json buttons = json::array();
  json line{{"title", gtk_window_get_title(GTK_WINDOW(dialog))}};
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  for (const gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button == nullptr) continue;
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(button, dialog, 0, 0, &x, &y);
    buttons.push_back({{"label", gtk_button_get_label(GTK_BUTTON(button))},
                       {"focus", button == focus},
                       {"default", gtk_widget_has_default(button) != FALSE},
                       {"x", ox + x},
                       {"y", oy + y},
                       {"width", gtk_widget_get_allocated_width(button)},
                       {"height", gtk_widget_get_allocated_height(button)}});
  }
  line["buttons"] = std::move(buttons);
  line["entry"] = nullptr;
  line["text"] = nullptr;
  GList* parts =
      gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
  for (GList* p = parts; p != nullptr; p = p->next) {
    GtkWidget* part = GTK_WIDGET(p->data);
    if (GTK_IS_LABEL(part)) line["text"] = gtk_label_get_text(GTK_LABEL(part));
    if (GTK_IS_ENTRY(part))
      line["entry"] = {{"text", gtk_entry_get_text(GTK_ENTRY(part))}, {"focus", part == focus}};
  }
  g_list_free(parts);
  const std::string out = "qv-automation: dialog: " + line.dump() + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return FALSE;
}

gboolean show_question(gpointer data) {
  auto* asked = static_cast<Asked*>(data);
  const char* text = webkit_script_dialog_get_message(asked->script);
  const std::optional<Description> d = take_description(text);

  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), g_settings->title.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(dialog), g_settings->parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 12);
  // The text as the page wrote it, never read as markup: it may hold a
  // name someone else chose.
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), text != nullptr ? text : "");
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 64);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
  if (asked->type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    asked->entry = gtk_entry_new();
    const char* start = webkit_script_dialog_prompt_get_default_text(asked->script);
    gtk_entry_set_text(GTK_ENTRY(asked->entry), start != nullptr ? start : "");
    gtk_entry_set_activates_default(GTK_ENTRY(asked->entry), TRUE);
    gtk_box_pack_start(GTK_BOX(content), asked->entry, FALSE, FALSE, 0);
  }

  GtkWidget* chosen = nullptr;  // the default button
  if (asked->type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    chosen = gtk_dialog_add_button(GTK_DIALOG(dialog), kOkWord, GTK_RESPONSE_ACCEPT);
  } else {
    GtkWidget* cancel = gtk_dialog_add_button(
        GTK_DIALOG(dialog), d && !d->cancel.empty() ? d->cancel.c_str() : kCancelWord,
        GTK_RESPONSE_CANCEL);
    GtkWidget* action = gtk_dialog_add_button(GTK_DIALOG(dialog), d ? d->action.c_str() : kOkWord,
                                              GTK_RESPONSE_ACCEPT);
    // Where nothing says the action can be undone, the safe answer is
    // the default.
    const bool safe_default = !d || d->irreversible;
    chosen = safe_default ? cancel : action;
    if (d)
      gtk_style_context_add_class(gtk_widget_get_style_context(action),
                                  d->irreversible ? "destructive-action" : "suggested-action");
  }
  gtk_widget_set_can_default(chosen, TRUE);
  gtk_widget_grab_default(chosen);
  // Enter answers with the button that has the focus: the default one, or
  // in a prompt the text field, whose Enter goes to the default.
  gtk_window_set_focus(GTK_WINDOW(dialog), asked->entry != nullptr ? asked->entry : chosen);

  g_signal_connect(dialog, "response", G_CALLBACK(on_response), asked);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), asked);
  if (g_settings->report) g_signal_connect(dialog, "map-event", G_CALLBACK(report_dialog), nullptr);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  // The page never asks before it is left (it is never left).
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  webkit_script_dialog_ref(script);
  // The question's description travels on the same connection ahead of
  // it; the dialog is built once the main loop has nothing more urgent,
  // so whatever came before the question has been read.
  g_idle_add(show_question, new Asked{.script = script, .type = type});
  return TRUE;
}

}  // namespace

void answer_page_dialogs(WebKitWebView* view, GtkWindow* parent, const char* title, bool report) {
  g_settings = new Settings{parent, title, report};
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qvDialog",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::qvDialog",
                   G_CALLBACK(on_description), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

}  // namespace qv::shell
