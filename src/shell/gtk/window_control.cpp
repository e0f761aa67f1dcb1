// What the page may do with its window (its state, moving, the theme, a
// collection of the page's garbage), and the window's place kept between runs.
#include "shell/gtk/gtk_shell_impl.hpp"

#include <algorithm>

#include "shell/gtk/held_answer_message.hpp"

namespace korvanest::shell::gtk {

// ---- window control ----

namespace {

constexpr GdkWindowState kNotNormal =
    GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED |
                   GDK_WINDOW_STATE_TILED);
// Changes are reported this long after the last one (a drag sends many).
constexpr guint kGeometrySettleMs = 400;
// A restored window must show at least this much of itself on a screen.
constexpr int kVisibleMargin = 64;

}  // namespace

void GtkShell::Impl::note_geometry() {
  if (!window_ || (window_state_ & kNotNormal)) {
    schedule_geometry_report();
    return;
  }
  WindowGeometry g;
  gtk_window_get_position(window_, &g.x, &g.y);
  gtk_window_get_size(window_, &g.width, &g.height);
  normal_geometry_ = g;
  schedule_geometry_report();
}

void GtkShell::Impl::schedule_geometry_report() {
  if (!hooks_.on_window_geometry || exiting_) return;
  if (geometry_timer_ != 0) g_source_remove(geometry_timer_);
  geometry_timer_ = g_timeout_add(
      kGeometrySettleMs,
      [](gpointer self) -> gboolean {
        auto* impl = static_cast<Impl*>(self);
        impl->geometry_timer_ = 0;
        impl->report_geometry();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::Impl::report_geometry() {
  if (geometry_timer_ != 0) g_source_remove(geometry_timer_);
  geometry_timer_ = 0;
  if (!hooks_.on_window_geometry || !normal_geometry_) return;
  WindowGeometry g = *normal_geometry_;
  g.maximized = (window_state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (reported_geometry_ == g) return;
  reported_geometry_ = g;
  hooks_.on_window_geometry(g);
}

void GtkShell::Impl::restore_window_geometry(const WindowGeometry& geometry) {
  if (!window_ || geometry.width <= 0 || geometry.height <= 0) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  // The largest work area that the saved place overlaps enough; none: the
  // screen it was on is gone, and the toolkit places the window.
  std::optional<GdkRectangle> area;
  int widest = 0;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle work;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &work);
    const int left = std::max(work.x, geometry.x), right = std::min(work.x + work.width, geometry.x + geometry.width);
    const int top = std::max(work.y, geometry.y), bottom = std::min(work.y + work.height, geometry.y + geometry.height);
    if (right - left >= kVisibleMargin && bottom - top >= kVisibleMargin && work.width > widest) {
      area = work;
      widest = work.width;
    }
  }
  int width = geometry.width, height = geometry.height;
  if (area) {
    width = std::min(width, area->width);
    height = std::min(height, area->height);
  } else if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) {
    GdkRectangle work;
    gdk_monitor_get_workarea(primary, &work);
    width = std::min(width, work.width);
    height = std::min(height, work.height);
  }
  gtk_window_resize(window_, width, height);
  if (area) gtk_window_move(window_, geometry.x, geometry.y);
  WindowGeometry normal = geometry;
  normal.width = width;
  normal.height = height;
  normal.maximized = false;
  if (!area) gtk_window_get_position(window_, &normal.x, &normal.y);
  normal_geometry_ = normal;
  if (geometry.maximized) gtk_window_maximize(window_);
}

plugins::WindowState GtkShell::Impl::state() const {
  plugins::WindowState s;
  s.maximized = window_state_ & GDK_WINDOW_STATE_MAXIMIZED;
  s.minimized = window_state_ & GDK_WINDOW_STATE_ICONIFIED;
  s.fullscreen = window_state_ & GDK_WINDOW_STATE_FULLSCREEN;
  s.theme = dark_ ? "dark" : "light";
  if (!window_) return s;
  s.focused = gtk_window_is_active(window_);
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  s.decorated = !context_.window.decorations_hidden;
  s.resizable = gtk_window_get_resizable(window_);
  gtk_window_get_size(window_, &s.inner_width, &s.inner_height);
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    s.outer_width = frame.width;
    s.outer_height = frame.height;
  }
  s.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  s.title = gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "";
  return s;
}

void GtkShell::Impl::start_dragging() {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_))));
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
}

void GtkShell::Impl::set_theme(const std::optional<std::string>& theme) {
  dark_ = theme ? *theme == "dark" : system_prefers_dark_ == TRUE;
  apply_dark_variant();
}

// Told the variant it already has, the toolkit would still parse its whole
// theme anew (some 50 ms of this thread); the page tells its theme as it
// starts, mostly the one the toolkit has.
void GtkShell::Impl::apply_dark_variant() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if ((current == TRUE) != dark_)
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark_ ? TRUE : FALSE, nullptr);
}

void GtkShell::Impl::collect_garbage(std::chrono::milliseconds delay) {
  if (collection_timer_ != 0) g_source_remove(collection_timer_);
  collection_timer_ = 0;
  if (delay <= std::chrono::milliseconds::zero()) {
    send_collect_garbage();
    return;
  }
  collection_timer_ = g_timeout_add(
      static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->collection_timer_ = 0;
        self->send_collect_garbage();
        return G_SOURCE_REMOVE;
      },
      this);
}

// The collection runs in the page's process, by the program's extension
// there, after the script that let go has returned. A page without the
// extension answers with an error, which changes nothing.
void GtkShell::Impl::send_collect_garbage() {
  if (!view_) return;
  webkit_web_view_send_message_to_page(
      view_, webkit_user_message_new(kCollectGarbageMessage, nullptr), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        WebKitUserMessage* answer =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!answer) return;
        if (g_object_is_floating(answer)) g_object_ref_sink(answer);
        g_object_unref(answer);
      },
      nullptr);
}

}  // namespace korvanest::shell::gtk
