/* The baseline for the desktop benchmarks: one WebKitGTK window and nothing
 * else. It loads a page with the given document-start scripts and answers
 * every message on the "korvo" channel with {"ok": <the message>}.
 *   bare_webview URL WIDTH HEIGHT USER_AGENT [SCRIPT_FILE...] */
#include <webkit2/webkit2.h>
#include <cstdio>
#include <cstdlib>

// Builds the reply by splicing the message's JSON form between {"ok": and }, then parsing that
// text back in the message's own JS context, so the page gets an object rather than a string. A
// string message is spliced as its raw text: the string "[1,2]" becomes {"ok":[1,2]}, while the
// number 7 becomes {"ok":7}. If the conversion yields nothing, the text "null" stands in.
// Returning TRUE marks the message as handled.
static gboolean on_message(WebKitUserContentManager* content, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<void>(content);
  static_cast<void>(data);
  char* body =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  char* text = g_strconcat("{\"ok\":", body ? body : "null", "}", nullptr);
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, answer);
  // The reply has been given the value, so this function's reference and both buffers can go.
  g_object_unref(answer);
  g_free(text);
  g_free(body);
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s URL WIDTH HEIGHT USER_AGENT [SCRIPT_FILE...]\n", argv[0]);
    return 2;
  }
  // GTK must be initialised before any widget or web view is created below.
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Script files start at argv[5] and are injected in command-line order into the top frame only.
  // A file that cannot be read ends the program with code 2 before any window opens.
  for (int i = 5; i < argc; ++i) {
    char* source = nullptr;
    if (!g_file_get_contents(argv[i], &source, nullptr, nullptr)) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(source);
  }
  // The handler is registered on the manager before the view is built, because the manager is
  // handed to the view at construction.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "korvo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::korvo", G_CALLBACK(on_message),
                   nullptr);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                     webkit_web_context_get_default(),
                                                     "user-content-manager", content, nullptr));
  // Drops this function's own reference; from here on the manager is reached only through the
  // view.
  g_object_unref(content);
  // An empty USER_AGENT argument keeps WebKit's default agent.
  if (*argv[4]) webkit_settings_set_user_agent(webkit_web_view_get_settings(view), argv[4]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // atoi yields 0 for text that is not a number.
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing the window ends gtk_main, and main then returns 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
