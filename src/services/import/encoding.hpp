// Reading import files as UTF-8 text, whatever encoding label the user gave.
//
// Labels are those of the web's encoding standard (so "latin1" and "ascii"
// mean windows-1252). A byte-order mark at the start decides over the label
// (UTF-8, UTF-16LE, UTF-16BE) when the user gave no label, and is removed;
// with a label, the label decides and only a mark of that same encoding is
// removed (so what the user chose is what is decoded). The UTF-8 path passes the
// bytes through unchanged (the reader of the text validates them where it
// needs to); other encodings go through ICU converters, except the few that
// are simpler and more exact as our own tables.
//
// Malformed input of a non-UTF-8 encoding is written into the output as the
// byte 0xFF, which is never valid UTF-8: a reader that validates its text
// (the CSV reader does, per record) turns it into an error at the right
// place instead of silently replacing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvanest::services::import {

enum class EncodingKind { Utf8, Utf16Le, Utf16Be, Windows1252, XUserDefined, Replacement, Icu };

struct Encoding {
  EncodingKind kind = EncodingKind::Utf8;
  std::string name;  // the standard's name ("UTF-8", "windows-1252", "Shift_JIS", ...)
  std::string icu;   // the ICU converter, for EncodingKind::Icu
};

// The encoding of a label (ASCII whitespace around it ignored, letters
// compared without regard to ASCII case); none for an unknown label.
std::optional<Encoding> encoding_for_label(std::string_view label);

// Incremental decoder to UTF-8. Feed the input in pieces of any size; the
// byte-order mark is looked for in the first bytes.
class Decoder {
 public:
  // With `mark_decides`, a byte-order mark overrides `encoding`.
  explicit Decoder(Encoding encoding, bool mark_decides = true);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Appends the UTF-8 form of `input` to `out`; `last` on the final piece
  // (an incomplete sequence at the end is then malformed).
  void decode(std::string_view input, bool last, std::string& out);
  // Malformed sequences met so far (each written as 0xFF).
  std::uint64_t malformed() const { return malformed_; }
  // The encoding in force after the byte-order mark was looked at.
  const Encoding& encoding() const { return encoding_; }
  // The encoding named by the byte-order mark, once the first bytes were seen.
  const std::optional<Encoding>& marked() const { return marked_; }

 private:
  void decode_body(std::string_view input, bool last, std::string& out);
  void reset_icu();

  Encoding encoding_;
  bool mark_decides_ = true;
  std::optional<Encoding> marked_;
  std::string head_;  // the first bytes, held until the byte-order mark is decided
  bool sniffed_ = false;
  bool replacement_done_ = false;
  std::uint64_t malformed_ = 0;
  struct Icu;
  std::unique_ptr<Icu> icu_;
};

// A file read piece by piece and decoded: `read` hands out UTF-8 text.
class DecodedFile {
 public:
  // IMPORT_002 "Failed to read file: ..." when it cannot be opened,
  // "Unsupported encoding: <label>" for an unknown label. Without a label
  // the byte-order mark decides, else UTF-8.
  DecodedFile(const std::string& path, std::optional<std::string> label);

  // Up to `max` bytes of text into `out` (replacing its content); false at
  // the end of the file.
  bool read(std::string& out, std::size_t max = 1 << 18);
  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t malformed() const { return decoder_.malformed(); }
  const std::string& label() const { return label_; }
  // The encoding of the byte-order mark, after the first read.
  const std::optional<Encoding>& marked() const { return decoder_.marked(); }

 private:
  std::string label_;
  std::ifstream in_;
  Decoder decoder_;
  std::string pending_;
  std::string raw_;
  bool eof_ = false;
  std::uint64_t bytes_read_ = 0;
};

// The whole file as UTF-8 text. With `strict`, malformed input fails with
// IMPORT_002 "Failed to decode file as <label>: invalid byte sequence";
// without, each malformed sequence becomes U+FFFD.
std::string read_file_with_encoding(const std::string& path, std::optional<std::string> label, bool strict);

}  // namespace korvanest::services::import
