/*
 * Feeds CSV text to CsvReader through a callback that hands over a few bytes at a time, and checks
 * the records that come out. The piece size is varied because quotes, CRLF pairs and characters
 * may be split between two pieces, and the result must not depend on that. Three ways of reading
 * are compared: next() gives the parsed fields, skip() passes over a record without giving it, and
 * next_packed() gives the raw bytes together with facts about each field. A faulty record carries
 * its error text and reading goes on, so tests look at errors by record index.
 */
#include <gtest/gtest.h>

#include "services/import/csv_reader.hpp"

namespace korvanest::services::import {
namespace {

// The vectors run in parallel: index i in each of them is the same record, the header included at
// index 0.
struct Read {
  std::vector<std::vector<std::string>> fields;
  std::vector<std::uint64_t> lines;
  std::vector<std::string> errors;  // "" for a good record
  std::vector<std::vector<bool>> quoted;
};

// Reads `text` handed over in pieces of `piece` bytes.
Read read_all(const std::string& text, std::size_t piece = 3, CsvSettings settings = {}) {
  std::size_t at = 0;
  CsvReader reader(
      [&](std::string& out) {
        // The source ends by returning false. The test comes first because `at` can step beyond
        // the end, where substr would throw; a short last piece is cut by substr itself.
        if (at >= text.size()) return false;
        out = text.substr(at, piece);
        at += piece;
        return true;
      },
      settings);
  Read r;
  CsvRecord record;
  // The same record object is refilled by each call, so its parts are copied out before the next
  // one.
  while (reader.next(record)) {
    r.fields.push_back(record.fields);
    r.lines.push_back(record.line);
    r.errors.push_back(record.error.value_or(""));
    r.quoted.push_back(record.quoted);
  }
  return r;
}

using Rows = std::vector<std::vector<std::string>>;

// Makes line breaks visible, so that a trace message stays on one line and CR can be told from LF.
std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(CsvReader, RecordsEndAtCrLfOrCrlf) {
  for (const char* end : {"\n", "\r", "\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(end));
    const std::string e = end;
    // The last record has no line end, so the end of the input must close it too.
    const Read r = read_all("a,b" + e + "1,2" + e + "3,4");
    EXPECT_EQ(r.fields, (Rows{{"a", "b"}, {"1", "2"}, {"3", "4"}}));
    EXPECT_EQ(r.lines, (std::vector<std::uint64_t>{1, 2, 3}));
  }
}

TEST(CsvReader, QuotedFieldsKeepDelimitersQuotesAndLineBreaks) {
  // One byte at a time puts the two halves of the doubled quote, and the CR and LF, in different
  // pieces. The reader has to remember what came before.
  const Read r = read_all("id,v\n1,\"comma, \"\"quote\"\"\r\nand a line\"\n2,x\n", 1);
  ASSERT_EQ(r.fields.size(), 3u);
  EXPECT_EQ(r.fields[1][1], "comma, \"quote\"\r\nand a line");
  // The record after a multi-line field starts on the right line.
  EXPECT_EQ(r.lines, (std::vector<std::uint64_t>{1, 2, 4}));
}

TEST(CsvReader, TellsAQuotedEmptyFieldFromAnEmptyOne) {
  // The third field is a single space and keeps it: blanks around a delimiter are not trimmed.
  const Read r = read_all("a,b,c\n,\"\", \n");
  EXPECT_EQ(r.fields[1], (std::vector<std::string>{"", "", " "}));
  EXPECT_EQ(r.quoted[1], (std::vector<bool>{false, true, false}));
}

TEST(CsvReader, ARaggedRecordIsAnErrorOfThatRecordNamingItsFirstLine) {
  const Read r = read_all("a,b\n1,\"two\nlines\"\n3\n4,5\n");
  ASSERT_EQ(r.errors.size(), 4u);
  EXPECT_EQ(r.errors[1], "");
  EXPECT_EQ(r.errors[2], "line 4: found a record with 1 fields, but the first record has 2");
  EXPECT_EQ(r.errors[3], "");  // reading goes on after the bad record
  EXPECT_EQ(r.fields[3], (std::vector<std::string>{"4", "5"}));
}

TEST(CsvReader, InvalidUtf8IsAnErrorOfItsRecord) {
  const Read r = read_all("a,b\nok,fine\n\"bad\xE9\nstill\",x\nnext,one\n");
  ASSERT_EQ(r.errors.size(), 4u);
  // Lines and fields are counted from 1, and the line is where the record begins. Just the start
  // of the message is compared.
  EXPECT_EQ(r.errors[2].rfind("line 3, field 1: invalid UTF-8", 0), 0u) << r.errors[2];
  EXPECT_EQ(r.errors[3], "");
}

TEST(CsvReader, AnUnclosedQuoteAtTheEndIsAnError) {
  // The open quote takes in the line feed and runs to the end of the input. The record is still
  // delivered, with the line where it started.
  const Read r = read_all("a\n\"open\n");
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[1], "line 2: a quoted field is not closed");
}

TEST(CsvReader, SkipsBlankLinesButCountsThem) {
  const Read r = read_all("a\n\n\r\n1\n");
  EXPECT_EQ(r.fields, (Rows{{"a"}, {"1"}}));
  EXPECT_EQ(r.lines, (std::vector<std::uint64_t>{1, 4}));
}

TEST(CsvReader, OtherDelimiterAndQuote) {
  const Read r = read_all("a;b\n'x;y';z\n", 2, CsvSettings{';', '\''});
  EXPECT_EQ(r.fields[1], (std::vector<std::string>{"x;y", "z"}));
}

TEST(CsvReader, DelimiterAndQuoteOptions) {
  // A missing or empty option gives the default. The two characters backslash and t mean a tab,
  // and from a longer text the first character is taken, so ";;" gives ";".
  EXPECT_EQ(csv_delimiter(std::nullopt), ',');
  EXPECT_EQ(csv_delimiter(std::string()), ',');
  EXPECT_EQ(csv_delimiter(std::string("\\t")), '\t');
  EXPECT_EQ(csv_delimiter(std::string("\t")), '\t');
  EXPECT_EQ(csv_delimiter(std::string(";;")), ';');
  EXPECT_EQ(csv_quote(std::string()), '"');
  EXPECT_EQ(csv_quote(std::string("'x")), '\'');
}

// The counting pass passes over the records next() reads: the same number,
// and the next record found on the same line, however the text is cut.
TEST(CsvReader, SkipPassesOverTheRecordsNextReads) {
  std::vector<std::string> texts = {
      "a,b\n1,2\n",
      "a,b\r\n\r\n\n1,\"x\r\ny\"\r2,\"\"\"\"\n\n",
      "a,b\n1,\"unclosed\n2,3\n",
      "a,b\n1,x\"y\n\"q\"\"\",\"\n\n\"\n",
      "a,b\n\n\n",
      "\"only, one\"",
      "a;b\n1;\"2;3\"\n",
      "",
      "x\n\xE9\n1,2,3\n\"\"\n",
      // Longer than the sixteen bytes a step of the scan: quotes, delimiters and breaks past it.
      "first column,second column,third\r\n0123456789abcdef\"quoted mid field,\"a, b\r\nc \"\"x\"\"\","
      "\"\"\n\n\n0123456789abcdefgh,0123456789abcdefgh\"\",\"0123456789abcdef\r0123456789abcdef\"\r"
      "last,line,\"ends unclosed\n",
  };
  // Each kind of stop at every place of a sixteen-byte step and across two:
  // a doubled quote, a CRLF inside and after quotes, a quote opening after
  // the delimiter and one in mid field.
  for (std::size_t pad = 0; pad < 18; ++pad) {
    texts.push_back("a,b\r\n" + std::string(pad, 'x') + ",\"p\"\"q\r\nr\"\r\n" + std::string(pad, 'y') +
                    "z\"w,\"\"\"\"\n1,2");
  }
  for (const std::string& text : texts) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{17}, std::size_t{1000}}) {
      SCOPED_TRACE(shown(text) + " in pieces of " + std::to_string(piece));
      // The delimiter follows from the text itself: those that hold a semicolon are read with it,
      // the others with a comma.
      const CsvSettings settings{text.find(';') != std::string::npos ? ';' : ',', '"'};
      const Read all = read_all(text, piece, settings);
      // Runs up to and including the number of records. In that last round everything has been
      // skipped and next() must report the end.
      for (std::size_t skipped = 0; skipped <= all.lines.size(); ++skipped) {
        std::size_t at = 0;
        CsvReader reader(
            [&](std::string& out) {
              if (at >= text.size()) return false;
              out = text.substr(at, piece);
              at += piece;
              return true;
            },
            settings);
        std::size_t n = 0;
        while (n < skipped && reader.skip()) ++n;
        ASSERT_EQ(n, skipped);
        CsvRecord record;
        const bool more = reader.next(record);
        ASSERT_EQ(more, skipped < all.lines.size());
        if (more) {
          // Equal line numbers show that skip() left the reader at a record start with its line
          // count right, including line breaks inside quotes.
          EXPECT_EQ(record.line, all.lines[skipped]);
        }
      }
      std::size_t at = 0;
      CsvReader counter(
          [&](std::string& out) {
            if (at >= text.size()) return false;
            out = text.substr(at, piece);
            at += piece;
            return true;
          },
          settings);
      // The loop above stops at a chosen count, so this one checks that skip() itself reports the
      // end after the last record.
      std::size_t count = 0;
      while (counter.skip()) ++count;
      EXPECT_EQ(count, all.lines.size());
    }
  }
}

}  // namespace
}  // namespace korvanest::services::import

namespace korvanest::services::import {
namespace {

// What a writer passing fields on as they stand relies on: each field's
// text as next() reads it, and whether its bytes read as that text in CSV.
TEST(CsvReader, PackedFieldsSayWhetherTheyReadAsWritten) {
  // has_quote is about the text, not the enclosing quotes: "a,b" in quotes has none, while a
  // doubled quote inside leaves one. as_written is false when the raw bytes break the quoting
  // rules, even if they equal the text, as with a quote in the middle of a bare field.
  struct Case {
    std::string raw;
    std::string text;
    bool quoted, has_quote, as_written;
  };
  // In the case "ab"c" the second quote closes the quoted part, and what follows is taken
  // literally, so the text is abc" with its last quote kept.
  const std::vector<Case> cases = {
      {"plain", "plain", false, false, true},
      {"", "", false, false, true},
      {"\"\"", "", true, false, true},
      {"\"a,b\"", "a,b", true, false, true},
      {"\"a\"\"b\"", "a\"b", true, true, true},
      {"a\"b", "a\"b", false, true, false},
      {"\"ab\"c", "abc", true, false, false},
      {"\"ab\"c\"", "abc\"", true, true, false},
      {"\"line\r\nbreak\"", "line\r\nbreak", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.raw));
    // The neighbours x and y are plain, so all_as_written() for the record depends on the middle
    // field alone.
    const std::string text = "x," + c.raw + ",y\n";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}}) {
      std::size_t at = 0;
      CsvReader reader(
          [&](std::string& out) {
            if (at >= text.size()) return false;
            out = text.substr(at, piece);
            at += piece;
            return true;
          },
          CsvSettings{});
      PackedRecord record;
      ASSERT_TRUE(reader.next_packed(record));
      ASSERT_EQ(record.size(), 3u);
      // The raw record leaves out the line end that closes it, but keeps a line break inside
      // quotes.
      EXPECT_EQ(record.raw, "x," + c.raw + ",y");
      EXPECT_EQ(record.raw_field(1), c.raw);
      EXPECT_EQ(record.field(1), c.text);
      EXPECT_EQ(record.quoted(1), c.quoted);
      EXPECT_EQ(record.has_quote(1), c.has_quote);
      EXPECT_EQ(record.as_written(1), c.as_written);
      EXPECT_EQ(record.all_as_written(), c.as_written);
    }
  }
}

}  // namespace
}  // namespace korvanest::services::import
