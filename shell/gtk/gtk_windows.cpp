// Windows, their web views, the page channel and the local page scheme.
#include <jsc/jsc.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/core/assets.hpp"
#include "shell/core/json_walk.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {
namespace {

// The scheme under which the shell's own pages are served from the app's assets.
constexpr char kLocalScheme[] = "korvo-app";
constexpr char kChannel[] = "korvo";
// The script world in which the channel script runs. The message handler is registered in the same
// world.
constexpr char kChannelWorld[] = "korvo-channel";

// The reply object belongs to the main thread; so does its last unref.
struct ReplyHandle {
  // Both the reply and the script context are referenced in the constructor. The destructor drops
  // both together.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~ReplyHandle() {
    auto* r = reply;
    auto* c = js;
    auto release = [r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    // If the destructor runs on a worker thread, the unrefs are posted to the main loop instead of
    // running there.
    if (g_main_context_is_owner(g_main_context_default())) {
      release();
    } else {
      post_to_main(release);
    }
  }
};

// Replies that tasks finish on other threads. Most come back while the loop
// is still in the handler of the call that started them, or of the next one,
// and go out as that handler returns instead of a round of the loop later.
struct FinishedReplies {
  // Guards queue and drain_posted, which worker threads and the main thread both touch.
  std::mutex lock;
  std::vector<std::function<void()>> queue;
  // True while a drain is already posted to the main loop, so a burst of replies costs one post.
  bool drain_posted = false;
};

// Never destroyed: a task may still finish as the process exits.
FinishedReplies& finished_replies() {
  // Deliberately leaked so that a worker finishing during static destruction still finds a live
  // queue.
  static auto* replies = new FinishedReplies;
  return *replies;
}

void send_finished_replies() {
  std::vector<std::function<void()>> ready;
  {
    FinishedReplies& replies = finished_replies();
    std::lock_guard held(replies.lock);
    // The queue is taken under the lock, but the replies are sent after it is released, so workers
    // are not held up by script calls.
    ready.swap(replies.queue);
    // Cleared together with taking the queue, so the next reply queued after this point posts a
    // fresh drain and is not stranded.
    replies.drain_posted = false;
  }
  // A drain that finds an empty queue, because the handler's own drain got there first, sends
  // nothing.
  for (auto& send : ready) send();
}

void post_finished_reply(std::function<void()> send) {
  FinishedReplies& replies = finished_replies();
  std::lock_guard held(replies.lock);
  replies.queue.push_back(std::move(send));
  if (!replies.drain_posted) {
    replies.drain_posted = true;
    post_to_main(send_finished_replies);
  }
}

void send_reply(const std::shared_ptr<ReplyHandle>& handle,
                const std::expected<nlohmann::json, std::string>& result) {
  std::string text;
  try {
    // The reply is {"ok": result} on success or {"err": message} on failure.
    nlohmann::json body = nlohmann::json::object();
    if (result) {
      body["ok"] = *result;
    } else {
      body["err"] = result.error();
    }
    text = write_json(body);
  } catch (const std::exception& failure) {
    // If serialising fails, only the exception text is sent. The replace handler substitutes
    // invalid UTF-8 instead of throwing a second time.
    text = nlohmann::json{{"err", failure.what()}}.dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace);
  }
  // The channel's script reads the text; a script value built here would cost a second parse.
  JSCValue* value = jsc_value_new_string(handle->js, text.c_str());
  webkit_script_message_reply_return_value(handle->reply, value);
  g_object_unref(value);
}

// The channel's message: its key, origin and URL, each ending at a line
// break, then the call's text.
struct ChannelText {
  // Each part views the message text, so it is valid only while that text lives.
  std::string_view key, origin, url, body;
};

std::optional<ChannelText> split_channel_text(std::string_view text) {
  ChannelText parts;
  for (std::string_view* line : {&parts.key, &parts.origin, &parts.url}) {
    const auto end = text.find('\n');
    // Fewer than three line breaks means the message is not the channel's.
    if (end == std::string_view::npos) return std::nullopt;
    *line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  parts.body = text;
  return parts;
}

// Only the channel's own script reaches this handler, the origin and the URL
// (bounded by the script) being those of the document the script runs in.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) try {
  auto* entry = static_cast<WindowEntry*>(data);
  BackendEvents* events = entry->backend->events();
  // With no events receiver the message is not handled, and FALSE lets the engine answer the page
  // itself.
  if (!events) return FALSE;
  // The text is freed with g_free on every path. It is null when the value is not a string.
  std::unique_ptr<char, decltype(&g_free)> text(
      jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr, g_free);
  const auto parts = text ? split_channel_text(text.get()) : std::nullopt;
  if (!parts) {
    std::fprintf(stderr, "dropped a page message that is not the channel's (window %s)\n",
                 entry->label.c_str());
    return FALSE;
  }
  // A shared pointer is used because the closures it ends up in are stored in std::function, which
  // needs copyable contents.
  auto handle = std::make_shared<ReplyHandle>(reply, jsc_value_get_context(value));
  PageMessage message{
      .window_label = entry->label,
      .webview_label = entry->label,
      .key = std::string(parts->key),
      .page_origin = std::string(parts->origin),
      .page_url = std::string(parts->url),
      .body = std::string(parts->body),
      // Called once; the handle moves on, so that its last reference ends on the main thread
      // with no second trip there.
      .respond =
          [handle = std::move(handle)](std::expected<nlohmann::json, std::string> result) mutable {
            // On the main thread the reply goes out at once. reset drops the last reference here,
            // so the handle's destructor releases directly.
            if (g_main_context_is_owner(g_main_context_default())) {
              send_reply(handle, result);
              handle.reset();
            } else {
              // From a worker thread the reply is queued. The closure holding the handle is
              // destroyed on the main thread after sending, which ends the handle there.
              post_finished_reply([handle = std::move(handle), result = std::move(result)] {
                send_reply(handle, result);
              });
            }
          },
  };
  events->on_page_message(std::move(message));
  // Sends replies that workers finished while on_page_message ran, without waiting for the posted
  // drain.
  send_finished_replies();
  return TRUE;
} catch (const std::exception& failure) {
  std::fprintf(stderr, "a page message failed: %s\n", failure.what());
  return FALSE;
} catch (...) {
  std::fprintf(stderr, "a page message failed\n");
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  BackendEvents* events = entry->backend->events();
  // TRUE stops GTK from destroying the window, so the receiver can veto the close. Without a
  // receiver the window closes.
  if (events && events->on_close_requested(entry->label)) return TRUE;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  // Runs for every destroy, including at shutdown, where window_destroyed returns early.
  entry->backend->window_destroyed(entry);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  // The flags are cached for is_minimized, geometry and toggle_maximize. FALSE lets other handlers
  // see the event.
  entry->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  entry->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  entry->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

void serve_local_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // An empty or missing path is served as the asset key "/".
  std::string key = path && *path ? path : "/";
  // The context is set by create_window. Before that there are no assets to serve.
  if (!backend->context()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page assets");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto page = decompress_asset(backend->context()->assets, key);
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, page.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(page->data(), page->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // Every asset is sent as text/html, whatever its key.
  webkit_uri_scheme_request_finish(request, stream, gssize(page->size()), "text/html");
  // Once the request has been finished with the stream, our own references to the stream and the
  // bytes are dropped.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string no_window(const std::string& label) {
  return "no window labelled " + label + " exists";
}

// GTK reports no place on screen for a hidden window, so a hidden one keeps
// the place it had when it was hidden.
void remember_place(WindowEntry& entry) {
  // Called before hiding. A window that is already hidden keeps the place stored earlier.
  if (!gtk_widget_get_visible(GTK_WIDGET(entry.window))) return;
  WindowGeometry place;
  gtk_window_get_position(entry.window, &place.x, &place.y);
  gtk_window_get_size(entry.window, &place.width, &place.height);
  entry.hidden_place = place;
}

void place_of(const WindowEntry& entry, WindowGeometry& geometry) {
  // The stored place is used only while the window is hidden. show clears it, so later reads ask
  // GTK.
  if (entry.hidden_place && !gtk_widget_get_visible(GTK_WIDGET(entry.window))) {
    geometry.x = entry.hidden_place->x;
    geometry.y = entry.hidden_place->y;
    geometry.width = entry.hidden_place->width;
    geometry.height = entry.hidden_place->height;
    return;
  }
  gtk_window_get_position(entry.window, &geometry.x, &geometry.y);
  gtk_window_get_size(entry.window, &geometry.width, &geometry.height);
}

}  // namespace

void GtkBackend::ensure_local_scheme() {
  // The flag is set before registering so the scheme is never registered twice on the shared
  // context.
  if (scheme_registered_) return;
  scheme_registered_ = true;
  WebKitWebContext* web = web_context();
  // The backend is the handler data, so serve_local_page reads the assets through the latest
  // context passed to create_window.
  webkit_web_context_register_uri_scheme(web, kLocalScheme, serve_local_page, this, nullptr);
  // The shell's own page is as trusted as an https one.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), kLocalScheme);
}

Outcome GtkBackend::create_window(const WindowParams& params, const WindowScripts& scripts,
                                  const AppContext& context) {
  // Labels are unique. A repeated label fails before anything is built.
  if (windows_.contains(params.label)) {
    return std::unexpected("a window labelled " + params.label + " already exists");
  }
  // Only a pointer is kept, so the context must outlive every window and the scheme handler's use
  // of it.
  context_ = &context;
  ensure_local_scheme();

  auto entry = std::make_unique<WindowEntry>();
  entry->backend = this;
  entry->label = params.label;

  entry->content = webkit_user_content_manager_new();
  // The channel script goes into its own world. The handler registered below listens in that same
  // world.
  if (!scripts.channel.empty()) {
    WebKitUserScript* script = webkit_user_script_new_for_world(
        scripts.channel.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kChannelWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(entry->content, script);
    webkit_user_script_unref(script);
  }
  // The document-start scripts are added without a world name, so they run in the page's default
  // world.
  for (const auto& source : scripts.document_start) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(entry->content, script);
    webkit_user_script_unref(script);
  }
  // If the channel cannot be registered, the content manager is released and no window is made.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          entry->content, kChannel, kChannelWorld)) {
    g_object_unref(entry->content);
    return std::unexpected(std::string("the page channel could not be registered"));
  }
  // The detail after "::" must match kChannel, or no message reaches on_page_message.
  g_signal_connect(entry->content, "script-message-with-reply-received::korvo",
                   G_CALLBACK(on_page_message), entry.get());

  entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                             "user-content-manager", entry->content, nullptr));
  // The view holds its own reference from here on.
  g_object_unref(entry->content);
  // The entry's address stays fixed because the unique pointer owns it, so signal data pointers
  // stay valid after it moves into windows_.
  watch_load_failures(*entry);
  WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
  if (!params.user_agent.empty()) {
    webkit_settings_set_user_agent(settings, params.user_agent.c_str());
  }

  entry->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(entry->window, params.title.c_str());
  // The default size is only the first size; a later resize or the user can change it.
  gtk_window_set_default_size(entry->window, int(params.width), int(params.height));
  // Minimum hints are set only when at least one bound is positive. The other bound is then zero.
  if (params.min_width > 0 || params.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = int(params.min_width);
    hints.min_height = int(params.min_height);
    gtk_window_set_geometry_hints(entry->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // A missing or invalid default icon yields null, and the window keeps the toolkit's default
  // icon.
  if (GdkPixbuf* icon = pixbuf_from_rgba(context.default_window_icon)) {
    gtk_window_set_icon(entry->window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(entry->view));

  g_signal_connect(entry->window, "delete-event", G_CALLBACK(on_delete), entry.get());
  g_signal_connect(entry->window, "destroy", G_CALLBACK(on_destroy), entry.get());
  g_signal_connect(entry->window, "window-state-event", G_CALLBACK(on_window_state), entry.get());
  watch_page(*entry);

  // The load starts before the window is shown, and the entry is stored last.
  webkit_web_view_load_uri(entry->view, params.url.c_str());
  gtk_widget_show_all(GTK_WIDGET(entry->window));
  windows_.emplace(params.label, std::move(entry));
  return {};
}

void GtkBackend::window_destroyed(WindowEntry* entry) {
  // During shutdown the windows are being torn down wholesale, so the map is left alone.
  if (shutting_down_) return;
  auto found = windows_.find(entry->label);
  // The pointer check skips an entry whose label now belongs to a newer window.
  if (found == windows_.end() || found->second.get() != entry) return;
  // The entry is moved out before erasing, so it stays alive through the disconnects and the
  // callback and is freed on return.
  std::unique_ptr<WindowEntry> owned = std::move(found->second);
  windows_.erase(found);
  // Handlers whose data is this entry are disconnected so no later signal reaches freed memory.
  g_signal_handlers_disconnect_by_data(owned->content, owned.get());
  g_signal_handlers_disconnect_by_data(owned->window, owned.get());
  unwatch_page(*owned);
  if (events_) events_->on_window_destroyed(owned->label);
}

std::expected<WindowEntry*, std::string> GtkBackend::find(const std::string& label) {
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::unexpected(no_window(label));
  return found->second.get();
}

std::vector<std::string> GtkBackend::window_labels() {
  std::vector<std::string> labels;
  // The labels come out in the map's iteration order.
  for (const auto& [label, entry] : windows_) labels.push_back(label);
  return labels;
}

Outcome GtkBackend::navigate(const std::string& label, const std::string& url) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  // A new address drops the old failure, so a later show does not reload it.
  forget_load_failure(**entry);
  webkit_web_view_load_uri((*entry)->view, url.c_str());
  return {};
}

Outcome GtkBackend::show(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  gtk_widget_show_all(GTK_WIDGET((*entry)->window));
  (*entry)->hidden_place.reset();
  // A window whose page failed to load, for example while hidden, reloads it when shown.
  retry_failed_load(**entry);
  return {};
}

Outcome GtkBackend::unminimize(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  gtk_window_deiconify((*entry)->window);
  return {};
}

Outcome GtkBackend::focus(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  gtk_window_present((*entry)->window);
  return {};
}

Outcome GtkBackend::hide(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  // The place must be read before hiding, because GTK has none afterwards.
  remember_place(**entry);
  gtk_widget_hide(GTK_WIDGET((*entry)->window));
  return {};
}

std::expected<std::string, std::string> GtkBackend::current_url(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  const char* uri = webkit_web_view_get_uri((*entry)->view);
  // A view that has no address yet gives an empty string.
  return std::string(uri ? uri : "");
}

std::expected<bool, std::string> GtkBackend::is_focused(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  return bool(gtk_window_is_active((*entry)->window));
}

std::expected<bool, std::string> GtkBackend::is_visible(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  return bool(gtk_widget_get_visible(GTK_WIDGET((*entry)->window)));
}

std::expected<bool, std::string> GtkBackend::is_minimized(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  // Comes from the last window-state event, not from a fresh query.
  return (*entry)->minimized;
}

std::expected<WindowGeometry, std::string> GtkBackend::geometry(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  WindowGeometry geometry;
  place_of(**entry, geometry);
  geometry.maximized = (*entry)->maximized;
  geometry.fullscreen = (*entry)->fullscreen;
  geometry.decorated = gtk_window_get_decorated((*entry)->window);
  return geometry;
}

Outcome GtkBackend::set_geometry(const std::string& label, const WindowGeometry& geometry) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  GtkWindow* window = (*entry)->window;
  gtk_window_set_decorated(window, geometry.decorated);
  // A width or height of zero or less keeps the current size. The move always happens.
  if (geometry.width > 0 && geometry.height > 0) {
    gtk_window_resize(window, geometry.width, geometry.height);
  }
  gtk_window_move(window, geometry.x, geometry.y);
  // Maximize and fullscreen are set both ways, so the window ends in exactly the state given.
  if (geometry.maximized) {
    gtk_window_maximize(window);
  } else {
    gtk_window_unmaximize(window);
  }
  if (geometry.fullscreen) {
    gtk_window_fullscreen(window);
  } else {
    gtk_window_unfullscreen(window);
  }
  return {};
}

Outcome GtkBackend::start_dragging(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  // The pointer position is read in screen coordinates, which the move drag takes as its start.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag((*entry)->window, GDK_BUTTON_PRIMARY, x, y,
                             gtk_get_current_event_time());
  return {};
}

Outcome GtkBackend::toggle_maximize(const std::string& label) {
  auto entry = find(label);
  if (!entry) return std::unexpected(entry.error());
  // This uses the cached flag, so a maximize requested moments before may not be reflected yet.
  if ((*entry)->maximized) {
    gtk_window_unmaximize((*entry)->window);
  } else {
    gtk_window_maximize((*entry)->window);
  }
  return {};
}

std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> found;
  GdkDisplay* display = gdk_display_get_default();
  // Without a default display, the list is empty.
  if (!display) return found;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    // Each monitor's rectangle is in the display's logical coordinates.
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    found.push_back(Monitor{area.x, area.y, area.width, area.height});
  }
  return found;
}

}  // namespace shell::gtk
