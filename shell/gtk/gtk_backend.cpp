#include "shell/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "shell/core/build_identity.hpp"

namespace shell::gtk {
namespace {

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean on_idle_ready(gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  if (backend->events()) backend->events()->on_loop_ready();
  return G_SOURCE_REMOVE;
}

// A logout or `kill` should go through the guarded quit, not end us at once.
gboolean on_terminate_signal(gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  if (backend->events()) backend->events()->on_exit_requested(std::nullopt);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void post_to_main(std::function<void()> work) {
  // Default priority rather than idle: replies must not wait behind redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                  free_posted);
}

std::string os_error(int code) {
  const char* text = strerrordesc_np(code);
  return std::string(text ? text : "Unknown error") + " (os error " + std::to_string(code) + ")";
}

GdkPixbuf* pixbuf_from_rgba(const RgbaIcon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() {
  shutting_down_ = true;
  events_ = nullptr;
  // GTK aborts when touched from another thread; leaking is the lesser harm,
  // and the entries stay valid for signal handlers that may still run.
  if (std::this_thread::get_id() != main_thread_) {
    for (auto& [label, entry] : windows_) (void)entry.release();
    for (auto& [id, tray] : trays_) (void)tray.release();
    return;
  }
  for (guint source : signal_sources_) g_source_remove(source);
  auto windows = std::move(windows_);
  for (auto& [label, entry] : windows) {
    g_signal_handlers_disconnect_by_data(entry->window, entry.get());
    g_signal_handlers_disconnect_by_data(entry->content, entry.get());
    unwatch_page(*entry);
    gtk_widget_destroy(GTK_WIDGET(entry->window));
  }
  if (tray_watch_cancel_) g_cancellable_cancel(tray_watch_cancel_);
  if (tray_watcher_) {
    g_signal_handlers_disconnect_by_data(tray_watcher_, this);
    g_object_unref(tray_watcher_);
  }
  if (tray_watch_cancel_) g_object_unref(tray_watch_cancel_);
  remove_tray_icons();
  for (auto& [id, tray] : trays_) g_object_unref(tray->indicator);
  if (web_context_) g_object_unref(web_context_);
}

void GtkBackend::run(BackendEvents& events) {
  events_ = &events;
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, on_terminate_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGINT, on_terminate_signal, this));
  g_idle_add_full(G_PRIORITY_DEFAULT, on_idle_ready, this, nullptr);
  if (!quit_requested_) {
    running_ = true;
    gtk_main();
    running_ = false;
  }
  for (guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  events_ = nullptr;
  // The process ends without destructors once the loop is over.
  remove_tray_icons();
}

void GtkBackend::post(std::function<void()> work) { post_to_main(std::move(work)); }

void GtkBackend::quit() {
  quit_requested_ = true;
  if (running_) gtk_main_quit();
}

}  // namespace shell::gtk

// Read by the executable before it calls anything here; a pointer, so that
// reading it runs no code of this module.
extern "C" __attribute__((visibility("default"))) const char* const shell_module_build_identity =
    shell::build_identity_text;

extern "C" __attribute__((visibility("default"))) shell::Backend* shell_create_gtk_backend() {
  // Program code parses and formats numbers; keep the C locale under it.
  gtk_disable_setlocale();
  // The window class follows the program's file, not the name it was started
  // by, so that the launcher entry's StartupWMClass always matches.
  std::error_code unreadable;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", unreadable);
  if (!unreadable) g_set_prgname(executable.filename().c_str());
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new shell::gtk::GtkBackend();
}
