// The web view's own menu and downloads, on real WebKit objects (under a display).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "window/gobject.hpp"
#include "window/window_downloads.hpp"
#include "window/window_menu.hpp"

namespace fs = std::filesystem;
using namespace lumra::window;

namespace {

// The web view saves a download into the desktop's download folder without
// asking: one of our own, set before GLib first reads where it is.
class ViewTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before GTK starts. The order counts: GLib reads the user folders once
  // and keeps them, so the environment and user-dirs.dirs must be in place first. GLib expands
  // $HOME in that file, which gives the same folder as downloads().
  static void SetUpTestSuite() {
    home_ = new lumra::test::TempFolder;
    setenv("HOME", home_->path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*home_ / ".config").c_str(), 1);
    lumra::test::put_file(*home_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    // saved() iterates this folder, and directory_iterator throws on a missing one, so it must
    // exist even when nothing is downloaded.
    fs::create_directory(downloads());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  static void TearDownTestSuite() { delete home_; }

  // Must name the same folder as the XDG_DOWNLOAD_DIR line above; otherwise saved() would look in
  // the wrong place and find it empty whatever was downloaded.
  static std::string downloads() { return *home_ / "Downloads"; }

  static std::vector<std::string> saved() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads())) names.push_back(entry.path().filename());
    return names;
  }

  // Checks the condition first, then sleeps in the main loop until some source is ready and checks
  // again. It has no time limit, so the condition has to be one that a main loop callback makes
  // true.
  static void run_until(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }

  static inline lumra::test::TempFolder* home_ = nullptr;
};

// Every download the context starts, seen before the view's own handler.
struct Downloads {
  std::vector<std::string> started;
  // Counts failed and cancelled downloads too: WebKit emits "finished" after "failed", so once
  // this rises the matching error is already in `errors`.
  int finished = 0;
  std::vector<int> errors;

  // Connects to each download inside "download-started", before it can fail or finish. The
  // handlers get this object's address as their data, so it must not move while they are
  // connected. The unary plus turns each captureless lambda into the plain function pointer that
  // G_CALLBACK casts.
  void watch(WebKitWebContext* web) {
    g_signal_connect(web, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer self) {
                       auto* seen = static_cast<Downloads*>(self);
                       seen->started.push_back(webkit_uri_request_get_uri(webkit_download_get_request(d)));
                       g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer s) {
                                          static_cast<Downloads*>(s)->errors.push_back(error->code);
                                        }),
                                        self);
                       g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer s) {
                                          ++static_cast<Downloads*>(s)->finished;
                                        }),
                                        self);
                     }),
                     this);
  }
};

// A context of its own, serving "probe://localhost/NAME.TYPE" as that media type.
struct View {
  // Declared before `web`, so it is destroyed after the context reference that its handlers hang
  // on.
  Downloads downloads;
  GObjectPtr<WebKitWebContext> web{webkit_web_context_new()};
  WebKitWebView* view = nullptr;

  // Without `refuse`, the view's own handlers decide.
  explicit View(bool refuse = true) {
    webkit_web_context_register_uri_scheme(
        web.get(), "probe",
        [](WebKitURISchemeRequest* request, gpointer) {
          std::string path = webkit_uri_scheme_request_get_path(request);
          // The text after the last dot picks the type: "/report.bin" gives "bin" and so
          // application/octet-stream, "/page.html" gives text/html. With no dot, npos + 1 wraps to
          // 0 and the whole path is compared, which also ends as text/html.
          std::string type = path.substr(path.rfind('.') + 1) == "bin" ? "application/octet-stream" : "text/html";
          // The stream does not copy its data and gets no free function, which suits a string
          // literal. The 5 is the length of "bytes" and is given again as the response's length.
          GObjectPtr<GInputStream> body(g_memory_input_stream_new_from_data("bytes", 5, nullptr));
          GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(body.get(), 5));
          webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
          webkit_uri_scheme_request_finish_with_response(request, response.get());
        },
        nullptr, nullptr);
    // GLib runs handlers in the order they were connected, so this comes before the view is made
    // and before refuse_downloads().
    downloads.watch(web.get());
    // A new widget has a floating reference, and no container takes this one. Sinking it makes the
    // reference ours, which the destructor gives back.
    view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(web.get())));
    if (refuse) refuse_downloads(view);
  }
  ~View() {
    // Matches the pointer that watch() passed as data. If something else still held the context, a
    // later download would otherwise reach a destroyed Downloads.
    g_signal_handlers_disconnect_by_data(web.get(), &downloads);
    g_object_unref(view);
  }
};

TEST_F(ViewTest, ADownloadIsCancelledAsItStartsAndSavesNothing) {
  View shown;
  GObjectPtr<WebKitDownload> download(webkit_web_view_download_uri(shown.view, "data:text/plain,saved"));
  // Waiting for "finished" rather than "failed" means the download has fully ended before anything
  // is compared.
  run_until([&] { return shown.downloads.finished == 1; });
  EXPECT_EQ(shown.downloads.started, std::vector<std::string>{"data:text/plain,saved"});
  // The code matters: a download that broke for another reason would save nothing either.
  EXPECT_EQ(shown.downloads.errors, std::vector<int>{WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER});
  EXPECT_EQ(webkit_download_get_destination(download.get()), nullptr);
  EXPECT_EQ(saved(), std::vector<std::string>{});
}

TEST_F(ViewTest, AResponseTheViewCannotShowIsDroppedNotDownloaded) {
  View shown;
  bool failed = false;
  g_signal_connect(shown.view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer failed) -> gboolean {
                     *static_cast<bool*>(failed) = true;
                     // TRUE stops WebKit's default handler, which would load an error page in
                     // place of the failed one.
                     return TRUE;
                   }),
                   &failed);
  webkit_web_view_load_uri(shown.view, "probe://localhost/report.bin");
  run_until([&] { return failed; });
  EXPECT_EQ(shown.downloads.started, std::vector<std::string>{});
  EXPECT_EQ(saved(), std::vector<std::string>{});
}

// The decision itself, asked in place of the view's own handlers (this WebKit drops
// what it cannot show by itself, so a load alone cannot tell the decision's work):
// it takes an unshowable response and drops it, starting no download, and leaves
// every other question to the view.
TEST_F(ViewTest, TheResponseDecisionDropsWhatTheViewCannotShowAndLeavesTheRest) {
  struct Case {
    const char* address;
    std::vector<bool> taken;  // one answer per response question
    bool loads;
  };
  const Case cases[] = {
      {"data:application/octet-stream,bytes", {true}, false},
      {"probe://localhost/page.html", {false}, true},
  };
  for (const auto& [address, taken, loads] : cases) {
    // A fresh view for each case starts the counts at zero. Passing false leaves out
    // refuse_downloads(), so the handler below is what puts drop_unshowable() to work.
    View shown(false);
    struct Seen {
      std::vector<bool> taken;
      // Covers navigation and new window questions; one that is taken turns this false for good.
      bool navigations_left = true;
      // Empty until the load ends, then false for a failure and true for a page that loaded.
      std::optional<bool> loaded;
    } seen;
    g_signal_connect(shown.view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                       auto* seen = static_cast<Seen*>(data);
                       bool dropped = drop_unshowable(decision, type);
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
                         seen->taken.push_back(dropped);
                       else
                         seen->navigations_left = seen->navigations_left && !dropped;
                       // TRUE tells WebKit that the decision has been dealt with; FALSE passes it
                       // on to the default handling.
                       return dropped ? TRUE : FALSE;
                     }),
                     &seen);
    g_signal_connect(shown.view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) -> gboolean {
                       static_cast<Seen*>(data)->loaded = false;
                       return TRUE;
                     }),
                     &seen);
    g_signal_connect(shown.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* seen = static_cast<Seen*>(data);
                       // WebKit reports WEBKIT_LOAD_FINISHED after a failed load as well.
                       // `!seen->loaded` asks whether the optional is empty, not whether it holds
                       // false, so a failure noted earlier is kept.
                       if (event == WEBKIT_LOAD_FINISHED && !seen->loaded) seen->loaded = true;
                     }),
                     &seen);
    // Downloads still go nowhere, as the view's own handler would have it.
    g_signal_connect(shown.web.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       webkit_download_cancel(download);
                     }),
                     nullptr);
    webkit_web_view_load_uri(shown.view, address);
    run_until([&] { return seen.loaded.has_value(); });
    // A download the decision started would start before one asked for after it.
    const std::string after = "data:text/plain,after";
    GObjectPtr<WebKitDownload> last(webkit_web_view_download_uri(shown.view, after.c_str()));
    // Waits until every started download has ended, a stray one included. With `after` alone that
    // is one started and one finished.
    run_until([&] {
      return std::ranges::count(shown.downloads.started, after) == 1 &&
             shown.downloads.finished == static_cast<int>(shown.downloads.started.size());
    });
    EXPECT_EQ(seen.taken, taken) << address;
    EXPECT_TRUE(seen.navigations_left) << address;
    EXPECT_EQ(*seen.loaded, loads) << address;
    EXPECT_EQ(shown.downloads.started, std::vector<std::string>{after}) << address;
    // `seen` is destroyed before `shown`, so signals sent while the view is torn down must no
    // longer reach it.
    g_signal_handlers_disconnect_by_data(shown.view, &seen);
  }
  EXPECT_EQ(saved(), std::vector<std::string>{});
}

// The names of the menu's items, "-" for a separator.
std::vector<std::string> names(WebKitContextMenu* menu) {
  // The class reference keeps the enum's table loaded while nicks such as "select-all" are read
  // from it; it is released once the names are copied.
  auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  std::vector<std::string> out;
  // The list belongs to the menu, so it is walked but not freed.
  for (GList* each = webkit_context_menu_get_items(menu); each; each = each->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(each->data);
    out.push_back(webkit_context_menu_item_is_separator(item)
                      ? "-"
                      : g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(item))->value_nick);
  }
  g_type_class_unref(actions);
  return out;
}

// Builds a menu in the given order, with NO_ACTION standing for a separator. The caller owns the
// returned menu; the new items are floating and the menu takes them over.
WebKitContextMenu* menu_of(std::initializer_list<WebKitContextMenuAction> actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : actions) {
    webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(action));
  }
  return menu;
}

TEST_F(ViewTest, TheMenuLosesWhatReachesBeyondThePageAndKeepsTheRest) {
  constexpr auto separator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  GObjectPtr<WebKitContextMenu> link(menu_of({WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
                                              WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                                              WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
                                              WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}));
  // False goes with an empty menu: all four link items are removed, copying the link included.
  EXPECT_FALSE(keep_to_page(link.get()));
  EXPECT_EQ(names(link.get()), std::vector<std::string>{});

  // Taking out reload leaves two separators side by side, and one of them has to go too: nine
  // items become the seven names expected below.
  GObjectPtr<WebKitContextMenu> field(menu_of({WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                               WEBKIT_CONTEXT_MENU_ACTION_PASTE, separator,
                                               WEBKIT_CONTEXT_MENU_ACTION_RELOAD, separator,
                                               WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator,
                                               WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS}));
  // The input methods' own items are the toolkit's, not stock actions: they stay with their item.
  GObjectPtr<WebKitContextMenu> methods(webkit_context_menu_new());
  GObjectPtr<GSimpleAction> simple(g_simple_action_new("simple", nullptr));
  webkit_context_menu_append(methods.get(),
                             webkit_context_menu_item_new_from_gaction(G_ACTION(simple.get()), "Simple", nullptr));
  // The submenu hangs on the last item, so input methods must stay at the end of the list above.
  webkit_context_menu_item_set_submenu(webkit_context_menu_last(field.get()), methods.get());
  EXPECT_TRUE(keep_to_page(field.get()));
  EXPECT_EQ(names(field.get()),
            (std::vector<std::string>{"cut", "copy", "paste", "-", "select-all", "-", "input-methods"}));
  EXPECT_EQ(webkit_context_menu_get_n_items(
                webkit_context_menu_item_get_submenu(webkit_context_menu_last(field.get()))),
            1u);
}

}  // namespace
