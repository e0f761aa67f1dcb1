/*
 * Builds the menu bar as plain data: five submenus made of predefined actions, separators and one
 * entry with its own id, label and accelerator. The helpers fill in the kind and, for predefined
 * actions, the name; other fields keep their defaults.
 */
#include "app/application.hpp"

namespace korvanest::app {
namespace {

shell::MenuItem predefined(const char* name) {
  shell::MenuItem item;
  item.kind = shell::MenuItem::Kind::Predefined;
  item.predefined = name;
  return item;
}

shell::MenuItem separator() {
  shell::MenuItem item;
  item.kind = shell::MenuItem::Kind::Separator;
  return item;
}

}  // namespace

std::vector<shell::Submenu> build_app_menu() {
  // The kind is left at its default here, and the entry is told apart by its id.
  shell::MenuItem preferences;
  preferences.id = "open-settings";
  preferences.label = "Preferences…";
  // Control takes the place of the Command key on this platform.
  preferences.accelerator = "Ctrl+,";
  return {
      {kProductName,
       {predefined("about"), separator(), preferences, separator(), predefined("services"), separator(),
        predefined("hide"), predefined("hide-others"), predefined("show-all"), separator(), predefined("quit")}},
      {"File", {predefined("close-window")}},
      {"Edit",
       {predefined("undo"), predefined("redo"), separator(), predefined("cut"), predefined("copy"),
        predefined("paste"), predefined("select-all")}},
      {"View", {predefined("fullscreen")}},
      {"Window", {predefined("minimize")}},
  };
}

}  // namespace korvanest::app
