// The baseline for the channel's speed: a bare WebKitGTK window whose page
// reaches the host through a script message handler with a reply, and
// nothing else (no permission check, no JSON, no runtime).
//
//   bare_webkit_harness URL
// CORVANE_TEST_CERTIFICATE names a PEM certificate to accept for 127.0.0.11.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

void answer(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), "{\"version\":\"0.0.0\"}");
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (const char* pem = std::getenv("CORVANE_TEST_CERTIFICATE")) {
    if (GTlsCertificate* certificate = g_tls_certificate_new_from_file(pem, nullptr)) {
      webkit_web_context_allow_tls_certificate_for_host(context, certificate, "127.0.0.11");
      g_object_unref(certificate);
    }
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(answer), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Corvane");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
