// Answers written as text reach the page in the same bytes as answers the
// window writes from a value: the text made ASCII-safe equals script_json.
#include <gtest/gtest.h>

#include "shell/gtk/bridge_script.hpp"

namespace korvanest::shell::gtk {
namespace {

using json = nlohmann::ordered_json;

TEST(BridgeText, WrittenTextMatchesScriptJson) {
  const std::string texts[] = {
      "plain ascii",
      "del \x7f and controls \n\t\x01",
      "\xc3\xa9t\xc3\xa9",                  // U+00E9
      "\xe2\x82\xac \xef\xbf\xbd",           // U+20AC, U+FFFD
      "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",   // beyond U+FFFF: surrogate pairs
      "\xdf\xbf\xe0\xa0\x80\xf0\x90\x80\x80",  // the first and last of each length
  };
  for (const auto& text : texts) {
    const json value = {{"name", text}, {text, json::array({text, 1, true, nullptr})}};
    std::string out = "[";
    append_script_json_text(out, value.dump());
    out += "]";
    EXPECT_EQ(out, "[" + script_json(value) + "]") << text;
  }
}

TEST(BridgeText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  std::string out;
  append_script_json_text(out, "\"a\xff" "b\xe2\x82\"");
  EXPECT_EQ(out, "\"a\\ufffdb\\ufffd\\ufffd\"");
}

}  // namespace
}  // namespace korvanest::shell::gtk
