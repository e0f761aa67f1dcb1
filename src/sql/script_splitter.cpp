#include "sql/script_splitter.hpp"

#include <algorithm>
#include <deque>
#include <cstdint>
#include <optional>

#include "support/app_error.hpp"

namespace korvanest::sql {
namespace {

constexpr std::string_view kRefusalStart = "unsupported script construct '";

bool is_word_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

bool is_comment(const Construct& c) {
  return !c.executable && (c.kind == ConstructKind::LineComment || c.kind == ConstructKind::BlockComment);
}

[[noreturn]] void refuse_phrase(std::string_view phrase) {
  throw AppError(ErrorCode::IMPORT_003, std::string(kRefusalStart) + std::string(phrase) +
                                            "' - split the file into single statements and re-import");
}

[[noreturn]] void refuse_copy_from_stdin() {
  throw AppError(ErrorCode::IMPORT_003,
                 std::string(kRefusalStart) + "COPY ... FROM stdin' - its data lines are read by psql, not run "
                 "as statements; re-export the dump with pg_dump --inserts");
}

// Names the command by its letters only, never more of the file's text.
[[noreturn]] void refuse_backslash(std::string_view text, std::size_t pos) {
  std::string name = "\\";
  for (std::size_t i = pos + 1; i < text.size() && name.size() < 24; ++i) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    name += c;
  }
  throw AppError(ErrorCode::IMPORT_003, std::string(kRefusalStart) + "psql meta-command " + name +
                                            "' - backslash commands are run by psql, not by the server; re-export "
                                            "the dump with pg_dump --inserts or remove the line");
}

// The word at pos when one starts there, else empty.
std::string_view word_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !is_word_start(text[pos])) return {};
  return text.substr(pos, sql_word_end(text, pos) - pos);
}

// One pass over the script; see the header for the rules.
class Splitter {
 public:
  // `line_start`: whether the text begins at the start of a line. With
  // `whole` false the text is only the part of a script read so far: the
  // statement after the last `;` may go on, and is not given.
  // `delimiter`: MySQL, with the client's DELIMITER command read (a dump
  // replayed as the mysql client replays it): the statements' end until the
  // next such command; empty when the command is refused.
  Splitter(std::string_view text, const SqlDialectRules& rules, bool line_start = true, bool whole = true,
           std::string delimiter = {})
      : text_(text), rules_(rules), pg_(rules.dialect == SqlDialect::Postgresql),
        lite_(rules.dialect == SqlDialect::Sqlite), whole_(whole),
        line_start_(line_start), client_delimiter_(!delimiter.empty() && rules.dialect == SqlDialect::Mysql),
        delimiter_(client_delimiter_ ? std::move(delimiter) : std::string(";")), resume_delimiter_(delimiter_) {}

  std::vector<StatementSlice> run() {
    while (pos_ < text_.size()) step();
    if (content_ && whole_) out_.push_back({start_, text_.size()});
    return std::move(out_);
  }

  // The position after the last statement-ending `;` met (0 when none).
  std::size_t resume() const { return resume_; }
  // The delimiter in force there.
  const std::string& resume_delimiter() const { return resume_delimiter_; }

 private:
  void step() {
    const char c = text_[pos_];
    const auto construct = scan_construct(text_, pos_, rules_);
    if (construct && is_comment(*construct)) {
      line_start_ = false;
      pos_ = construct->end;
      return;
    }
    if (is_ascii_space(c)) {
      if (c == '\n') line_start_ = true;
      ++pos_;
      return;
    }
    if (client_delimiter_ && !content_ && starts_with_phrase(text_, pos_, "DELIMITER", rules_)) {
      delimiter_command();
      return;
    }
    if (delimiter_.size() > 1 || delimiter_[0] != ';') {
      if (text_.compare(pos_, delimiter_.size(), delimiter_) == 0) {
        end_statement(delimiter_.size());
        return;
      }
    }
    if (!content_) check_start_phrases();
    if (pg_ && c == '\\' && line_start_) {
      backslash_line();
      return;
    }
    line_start_ = false;
    if (construct) {
      content_ = true;
      pos_ = construct->end;
      return;
    }
    if (c == ';' && delimiter_ == ";") {
      semicolon();
      return;
    }
    if (c >= '0' && c <= '9') {
      content_ = true;
      pos_ = word_end(pos_);
      return;
    }
    if (is_word_start(c)) {
      word();
      return;
    }
    if (pg_ && c == '(') ++parens_;
    if (pg_ && c == ')' && parens_ > 0) --parens_;
    content_ = true;
    ++pos_;
  }

  // pg_dump brackets its output with \restrict and \unrestrict lines, which
  // only tell psql to run no other backslash command: without psql there is
  // nothing to restrict, and such a line between statements is dropped.
  // Every other backslash command is refused.
  void backslash_line() {
    const std::string_view name = word_at(text_, pos_ + 1);
    const bool guard = equals_ignore_case(name, "restrict") || equals_ignore_case(name, "unrestrict");
    if (!guard || content_) refuse_backslash(text_, pos_);
    const std::size_t lf = text_.find('\n', pos_);
    pos_ = lf == std::string_view::npos ? text_.size() : lf;
    start_ = pos_;
  }

  void check_start_phrases() const {
    for (const std::string_view phrase : rules_.start_phrases) {
      if (starts_with_phrase(text_, pos_, phrase, rules_)) refuse_phrase(phrase);
    }
  }

  void semicolon() {
    if (parens_ > 0 || atomic_ > 0 || body_ > 0) {
      ++pos_;
      return;
    }
    end_statement(1);
  }

  void end_statement(std::size_t length) {
    if (content_) out_.push_back({start_, pos_});
    pos_ += length;
    start_ = pos_;
    resume_ = pos_;
    resume_delimiter_ = delimiter_;
    content_ = false;
    copy_ = false;
    trigger_ = false;
  }

  // A word's end, short of a client delimiter that follows it unspaced
  // ("END$$").
  std::size_t word_end(std::size_t from) const {
    const std::size_t end = sql_word_end(text_, from);
    if (delimiter_ == ";") return end;
    const std::size_t at = text_.substr(0, end).find(delimiter_, from + 1);
    return at == std::string_view::npos ? end : at;
  }

  // DELIMITER and the new delimiter up to the end of its line: the next
  // statements end at it. A line not yet read to its end waits for the rest.
  void delimiter_command() {
    std::size_t i = pos_ + std::string_view("DELIMITER").size();
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < text_.size() && !is_ascii_space(text_[end])) ++end;
    const std::size_t lf = text_.find('\n', end);
    if (lf == std::string_view::npos && !whole_) {
      pos_ = text_.size();
      return;
    }
    if (end == i) {
      throw AppError(ErrorCode::IMPORT_003, "DELIMITER without a delimiter on its line");
    }
    delimiter_ = std::string(text_.substr(i, end - i));
    pos_ = lf == std::string_view::npos ? text_.size() : lf;
    start_ = pos_;
    resume_ = pos_;
    resume_delimiter_ = delimiter_;
  }

  void word() {
    const std::size_t end = word_end(pos_);
    const std::string_view w = text_.substr(pos_, end - pos_);
    const bool first = !content_;
    if (first && lite_) {
      for (const std::string_view phrase : {"CREATE TRIGGER", "CREATE TEMP TRIGGER", "CREATE TEMPORARY TRIGGER"}) {
        trigger_ = trigger_ || starts_with_phrase(text_, pos_, phrase, rules_);
      }
    }
    content_ = true;
    pos_ = end;
    if (trigger_) {
      // A trigger's body runs from BEGIN to its END, with CASE ... END inside.
      if (body_ == 0) {
        if (equals_ignore_case(w, "BEGIN")) body_ = 1;
      } else if (equals_ignore_case(w, "CASE")) {
        ++body_;
      } else if (equals_ignore_case(w, "END")) {
        --body_;
      }
      return;
    }
    if (!pg_) return;
    if (first) copy_ = equals_ignore_case(w, "COPY");
    if (atomic_ > 0) {
      if (equals_ignore_case(w, "CASE")) ++atomic_;
      if (equals_ignore_case(w, "END")) --atomic_;
      return;
    }
    if (equals_ignore_case(w, "BEGIN")) {
      const std::size_t next = skip_sql_trivia(text_, end, rules_);
      const std::string_view following = word_at(text_, next);
      if (equals_ignore_case(following, "ATOMIC")) {
        atomic_ = 1;
        pos_ = next + following.size();
      }
      return;
    }
    if (copy_ && equals_ignore_case(w, "FROM") &&
        equals_ignore_case(word_at(text_, skip_sql_trivia(text_, end, rules_)), "STDIN")) {
      refuse_copy_from_stdin();
    }
  }

  std::string_view text_;
  const SqlDialectRules& rules_;
  const bool pg_;
  const bool lite_;
  const bool whole_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  std::size_t resume_ = 0;
  bool content_ = false;
  bool line_start_ = true;
  bool copy_ = false;         // PostgreSQL: the statement is a COPY
  bool trigger_ = false;      // SQLite: the statement is CREATE [TEMP] TRIGGER
  std::size_t body_ = 0;      // SQLite: depth inside the trigger's BEGIN ... END
  std::size_t parens_ = 0;    // PostgreSQL: open parentheses
  std::size_t atomic_ = 0;    // PostgreSQL: depth inside BEGIN ATOMIC ... END
  const bool client_delimiter_;
  std::string delimiter_;
  std::string resume_delimiter_;
  std::vector<StatementSlice> out_;
};

}  // namespace

std::size_t sql_word_end(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  while (i < text.size() && (is_identifier_byte(text[i]) || text[i] == '$')) ++i;
  return i;
}

bool starts_with_phrase(std::string_view text, std::size_t pos, std::string_view phrase,
                        const SqlDialectRules& rules) {
  bool first = true;
  std::size_t i = 0;
  while (i < phrase.size()) {
    while (i < phrase.size() && is_ascii_space(phrase[i])) ++i;
    std::size_t j = i;
    while (j < phrase.size() && !is_ascii_space(phrase[j])) ++j;
    if (j == i) break;
    const std::string_view word = phrase.substr(i, j - i);
    if (!first) {
      const std::size_t next = skip_sql_trivia(text, pos, rules);
      if (next == pos) return false;
      pos = next;
    }
    if (pos > text.size() || text.size() - pos < word.size()) return false;
    if (!equals_ignore_case(text.substr(pos, word.size()), word)) return false;
    pos += word.size();
    first = false;
    i = j;
  }
  return pos >= text.size() || !is_identifier_byte(text[pos]);
}

namespace {

struct ServerVersion {
  std::uint32_t number = 0;  // major * 10000 + minor * 100 + patch
  bool mariadb = false;
};

ServerVersion parse_server_version(std::string_view text) {
  ServerVersion out;
  out.mariadb = text.find("MariaDB") != std::string_view::npos || text.find("mariadb") != std::string_view::npos;
  // Old replication prefix of MariaDB servers: "5.5.5-10.11.19-MariaDB".
  if (out.mariadb && text.starts_with("5.5.5-")) text.remove_prefix(6);
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    parts[part] = value;
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  out.number = parts[0] * 10000 + std::min<std::uint32_t>(parts[1], 99) * 100 + std::min<std::uint32_t>(parts[2], 99);
  return out;
}

// Whether the server runs the body of the executable comment [begin, end).
bool executable_comment_runs(std::string_view comment, const ServerVersion& server) {
  std::size_t i = 3;  // after "/*!"
  const bool mariadb_only = comment.starts_with("/*M!");
  if (mariadb_only) {
    if (!server.mariadb) return false;
    i = 4;
  }
  // MySQL reads five digits of version, MariaDB five or six.
  const std::size_t max_digits = server.mariadb ? 6 : 5;
  std::uint32_t gate = 0;
  std::size_t digits = 0;
  while (i < comment.size() && digits < max_digits && comment[i] >= '0' && comment[i] <= '9') {
    gate = gate * 10 + static_cast<std::uint32_t>(comment[i] - '0');
    ++i;
    ++digits;
  }
  if (digits > 0 && server.number < gate) return false;
  std::size_t body_end = comment.size();
  if (comment.ends_with("*/") && body_end >= i + 2) body_end -= 2;
  for (std::size_t j = i; j < body_end; ++j) {
    if (!is_ascii_space(comment[j])) return true;
  }
  return false;
}

}  // namespace

bool mysql_text_runs_nothing(std::string_view text, std::string_view server_version) {
  const auto& rules = sql_dialect_rules(SqlDialect::Mysql);
  std::optional<ServerVersion> server;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (is_ascii_space(c) || c == ';') {
      ++pos;
      continue;
    }
    const auto construct = scan_construct(text, pos, rules);
    if (!construct) return false;
    if (construct->executable) {
      if (!server) server = parse_server_version(server_version);
      if (executable_comment_runs(text.substr(pos, construct->end - pos), *server)) return false;
    } else if (!is_comment(*construct)) {
      return false;
    }
    pos = construct->end;
  }
  return true;
}

std::vector<StatementSlice> split_sql_statement_slices(std::string_view text, SqlDialect dialect) {
  return Splitter(text, sql_dialect_rules(dialect)).run();
}

SqlStatementStream::SqlStatementStream(SqlDialect dialect, bool client_delimiter)
    : rules_(&sql_dialect_rules(dialect)), delimiter_(client_delimiter ? ";" : "") {}

void SqlStatementStream::feed(std::string_view text) { buffer_.append(text); }

void SqlStatementStream::finish() { finished_ = true; }

std::size_t SqlStatementStream::pending_bytes() const { return buffer_.size() - begin_; }

bool SqlStatementStream::needs_input() const {
  if (!ready_.empty() || finished_) return false;
  return pending_bytes() < next_scan_at_;
}

std::optional<std::string> SqlStatementStream::next() {
  while (ready_.empty()) {
    if (done_) return std::nullopt;
    if (!finished_ && pending_bytes() < next_scan_at_) return std::nullopt;
    scan();
  }
  std::string out = std::move(ready_.front());
  ready_.pop_front();
  last_line_ = ready_lines_.front();
  ready_lines_.pop_front();
  return out;
}

void SqlStatementStream::scan() {
  const std::string_view rest = std::string_view(buffer_).substr(begin_);
  Splitter splitter(rest, *rules_, line_start_, finished_, delimiter_);
  std::vector<StatementSlice> slices;
  try {
    slices = splitter.run();
  } catch (const AppError&) {
    // A refusal may rest on the last bytes read ("GO" that is the start of
    // "GOTO", "\restr" of "\restrict"): it stands once the text has gone
    // on well past them, or at the end of the script.
    if (finished_ || (refused_at_ && rest.size() >= *refused_at_ + kRefusalMargin)) throw;
    if (!refused_at_) refused_at_ = rest.size();
    next_scan_at_ = std::max(rest.size() + 1, *refused_at_ + kRefusalMargin);
    return;
  }
  refused_at_.reset();
  std::uint64_t line = rest_line_;
  std::size_t counted = 0;
  auto count_lines_to = [&](std::size_t to) {
    line += static_cast<std::uint64_t>(std::count(rest.begin() + static_cast<std::ptrdiff_t>(counted),
                                                  rest.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    counted = to;
  };
  for (const StatementSlice& s : slices) {
    ready_.emplace_back(rest.substr(s.begin, s.end - s.begin));
    count_lines_to(std::min(skip_sql_trivia(rest, s.begin, *rules_), s.end));
    ready_lines_.push_back(line);
  }
  if (finished_) {
    done_ = true;
    buffer_.clear();
    begin_ = 0;
    return;
  }
  if (splitter.resume() > 0) {
    count_lines_to(splitter.resume());
    rest_line_ = line;
    begin_ += splitter.resume();
    line_start_ = false;
    if (!delimiter_.empty()) delimiter_ = splitter.resume_delimiter();
  }
  // Scan again once the text held has doubled: a statement longer than
  // many pieces is read over a bounded number of times.
  next_scan_at_ = std::max<std::size_t>(2 * pending_bytes(), 1);
  if (begin_ > 0 && begin_ >= buffer_.size() / 2) {
    buffer_.erase(0, begin_);
    begin_ = 0;
  }
}

std::string_view refused_construct(const AppError& error) {
  const std::string_view message = error.message();
  if (!error.has_code(ErrorCode::IMPORT_003) || !message.starts_with(kRefusalStart)) return {};
  const std::string_view rest = message.substr(kRefusalStart.size());
  return rest.substr(0, rest.find("' - "));
}

std::vector<std::string> split_sql_statements(std::string_view text, SqlDialect dialect) {
  std::vector<std::string> out;
  for (const StatementSlice& s : split_sql_statement_slices(text, dialect)) {
    out.emplace_back(text.substr(s.begin, s.end - s.begin));
  }
  return out;
}

}  // namespace korvanest::sql
