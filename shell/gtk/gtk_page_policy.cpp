// What a window's pages may do beyond the channel: their documents' end,
// navigations the engine cannot show, and downloads, which are saved only
// where the user confirms them.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {
namespace {

// Keys under which per-window state is attached to the view, and a once-per-context mark to the
// web context, through g_object_set_data.
constexpr char kEntryKey[] = "korvo-window";
constexpr char kTopDownloadKey[] = "korvo-top-download";
constexpr char kDownloadsWatched[] = "korvo-downloads-watched";
constexpr char kTopOriginKey[] = "korvo-top-origin";
// A world of its own, which page scripts cannot reach, tells the top
// document's origin as the engine sees it.
constexpr char kOriginWorld[] = "korvo-boundary";
constexpr char kOriginHandler[] = "korvoOrigin";
constexpr char kOriginScript[] =
    "window.webkit.messageHandlers.korvoOrigin.postMessage(String(self.origin));";
// A reported origin longer than this is dropped, leaving the origin unknown.
constexpr std::size_t kMaxOrigin = 2048;
// Every frame's document tells its origin too, so that a download the engine
// names no document for is refused while a frame of another origin could
// have asked for it.
constexpr char kFrameHandler[] = "korvoFrame";
// Skips the top frame, whose origin the other script reports; only frames below it post here.
constexpr char kFrameScript[] =
    "if (window !== top) "
    "window.webkit.messageHandlers.korvoFrame.postMessage(String(self.origin));";
// Set by on_frame_origin and cleared when the top document commits.
constexpr char kForeignFrameKey[] = "korvo-foreign-frame";

WindowEntry* entry_of(WebKitWebView* view) {
  // Null for a view that was never watched or has been unwatched, which makes downloads from it
  // refused.
  return view ? static_cast<WindowEntry*>(g_object_get_data(G_OBJECT(view), kEntryKey)) : nullptr;
}

// The URL of the document the top frame shows now, not of one still loading;
// empty, as no page's, when it is too long to be taken for its origin's page,
// so that a page's bloated URL is not even copied.
std::string committed_url(WebKitWebView* view) {
  WebKitBackForwardListItem* item =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
  const char* uri = item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
  if (!uri) return "";
  // strnlen stops one byte past the limit, so an over-long URI is measured only that far and never
  // copied.
  const std::size_t length = ::strnlen(uri, kMaxPageUrlBytes + 1);
  return length > kMaxPageUrlBytes ? std::string() : std::string(uri, length);
}

std::optional<std::string> top_origin(WebKitWebView* view) {
  // The stored string is copied out, since the next report or the next commit replaces and frees
  // it. Nothing is stored until the current document has reported.
  const char* origin = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kTopOriginKey));
  return origin ? std::optional<std::string>(origin) : std::nullopt;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // On commit both per-document marks are cleared, so an origin or foreign-frame mark from the
  // previous document never applies to the new one.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  g_object_set_data(G_OBJECT(view), kTopOriginKey, nullptr);
  g_object_set_data(G_OBJECT(view), kForeignFrameKey, nullptr);
  auto* entry = static_cast<WindowEntry*>(data);
  if (BackendEvents* events = entry->backend->events()) events->on_document_replaced(entry->label);
}

void on_top_origin(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // On success the view takes ownership of text and frees any previous value; a null or over-long
  // value is discarded.
  if (text && std::strlen(text) <= kMaxOrigin) {
    g_object_set_data_full(G_OBJECT(entry->view), kTopOriginKey, text, g_free);
    return;
  }
  g_free(text);
}

// Until the top document goes: a frame of another origin has been in it.
void on_frame_origin(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  auto top = top_origin(entry->view);
  if (!text || !top || *top == "null" || *top != text) {
    g_object_set_data(G_OBJECT(entry->view), kForeignFrameKey, GINT_TO_POINTER(1));
  }
  g_free(text);
}

// Only the top frame's loads fail here; claiming the failure keeps its page.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  // Other errors return FALSE, so the engine's default handling and any other handler still run.
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI)) {
    return FALSE;
  }
  auto* entry = static_cast<WindowEntry*>(data);
  if (BackendEvents* events = entry->backend->events()) {
    events->on_unshowable_navigation(entry->label, committed_url(view), top_origin(view),
                                     failing_uri ? failing_uri : "");
  }
  // TRUE keeps the current page rather than replacing it with an error page.
  return TRUE;
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition =
      headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  // A case-insensitive prefix test: "Attachment; filename=x" counts, while no headers or no such
  // header means it is not an attachment.
  return disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

// A response that would become a download: a frame's is refused here, the
// top document's own is marked so that its download is judged as such.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  // A type the engine can show, sent inline, is left to load normally.
  if (webkit_response_policy_decision_is_mime_type_supported(response_decision) &&
      !is_attachment(response)) {
    return FALSE;
  }
  const char* uri = webkit_uri_response_get_uri(response);
  // Responses of sub-resources or frames that would become downloads are ignored outright.
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
    auto* entry = static_cast<WindowEntry*>(data);
    std::fprintf(stderr, "refused a download of %s in window %s: it was started by a frame\n",
                 shown_address(uri ? uri : "").c_str(), entry->label.c_str());
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Remembers the URI so on_decide_destination can recognise this download as the top document's;
  // FALSE lets the engine turn the response into a download.
  g_object_set_data_full(G_OBJECT(view), kTopDownloadKey, g_strdup(uri ? uri : ""), g_free);
  return FALSE;
}

struct SaveChoice {
  WebKitDownload* download;
};

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  // The SaveChoice is freed on return, and the download reference taken in ask_where_to_save is
  // dropped at the end.
  std::unique_ptr<SaveChoice> choice(static_cast<SaveChoice*>(data));
  char* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))
                                              : nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // A null URI, from cancelling, closing or an accept with no file, cancels the download.
  if (uri) {
    // The dialog has asked before replacing a file.
    webkit_download_set_allow_overwrite(choice->download, TRUE);
    webkit_download_set_destination(choice->download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(choice->download);
  }
  g_object_unref(choice->download);
}

// The page cannot choose where its file goes, only suggest a name.
std::string plain_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  // Keeps only the last path segment, so "../../x.txt" gives "x.txt", while null, "dir/", "." and
  // ".." give "download".
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

void ask_where_to_save(WindowEntry* entry, WebKitDownload* download, const std::string& origin,
                       const std::string& name) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Save download", entry ? entry->window : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // Starts in the user's download folder, or in home when none is configured.
  gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  // origin is the verdict text from on_download, shown so the user sees who is asking.
  std::string text = origin + " wants to save the file “" + name + "”.";
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_file_chooser_set_extra_widget(chooser, label);
  // Modal to its window when there is one, with accept as the default response.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response),
                   new SaveChoice{WEBKIT_DOWNLOAD(g_object_ref(download))});
  gtk_widget_show_all(dialog);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  WindowEntry* entry = entry_of(view);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  std::string download_url = uri ? uri : "";
  BackendEvents* events = entry ? entry->backend->events() : nullptr;
  // No entry means a view this code does not watch or has unwatched, and no events means the
  // backend has left its loop; either way the download is refused.
  if (!events) {
    std::fprintf(stderr, "refused a download of %s: no window asked for it\n",
                 shown_address(download_url).c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  const char* top = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kTopDownloadKey));
  // The download counts as the top document's only if its URL equals the one stored by
  // on_decide_policy. The mark is consumed so it applies only once.
  bool from_top = top && download_url == top;
  if (from_top) g_object_set_data(G_OBJECT(view), kTopDownloadKey, nullptr);
  auto verdict = events->on_download(
      {.window = entry->label,
       .page_url = committed_url(view),
       .download_url = download_url,
       .from_top_navigation = from_top,
       .page_origin = top_origin(view),
       .foreign_frames = g_object_get_data(G_OBJECT(view), kForeignFrameKey) != nullptr});
  // An error verdict is logged and cancels the download; a value is the origin text shown in the
  // dialog.
  if (!verdict) {
    std::fprintf(stderr, "%s\n", verdict.error().c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  ask_where_to_save(entry, download, *verdict, plain_name(suggested));
  // Returns TRUE in every case, so no other handler picks a destination; the choice is made when
  // the dialog answers.
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // No data is passed: the window is found through the download's view when the destination is
  // decided.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

void watch_page(WindowEntry& entry) {
  // Stored so the download path, which only sees a view, can find its entry. The entry must
  // outlive the view's handlers, which unwatch_page removes.
  g_object_set_data(G_OBJECT(entry.view), kEntryKey, &entry);
  g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_load_changed), &entry);
  g_signal_connect(entry.view, "load-failed", G_CALLBACK(on_load_failed), &entry);
  g_signal_connect(entry.view, "decide-policy", G_CALLBACK(on_decide_policy), &entry);
  // Both scripts run at document start in the isolated world: the first only in the top frame, the
  // second in every frame.
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kOriginScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOriginWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(entry.content, script);
  webkit_user_script_unref(script);
  script = webkit_user_script_new_for_world(kFrameScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                            kOriginWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(entry.content, script);
  webkit_user_script_unref(script);
  // Each message handler is connected only if its name registers in the world.
  if (webkit_user_content_manager_register_script_message_handler_in_world(
          entry.content, kFrameHandler, kOriginWorld)) {
    g_signal_connect(entry.content, "script-message-received::korvoFrame",
                     G_CALLBACK(on_frame_origin), &entry);
  }
  if (webkit_user_content_manager_register_script_message_handler_in_world(
          entry.content, kOriginHandler, kOriginWorld)) {
    g_signal_connect(entry.content, "script-message-received::korvoOrigin",
                     G_CALLBACK(on_top_origin), &entry);
  }
  WebKitWebContext* web = webkit_web_view_get_context(entry.view);
  // Windows may share a context. The mark keeps one download-started handler per context;
  // otherwise each download would be judged once per window.
  if (!g_object_get_data(G_OBJECT(web), kDownloadsWatched)) {
    g_object_set_data(G_OBJECT(web), kDownloadsWatched, GINT_TO_POINTER(1));
    g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), nullptr);
  }
}

void unwatch_page(WindowEntry& entry) {
  // An entry without a view has nothing to disconnect.
  if (!entry.view) return;
  g_signal_handlers_disconnect_by_data(entry.view, &entry);
  // Clearing the key makes later downloads from this view refused in on_decide_destination.
  g_object_set_data(G_OBJECT(entry.view), kEntryKey, nullptr);
}

}  // namespace shell::gtk
