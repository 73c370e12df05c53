/*
 * Both dialogs are shown without blocking: each function builds its widget, ties the caller's
 * callback to the "response" signal, shows the dialog and returns. The answer comes later from the
 * main loop, through a heap copy of the callback that the signal connection owns and deletes. Both
 * handlers destroy the dialog before they call back, so the caller gets its answer with the dialog
 * already gone.
 */
#include "window/window_dialogs.hpp"

#include <vector>

#include "platform/main_thread.hpp"
#include "window/gobject.hpp"
#include "window/main_loop.hpp"

namespace lumra::window {

void choose_folder(GtkWindow* parent, const std::string& title, std::function<void(std::optional<std::string>)> done) {
  platform::check_main_thread();
  using Answer = std::function<void(std::optional<std::string>)>;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        std::optional<std::string> chosen;
        // Cancel, Escape and the close button all arrive as other responses and leave `chosen`
        // empty; so does an accepted choice for which GTK has no local file name.
        if (response == GTK_RESPONSE_ACCEPT)
          if (GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))); path) chosen = path.get();
        // Moved to the stack first: destroying the dialog ends the connection that owns the heap
        // copy, and the call below must not depend on when that copy is freed.
        Answer answer = std::move(*static_cast<Answer*>(data));
        gtk_widget_destroy(GTK_WIDGET(d));
        answer(std::move(chosen));
      }),
      new Answer(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

void show_message(const MessageDialog& dialog, std::function<void(std::string)> answered) {
  platform::check_main_thread();
  GtkMessageType type = dialog.kind == DialogKind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // The text goes in through "%s", so a percent sign in it is shown and not read as a format.
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), type, GTK_BUTTONS_NONE, "%s", dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
  // Each button answers with its index; closing the box answers with none.
  for (size_t i = 0; i < dialog.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.buttons[i].c_str(), static_cast<gint>(i));
  if (!dialog.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(box), 0);
  struct Answer {
    std::vector<std::string> buttons;
    std::function<void(std::string)> send;
  };
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto& answer = *static_cast<Answer*>(data);
        // Closing the box gives a negative response, which fails the first test and yields "".
        // With the buttons {"Save", "Cancel"}, response 1 yields "Cancel".
        std::string chosen = response >= 0 && static_cast<size_t>(response) < answer.buttons.size()
                                 ? answer.buttons[static_cast<size_t>(response)]
                                 : std::string();
        auto send = std::move(answer.send);
        gtk_widget_destroy(GTK_WIDGET(d));
        // An exception must not unwind through GTK's C frames, so the callback runs under
        // run_or_exit.
        if (send) run_or_exit([&] { send(std::move(chosen)); });
      }),
      new Answer{dialog.buttons, std::move(answered)}, [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(box);
}

}  // namespace lumra::window
