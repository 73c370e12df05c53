/*
 * Impl holds the window, the web view and the helpers wired to them, while the public methods pass
 * work on to it. The calls have an order: set_dispatcher comes first, since build needs the bridge
 * to make the view; build starts GTK, makes the window and loads the page; run stays in the main
 * loop until something quits it; finish then starts the program again if that was asked for.
 * Closing goes through CloseGuard, which asks the page before the window is destroyed.
 */
#include "window/window_shell.hpp"

#include <gtk/gtk.h>
#include <spawn.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>
#include <system_error>

#include "platform/thread.hpp"
#include "window/close_guard.hpp"
#include "window/gobject.hpp"
#include "window/main_loop.hpp"
#include "window/page_fonts.hpp"
#include "window/window_automation.hpp"
#include "window/window_bridge.hpp"
#include "window/window_chrome.hpp"
#include "window/window_colour.hpp"
#include "window/window_dialogs.hpp"
#include "window/window_downloads.hpp"
#include "window/window_drop.hpp"
#include "window/window_keys.hpp"
#include "window/window_menu.hpp"
#include "window/window_page_death.hpp"
#include "window/window_scheme.hpp"
#include "window/window_signals.hpp"

extern char** environ;

namespace lumra::window {

namespace {

// On a thread of its own, so that it runs while GTK starts.
std::future<std::string> search_font_lists(PageAssets assets) {
  // A packaged_task's future does not wait in its destructor, as one from std::async would, so a
  // build that fails early is not held up by the search.
  std::packaged_task<std::string()> task([assets] { return installed_font_lists(assets); });
  auto lists = task.get_future();
  try {
    platform::start_thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    // the future reports the task's loss and the page keeps its own lists
  }
  return lists;
}

// A user sheet, over the page's own; none when the search failed or changes nothing.
void add_font_lists(WebKitUserContentManager* content, std::future<std::string>& lists) {
  std::string sheet;
  try {
    // Waits for the search if it is still running. If its thread could not start, the task was
    // destroyed unrun and get throws a future_error for the broken promise. get also empties the
    // future, so this works once per search.
    sheet = lists.get();
  } catch (const std::future_error&) {
    return;
  }
  if (sheet.empty()) return;
  WebKitUserStyleSheet* fonts = webkit_user_style_sheet_new(sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, fonts);
  // The content manager keeps its own reference.
  webkit_user_style_sheet_unref(fonts);
}

}  // namespace

// Signal handlers and lambdas hold this object's raw address, which stays fixed because
// WindowShell keeps it behind a unique_ptr. `context` is declared before `page`, which is built
// from it, and so is destroyed after it.
struct WindowShell::Impl {
  WindowShell& owner;
  Bridge* dispatcher = nullptr;
  std::function<void()> setup_hook;
  std::function<void()> page_lost_hook;
  std::optional<AppContext> context;
  std::future<std::string> font_lists;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<PageBridge> page;
  std::optional<PageDeathWatch> deaths;
  DragRegion drag_region;
  DropTarget drop{[this](std::string_view event, std::string payload) { send_event(event, payload); }};
  ColourScheme colours;
  CloseGuard close_guard{[this] { ask_to_close(); }, after};
  // Set by request_restart and read by finish, once the main loop has ended.
  bool restart = false;

  explicit Impl(WindowShell& o) : owner(o) {}

  std::string start_address() const { return std::string(page_origin) + context->manifest.window.page; }

  void send_event(std::string_view name, std::string_view payload_json) {
    // Events sent before the page bridge exists are dropped.
    if (page) page->send_event(name, payload_json);
  }

  // `settled` is called even without a page, at once, so that a caller waiting for it, such as the
  // quit on a signal, is not left hanging.
  void send_event(std::string_view name, std::string_view payload_json, std::function<void()> settled) {
    if (page)
      page->send_event(name, payload_json, std::move(settled));
    else
      settled();
  }

  // The page acts on the request once the keys typed before it have reached it.
  void ask_to_close() {
    // The request goes first and the marker second: the page waits for the marker's key after it
    // has seen the request.
    send_event("window:close-requested", "null");
    if (window) send_key_marker(window);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The guard gets the closing as a function to call once it is agreed to; nothing is destroyed
    // here.
    run_or_exit([impl] { impl->close_guard.request([impl] { impl->close_window(); }); });
    // TRUE stops GTK's default, which would destroy the window at once.
    return TRUE;
  }

  // A turn later: the page's own call that agreed to it is still under way.
  void close_window() {
    after(std::chrono::milliseconds(0), [this] {
      // `window` is null before the destruction starts, so a second close finds nothing to destroy
      // and ask_to_close sends no marker to a dying window. The destroy signal then ends the main
      // loop.
      if (window) gtk_widget_destroy(std::exchange(window, nullptr));
    });
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // A committed load has replaced the document, and the listeners the old one registered went
    // with it. This also holds for a reload after the web process died.
    if (event == WEBKIT_LOAD_COMMITTED) impl->page->forget_listeners();
  }

  WebKitWebView* make_view() {
    WebKitWebContext* web = webkit_web_context_get_default();
    // WebKit wants this set before the context starts its first web process.
    webkit_web_context_set_sandbox_enabled(web, TRUE);
    serve_page_files(web, *context);
    // Gets the address of `view`, not its value: the member is still null here and is filled when
    // make_view returns.
    automation::allow(web, &view, context->manifest);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    std::string script(context->page_api_script);
    // Injected at document start so that the API is there before the page's own scripts run, and
    // into the top frame only, so that embedded frames do not get it.
    WebKitUserScript* api = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), api);
    webkit_user_script_unref(api);
    add_font_lists(content.get(), font_lists);
    automation::add_scripts(content.get());

    // Painted on the CPU: GPU compositing held about 100 MB more in the web process
    // at rest (its layer and texture buffers; with a software GL driver, shaders
    // compiled at start-up too), and the page draws nothing that needs it.
    GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr));
    auto* made = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                              content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                              automation::controls_view() ? TRUE : FALSE, nullptr));
    // The bridge is made before any load starts, because on_load_changed and the death steps use
    // `page` without a check. The window operations read `window` when they are called.
    page.emplace(*context, *dispatcher, owner,
                 WindowOperations{[this] { drag_region.start_move(GTK_WINDOW(window)); },
                                  [this] { DragRegion::toggle_maximize(GTK_WINDOW(window)); }});
    page->attach(content.get(), made);
    keep_on_local_page(made);
    // The lost-page hook is looked up at the time of a death, so it may be set after build or not
    // at all.
    deaths.emplace(start_address(), [this] { page->drop_page(); }, [this] {
      if (page_lost_hook) page_lost_hook();
    });
    deaths->attach(made);
    keep_menu_to_page(made);
    // This adds a second "decide-policy" handler beside that of keep_on_local_page. They do not
    // compete: the first decides navigations and new windows, this one only responses.
    refuse_downloads(made);
    g_signal_connect(made, "load-changed", G_CALLBACK(on_load_changed), this);
    drag_region.attach(GTK_WIDGET(made));
    drop.attach(GTK_WIDGET(made));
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

    // The pixels are not copied, so the icon's memory must outlast the pixbuf. A row is 32 pixels
    // of 4 bytes, 128 bytes, and 32 rows need 4096 bytes.
    GBytesPtr pixels(g_bytes_new_static(context->window_icon.data(), context->window_icon.size()));
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
    gtk_window_set_icon(win, icon.get());

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    view = make_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Loaded only after make_view has registered the scheme, the scripts and the handlers that the
    // first load needs.
    webkit_web_view_load_uri(view, start_address().c_str());
    if (w.visible) gtk_widget_show_all(window);
    if (w.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
  }
};

WindowShell::WindowShell() : impl_(std::make_unique<Impl>(*this)) {}
WindowShell::~WindowShell() = default;

void WindowShell::set_dispatcher(Bridge& bridge) { impl_->dispatcher = &bridge; }
void WindowShell::set_setup_hook(std::function<void()> hook) { impl_->setup_hook = std::move(hook); }
void WindowShell::set_page_lost_hook(std::function<void()> hook) { impl_->page_lost_hook = std::move(hook); }

std::expected<void, std::string> WindowShell::build(AppContext context) {
  g_set_prgname(context.manifest.package_name.c_str());
  g_set_application_name(context.manifest.product_name.c_str());
  // Started before GTK so that the two overlap; make_view collects the result. It also has to come
  // before `context` is moved from below.
  impl_->font_lists = search_font_lists(context.assets);
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // caller gets an error to report.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected("failed to initialize gtk backend: cannot open display " +
                           std::string(display ? display : "(unset)"));
  }
  impl_->context.emplace(std::move(context));
  impl_->make_window();
  impl_->colours.follow();
  return {};
}

void WindowShell::run() {
  // The setup hook runs once, inside the main loop and not before it, at a priority above ordinary
  // events and idle work.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* impl = static_cast<Impl*>(self);
        if (impl->setup_hook) run_or_exit(impl->setup_hook);
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);
  // On a signal the page is told first, and `done` runs when that event has settled, or at once if
  // there is no page.
  quit_on_signals([impl = impl_.get()](std::function<void()> done) {
    impl->send_event("window:ending", "null", std::move(done));
  });
  gtk_main();
}

// Call it after run has returned. The new process is started and not waited for.
void WindowShell::finish() {
  if (!impl_->restart) return;
  // The running file may have just been replaced by a new release: start that one.
  const char* appimage = std::getenv("APPIMAGE");
  std::string program = appimage ? appimage : "/proc/self/exe";
  // posix_spawn takes writable argument strings, hence the non-const `program`. The program gets
  // its own path as the only argument, and this process's environment.
  char* argv[] = {program.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    g_printerr("restart failed: cannot start %s\n", program.c_str());
  }
}

void WindowShell::emit(std::string_view event, std::string payload_json) { impl_->send_event(event, payload_json); }

void WindowShell::emit_with_receipt(std::string_view event, std::string payload_json, std::function<void()> settled) {
  impl_->send_event(event, payload_json, std::move(settled));
}

void WindowShell::run_on_main(std::function<void()> work) { on_main(std::move(work)); }

// Goes straight to choose_folder, so it must be called on the main thread; message_dialog below
// makes the hop itself and can be called from other threads.
void WindowShell::pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) {
  choose_folder(GTK_WINDOW(impl_->window), title, std::move(done));
}

void WindowShell::message_dialog(MessageDialog dialog, std::function<void(std::string)> answered) {
  on_main([dialog = std::move(dialog), answered = std::move(answered)]() mutable {
    show_message(dialog, std::move(answered));
  });
}

void WindowShell::confirm_quit(std::function<void()> go) {
  // The guard is touched only on the main thread, so the request is carried there; `go` runs once
  // the guard agrees.
  on_main([impl = impl_.get(), go = std::move(go)]() mutable { impl->close_guard.request(std::move(go)); });
}

void WindowShell::close_answered(CloseAnswer answer) { impl_->close_guard.answered(answer); }

void WindowShell::request_restart() {
  // The flag is set before the loop is told to quit, on the thread that runs the loop, so finish
  // sees it when run returns.
  on_main([impl = impl_.get()] {
    impl->restart = true;
    gtk_main_quit();
  });
}

}  // namespace lumra::window
