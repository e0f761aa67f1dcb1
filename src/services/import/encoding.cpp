/*
 * Turns the bytes of an import file into UTF-8 text, piece by piece, in an encoding picked by a
 * label or by a byte-order mark. A label is looked up in a static table, and the entry found sets
 * up a Decoder. DecodedFile reads raw bytes, passes them through the decoder into a buffer of
 * pending text, and hands that out in pieces of limited size. The decoder must get its pieces in
 * file order, the final one flagged as last, because undecided first bytes, half-read characters
 * and split surrogate pairs are carried from call to call.
 */
#include "services/import/encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "support/app_error.hpp"

namespace korvanest::services::import {
namespace {

// One encoding with the labels that select it. label_index() keeps pointers to these groups, while
// from_group() copies one into an Encoding that owns its strings.
struct LabelGroup {
  EncodingKind kind;
  const char* name;
  // The name handed to ucnv_open, which can differ from `name`: Shift_JIS is opened as
  // windows-31j, and ISO-8859-8-I shares the converter of ISO-8859-8. The two UTF-16 kinds need it
  // as well as EncodingKind::Icu.
  const char* icu;
  std::vector<const char*> labels;
};

// The labels of the encoding standard, by encoding.
const std::vector<LabelGroup>& label_groups() {
  // UTF-8 has to stay the first group, since utf8() takes the front of the list. Labels must be in
  // lower case: the lookup lowers the user's label and compares it with these as they stand, so a
  // capital here would never match.
  static const std::vector<LabelGroup> groups = {
      {EncodingKind::Utf8, "UTF-8", "", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
                                          "x-unicode20utf8"}},
      {EncodingKind::Icu, "IBM866", "ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
      {EncodingKind::Icu, "ISO-8859-2", "ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2",
                                                        "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"}},
      {EncodingKind::Icu, "ISO-8859-3", "ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3",
                                                        "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"}},
      {EncodingKind::Icu, "ISO-8859-4", "ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4",
                                                        "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"}},
      {EncodingKind::Icu, "ISO-8859-5", "ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144",
                                                        "iso8859-5", "iso88595", "iso_8859-5", "iso_8859-5:1988"}},
      {EncodingKind::Icu, "ISO-8859-6", "ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i",
                                                        "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-8859-6-e",
                                                        "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                                                        "iso_8859-6", "iso_8859-6:1987"}},
      {EncodingKind::Icu, "ISO-8859-7", "ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8",
                                                        "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597",
                                                        "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {EncodingKind::Icu, "ISO-8859-8", "ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8",
                                                        "iso-8859-8-e", "iso-ir-138", "iso8859-8", "iso88598",
                                                        "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {EncodingKind::Icu, "ISO-8859-8-I", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {EncodingKind::Icu, "ISO-8859-10", "ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10",
                                                          "iso885910", "l6", "latin6"}},
      {EncodingKind::Icu, "ISO-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {EncodingKind::Icu, "ISO-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {EncodingKind::Icu, "ISO-8859-15", "ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915",
                                                          "iso_8859-15", "l9"}},
      {EncodingKind::Icu, "ISO-8859-16", "ISO-8859-16", {"iso-8859-16"}},
      {EncodingKind::Icu, "KOI8-R", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {EncodingKind::Icu, "KOI8-U", "KOI8-U", {"koi8-ru", "koi8-u"}},
      {EncodingKind::Icu, "macintosh", "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {EncodingKind::Icu, "windows-874", "windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911",
                                                          "tis-620", "windows-874"}},
      {EncodingKind::Icu, "windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {EncodingKind::Icu, "windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {EncodingKind::Windows1252, "windows-1252", "", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1",
                                                       "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591",
                                                       "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
                                                       "windows-1252", "x-cp1252"}},
      {EncodingKind::Icu, "windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {EncodingKind::Icu, "windows-1254", "windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148",
                                                            "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
                                                            "l5", "latin5", "windows-1254", "x-cp1254"}},
      {EncodingKind::Icu, "windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {EncodingKind::Icu, "windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {EncodingKind::Icu, "windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {EncodingKind::Icu, "windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {EncodingKind::Icu, "x-mac-cyrillic", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {EncodingKind::Icu, "GBK", "windows-936", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312",
                                                 "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {EncodingKind::Icu, "gb18030", "gb18030", {"gb18030"}},
      {EncodingKind::Icu, "Big5", "Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {EncodingKind::Icu, "EUC-JP", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {EncodingKind::Icu, "ISO-2022-JP", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {EncodingKind::Icu, "Shift_JIS", "windows-31j", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis",
                                                       "sjis", "windows-31j", "x-sjis"}},
      {EncodingKind::Icu, "EUC-KR", "windows-949", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean",
                                                    "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601", "ksc_5601",
                                                    "windows-949"}},
      {EncodingKind::Replacement, "replacement", "", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext",
                                                      "iso-2022-kr", "replacement"}},
      {EncodingKind::Utf16Be, "UTF-16BE", "UTF-16BE", {"unicodefffe", "utf-16be"}},
      {EncodingKind::Utf16Le, "UTF-16LE", "UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                                       "unicodefeff", "utf-16", "utf-16le"}},
      {EncodingKind::XUserDefined, "x-user-defined", "", {"x-user-defined"}},
  };
  return groups;
}

const std::unordered_map<std::string, const LabelGroup*>& label_index() {
  // Built once, on the first call. The pointers stay good because the vector they point into is
  // static and const. emplace keeps an existing entry, so a label listed in two groups would go to
  // the earlier one.
  static const auto index = [] {
    std::unordered_map<std::string, const LabelGroup*> out;
    for (const LabelGroup& g : label_groups()) {
      for (const char* label : g.labels) out.emplace(label, &g);
    }
    return out;
  }();
  return index;
}

Encoding from_group(const LabelGroup& g) { return {g.kind, g.name, g.icu}; }

Encoding utf8() { return from_group(label_groups().front()); }

// 0x80..0x9F of windows-1252; the rest of the bytes are their own code points.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Picks the length by the size of the code point and spreads its bits, six to each trailing byte:
// 0x20AC gives 0xE0|2, 0x80|2, 0x80|0x2C, that is E2 82 AC. Nothing is checked here, so callers
// must not pass a surrogate; decode_body pairs or replaces those first.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The cast matters where char is signed: 0xFF as an int would never equal a char read back from
// the text.
constexpr char kMalformed = static_cast<char>(0xFF);

[[noreturn]] void read_failure(const std::string& detail) {
  throw AppError::from_message(ErrorCode::IMPORT_002, "Failed to read file: " + detail);
}

}  // namespace

// " Latin1\n" is trimmed and lowered to "latin1", which finds the windows-1252 group. The
// comparison is exact after that, so inner spaces are not forgiven.
std::optional<Encoding> encoding_for_label(std::string_view label) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  std::string key(label);
  // Lowered by hand instead of with tolower, so the result does not depend on the process locale.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto& index = label_index();
  const auto it = index.find(key);
  if (it == index.end()) return std::nullopt;
  return from_group(*it->second);
}

struct Decoder::Icu {
  // Null until ucnv_open succeeds. reset_icu() creates the Icu before it opens the converter and
  // may throw in between, so the destructor has to check.
  UConverter* converter = nullptr;
  char16_t pending_lead = 0;  // a lead surrogate waiting for its trail across output pieces
  ~Icu() {
    if (converter) ucnv_close(converter);
  }
};

Decoder::Decoder(Encoding encoding, bool mark_decides)
    : encoding_(std::move(encoding)), mark_decides_(mark_decides) {}
// Defaulted here and not in the header, because unique_ptr can only delete Icu where the type is
// complete.
Decoder::~Decoder() = default;

// Opens the converter for the encoding in force. decode() calls this after the byte-order mark is
// settled, since the mark may replace encoding_.
void Decoder::reset_icu() {
  icu_ = std::make_unique<Icu>();
  UErrorCode status = U_ZERO_ERROR;
  icu_->converter = ucnv_open(encoding_.icu.c_str(), &status);
  if (U_FAILURE(status) || !icu_->converter) {
    throw AppError::from_message(ErrorCode::IMPORT_002, "Unsupported encoding: " + encoding_.name);
  }
  status = U_ZERO_ERROR;
  // By default ICU silently substitutes bad input. With the stop callback ucnv_toUnicode returns
  // an error at the bad sequence instead, which decode_body needs in order to count it and write
  // 0xFF.
  ucnv_setToUCallBack(icu_->converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
}

// Collects input in head_ until the question of a mark is answered, then decodes all of it at
// once; from then on pieces go straight to decode_body.
void Decoder::decode(std::string_view input, bool last, std::string& out) {
  if (!sniffed_) {
    head_.append(input);
    const auto starts = [&](std::string_view mark) { return head_.compare(0, mark.size(), mark) == 0; };
    // Waits only while the bytes could still grow into a mark: EF BB waits for a third byte and FF
    // for a second, while "a" is settled at once. An empty head waits too. On the last piece
    // nothing more can come, so short input is decoded as text.
    if (head_.size() < 3 && !last && (starts(std::string_view("\xEF\xBB\xBF", head_.size())) ||
                                      (head_.size() < 2 && (starts("\xFF") || starts("\xFE"))))) {
      return;  // too short to tell yet
    }
    sniffed_ = true;
    std::size_t skip = 0;
    if (starts("\xEF\xBB\xBF")) {
      marked_ = utf8();
      skip = 3;
    } else if (starts("\xFF\xFE")) {
      marked_ = *encoding_for_label("utf-16le");
      skip = 2;
    } else if (starts("\xFE\xFF")) {
      marked_ = *encoding_for_label("utf-16be");
      skip = 2;
    }
    // Without a label, FF FE turns the default UTF-8 into UTF-16LE. With the label latin1, a file
    // starting EF BB BF keeps those bytes, and they come out as three characters. marked_ records
    // the mark in both cases.
    if (marked_ && mark_decides_) {
      encoding_ = *marked_;
    } else if (marked_ && marked_->kind != encoding_.kind) {
      skip = 0;  // another encoding's mark: its bytes are text of the chosen one
    }
    // These are the kinds that fall to the default branch of decode_body, which uses icu_ without
    // a null check; the two places must agree.
    if (encoding_.kind == EncodingKind::Icu || encoding_.kind == EncodingKind::Utf16Le ||
        encoding_.kind == EncodingKind::Utf16Be) {
      reset_icu();
    }
    // head_ also holds bytes from earlier calls that returned undecided, so decoding only `input`
    // here would lose them.
    std::string head = std::move(head_);
    head_.clear();
    decode_body(std::string_view(head).substr(std::min(skip, head.size())), last, out);
    return;
  }
  decode_body(input, last, out);
}

// UTF-8 and the two single-byte encodings need nothing from the previous piece. The ICU path goes
// through UTF-16, with the converter and pending_lead keeping what a piece boundary cuts in two.
void Decoder::decode_body(std::string_view input, bool last, std::string& out) {
  switch (encoding_.kind) {
    case EncodingKind::Utf8:
      out.append(input);
      return;
    case EncodingKind::Windows1252:
      for (const char ch : input) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
          out.push_back(ch);
        } else if (b < 0xA0) {
          // b lies in 0x80..0x9F here, so the index runs from 0 to 31 and stays inside the table.
          append_utf8(kCp1252High[b - 0x80], out);
        } else {
          append_utf8(b, out);
        }
      }
      return;
    case EncodingKind::XUserDefined:
      for (const char ch : input) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
          out.push_back(ch);
        } else {
          // Maps 0x80..0xFF onto the private-use range 0xF780..0xF7FF, one code point per byte:
          // 0xFF becomes 0xF7FF.
          append_utf8(0xF780 + b - 0x80, out);
        }
      }
      return;
    case EncodingKind::Replacement:
      // The whole input stands for one malformed sequence.
      if (!input.empty() && !replacement_done_) {
        // Kept in the decoder, not in this call, so later pieces add nothing: input of whatever
        // length gives one 0xFF and a count of one.
        replacement_done_ = true;
        ++malformed_;
        out.push_back(kMalformed);
      }
      return;
    default:
      break;
  }
  UConverter* cnv = icu_->converter;
  const char* source = input.data();
  const char* const source_end = input.data() + input.size();
  std::array<UChar, 4096> buffer{};
  // A round yields at most 4096 UTF-16 units and moves `source` on. Another follows while output
  // is left over or a bad sequence interrupted the conversion.
  for (;;) {
    UChar* target = buffer.data();
    // Reset in each round, because ICU functions return at once when they are handed a failure
    // code.
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(cnv, &target, buffer.data() + buffer.size(), &source, source_end, nullptr, last, &status);
    // Turn the UTF-16 produced so far into UTF-8.
    for (UChar* p = buffer.data(); p < target; ++p) {
      const char16_t unit = *p;
      // Joins a surrogate pair: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // lead is kept in icu_ because the end of the buffer or of the piece can fall between the
      // two units.
      if (icu_->pending_lead) {
        const char16_t lead = icu_->pending_lead;
        icu_->pending_lead = 0;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          append_utf8(0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00), out);
          continue;
        }
        // A lead without its trail is one malformed sequence. The current unit is then examined on
        // its own below, so it is not lost with it.
        ++malformed_;
        out.push_back(kMalformed);
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        icu_->pending_lead = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        ++malformed_;
        out.push_back(kMalformed);
      } else {
        append_utf8(unit, out);
      }
    }
    // Not a failure: the buffer is full, and the converter keeps what did not fit for the next
    // call.
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (status == U_ILLEGAL_CHAR_FOUND || status == U_INVALID_CHAR_FOUND || status == U_TRUNCATED_CHAR_FOUND ||
        status == U_ILLEGAL_ESCAPE_SEQUENCE || status == U_UNSUPPORTED_ESCAPE_SEQUENCE) {
      ++malformed_;
      out.push_back(kMalformed);
      // `source` already stands past the bad bytes, so going on resumes with what follows them. On
      // the last piece another round runs even when the source is used up, to flush the converter;
      // after a truncated end it is reset instead.
      if (source < source_end || (last && status != U_TRUNCATED_CHAR_FOUND)) continue;
      if (last && status == U_TRUNCATED_CHAR_FOUND) ucnv_resetToUnicode(cnv);
      break;
    }
    if (U_FAILURE(status)) {
      throw AppError::from_message(ErrorCode::IMPORT_002, std::string("Failed to decode file as ") +
                                                              encoding_.name + ": " + u_errorName(status));
    }
    break;
  }
  if (last && icu_->pending_lead) {
    icu_->pending_lead = 0;
    ++malformed_;
    out.push_back(kMalformed);
  }
}

// Members are initialised in declaration order, so label_ is ready when the lambda for decoder_
// reads it, and an unknown label fails before the file is opened. An explicit "utf-8" is not the
// same as no label: only without one may a mark change the encoding.
DecodedFile::DecodedFile(const std::string& path, std::optional<std::string> label)
    : label_(label.value_or("utf-8")),
      decoder_(
          [&] {
            auto encoding = encoding_for_label(label_);
            if (!encoding) throw AppError::from_message(ErrorCode::IMPORT_002, "Unsupported encoding: " + label_);
            return *encoding;
          }(),
          !label.has_value()) {
  // Text mode may translate line ends on some platforms, which would damage multi-byte encodings
  // such as UTF-16.
  in_.open(path, std::ios::binary);
  if (!in_) read_failure(std::strerror(errno) + std::string(" (") + path + ")");
}

// Decodes until at least `max` bytes of text are waiting or the file ends, then hands out up to
// `max` of them. `max` must be above zero, or the loop never reads.
bool DecodedFile::read(std::string& out, std::size_t max) {
  out.clear();
  while (pending_.size() < max && !eof_) {
    raw_.resize(max);
    in_.read(raw_.data(), static_cast<std::streamsize>(raw_.size()));
    const auto got = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) read_failure(std::strerror(errno));
    raw_.resize(got);
    bytes_read_ += got;
    // The decoder sees `last` once, since the loop stops at eof_. A file whose size is a multiple
    // of `max` takes a further read of zero bytes, and that empty piece still goes to the decoder
    // to flush it.
    eof_ = in_.eof() || got == 0;
    decoder_.decode(raw_, eof_, pending_);
  }
  if (pending_.empty()) return !eof_;
  if (pending_.size() <= max) {
    out.swap(pending_);
    pending_.clear();
  } else {
    // Cuts by bytes, not characters, so the reader must join the pieces. With max 4, four
    // windows-1252 euro signs decode to 12 bytes and leave as three pieces of 4, with characters
    // split between them.
    out.assign(pending_, 0, max);
    pending_.erase(0, max);
  }
  return true;
}

std::string read_file_with_encoding(const std::string& path, std::optional<std::string> label, bool strict) {
  DecodedFile file(path, label);
  std::string text;
  std::string piece;
  while (file.read(piece)) text += piece;
  // The count is complete only once the whole file has been read, so strict mode fails after the
  // loop and not at the first bad byte.
  if (file.malformed() > 0) {
    if (strict) {
      throw AppError::from_message(ErrorCode::IMPORT_002,
                                   "Failed to decode file as " + file.label() + ": invalid byte sequence");
    }
    // Only the converters wrote 0xFF: the UTF-8 path passes bytes through
    // and never counts malformed input.
    std::string replaced;
    // A lower bound: each replaced byte grows to three, so a, 0xFF, b goes from 3 bytes to 5.
    replaced.reserve(text.size());
    for (const char c : text) {
      if (c == kMalformed) {
        replaced += "\xEF\xBF\xBD";
      } else {
        replaced.push_back(c);
      }
    }
    text.swap(replaced);
  }
  return text;
}

}  // namespace korvanest::services::import
