/*
 * Checks how bytes in various encodings become UTF-8, first for whole files through
 * read_file_with_encoding and then for Decoder, which takes its input in pieces. With a label the
 * file reader follows the label; without one a byte order mark decides. Strict reading turns
 * malformed input into an IMPORT_002 error, and lenient reading puts in a replacement character.
 * Text labelled utf-8 is passed on unchecked in both modes' spirit of leaving validation to the
 * consumer of the text.
 */
#include <gtest/gtest.h>

#include "services/import/encoding.hpp"
#include "support/app_error.hpp"
#include "test_files.hpp"

namespace korvanest::services::import {
namespace {

using testing::ScratchDir;

// An empty `error` marks a case that must succeed. The expected text may itself be empty, so it
// can't serve as that sign.
struct EncodingCase {
  const char* what;
  std::optional<std::string> label;
  std::string bytes;
  std::string text;   // expected UTF-8, when it succeeds
  std::string error;  // expected message, when it fails (strict reading)
};

class Encodings : public ScratchDir {};

TEST_F(Encodings, ReadsEachLabelAsTheEncodingStandardMeansIt) {
  // Inputs with zero bytes give their length, since a plain literal would end at the first zero.
  // Literals such as "a\x81" "b" are split because a hex escape takes in all hex digits that
  // follow, and b is one. The pair D83D DE80, stored low byte first, is U+1F680: 0x10000 + 0x3D *
  // 0x400 + 0x280.
  const std::vector<EncodingCase> cases = {
      {"latin1 is windows-1252", "latin1", "caf\xE9 \x80 \x93q\x94", "café € “q”", ""},
      {"windows-1252 keeps 0x81 as a C1 control", "windows-1252", "a\x81" "b", "a\xC2\x81" "b", ""},
      {"ascii is windows-1252 too", "ASCII", "\xE9", "é", ""},
      {"label with spaces and capitals", "  ISO-8859-1 \t", "\xFC", "ü", ""},
      // Without a label the mark decides; with one, the label does and only
      // its own mark is removed.
      {"UTF-16LE with BOM without a label", std::nullopt, std::string("\xFF\xFE" "x\0", 4), "x", ""},
      {"UTF-16BE with BOM without a label", std::nullopt, std::string("\xFE\xFF\0z", 4), "z", ""},
      {"UTF-8 BOM removed under the default label", std::nullopt, "\xEF\xBB\xBFid,name", "id,name", ""},
      {"UTF-16LE BOM removed under utf-16le", "utf-16le", std::string("\xFF\xFE" "a\0,\0\xE9\0", 8), "a,é", ""},
      {"UTF-16BE BOM removed under UTF-16BE", "UTF-16BE", std::string("\xFE\xFF\0z", 4), "z", ""},
      {"UTF-8 BOM removed under utf-8", "utf-8", "\xEF\xBB\xBF\xC3\xA9", "é", ""},
      {"UTF-16LE mark is text under windows-1252", "windows-1252", std::string("\xFF\xFE" "a\0", 4),
       std::string("ÿþa\0", 6), ""},
      {"UTF-16LE mark passes through under utf-8", "utf-8", std::string("\xFF\xFE" "a\0", 4),
       std::string("\xFF\xFE" "a\0", 4), ""},
      {"UTF-8 mark is text under latin1", "latin1", "\xEF\xBB\xBFx", "ï»¿x", ""},
      {"UTF-8 mark is malformed under utf-16le", "utf-16le", "\xEF\xBB\xBF", "",
       "Failed to decode file as utf-16le: invalid byte sequence"},
      {"utf-8 passes bytes through", "UTF8", "a\xE9", "a\xE9", ""},
      {"surrogate pair in utf-16le", "utf-16le", std::string("\x3D\xD8\x80\xDE", 4), "\xF0\x9F\x9A\x80", ""},
      {"shift_jis", "sjis", "\x82\xA0", "あ", ""},
      {"odd-length utf-16le", "utf-16le", std::string("a\0b", 3), "",
       "Failed to decode file as utf-16le: invalid byte sequence"},
      {"unpaired surrogate", "utf-16le", std::string("\x00\xD8" "a\0", 4), "",
       "Failed to decode file as utf-16le: invalid byte sequence"},
      {"unknown label quoted as given", " Klingon-8 ", "x", "", "Unsupported encoding:  Klingon-8 "},
      {"replacement encoding", "iso-2022-kr", "abc", "", "Failed to decode file as iso-2022-kr: invalid byte sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write("f.txt", c.bytes);
    if (c.error.empty()) {
      // The last argument asks for strict reading. Bytes labelled utf-8 come through unchanged
      // even so, as the case with a lone E9 shows.
      EXPECT_EQ(read_file_with_encoding(path, c.label, true), c.text);
    } else {
      try {
        read_file_with_encoding(path, c.label, true);
        ADD_FAILURE() << "no error";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "IMPORT_002");
        // The label appears in the message exactly as it was given, blanks and capitals included.
        EXPECT_EQ(e.message(), c.error);
      }
    }
  }
}

TEST_F(Encodings, LenientReadingReplacesMalformedInputWithTheReplacementCharacter) {
  // The first two bytes are the letter a. The third is half a code unit, which lenient reading
  // turns into U+FFFD, in UTF-8 the bytes EF BF BD.
  const std::string path = write("odd.txt", std::string("a\0b", 3));
  EXPECT_EQ(read_file_with_encoding(path, "utf-16le", false), "a\xEF\xBF\xBD");
}

TEST_F(Encodings, AMissingFileIsAReadError) {
  try {
    read_file_with_encoding((dir / "none.csv").string(), std::nullopt, false);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "IMPORT_002");
    // Lenient mode forgives bad bytes, not a file that can't be opened. The rest of the message is
    // left open.
    EXPECT_EQ(e.message().rfind("Failed to read file: ", 0), 0u) << e.message();
  }
}

TEST(Decoder, GivesTheSameTextWhateverThePiecesTheInputArrivesIn) {
  // BOM, a two-byte character, a surrogate pair and CRLF, split at every byte.
  const std::string input("\xFF\xFE" "a\0\xE9\0\x3D\xD8\x80\xDE\r\0\n\0", 14);
  for (std::size_t piece = 1; piece <= input.size(); ++piece) {
    SCOPED_TRACE(piece);
    // The decoder starts with windows-1252, but the mark FF FE at the start switches it to
    // UTF-16LE. With pieces of one byte it must hold back the first byte until the second settles
    // this.
    Decoder decoder(*encoding_for_label("windows-1252"));
    std::string out;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      // True just for the piece that reaches the end: with pieces of 5 these start at 0, 5 and 10,
      // and 10 + 5 passes 14. Before that, an incomplete character has to be kept for the next
      // call.
      const bool last = at + piece >= input.size();
      decoder.decode(std::string_view(input).substr(at, piece), last, out);
    }
    EXPECT_EQ(out, "aé\xF0\x9F\x9A\x80\r\n");
    EXPECT_EQ(decoder.malformed(), 0u);
  }
}

TEST(Decoder, MarksMalformedInputWithAByteThatIsNeverUtf8) {
  Decoder decoder(*encoding_for_label("shift_jis"));
  std::string out;
  // Because this is the last piece, the lone lead byte can't be completed later and counts as
  // malformed. FF can't occur in UTF-8, so it stays distinct from a U+FFFD that was really in the
  // input.
  decoder.decode("a\x82", true, out);  // a lead byte without its trail
  EXPECT_EQ(out, "a\xFF");
  EXPECT_EQ(decoder.malformed(), 1u);
}

}  // namespace
}  // namespace korvanest::services::import
