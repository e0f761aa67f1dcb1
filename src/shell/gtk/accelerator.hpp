// Keyboard shortcuts as the menu model writes them ("Ctrl+,", "Cmd+Shift+K").
#pragma once

#include <gdk/gdk.h>

#include <optional>
#include <string_view>

namespace korvanest::shell::gtk {

struct Accelerator {
  guint keyval = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};

// Nothing when the text names an unknown modifier or key. The Command key of
// other platforms ("Cmd", "CmdOrCtrl") is Control here.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace korvanest::shell::gtk
