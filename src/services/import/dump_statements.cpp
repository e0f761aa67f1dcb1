// Reading a dump file's statements: decoding, the UTF-8 check across pieces,
// and the hand-over to the splitter.
#include "services/import/dump_statements.hpp"

#include "support/app_error.hpp"
#include "support/utf8.hpp"

namespace korvanest::services::import {

// Statements are pulled on demand: next() empties the splitter before it reads another piece, and
// take() passes on only whole UTF-8 sequences. An unfinished sequence waits in carry_ and goes
// before the following piece. At the end of the file take() runs once more with no new bytes, then
// the splitter is finished and ended_ stops further reads.
DumpStatements::DumpStatements(const std::string& path, const std::optional<std::string>& label,
                               korvanest::sql::SqlDialect dialect)
    : file_(path, label), stream_(dialect, /*client_delimiter=*/true) {}

std::optional<std::string> DumpStatements::next() {
  while (true) {
    if (auto statement = stream_.next()) return statement;
    if (ended_) return std::nullopt;
    if (file_.read(piece_)) {
      if (file_.malformed() > 0) {
        throw AppError::from_message(ErrorCode::IMPORT_002,
                                     "Failed to decode file as " + file_.label() + ": invalid byte sequence");
      }
      take(piece_, false);
    } else {
      take({}, true);
      stream_.finish();
      ended_ = true;
    }
  }
}

void DumpStatements::not_utf8() {
  throw AppError::from_message(ErrorCode::IMPORT_002,
                               "SQL file is not valid UTF-8 after decoding: invalid UTF-8 sequence");
}

void DumpStatements::take(std::string_view piece, bool last) {
  std::string_view text = piece;
  if (!carry_.empty()) {
    carry_.append(piece);
    text = carry_;
  }
  if (!head_checked_) {
    // A byte order mark may be split over pieces, so fewer than three bytes wait unless the input
    // has ended.
    if (text.size() < 3 && !last) {
      if (carry_.empty()) carry_.assign(piece);
      return;
    }
    head_checked_ = true;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length > 0) {
      pos += length;
      continue;
    }
    // E2 82 at a piece's end may still become a three-byte sequence and waits; at the end of the
    // file it is refused.
    if (last || text.size() - pos >= 4 || !is_valid_utf8_prefix(text.substr(pos))) not_utf8();
    break;
  }
  stream_.feed(text.substr(0, pos));
  // The tail is copied first because text may be a view of carry_ itself.
  std::string rest(text.substr(pos));
  carry_.swap(rest);
}

bool DumpStatements::is_valid_utf8_prefix(std::string_view bytes) {
  // The second byte's range depends on the lead: E0 needs A0 to BF, F4 needs 80 to 8F, so no
  // single filler completes every prefix.
  for (const char tail : {'\x80', '\xA0', '\xBF', '\x90', '\x8F'}) {
    std::string probe(bytes);
    while (probe.size() < 4) probe.push_back(tail);
    if (utf8_sequence_length(probe, 0) > bytes.size()) return true;
  }
  return false;
}

}  // namespace korvanest::services::import
