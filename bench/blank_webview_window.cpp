// A blank WebKitGTK window: the yardstick for the program's start-up and idle
// memory (bench/window_startup_bench.py). The window has the program's
// default size and loads about:blank; it runs until it is killed.
//
// With --report it prints one line once its page has drawn two frames:
//   blank-page {"origin": <epoch ms>, "drawn": <epoch ms>}
// the page's time origin and the end of its second frame, read in the page
// as the program's own marks are, so the two starts compare step by step.
//
// With --program-setup it sets up its toolkit and web view as the program's
// window does before they start (the session bus when none exists, drawing
// without GL compositing and without the toolkit's and WebKit's GL set-up
// where only software rendering exists): the cheapest blank window the same
// choices give.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "shell/gtk/platform_setup.hpp"

namespace {

constexpr const char* kReportScript =
    "return await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() =>"
    " done(JSON.stringify({origin: performance.timeOrigin, drawn: performance.timeOrigin + performance.now()})))));";

void on_report(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::fprintf(stderr, "blank-page report failed: %s\n", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  std::printf("blank-page %s\n", text);
  std::fflush(stdout);
  g_free(text);
  g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kReportScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_report, nullptr);
}

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool program_setup = has_flag(argc, argv, "--program-setup");
  const bool without_compositing = program_setup && korvanest::shell::gtk::prepare_window_environment();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitSettings* settings = webkit_settings_new();
  if (without_compositing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (has_flag(argc, argv, "--report")) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
