/*
 * Turns the desktop's decoration layout string into two lists of button names and lays real GTK
 * buttons over the page's content to match. The string is read from GtkSettings and split at the
 * colon, and each side is filtered to the three known names. The resulting layout serves both as
 * JSON and as input for the overlay, where each side that has buttons gets its own header bar. GTK
 * calls run throughout, so GTK must be initialised first.
 */
#include "shell/gtk/title_buttons.hpp"

#include <gtk/gtk.h>

namespace korvanest::shell::gtk {
namespace {

// Other names are dropped, while order and duplicates are kept: "icon, close" gives just "close".
std::vector<std::string> buttons_of(std::string_view part) {
  std::vector<std::string> out;
  while (!part.empty()) {
    const std::size_t comma = part.find(',');
    std::string_view name = part.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name == "minimize" || name == "maximize" || name == "close") out.emplace_back(name);
    // The last name has no comma after it; going on would add 1 to npos, wrap to 0 and loop
    // forever.
    if (comma == std::string_view::npos) break;
    part.remove_prefix(comma + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The buttons sit in the page's 36 px strip: no bar of their own around them.
constexpr const char* kCss =
    "headerbar.korvanest-title-buttons { min-height: 36px; padding: 0 6px; margin: 0; border: none;"
    " background: none; box-shadow: none; }"
    "headerbar.korvanest-title-buttons button.titlebutton { min-height: 20px; min-width: 20px; padding: 2px;"
    " margin: 0 1px; }";

void add_style() {
  static bool added = false;
  if (added) return;
  added = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so the style outlives this one.
  g_object_unref(css);
}

GtkWidget* button_bar(const std::vector<std::string>& names, bool at_start) {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  // The colon picks the side: "close:" at the start, ":close" at the end.
  const std::string layout = at_start ? joined(names) + ":" : ":" + joined(names);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), layout.c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "korvanest-title-buttons");
  // Without these alignments the bar would fill the overlay and cover the page.
  gtk_widget_set_halign(bar, at_start ? GTK_ALIGN_START : GTK_ALIGN_END);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  return bar;
}

}  // namespace

TitleButtonLayout parse_decoration_layout(std::string_view layout) {
  TitleButtonLayout out;
  const std::size_t colon = layout.find(':');
  // With no colon, substr takes the whole string, so every button lands at the start.
  out.start = buttons_of(layout.substr(0, colon));
  if (colon != std::string_view::npos) out.end = buttons_of(layout.substr(colon + 1));
  return out;
}

TitleButtonLayout desktop_title_buttons() {
  gchar* layout = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-decoration-layout", &layout, nullptr);
  // Without settings or a value, the fallback leaves one close button at the end, as "menu" is
  // filtered out.
  TitleButtonLayout out = parse_decoration_layout(layout ? layout : "menu:close");
  g_free(layout);
  return out;
}

nlohmann::ordered_json title_buttons_json(const TitleButtonLayout& layout) {
  return {{"start", layout.start}, {"end", layout.end}};
}

GtkWidget* with_title_buttons(GtkWidget* content, const TitleButtonLayout& layout) {
  add_style();
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  if (!layout.start.empty()) gtk_overlay_add_overlay(GTK_OVERLAY(overlay), button_bar(layout.start, true));
  if (!layout.end.empty()) gtk_overlay_add_overlay(GTK_OVERLAY(overlay), button_bar(layout.end, false));
  return overlay;
}

}  // namespace korvanest::shell::gtk
