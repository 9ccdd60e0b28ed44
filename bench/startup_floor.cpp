// The floor the start-up benchmark measures the application against: a bare GTK window with one
// WebKit view showing a small static page, nothing else. It has the application's window size,
// background colour and web-process sandbox, so the difference between the two is what the
// application itself adds. It runs until it is killed.
//
// Started by bench_startup; on its own: tests/wrappers/with-display.sh build/release/bench/startup_floor
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    R"(<!doctype html><html lang="th"><head><meta charset="UTF-8"><title>floor</title>
<style>body{margin:0;background:#101417;color:#bdd0c6;font:14px sans-serif}
header{padding:12px 16px;border-bottom:1px solid #2b3a35}main{padding:16px}</style></head>
<body><header><strong>Kovra Desktop</strong></header><main><h1>Project Space</h1>
<p>A small static page: the floor of the start-up benchmark.</p><button>Open a project</button></main>
</body></html>)";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  const GdkRGBA background{0x10 / 255.0, 0x14 / 255.0, 0x17 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "startup floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 900);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_main();
  return 0;
}
