#include "window/window_shell.hpp"

#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/crash.hpp"
#include "window/outbox.hpp"

extern char** environ;

namespace lumra::window {
namespace {

constexpr std::string_view page_scheme = "lumra";
constexpr std::string_view page_origin = "lumra://localhost/";

bool is_local(const char* uri) { return uri && std::string_view(uri).starts_with(page_origin); }

void run_guarded(const std::function<void()>& work) {
  // A failure inside a GTK callback cannot unwind through C frames: record it here.
  try {
    work();
  } catch (...) {
    crash::record_exception(std::current_exception());
    std::_Exit(101);
  }
}

void on_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_guarded(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One reply owed to a postMessage promise. WebKit objects are touched on the
// main thread only, so a reply that is never sent is released there too.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    on_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  void send(const Reply& answer) {
    if (answer.ok) {
      // Compact JSON holds no NUL; the page parses the text itself.
      JSCValue* value = jsc_value_new_string(context, answer.body.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, answer.body.c_str());
    }
  }
};

std::string json_text(std::string_view text) { return compact(Json(std::string(text))); }

struct PointerPress {
  bool down = false;
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** at = uris; at && *at; ++at) {
    if (gchar* path = g_filename_from_uri(*at, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

bool carries_files(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// Drags that start inside our own view (text, page elements) stay WebKit's.
bool from_desktop(GdkDragContext* context) { return gtk_drag_get_source_widget(context) == nullptr && carries_files(context); }

// Whether the page gets the replying message handler. The automation build can
// leave it out (LUMRA_TEST_POSTED_MESSAGES), so the tests reach the posted-message
// path that web views without replying handlers use.
bool offer_reply_handler() {
#ifdef LUMRA_AUTOMATION
  return std::getenv("LUMRA_TEST_POSTED_MESSAGES") == nullptr;
#else
  return true;
#endif
}

}  // namespace

struct WindowShell::Impl {
  WindowShell& owner;
  std::optional<AppContext> context;
  Bridge* bridge = nullptr;
  std::function<void()> setup_hook;
  Outbox outbox;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  PointerPress press;
  bool restart = false;

  // A desktop drag over the view: whether enter was sent, and the deferred leave.
  bool drag_inside = false;
  guint pending_leave = 0;
  int drag_x = 0, drag_y = 0;

  GDBusConnection* bus = nullptr;
  guint colour_subscription = 0;

#ifdef LUMRA_AUTOMATION
  std::optional<std::vector<std::int64_t>> arrivals;  // while the benchmark asks for them
#endif

  explicit Impl(WindowShell& o) : owner(o) {}

  // ---- outgoing: one FIFO for events and replies ----

  void schedule_flush() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<Impl*>(self)->flush();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void flush() {
    outbox.flush([this](std::string script) {
      if (!view) return;
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  void send_event(std::string_view name, std::string_view payload_json) {
    if (outbox.push_event(name, payload_json)) schedule_flush();
  }

  ReplyFn reply_through_outbox(std::shared_ptr<PendingReply> pending) {
    return [this, pending = std::move(pending)](Reply answer) {
      if (outbox.push_action([pending, answer = std::move(answer)] { pending->send(answer); })) schedule_flush();
    };
  }

  ReplyFn reply_by_script(Json id) {
    return [this, id = std::move(id)](Reply answer) {
      std::string item = "[\"r\"," + compact(id) + (answer.ok ? ",true," : ",false,") + json_text(answer.body) + "]";
      if (outbox.push_script_item(std::move(item))) schedule_flush();
    };
  }

  // ---- incoming: commands and shell operations ----

  Caller caller() const { return Caller{context->manifest.window.label, is_local(webkit_web_view_get_uri(view))}; }

  void handle_call(const std::string& name, Json args, const ReplyFn& reply) {
    if (auto refused = context->grant.refuse(name, caller())) return reply({false, *refused});
    if (is_shell_operation(name)) return reply(shell_operation(name, args));
#ifdef LUMRA_AUTOMATION
    if (test_command(name, args, reply)) return;
    if (arrivals) arrivals->push_back(g_get_monotonic_time());
#endif
    if (!bridge->dispatch(CommandMessage{name, std::move(args), false, reply})) {
      reply({false, unknown_command_text(name)});
    }
  }

  Reply shell_operation(const std::string& name, const Json& value) {
    try {
      Args args(name, value);
      if (name == op_listen) {
        outbox.listen(args.text("event"), args.u64("id"));
      } else if (name == op_unlisten) {
        outbox.unlisten(args.text("event"), args.u64("id"));
      } else if (name == op_start_dragging) {
        start_dragging();
      } else if (name == op_toggle_maximize) {
        GtkWindow* w = GTK_WINDOW(window);
        gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
      } else {
        return {false, not_allowed_text(name)};
      }
      return {true, "null"};
    } catch (const DecodeError& error) {
      return {false, error.what()};
    }
  }

  void start_dragging() {
    // Only while the press that asked for it is still held.
    if (!press.down || press.button != GDK_BUTTON_PRIMARY) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
    press.down = false;
  }

  // The page posts the text [cmd, args] (with reply) or [id, cmd, args] (without).
  static std::optional<Json> message_of(JSCValue* value, size_t parts) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    gchar* text = jsc_value_to_string(value);
    Json message = Json::parse(text, nullptr, false);
    g_free(text);
    if (message.is_discarded() || !message.is_array() || message.size() != parts) return std::nullopt;
    if (!message[parts - 2].is_string()) return std::nullopt;
    return message;
  }

  static gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    run_guarded([&] {
      auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
      auto message = message_of(value, 2);
      if (!message) return pending->send({false, "invalid bridge message"});
      impl->handle_call((*message)[0].get<std::string>(), std::move((*message)[1]),
                        impl->reply_through_outbox(std::move(pending)));
    });
    return TRUE;
  }

  static void on_posted_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    run_guarded([&] {
      auto message = message_of(webkit_javascript_result_get_js_value(result), 3);
      if (!message) return;
      impl->handle_call((*message)[1].get<std::string>(), std::move((*message)[2]),
                        impl->reply_by_script((*message)[0]));
    });
  }

#ifdef LUMRA_AUTOMATION
  // Commands that exist only in the automation build, for the end-to-end tests
  // and the benchmark.
  bool test_command(const std::string& name, const Json& value, const ReplyFn& reply) {
    if (name == "lumra_test_emit") {
      // {event, count, size}: a native thread sends `count` events {seq, data}
      // with `size` bytes of data, then replies {sent}.
      try {
        Args args(name, value);
        std::string event = args.text("event");
        auto count = args.u32("count");
        auto size = args.u32("size");
        // {rate}: events per second, paced; as fast as possible without it.
        std::uint32_t rate = value.contains("rate") ? args.u32("rate") : 0;
        std::thread([this, event, count, size, rate, reply] {
          std::string data(size, 'x');
          auto start = std::chrono::steady_clock::now();
          for (std::uint32_t i = 0; i < count; ++i) {
            if (rate) std::this_thread::sleep_until(start + std::chrono::nanoseconds(1'000'000'000LL * i / rate));
            owner.emit(event, "{\"seq\":" + std::to_string(i) + ",\"data\":\"" + data + "\"}");
          }
          reply({true, "{\"sent\":" + std::to_string(count) + "}"});
        }).detach();
      } catch (const DecodeError& error) {
        reply({false, error.what()});
      }
      return true;
    }
    if (name == "lumra_test_arrivals") {
      // {record: true} starts noting when each command arrives; {record: false}
      // stops and replies with those instants (monotonic microseconds).
      try {
        if (Args(name, value).boolean("record")) {
          arrivals.emplace();
          reply({true, "null"});
        } else {
          reply({true, compact(Json(arrivals.value_or(std::vector<std::int64_t>{})))});
          arrivals.reset();
        }
      } catch (const DecodeError& error) {
        reply({false, error.what()});
      }
      return true;
    }
    if (name == "lumra_test_colour_scheme") {
      // {scheme}: as if the desktop portal had announced that colour scheme.
      try {
        apply_colour_scheme(Args(name, value).u32("scheme"));
        reply({true, "null"});
      } catch (const DecodeError& error) {
        reply({false, error.what()});
      }
      return true;
    }
    return false;
  }
#endif

  // ---- the page scheme ----

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    run_guarded([&] {
      PageResponse page = serve(impl->context->assets, webkit_uri_scheme_request_get_path(request),
                                impl->context->manifest.csp);
      auto* body = new std::string(std::move(page.body));
      GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                 [](gpointer b) { delete static_cast<std::string*>(b); }, body);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
      webkit_uri_scheme_response_set_content_type(response, page.mime.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      if (page.csp) soup_message_headers_append(headers, "Content-Security-Policy", page.csp->c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_bytes_unref(bytes);
    });
  }

  // ---- navigation ----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (is_local(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // A new document has none of the old one's listeners.
    if (event == WEBKIT_LOAD_COMMITTED) impl->outbox.forget_listeners();
  }

#ifdef LUMRA_AUTOMATION
  // Benchmark hook: the benchmark's own script (LUMRA_BENCH_SCRIPT) runs at
  // document start and posts to the "bench" handler; each message becomes a line
  // "[bench] TEXT" on standard error. The empty page of bench/bridge does the same.
  void add_bench_script() {
    const char* script = std::getenv("LUMRA_BENCH_SCRIPT");
    if (!script) return;
    WebKitUserScript* user = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                       gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       g_printerr("[bench] %s\n", text);
                       g_free(text);
                     }),
                     nullptr);
  }
#endif

  // ---- pointer presses, for the drag region ----

  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto& press = static_cast<Impl*>(self)->press;
    if (event->type == GDK_BUTTON_PRESS) {
      press = PointerPress{true, event->button, event->x_root, event->y_root, event->time};
    } else if (event->type == GDK_BUTTON_RELEASE) {
      press.down = false;
    }
    return FALSE;
  }

  // ---- files dragged in from the desktop ----

  std::string drag_payload(const std::vector<std::string>& paths) const {
    Json payload = Json::object();
    payload["paths"] = paths;
    payload["position"] = Json{{"x", drag_x}, {"y", drag_y}};
    return compact(payload);
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!from_desktop(context)) return FALSE;
    impl->drag_x = x;
    impl->drag_y = y;
    if (impl->pending_leave) {
      g_source_remove(impl->pending_leave);
      impl->pending_leave = 0;
    }
    if (!impl->drag_inside) {
      impl->drag_inside = true;
      impl->send_event("window:drag-enter", impl->drag_payload({}));
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  // GTK sends leave before every drop; hold it back until it is clear no drop follows.
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!from_desktop(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (impl->pending_leave) return;
    impl->pending_leave = g_idle_add(
        [](gpointer s) -> gboolean {
          auto* i = static_cast<Impl*>(s);
          i->pending_leave = 0;
          if (i->drag_inside) {
            i->drag_inside = false;
            i->send_event("window:drag-leave", "null");
          }
          return G_SOURCE_REMOVE;
        },
        impl);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!from_desktop(context)) return FALSE;
    if (impl->pending_leave) {
      g_source_remove(impl->pending_leave);
      impl->pending_leave = 0;
    }
    impl->drag_x = x;
    impl->drag_y = y;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!from_desktop(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    impl->drag_inside = false;
    impl->send_event("window:drag-drop", impl->drag_payload(dropped_paths(data)));
    // Never let the view open the dropped file itself.
    gtk_drag_finish(context, TRUE, FALSE, time);
  }

  // ---- the desktop's light or dark preference ----

  // The portal's values: 0 no preference, 1 prefers dark, 2 prefers light.
  void apply_colour_scheme(guint32 scheme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE,
                 nullptr);
  }

  static guint32 scheme_of(GVariant* value) {
    // Read wraps the value once more than ReadOne does.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(value);
      g_variant_unref(value);
      value = inner;
    }
    guint32 scheme = 0;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
    if (value) g_variant_unref(value);
    return scheme;
  }

  void read_colour_scheme(const char* method) {
    g_dbus_connection_call(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        method, g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        std::string_view(method) == "ReadOne" ? on_read_one : on_read_legacy, this);
  }

  static void on_read_result(GObject* source, GAsyncResult* result, gpointer self, bool retry) {
    auto* impl = static_cast<Impl*>(self);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      // Portals before ReadOne only have Read; without a portal the default stays.
      bool unknown_method = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
      g_error_free(error);
      if (retry && unknown_method) impl->read_colour_scheme("Read");
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    impl->apply_colour_scheme(scheme_of(value));
  }
  static void on_read_one(GObject* s, GAsyncResult* r, gpointer self) { on_read_result(s, r, self, true); }
  static void on_read_legacy(GObject* s, GAsyncResult* r, gpointer self) { on_read_result(s, r, self, false); }

  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self) {
    const gchar* area = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &area, &key, &value);
    bool ours = std::string_view(area) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme";
    if (ours) {
      static_cast<Impl*>(self)->apply_colour_scheme(scheme_of(value));
    } else {
      g_variant_unref(value);
    }
  }

  void follow_colour_scheme() {
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer self) {
          auto* impl = static_cast<Impl*>(self);
          impl->bus = g_bus_get_finish(result, nullptr);
          if (!impl->bus) return;
          impl->colour_subscription = g_dbus_connection_signal_subscribe(
              impl->bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
              "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
              on_setting_changed, impl, nullptr);
          impl->read_colour_scheme("ReadOne");
        },
        this);
  }

#ifdef LUMRA_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->context->manifest.product_name.c_str());
    const auto& v = impl->context->manifest.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                       return static_cast<Impl*>(s)->view;
                     }),
                     impl);
  }
#endif

  // ---- building ----

  WebKitWebView* make_view() {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_set_sandbox_enabled(web, TRUE);
    webkit_web_context_register_uri_scheme(web, std::string(page_scheme).c_str(), on_page_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(page_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(page_scheme).c_str());
#ifdef LUMRA_AUTOMATION
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
    const gboolean automated = TRUE;
#else
    const gboolean automated = FALSE;
#endif

    content = webkit_user_content_manager_new();
    std::string script(context->page_api_script);
    WebKitUserScript* api = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, api);
    webkit_user_script_unref(api);
    if (offer_reply_handler()) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "lumra", nullptr);
      g_signal_connect(content, "script-message-with-reply-received::lumra", G_CALLBACK(on_message_with_reply), this);
    }
    webkit_user_content_manager_register_script_message_handler(content, "lumraPost");
    g_signal_connect(content, "script-message-received::lumraPost", G_CALLBACK(on_posted_message), this);
#ifdef LUMRA_AUTOMATION
    add_bench_script();
#endif

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE, nullptr);
    auto* made = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation", automated,
                                              nullptr));
    g_object_unref(settings);

    g_signal_connect(made, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(made, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(made, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(made, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(made, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(made, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(made, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(made, "drag-data-received", G_CALLBACK(on_drag_data), this);
    return made;
  }

  void make_window() {
    const auto& w = context->manifest.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window);
    gtk_window_set_title(win, w.title.c_str());
    gtk_window_set_default_size(win, w.width, w.height);
    GdkGeometry minimum{};
    minimum.min_width = w.min_width;
    minimum.min_height = w.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(win, w.resizable);
    gtk_window_set_decorated(win, w.decorations);

    GBytes* pixels = g_bytes_new_static(context->window_icon.data(), context->window_icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);

    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    view = make_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    std::string start = std::string(page_origin) + w.page;
    webkit_web_view_load_uri(view, start.c_str());
    if (w.visible) gtk_widget_show_all(window);
    if (w.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
  }
};

WindowShell::WindowShell() : impl_(std::make_unique<Impl>(*this)) {}
WindowShell::~WindowShell() = default;

void WindowShell::set_dispatcher(Bridge& bridge) { impl_->bridge = &bridge; }
void WindowShell::set_setup_hook(std::function<void()> hook) { impl_->setup_hook = std::move(hook); }

std::expected<void, std::string> WindowShell::build(AppContext context) {
  g_set_prgname(context.manifest.package_name.c_str());
  g_set_application_name(context.manifest.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected("failed to initialize gtk backend: cannot open display " +
                           std::string(display ? display : "(unset)"));
  }
  impl_->context.emplace(std::move(context));
  impl_->make_window();
  impl_->follow_colour_scheme();
  return {};
}

void WindowShell::run() {
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* impl = static_cast<Impl*>(self);
        if (impl->setup_hook) run_guarded(impl->setup_hook);
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);
  gtk_main();
}

void WindowShell::finish() {
  if (!impl_->restart) return;
  // The running file may have just been replaced by a new release: start that one.
  const char* appimage = std::getenv("APPIMAGE");
  std::string program = appimage ? appimage : "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    g_printerr("restart failed: cannot start %s\n", program.c_str());
  }
}

void WindowShell::emit(std::string_view event, std::string payload_json) { impl_->send_event(event, payload_json); }

void WindowShell::run_on_main(std::function<void()> work) { on_main(std::move(work)); }

void WindowShell::pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(impl_->window),
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* answer = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto& send = *static_cast<std::function<void(std::optional<std::string>)>*>(data);
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            chosen = path;
            g_free(path);
          }
        }
        gtk_widget_destroy(GTK_WIDGET(d));
        send(std::move(chosen));
      }),
      answer,
      [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

void WindowShell::request_restart() {
  on_main([impl = impl_.get()] {
    impl->restart = true;
    gtk_main_quit();
  });
}

}  // namespace lumra::window
