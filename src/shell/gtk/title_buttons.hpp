// The window's own buttons (minimize, maximize, close) where the desktop puts
// them and as its GTK theme draws them. The page draws the title strip; the
// buttons lie over its corners, and the page leaves them room (it learns their
// layout from the bridge's os information).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GtkWidget GtkWidget;

namespace korvanest::shell::gtk {

// The buttons at the strip's start (left) and end (right), in order; only
// "minimize", "maximize" and "close" (the menu and icon entries of the
// desktop's layout are the page's own to draw).
struct TitleButtonLayout {
  std::vector<std::string> start;
  std::vector<std::string> end;
  bool operator==(const TitleButtonLayout&) const = default;
};

// Read from GTK's "gtk-decoration-layout" ("icon:minimize,maximize,close",
// "close,minimize,maximize:"): names before the colon start, after it end.
TitleButtonLayout parse_decoration_layout(std::string_view layout);

// The desktop's layout, from the default GtkSettings.
TitleButtonLayout desktop_title_buttons();

// {"start": [...], "end": [...]}
nlohmann::ordered_json title_buttons_json(const TitleButtonLayout& layout);

// `content` in an overlay that draws the buttons over its top corners (GTK
// header bars holding only them, their background clear); returns the overlay.
GtkWidget* with_title_buttons(GtkWidget* content, const TitleButtonLayout& layout);

}  // namespace korvanest::shell::gtk
