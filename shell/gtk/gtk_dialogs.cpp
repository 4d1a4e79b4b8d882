// Native dialogs: the folder chooser and the message box, both parentless.
#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {
namespace {

using FoldersDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Takes back ownership of the callback boxed in pick_folders, so it is freed after this one
// response. Any response other than accept reports nothing.
void on_folders_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FoldersDone> done(static_cast<FoldersDone*>(data));
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* at = files; at; at = at->next) {
      paths->emplace_back(static_cast<char*>(at->data));
      g_free(at->data);
    }
    g_slist_free(files);
    // Accepting with no folder selected reports the same as cancelling.
    if (paths->empty()) paths.reset();
  }
  // The dialog is destroyed before the callback runs.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(std::move(paths));
}

void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // An empty callback is allowed; the box then just closes.
  if (*done) (*done)();
}

}  // namespace

void GtkBackend::pick_folders(const std::string& title, FoldersDone done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  // Several folders may be chosen, and local-only keeps each answer a filesystem path.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_folders_response),
                   new FoldersDone(std::move(done)));
  gtk_widget_show(dialog);
}

void GtkBackend::show_message_box(const std::string& title, const std::string& text,
                                  std::function<void()> done) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new std::function<void()>(std::move(done)));
  gtk_widget_show(dialog);
}

}  // namespace shell::gtk
