// Answers written as text reach the page in the same bytes as answers the
// window writes from a value: the text made ASCII-safe equals script_json,
// and a large answer's sealed file holds exactly the reply road's envelope.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell/gtk/answer_file.hpp"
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
      // Runs of ASCII are read eight bytes at a time: the bytes to escape at each place in a word.
      "0123456789abc\x7f" "defghijklmnopq\xc3\xa9rstuvwxyz0123\x01" "456789",
      "01234567\x7f" "89abcdef\xe2\x82\xac" "01234\xf0\x9f\x98\x80" "0123456\x1f",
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

std::string reply_envelope(std::string_view text) {
  std::string envelope = R"({"ok":true,"value":)";
  append_script_json_text(envelope, text);
  return envelope + "}";
}

// The file is written a piece of about 1 MiB at a time: characters of every
// length and bytes that are not UTF-8 lie across each piece's end.
TEST(AnswerFile, HoldsTheReplyEnvelopeAcrossPieceEnds) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::string odd[] = {"\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82", "\"\\", "\n"};
  std::vector<std::string> texts = {"", "[]", std::string(3 * mib, 'a')};
  for (const auto& piece : odd) {
    // Starting 0 to 3 bytes before a piece's end: each byte of a sequence lies on it once.
    for (std::size_t back = 0; back < 4; ++back) {
      std::string text(mib - back, 'x');
      for (int i = 0; i < 2; ++i) text += piece + std::string(mib - piece.size(), 'y');
      texts.push_back(std::move(text));
    }
  }
  std::string mixed;
  while (mixed.size() < 2 * mib + 17) mixed += "\"k\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa9\xff,";
  texts.push_back(mixed);
  for (const auto& text : texts) {
    const auto file = AnswerFile::write_envelope(text);
    ASSERT_TRUE(file);
    const std::string expected = reply_envelope(text);
    ASSERT_EQ(file->text().size(), expected.size());
    EXPECT_TRUE(file->text() == expected) << "a text of " << text.size() << " bytes";
    // The file ends with a NUL after the text.
    std::string read(expected.size() + 2, 'x');
    ASSERT_EQ(::pread(file->fd(), read.data(), read.size(), 0), static_cast<ssize_t>(expected.size() + 1));
    EXPECT_TRUE(read.substr(0, expected.size() + 1) == expected + '\0');
  }
}

// Counted keys are left out of the file, their list empty; texts made longer
// by escapes before them move where it lies.
TEST(AnswerFile, LeavesCountedKeysForThePageAndGivesTheWholeTextBack) {
  const std::string before[] = {R"({"contractVersion":1,"rows":[["a"]])",
                                "{\"contractVersion\":1,\"rows\":[[\"\xc3\xa9\xe2\x80\xa8\xff\"]]"};
  for (const auto& head : before) {
    const std::string text = head + R"(,"rowKeys":["3","4","5"],"totalRows":3,"kind":"select"})";
    const auto keys = counted_answer_keys(text);
    ASSERT_TRUE(keys) << text;
    const auto file = AnswerFile::write_envelope(text, keys);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->left_keys());
    EXPECT_EQ(file->left_keys()->first, 3u);
    EXPECT_EQ(file->left_keys()->count, 3u);
    const std::string empty = head + R"(,"rowKeys":[],"totalRows":3,"kind":"select"})";
    EXPECT_EQ(file->text(), reply_envelope(empty));
    EXPECT_EQ(file->text().substr(file->left_keys()->at - 12, 13), R"(,"rowKeys":[])");
    EXPECT_EQ(file->whole_text(), reply_envelope(text));
  }
  const auto whole = AnswerFile::write_envelope("[1,2,3]");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->left_keys());
  EXPECT_EQ(whole->whole_text(), reply_envelope("[1,2,3]"));
}

TEST(AnswerFile, IsSealedAgainstChange) {
  const auto file = AnswerFile::write_envelope("[1,2,3]");
  ASSERT_TRUE(file);
  const int seals = ::fcntl(file->fd(), F_GET_SEALS);
  const int wanted = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  EXPECT_EQ(seals & wanted, wanted);
  EXPECT_EQ(::pwrite(file->fd(), "x", 1, 0), -1);
  EXPECT_NE(::ftruncate(file->fd(), 1), 0);
}

}  // namespace
}  // namespace korvanest::shell::gtk
