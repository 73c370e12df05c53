#include "window/window_dialogs.hpp"

namespace lumra::window {

void choose_folder(GtkWindow* parent, const std::string& title, std::function<void(std::optional<std::string>)> done) {
  using Answer = std::function<void(std::optional<std::string>)>;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            chosen = path;
            g_free(path);
          }
        }
        Answer answer = std::move(*static_cast<Answer*>(data));
        gtk_widget_destroy(GTK_WIDGET(d));
        answer(std::move(chosen));
      }),
      new Answer(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

}  // namespace lumra::window
