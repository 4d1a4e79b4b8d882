// The web views' shared engine context, with its data in the program's own
// folders, and the retry of a page whose load failed.
#include <cstdio>

#include "shell/core/app_handle.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {
namespace {

// Left to itself the engine names its folders after the executable, so that
// two deployments of one program would share their storage.
WebKitWebContext* new_web_context(const AppSettings& settings) {
  auto data = local_data_dir(settings);
  auto cache = local_cache_dir(settings);
  if (!data || !cache) {
    std::fprintf(stderr, "web data stays in the engine's default folders: %s\n",
                 (!data ? data.error() : cache.error()).c_str());
    return WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data->c_str(), "base-cache-directory", cache->c_str(), nullptr);
  // The engine keeps cookies in memory only unless given a file, and the
  // sign-in session is one.
  const auto cookies = *data / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return web;
}

// The engine shows its own error page for these failures and none other. An
// address it cannot show goes to the opener instead, and the page stays.
bool shows_error_page(const GError* error) {
  return !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
         !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI) &&
         !g_error_matches(error, WEBKIT_POLICY_ERROR,
                          WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
         !g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (shows_error_page(error)) {
    entry->load_failed = true;
    entry->error_page_pending = true;
  }
  return FALSE;  // the engine's own error page follows
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (event != WEBKIT_LOAD_STARTED) return;
  // The first load after a failure is the error page itself.
  if (entry->error_page_pending) {
    entry->error_page_pending = false;
  } else {
    entry->load_failed = false;
  }
}

}  // namespace

WebKitWebContext* GtkBackend::web_context() {
  if (!web_context_) web_context_ = new_web_context(context_->settings);
  return web_context_;
}

void GtkBackend::watch_load_failures(WindowEntry& entry) {
  g_signal_connect(entry.view, "load-failed", G_CALLBACK(on_load_failed), &entry);
  g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_load_changed), &entry);
}

void GtkBackend::forget_load_failure(WindowEntry& entry) {
  entry.load_failed = false;
  entry.error_page_pending = false;
}

void GtkBackend::retry_failed_load(WindowEntry& entry) {
  if (!entry.load_failed) return;
  forget_load_failure(entry);
  // After an error page the engine reloads the address that failed.
  webkit_web_view_reload(entry.view);
}

}  // namespace shell::gtk
