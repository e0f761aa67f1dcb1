/*
 * Turns a shortcut text into a GDK key value and modifier mask, taking the key off the end first
 * and then reading the modifiers from left to right; one unknown name refuses the whole shortcut.
 */
#include "shell/gtk/accelerator.hpp"

#include <string>

namespace korvanest::shell::gtk {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

std::optional<GdkModifierType> modifier(std::string_view name) {
  const std::string n = lower(name);
  if (n == "ctrl" || n == "control" || n == "cmd" || n == "command" || n == "cmdorctrl" || n == "commandorcontrol")
    return GDK_CONTROL_MASK;
  if (n == "shift") return GDK_SHIFT_MASK;
  if (n == "alt" || n == "option") return GDK_MOD1_MASK;
  if (n == "super" || n == "meta") return GDK_SUPER_MASK;
  return std::nullopt;
}

// Single printable ASCII characters are folded to lower case, so "K" and "k" give the same key and
// Shift has to be written out. Longer names go to GDK as spelled, for example "F5".
std::optional<guint> key(std::string_view name) {
  if (name.size() == 1) {
    const auto c = static_cast<unsigned char>(name[0]);
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    return gdk_unicode_to_keyval(g_ascii_tolower(static_cast<gchar>(c)));
  }
  const guint keyval = gdk_keyval_from_name(std::string(name).c_str());
  if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return std::nullopt;
  return keyval;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The key is after the last "+", unless the key itself is "+".
  std::size_t split = text.size() >= 2 && text.back() == '+' ? text.size() - 2 : text.rfind('+');
  // For "Ctrl++" the split is at 4, which leaves "+" as the key and "Ctrl" as the modifiers.
  const std::string_view key_text = split == std::string_view::npos ? text : text.substr(split + 1);
  Accelerator accel;
  const auto keyval = key(key_text);
  if (!keyval) return std::nullopt;
  accel.keyval = *keyval;
  if (split == std::string_view::npos) return accel;
  std::string_view mods = text.substr(0, split);
  while (!mods.empty()) {
    const auto plus = mods.find('+');
    const auto part = mods.substr(0, plus);
    const auto mod = modifier(part);
    if (!mod) return std::nullopt;
    // The | yields an integer, hence the cast back; naming a modifier twice changes nothing.
    accel.modifiers = GdkModifierType(accel.modifiers | *mod);
    mods = plus == std::string_view::npos ? std::string_view() : mods.substr(plus + 1);
  }
  return accel;
}

}  // namespace korvanest::shell::gtk
