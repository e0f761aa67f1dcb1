// The window's place as kept in the settings store: written and read back
// unchanged, and a damaged or unusable row read as nothing.
#include <gtest/gtest.h>

#include "app/window_geometry.hpp"

namespace korvanest::app {
namespace {

TEST(WindowGeometry, ComesBackUnchanged) {
  for (const shell::WindowGeometry g : {shell::WindowGeometry{40, 30, 900, 640, false},
                                        shell::WindowGeometry{-1920, 0, 1920, 1080, true}}) {
    const auto back = window_geometry_from_text(window_geometry_text(g));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
  }
}

TEST(WindowGeometry, UnusableRowsAreIgnored) {
  for (const char* text : {"", "not json", "[]", "{}", R"({"x":0,"y":0,"width":900})",
                           R"({"x":0,"y":0,"width":0,"height":0})", R"({"x":0,"y":0,"width":50,"height":600})",
                           R"({"x":0,"y":0,"width":900,"height":1e9})", R"({"x":"0","y":0,"width":900,"height":600})",
                           R"({"x":0,"y":0,"width":900.5,"height":600})", R"({"x":99999999,"y":0,"width":900,"height":600})"}) {
    EXPECT_FALSE(window_geometry_from_text(text)) << text;
  }
  // A missing or odd "maximized" is read as not maximised.
  const auto plain = window_geometry_from_text(R"({"x":1,"y":2,"width":900,"height":600,"maximized":"yes"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->maximized);
}

}  // namespace
}  // namespace korvanest::app
