/*
 * Finds the inline scripts of an HTML page and turns their text into hash sources for a
 * Content-Security-Policy. inline_script_texts supplies the texts in page order and
 * csp_sha256_source hashes one of them. A browser hashes the script text exactly as its HTML
 * parser sees it, so a wrong space, letter case or line break would give a source that no longer
 * admits the script.
 */
#include "csp_digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanest::tools::asset_packer {
namespace {

TEST(CspDigest, IsTheQuotedBase64Sha256Source) {
  // The well-known example of a hash source for this script text.
  const std::string source = csp_sha256_source("alert('Hello, world.');");
  EXPECT_EQ(source, "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  // Two quotes, seven characters of "sha256-" and 44 of base64 for the 32 digest bytes make 53,
  // whatever the length of the script.
  EXPECT_EQ(source.size(), 53u);
  EXPECT_EQ(csp_sha256_source("").size(), 53u);
}

TEST(CspDigest, ChangesWithAnyCharacterOfTheInlineScript) {
  const std::string page = "<html><body><script>\n  start();\n</script></body></html>";
  const std::vector<std::string> original = inline_script_texts(page);
  ASSERT_EQ(original.size(), 1u);
  const std::string digest = csp_sha256_source(original[0]);
  // Each variant differs from the page's script by one small edit: an added space, a space for the
  // semicolon, a capital letter, a dropped line break.
  for (const std::string changed : {"<script>\n  start();\n </script>", "<script>\n  start() \n</script>",
                                    "<script>\n  Start();\n</script>", "<script>  start();\n</script>"}) {
    const std::vector<std::string> scripts = inline_script_texts(changed);
    ASSERT_EQ(scripts.size(), 1u) << changed;
    EXPECT_NE(csp_sha256_source(scripts[0]), digest) << changed;
  }
}

// Only a real closing script tag ends the text, in any letter case and with space before its ">",
// so "</b" stays inside. The HTML parser turns "\r\n" and a lone "\r" into "\n", and the extracted
// text has to follow it for the hashes to match.
TEST(InlineScripts, AreTheExactTextOfScriptElementsWithoutSrc) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> scripts;
  };
  const std::vector<Case> cases = {
      {"white space kept", "<script>\n\t go();  \n</script>", {"\n\t go();  \n"}},
      {"src makes it external", "<script type=\"module\" src=\"/a.js\"></script><script>b()</script>", {"b()"}},
      {"src attribute in any case, unquoted", "<SCRIPT SRC=/a.js></SCRIPT><Script>c()</sCrIpT >", {"c()"}},
      {"attribute named like src is not src", "<script data-src=\"x\" srcset=y>d()</script>", {"d()"}},
      {"quoted > inside an attribute", "<script data-x=\"a>b\" nonce='1>2'>e()</script>", {"e()"}},
      {"empty script", "<script></script>", {""}},
      {"not a script tag", "<scripts>x</scripts><noscript>y</noscript>", {}},
      {"commented out", "<!-- <script>hidden()</script> --><script>f()</script>", {"f()"}},
      {"text mentioning a closing tag name", "<script>if (a</b) g();</script>", {"if (a</b) g();"}},
      {"several, in order", "<script>1</script><p></p><script>2</script>", {"1", "2"}},
      {"line breaks as the parser sees them", "<script>a\r\nb\rc</script>", {"a\nb\nc"}},
      {"unclosed runs to the end", "<script>h()", {"h()"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inline_script_texts(c.html), c.scripts) << c.name;
  }
}

}  // namespace
}  // namespace korvanest::tools::asset_packer
