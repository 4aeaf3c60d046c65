// vellmoran: the program. One GTK window holding one WebKitGTK web view
// that shows the embedded page; the application behind it knows nothing of
// either and talks to them through ShellSink (events to the page) and
// ShellWindow (what the watchdog asks about the window).
//
// The web view is closed in on every side: its pages come only from the
// app's own scheme, served from memory with the policy header; its network
// proxy is the closed local port 1, so it has no network of its own; its
// website data is ephemeral (nothing written to disk); once its page has
// loaded nothing replaces it (no navigation, no reload, no history, no new
// window); its right-click menu is an editing menu in text fields alone;
// WebRTC, storage, databases and developer tools are off; its web process
// runs in the sandbox.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/event_sink.hpp"
#include "main/dispatcher.hpp"
#include "main/start.hpp"
#include "main/window_events.hpp"
#include "shell/page_dialogs.hpp"
#include "shell/page_files.hpp"

namespace qv::shell {
PageFiles page_interface_files();
}

namespace {

using nlohmann::json;

constexpr const char* kScheme = "vellmoran";
constexpr const char* kStartUri = "vellmoran://app/";
constexpr const char* kTitle = "vellmoran";
constexpr int kWidth = 920, kHeight = 680, kMinWidth = 640, kMinHeight = 480;
// The stand-in for the web view's proxy argument: a SOCKS proxy on the
// loopback's port 1, where nothing listens.
constexpr const char* kClosedProxy = "socks5://127.0.0.1:1";

// Touched only on the GTK main thread.
WebKitWebView* g_view = nullptr;
qv::app::Application* g_app = nullptr;

bool on_wayland() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
}

// The window's state as the signal handlers last saw it, readable from any
// thread without waiting for the main loop.
class ShellWindow final : public qv::app::WindowHost {
 public:
  std::atomic<std::uint8_t> focused_state{kNoAnswer};
  std::atomic<std::uint8_t> minimised_state{kNoAnswer};

  std::uint8_t minimised() noexcept override { return minimised_state.load(); }
  std::uint8_t focused() noexcept override { return focused_state.load(); }
  // Neither X11 nor Wayland lets a window keep itself out of captures.
  bool exclude_from_capture() noexcept override { return false; }
};

// Events are raised from any thread; each goes to the main loop in order
// and from there into the page as function arguments (never as script
// text). With no page left, it is dropped.
class ShellSink final : public qv::app::EventSink {
 public:
  void emit(std::string_view name, const json& payload) noexcept override {
    try {
      auto* e = new Pending{std::string(name),
                            payload.dump(-1, ' ', false, json::error_handler_t::replace)};
      g_idle_add_full(G_PRIORITY_DEFAULT, &ShellSink::deliver, e, nullptr);
    } catch (...) {
    }
  }

 private:
  struct Pending {
    std::string name;
    std::string payload;
  };

  static gboolean deliver(gpointer data) {
    std::unique_ptr<Pending> e(static_cast<Pending*>(data));
    if (g_view == nullptr) return G_SOURCE_REMOVE;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(e->name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(e->payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        g_view, "__qvDeliver(name, payload);", static_cast<gssize>(-1),
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }
};

ShellSink g_sink;
ShellWindow g_window;

// --- serving the page ---------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<qv::shell::ServedFile> served;
  // One origin: vellmoran://app.
  if (uri != nullptr && std::string_view(uri).starts_with("vellmoran://app/"))
    served = qv::shell::serve(qv::shell::window_page(), path ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The table is static: the stream reads it in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      served->body.data(), static_cast<gssize>(served->body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  const std::string mime = served->content_type.substr(0, served->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- commands -------------------------------------------------------------

// Answers on the main thread whatever thread the dispatcher answers on.
// The envelope is {ok} or {err}; the page's shim turns {err} into a
// rejection with the bare sentence.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, json envelope) {
  struct Job {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
  };
  auto* job =
      new Job{reply, context, envelope.dump(-1, ' ', false, json::error_handler_t::replace)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Job> j(static_cast<Job*>(data));
        JSCValue* value = jsc_value_new_string(j->context, j->text.c_str());
        webkit_script_message_reply_return_value(j->reply, value);
        g_object_unref(value);
        g_object_unref(j->context);
        webkit_script_message_reply_unref(j->reply);
        return G_SOURCE_REMOVE;
      },
      job, nullptr);
}

// --- the copied invite link --------------------------------------------

// The page copies an invite link and must take it off the clipboard two
// minutes later, but the engine refuses clipboard access from a timer. The
// page then hands the clearing to the shell under this name. It is the
// shell's own entry, not a command: the dispatcher never sees it and the
// headless host does not know it. It clears the clipboard only when it
// still holds exactly the link (the user may have copied something else
// since), and answers null whatever it found, so the page learns nothing
// of what the clipboard holds.
constexpr std::string_view kClearCopiedLink = "pano_temizle";

void clear_copied_link(const json& args) {
  if (!args.is_object() || !args.contains("text") || !args["text"].is_string()) return;
  auto* link = new std::string(args["text"].get<std::string>());
  if (link->empty()) {
    delete link;
    return;
  }
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard* clipboard, const gchar* text, gpointer data) {
        std::unique_ptr<std::string> want(static_cast<std::string*>(data));
        if (text != nullptr && *want == text) gtk_clipboard_set_text(clipboard, "", 0);
        explicit_bzero(want->data(), want->size());
      },
      link);
}

gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);

  std::string name;
  json args = json::object();
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    json call = json::parse(text, nullptr, false);
    g_free(text);
    if (call.is_object() && call.contains("cmd") && call["cmd"].is_string()) {
      name = call["cmd"].get<std::string>();
      if (call.contains("args")) args = std::move(call["args"]);
    }
  }
  if (name == kClearCopiedLink) {
    clear_copied_link(args);
    answer(reply, context, json{{"ok", nullptr}});
    return TRUE;
  }
  qv::app::Invocation call{
      .name = name,
      .args = std::move(args),
      .respond =
          [reply, context](qv::app::CommandResult r) {
            answer(reply, context,
                   r ? json{{"ok", std::move(*r)}} : json{{"err", std::move(r.error())}});
          },
  };
  if (!qv::app::invoke_handler(*g_app, std::move(call)))
    answer(reply, context, json{{"err", qv::app::command_not_found_text(name)}});
  return TRUE;  // the reply is ours to give, now or later
}

// --- what the page may do -------------------------------------------------

bool own_origin(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with("vellmoran://app/");
}

// The page is loaded once, by the program, and never replaced: a reload
// would bring it back to the sign-in screen while the session stays open
// behind it, and there is nowhere else it may go. So a navigation is let
// through only while no page has been committed yet (the program's own
// load of its start address), and never a reload or a move through the
// history, whoever asks (a key, a menu, the page's own script).
bool g_page_committed = false;

bool navigation_allowed(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!own_origin(uri)) return false;
  const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
  if (type == WEBKIT_NAVIGATION_TYPE_RELOAD || type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
      type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED)
    return false;
  return !g_page_committed;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      if (navigation_allowed(action)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void on_load_committed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) g_page_committed = true;
}

// The microphone for voice notes is the one device the page may ask for,
// and only after the user says yes; cameras, screens and every other
// permission are refused without asking.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer window) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool audio_only = webkit_user_media_permission_is_for_audio_device(media) &&
                            !webkit_user_media_permission_is_for_video_device(media) &&
                            !webkit_user_media_permission_is_for_display_device(media);
    if (audio_only) {
      GtkWidget* dialog =
          gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                 GTK_BUTTONS_YES_NO, "Sesli not için mikrofon kullanılsın mı?");
      g_object_ref(request);
      g_signal_connect(dialog, "response",
                       G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* req = static_cast<WebKitPermissionRequest*>(data);
                         if (response == GTK_RESPONSE_YES) {
                           webkit_permission_request_allow(req);
                         } else {
                           webkit_permission_request_deny(req);
                         }
                         g_object_unref(req);
                         gtk_widget_destroy(GTK_WIDGET(d));
                       }),
                       request);
      gtk_widget_show(dialog);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// The page's right-click menu is an editing menu in a text field and
// nothing anywhere else: the engine's own menu would offer Back, Forward,
// Stop and Reload (a reload drops an open session's page back to the
// sign-in screen), and on a photo or voice note "save image", "copy image"
// or "download audio", which would carry it out of the window, away from
// the reach of a wipe. The page suppresses the menu on media too; this
// holds even where its handler did not run. The kept items get Turkish
// names, and stay greyed where the engine greyed them (copying from a
// password field, pasting with nothing on the clipboard).
struct EditingItem {
  WebKitContextMenuAction action;
  const char* label;
};
constexpr EditingItem kEditingItems[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "Kes"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Kopyala"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Yapıştır"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "Sil"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "Tümünü seç"},
};

bool item_enabled(WebKitContextMenuItem* item) {
  GAction* action = webkit_context_menu_item_get_gaction(item);
  return action == nullptr || g_action_get_enabled(action);
}

#ifdef QV_SHELL_AUTOMATION
bool g_automation = false;
// The test window says what its menu holds, for the shell tier to read.
void report_menu(WebKitContextMenu* menu) {
  if (!g_automation) return;
  std::string line = "qv-automation: context menu:";
  if (menu == nullptr) {
    line += " none";
  } else {
    for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
      GAction* action = webkit_context_menu_item_get_gaction(item);
      auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
      const GEnumValue* value =
          g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(item));
      line += " [";
      line += value != nullptr ? value->value_nick : "?";
      if (action != nullptr && !g_action_get_enabled(action)) line += ",off";
      line += "]";
      g_type_class_unref(actions);
    }
  }
  line += "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}
#else
void report_menu(WebKitContextMenu*) {}
#endif

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit) ||
      webkit_hit_test_result_context_is_image(hit) ||
      webkit_hit_test_result_context_is_media(hit)) {
    report_menu(nullptr);
    return TRUE;  // no menu
  }
  struct Found {
    bool present = false;
    bool enabled = false;
  } found[std::size(kEditingItems)];
  for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    for (std::size_t k = 0; k < std::size(kEditingItems); ++k)
      if (kEditingItems[k].action == action) found[k] = {true, item_enabled(item)};
  }
  webkit_context_menu_remove_all(menu);
  for (std::size_t k = 0; k < std::size(kEditingItems); ++k) {
    if (!found[k].present) continue;
    WebKitContextMenuItem* item = webkit_context_menu_item_new_from_stock_action_with_label(
        kEditingItems[k].action, kEditingItems[k].label);
    GAction* action = webkit_context_menu_item_get_gaction(item);
    if (action != nullptr && G_IS_SIMPLE_ACTION(action))
      g_simple_action_set_enabled(G_SIMPLE_ACTION(action), found[k].enabled);
    webkit_context_menu_append(menu, item);
  }
  if (webkit_context_menu_get_n_items(menu) == 0) {
    report_menu(nullptr);
    return TRUE;
  }
  report_menu(menu);
  return FALSE;
}

// --- the window -----------------------------------------------------------

// The program's focus. A select's list, the context menu and the
// microphone question are windows of the program's own: opening one moves
// the keyboard focus (or a grab) from the main window to it, and GTK tells
// the main window it lost the focus. For the user the focus never left the
// program, so that is no loss: no veil, no focus-lock clock. The program
// has the focus while any of its windows has it, or while it holds a grab
// (an open list or menu, which ends before another program can take the
// keyboard). Every focus change of any of its windows is looked at a
// moment later, once the window the focus went to has heard of it too
// (the old window hears first), and only a change of the program's focus
// reaches the application.
constexpr guint kFocusSettleMs = 120;
bool g_program_focused = false;
guint g_focus_check = 0;

bool program_has_focus() {
  bool focused = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    if (gtk_widget_get_mapped(GTK_WIDGET(window)) &&
        (gtk_window_has_toplevel_focus(window) || gtk_window_is_active(window)))
      focused = true;
  }
  g_list_free(windows);
  if (focused) return true;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  if (seat == nullptr) return false;
  for (GdkDevice* device : {gdk_seat_get_pointer(seat), gdk_seat_get_keyboard(seat)})
    if (device != nullptr && gdk_display_device_is_grabbed(display, device)) return true;
  return false;
}

gboolean check_program_focus(gpointer) {
  g_focus_check = 0;
  if (g_app == nullptr || g_view == nullptr) return G_SOURCE_REMOVE;
  const bool focused = program_has_focus();
  if (focused == g_program_focused) return G_SOURCE_REMOVE;
  g_program_focused = focused;
  g_window.focused_state = focused ? qv::app::WindowHost::kYes : qv::app::WindowHost::kNo;
  qv::app::handle_window_event(
      *g_app, focused ? qv::app::WindowEvent::focus_gained : qv::app::WindowEvent::focus_lost);
  return G_SOURCE_REMOVE;
}

// An emission hook on every widget's focus-in and focus-out: it sees the
// program's pop-up windows too, which GTK and WebKit make as they need.
gboolean on_any_focus_change(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  if (g_focus_check != 0) g_source_remove(g_focus_check);
  g_focus_check = g_timeout_add(kFocusSettleMs, check_program_focus, nullptr);
  return TRUE;  // stay
}

void watch_program_focus() {
  for (const char* signal : {"focus-in-event", "focus-out-event"})
    g_signal_add_emission_hook(g_signal_lookup(signal, GTK_TYPE_WIDGET), 0, on_any_focus_change,
                               nullptr, nullptr);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  // Wayland does not tell a window that it was minimised: the answer stays
  // "no answer" there, and the focus and idle locks cover the case.
  if (!on_wayland())
    g_window.minimised_state = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)
                                   ? qv::app::WindowHost::kYes
                                   : qv::app::WindowHost::kNo;
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  qv::app::handle_window_event(*g_app, qv::app::WindowEvent::close_requested);
  return FALSE;  // and let it close
}

// The page (or a WebDriver session) asked to close the view: the same as
// closing the window.
void on_view_close(WebKitWebView*, gpointer window) {
  qv::app::handle_window_event(*g_app, qv::app::WindowEvent::close_requested);
  gtk_widget_destroy(GTK_WIDGET(window));
}

void on_destroy(GtkWidget*, gpointer) {
  g_view = nullptr;
  g_window.focused_state = qv::app::WindowHost::kNoAnswer;
  g_window.minimised_state = qv::app::WindowHost::kNoAnswer;
  gtk_main_quit();
}

// The default window icon: an opaque #10121A square with a white disc
// spanning pixels 57 to 199, its edge anti-aliased.
GdkPixbuf* window_icon() {
  constexpr int kSide = 256;
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* px = gdk_pixbuf_get_pixels(icon);
  const double centre = 128.0, radius = 71.5;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      const double cover = std::clamp(radius - d + 0.5, 0.0, 1.0);
      guchar* p = px + y * stride + x * 4;
      p[0] = static_cast<guchar>(std::lround(0x10 + cover * (255 - 0x10)));
      p[1] = static_cast<guchar>(std::lround(0x12 + cover * (255 - 0x12)));
      p[2] = static_cast<guchar>(std::lround(0x1A + cover * (255 - 0x1A)));
      p[3] = 255;
    }
  return icon;
}

// The window opens at 920×680 where that fits the work area of the
// monitor (the screen less its panels) and at the work area's size where
// it does not: on a small screen every part of the page stays in reach.
// The minimum, 640×480 (the web view's: the frame comes on top), yields on
// a work area smaller still, for the same reason.
void size_to_work_area(GtkWindow* window, GtkWidget* view) {
  int width = kWidth, height = kHeight, min_width = kMinWidth, min_height = kMinHeight;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0 && area.height > 0) {
      width = std::min(width, area.width);
      height = std::min(height, area.height);
      min_width = std::min(min_width, area.width);
      min_height = std::min(min_height, area.height);
    }
  }
  gtk_window_set_default_size(window, width, height);
  gtk_widget_set_size_request(view, min_width, min_height);
}

#ifdef QV_SHELL_AUTOMATION
// A WebDriver session drives the one view the program made, with its
// configuration, rather than a fresh one.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) { return g_view; }
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}
#endif

#ifdef QV_SHELL_BENCH
// The window benchmark's build only: one line on standard output when the
// page has loaded, which the benchmark times from the program's start.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("qv-bench: page loaded\n", stdout);
  std::fflush(stdout);
}
#endif

WebKitWebView* make_view(GtkWidget* window, bool automation) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(kClosedProxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
      proxy);
  webkit_network_proxy_settings_free(proxy);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
#ifdef QV_SHELL_AUTOMATION
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#endif

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "javascript-can-open-windows-automatically", FALSE,
      "enable-developer-extras", automation ? TRUE : FALSE, "enable-webrtc", FALSE,
      "enable-media-stream", TRUE, "enable-html5-local-storage", FALSE, "enable-html5-database",
      FALSE, "enable-page-cache", FALSE, "enable-encrypted-media", FALSE,
      "enable-write-console-messages-to-stdout", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures",
      FALSE,
      // The page is a few boxes of text, drawn well by the processor. With
      // GPU compositing each layer's tiles are GL textures, and without a
      // GPU (Mesa's software renderer) those live in the web process's
      // memory: about 90 MiB more for this page than painting it directly.
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
#ifdef QV_SHELL_AUTOMATION
  // The test window captures from WebKit's simulated devices: the shell
  // tier has no sound card. (Under WebDriver, WebKit's automation answers
  // the capture request itself; on_permission is the product's answer.)
  if (automation) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"vellmoran://app/*", nullptr};
  for (const qv::shell::PageFile& f : qv::shell::page_interface_files()) {
    const std::string source(f.bytes.begin(), f.bytes.end());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qv", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::qv", G_CALLBACK(on_command),
                   nullptr);

  const std::string policy = qv::shell::document_policy(qv::shell::window_page());
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
      content, "default-content-security-policy", policy.c_str(), "is-controlled-by-automation",
      automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_committed), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), window);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  return view;
}

// Why the window could not open, for a person who started the program
// from a terminal: the display it looked for (the one named on the command
// line, or the environment's), or that none was named at all, and where
// the program must be started from.
std::string no_display_text(const char* display_arg) {
  const auto named = [](const char* value) { return value != nullptr && *value != '\0'; };
  std::string reason;
  if (named(display_arg)) {
    reason = std::string("--display ") + display_arg + " ekranı açılamadı";
  } else {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (named(wayland) && named(x11)) {
      reason = std::string("WAYLAND_DISPLAY=") + wayland + " ve DISPLAY=" + x11 +
               " ekranlarının hiçbiri açılamadı";
    } else if (named(wayland)) {
      reason = std::string("WAYLAND_DISPLAY=") + wayland + " ekranı açılamadı";
    } else if (named(x11)) {
      reason = std::string("DISPLAY=") + x11 + " ekranı açılamadı";
    } else {
      reason =
          "açılacak ekran yok: DISPLAY ve WAYLAND_DISPLAY ortam değişkenlerinin ikisi de "
          "tanımsız";
    }
  }
  return "vellmoran GUI başlatılamadı: " + reason +
         ". vellmoran'ı bir masaüstü oturumunun içinden (X11 ya da Wayland) başlat.\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
#ifdef QV_SHELL_AUTOMATION
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
#endif
  // Without a display (no desktop session) the program cannot start.
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs(no_display_text(gdk_get_display_arg_name()).c_str(), stderr);
    return 1;
  }
#ifdef QV_SHELL_AUTOMATION
  g_automation = automation;
#endif
  // The page is dark (color-scheme: dark); the engine's native pieces
  // drawn by GTK (a select's open list, the text field's menu, the
  // microphone question) follow it rather than a light theme.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (qv::shell::window_page().empty())
    std::fputs("vellmoran: no page files were embedded (ui/ is empty)\n", stderr);

  // Kept until the process ends. A start refused (another copy holds this
  // data folder) tells the person why, in a window of its own, before it
  // ends.
  auto started = qv::app::start_application(g_sink, g_window);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    GtkWidget* refusal = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_CLOSE, "%s", started.error().c_str());
    gtk_window_set_title(GTK_WINDOW(refusal), kTitle);
    gtk_dialog_run(GTK_DIALOG(refusal));
    gtk_widget_destroy(refusal);
    return 1;
  }
  g_app = started->release();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  GdkPixbuf* icon = window_icon();
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);

  g_view = make_view(window, automation);
  size_to_work_area(GTK_WINDOW(window), GTK_WIDGET(g_view));
  qv::shell::answer_page_dialogs(g_view, GTK_WINDOW(window), kTitle, automation);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));

  watch_program_focus();
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(g_view, "close", G_CALLBACK(on_view_close), window);
#ifdef QV_SHELL_BENCH
  g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
#endif

  gtk_widget_show_all(window);
  g_program_focused = gtk_window_is_active(GTK_WINDOW(window));
  g_window.focused_state = g_program_focused ? qv::app::WindowHost::kYes : qv::app::WindowHost::kNo;
  if (!on_wayland()) g_window.minimised_state = qv::app::WindowHost::kNo;
  qv::app::setup(*g_app);
  webkit_web_view_load_uri(g_view, kStartUri);

  gtk_main();
#ifdef QV_SHELL_AUTOMATION
  // What the shell tier reads once the window has gone: whether closing it
  // left a session open. Read before the exit event, which locks again.
  if (automation) {
    const bool open = g_app->state().session->lock()->has_value();
    std::printf("qv-automation: window closed, session %s\n", open ? "open" : "locked");
  }
#endif
  // The window is gone: lock again, end tor, and end the process without
  // waiting for tasks that may sit on the network.
  qv::app::handle_exit_event(*g_app);
  std::fflush(stdout);
  std::_Exit(0);
}
