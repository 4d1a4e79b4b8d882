// The tray: an Ayatana indicator (a StatusNotifierItem with a D-Bus menu, or
// an XEmbed icon where no StatusNotifier host shows it).
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <gtk/gtkx.h>

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {
namespace {

// Data for one menu item's activate handler. The signal connection owns it, and free_slot deletes
// it when the connection is dropped.
struct MenuSlot {
  GtkBackend* backend;
  std::string id;
};

// Forwards the item's id to the backend's events. If no events receiver is set, the click is
// ignored.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* slot = static_cast<MenuSlot*>(data);
  if (BackendEvents* events = slot->backend->events()) events->on_menu_event(slot->id);
}

void free_slot(gpointer data, GClosure*) { delete static_cast<MenuSlot*>(data); }

// Indicators take icons by name from a theme path, so the pixels become a
// PNG in a directory of our own: in the runtime directory, else wherever one
// can be made.
std::expected<std::filesystem::path, std::string> private_icon_dir() {
  // Keeps the first failure only, so the error names the first directory that could not be made.
  std::string failure;
  // Tries the runtime directory, then the temporary directory, then the cache directory. A null or
  // empty parent is skipped.
  for (const char* parent : {g_get_user_runtime_dir(), g_get_tmp_dir(), g_get_user_cache_dir()}) {
    if (!parent || !*parent) continue;
    std::string pattern = std::string(parent) + "/korvo-tray-XXXXXX";
    // mkdtemp writes into the buffer, replacing the trailing XXXXXX with a unique suffix, and
    // creates the directory. The buffer then holds the path.
    if (mkdtemp(pattern.data())) return std::filesystem::path(pattern);
    if (failure.empty()) failure = os_error(errno);
  }
  // If every parent is null or empty, no errno was recorded, so a fixed message is returned
  // instead of an empty one.
  return std::unexpected(failure.empty() ? std::string("no directory to write to") : failure);
}

std::expected<void, std::string> write_icon(GdkPixbuf* pixbuf, const std::string& file) {
  GError* error = nullptr;
  // Saves as PNG. On failure the GError message becomes the result, and the error is freed.
  if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kHostProperty[] = "IsStatusNotifierHostRegistered";

// Reads the proxy's cached copy of the watcher property without a bus call. It is false when the
// value is not cached or is not a boolean.
bool cached_host(GDBusProxy* watcher) {
  GVariant* value = g_dbus_proxy_get_cached_property(watcher, kHostProperty);
  if (!value) return false;
  const bool present =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  return present;
}

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  // A failed or cancelled call returns null and leaves the known host state as it was.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;  // cancelled at shutdown, or the watcher went away
  GVariant* value = nullptr;
  // The Properties.Get reply wraps the value in a variant. A value that is not a boolean counts as
  // no host.
  g_variant_get(reply, "(v)", &value);
  static_cast<GtkBackend*>(data)->set_tray_host(
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value));
  g_variant_unref(value);
  g_variant_unref(reply);
}

void on_watcher_signal(GDBusProxy*, gchar*, gchar* signal, GVariant*, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  // A new host is certain to exist, so the flag is set at once without asking the watcher.
  if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) backend->set_tray_host(true);
  // Another host may still be there; only the watcher knows.
  if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0) backend->query_tray_host();
}

void on_watcher_properties(GDBusProxy* watcher, GVariant*, GStrv, gpointer data) {
  // The proxy's cache already holds the new values when this runs, so the flag is simply read
  // again from it.
  static_cast<GtkBackend*>(data)->set_tray_host(cached_host(watcher));
}

void on_watcher_owner(GObject*, GParamSpec*, gpointer data) {
  // Runs when the watcher's owner appears, changes or vanishes. query_tray_host sets false when
  // there is no owner and otherwise asks the new owner.
  static_cast<GtkBackend*>(data)->query_tray_host();
}

// Without a StatusNotifier host the indicator falls back to an XEmbed icon,
// a plug of its own; a system tray shows it once the plug is embedded. The
// program makes no other plugs.
bool xembed_icon_shown() {
  bool shown = false;
  GList* toplevels = gtk_window_list_toplevels();
  // Stops at the first plug that is embedded and visible.
  for (GList* at = toplevels; at && !shown; at = at->next) {
    auto* widget = GTK_WIDGET(at->data);
    shown = GTK_IS_PLUG(widget) && gtk_plug_get_embedded(GTK_PLUG(widget)) &&
            gtk_widget_get_visible(widget);
  }
  g_list_free(toplevels);
  return shown;
}

}  // namespace

void GtkBackend::watch_tray_host() {
  // Only one watcher is made. Later trays reuse it.
  if (tray_watcher_) return;
  // This cancellable is passed to every later host query, so cancelling it drops answers that are
  // still pending.
  tray_watch_cancel_ = g_cancellable_new();
  // Synchronous once, so that the first close already knows; a private bus
  // answers this at once.
  tray_watcher_ = g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, kWatcherName, kWatcherPath,
      kWatcherName, tray_watch_cancel_, nullptr);
  if (!tray_watcher_) return;  // no session bus: no host can show the icon
  // Starts from whatever the proxy cached at creation. If the watcher is absent, nothing is
  // cached, so this gives false.
  tray_host_ = cached_host(tray_watcher_);
  // All three handlers take this backend as data, so the backend must outlive the proxy's signals.
  g_signal_connect(tray_watcher_, "g-signal", G_CALLBACK(on_watcher_signal), this);
  g_signal_connect(tray_watcher_, "g-properties-changed", G_CALLBACK(on_watcher_properties), this);
  g_signal_connect(tray_watcher_, "notify::g-name-owner", G_CALLBACK(on_watcher_owner), this);
}

void GtkBackend::query_tray_host() {
  // With no watcher proxy nothing is asked, and the flag keeps its value.
  if (!tray_watcher_) return;
  gchar* owner = g_dbus_proxy_get_name_owner(tray_watcher_);
  // No owner means no watcher is running, so no host can be registered.
  if (!owner) {
    tray_host_ = false;
    return;
  }
  // Asks the owner's unique name directly for the current property. The answer arrives later in
  // on_host_answer.
  g_dbus_connection_call(g_dbus_proxy_get_connection(tray_watcher_), owner, kWatcherPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, kHostProperty), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, tray_watch_cancel_, on_host_answer, this);
  g_free(owner);
}

void GtkBackend::remove_tray_icons() {
  for (auto& [id, tray] : trays_) {
    // Trays without a written icon have no directory. Clearing the path makes a second call skip
    // it.
    if (tray->icon_dir.empty()) continue;
    std::error_code ignored;
    // Errors are ignored: a directory that cannot be removed does not stop the other trays'
    // cleanup.
    std::filesystem::remove_all(tray->icon_dir, ignored);
    tray->icon_dir.clear();
  }
}

Outcome GtkBackend::create_tray(const TraySpec& spec) {
  // Ids must be unique. A second create_tray with the same id fails and leaves the first tray
  // untouched.
  if (trays_.contains(spec.id)) {
    return std::unexpected("a tray icon with id " + spec.id + " already exists");
  }
  auto tray = std::make_unique<TrayEntry>();
  tray->id = spec.id;
  std::string icon_name;
  if (spec.icon) {
    GdkPixbuf* pixbuf = pixbuf_from_rgba(*spec.icon);
    // Bad pixels are an error, but a failure to store a good picture is not.
    if (!pixbuf) return std::unexpected(std::string("the tray icon has no valid pixels"));
    // Without its picture the tray still works: no start fails for it.
    auto dir = private_icon_dir();
    if (dir) {
      tray->icon_dir = *dir;
      // For example, an id of "main" gives the icon name "main-icon" and the file "main-icon.png"
      // inside the private directory.
      icon_name = spec.id + "-icon";
      auto written = write_icon(pixbuf, (*dir / (icon_name + ".png")).string());
      if (!written) {
        std::fprintf(stderr, "the tray icon could not be written: %s\n", written.error().c_str());
        std::error_code ignored;
        // A partly written directory is removed, and the tray goes on with an empty icon name.
        std::filesystem::remove_all(*dir, ignored);
        tray->icon_dir.clear();
        icon_name.clear();
      }
    } else {
      std::fprintf(stderr, "the tray icon could not be written: %s\n", dir.error().c_str());
    }
    g_object_unref(pixbuf);
  }

  // icon_name is empty when there is no picture or it could not be stored.
  tray->indicator = app_indicator_new(spec.id.c_str(), icon_name.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return std::unexpected(std::string("the tray icon could not be created"));
  // The theme path and icon are set only when a file was written, so the name resolves inside our
  // directory.
  if (!tray->icon_dir.empty()) {
    app_indicator_set_icon_theme_path(tray->indicator, tray->icon_dir.c_str());
    app_indicator_set_icon_full(tray->indicator, icon_name.c_str(), spec.tooltip.c_str());
  }
  app_indicator_set_title(tray->indicator, spec.tooltip.c_str());

  tray->menu = gtk_menu_new();
  for (const auto& item : spec.menu) {
    GtkWidget* widget = nullptr;
    // Separators get no handler and no id entry.
    if (item.kind == MenuItemSpec::Kind::separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      // Every labelled item gets a handler, even one with an empty id. Such an item reports an
      // empty id when activated.
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                            new MenuSlot{this, item.id}, free_slot, GConnectFlags(0));
      // The id map is shared by all trays. A repeated id points at the last item created with it.
      if (!item.id.empty()) menu_items_[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
  }
  // Menu items are created hidden; without this the menu would show empty.
  gtk_widget_show_all(tray->menu);
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The tray is stored only after the indicator and menu are built.
  trays_.emplace(spec.id, std::move(tray));
  // Host watching starts with the first tray, so has_tray can tell whether anything shows the
  // icon.
  watch_tray_host();
  return {};
}

// A tray icon that nothing shows is as good as none: the user could not
// reach its menu.
bool GtkBackend::has_tray(const std::string& id) {
  return trays_.contains(id) && (tray_host_ || xembed_icon_shown());
}

Outcome GtkBackend::set_tray_tooltip(const std::string& id, const std::string& text) {
  auto found = trays_.find(id);
  if (found == trays_.end()) return std::unexpected("no tray icon with id " + id + " exists");
  // Only the title changes. The description given with the icon at creation keeps its old text.
  app_indicator_set_title(found->second->indicator, text.c_str());
  return {};
}

Outcome GtkBackend::set_menu_item_text(const std::string& item_id, const std::string& text) {
  // Items are looked up by id across every tray, not per tray.
  auto found = menu_items_.find(item_id);
  if (found == menu_items_.end()) return std::unexpected("no menu item with id " + item_id);
  gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), text.c_str());
  return {};
}

Outcome GtkBackend::set_menu_item_enabled(const std::string& item_id, bool enabled) {
  auto found = menu_items_.find(item_id);
  if (found == menu_items_.end()) return std::unexpected("no menu item with id " + item_id);
  gtk_widget_set_sensitive(found->second, enabled);
  return {};
}

}  // namespace shell::gtk
