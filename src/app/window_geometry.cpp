/*
 * Turns a window's position, size and maximized flag into JSON text and back. Reading demands four
 * integers within range but is lenient about the flag.
 */
#include "app/window_geometry.hpp"

#include <nlohmann/json.hpp>

namespace korvanest::app {

namespace {

constexpr int kMinSide = 200;
constexpr int kMaxSide = 32768;
constexpr int kMaxOffset = 1 << 20;

}  // namespace

std::string window_geometry_text(const shell::WindowGeometry& g) {
  nlohmann::ordered_json j;
  j["x"] = g.x;
  j["y"] = g.y;
  j["width"] = g.width;
  j["height"] = g.height;
  j["maximized"] = g.maximized;
  return j.dump();
}

std::optional<shell::WindowGeometry> window_geometry_from_text(std::string_view text) {
  // With exceptions switched off, malformed text gives a discarded value, which is not an object
  // and so fails the next check.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto integer = [&](const char* key) -> std::optional<long long> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
  };
  const auto x = integer("x"), y = integer("y"), width = integer("width"), height = integer("height");
  if (!x || !y || !width || !height) return std::nullopt;
  // Checked before narrowing to int: 4294967496 would otherwise become 200 and pass as a valid
  // side.
  if (*width < kMinSide || *height < kMinSide || *width > kMaxSide || *height > kMaxSide) return std::nullopt;
  if (*x < -kMaxOffset || *x > kMaxOffset || *y < -kMaxOffset || *y > kMaxOffset) return std::nullopt;
  shell::WindowGeometry g;
  g.x = static_cast<int>(*x);
  g.y = static_cast<int>(*y);
  g.width = static_cast<int>(*width);
  g.height = static_cast<int>(*height);
  auto maximized = j.find("maximized");
  // A missing or non-boolean flag counts as false.
  g.maximized = maximized != j.end() && maximized->is_boolean() && maximized->get<bool>();
  return g;
}

}  // namespace korvanest::app
