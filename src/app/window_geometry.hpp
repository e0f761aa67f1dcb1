// The main window's place between runs: kept in the settings store under one
// key as a small JSON object, read back at start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace korvanest::app {

inline constexpr std::string_view kWindowGeometryKey = "window.geometry";

std::string window_geometry_text(const shell::WindowGeometry& geometry);
// None for a text that is not such an object or holds an unusable size
// (a damaged or hand-edited row must not hide the window).
std::optional<shell::WindowGeometry> window_geometry_from_text(std::string_view text);

}  // namespace korvanest::app
