#include "providers/backup_restore/utils/psql_script_scan.hpp"

#include <algorithm>

#include "providers/database/utils/sql/sql_lexer.hpp"

namespace korvanest::providers::backup_restore {
namespace {

namespace sql = providers::database::utils::sql;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The command's name as psql reads it: the letters after the backslash, or
// the one other byte there (\! \? \;).
std::string command_name(std::string_view line) {
  std::string name = "\\";
  std::size_t i = 1;
  while (i < line.size() && is_letter(line[i]) && name.size() < 24) name += line[i++];
  if (name.size() == 1 && i < line.size() && static_cast<unsigned char>(line[i]) > ' ') name += line[i];
  return name;
}

// A "..." argument with "" for a quote inside, as pg_dump quotes names.
std::optional<std::string> unquote_identifier(std::string_view arg) {
  if (arg.size() < 2 || arg.front() != '"' || arg.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < arg.size(); ++i) {
    if (arg[i] == '"') {
      if (i + 2 >= arg.size() || arg[i + 1] != '"') return std::nullopt;
      ++i;
    }
    out += arg[i];
  }
  return out;
}

// The value of a "dbname=..." connection string: bare, or '...' with
// backslash before a quote or backslash.
std::optional<std::string> connstr_dbname(std::string_view conn) {
  constexpr std::string_view kKey = "dbname=";
  if (conn.substr(0, kKey.size()) != kKey) return std::nullopt;
  std::string_view v = conn.substr(kKey.size());
  if (v.empty()) return std::nullopt;
  if (v.front() != '\'') {
    for (char c : v) {
      if (c == ' ' || c == '\'' || c == '\\') return std::nullopt;
    }
    return std::string(v);
  }
  if (v.size() < 2 || v.back() != '\'') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    char c = v[i];
    if (c == '\\') {
      if (i + 2 >= v.size()) return std::nullopt;
      c = v[++i];
    } else if (c == '\'') {
      return std::nullopt;
    }
    out += c;
  }
  return out;
}

// The lines pg_dump writes: "\restrict KEY", "\unrestrict KEY", and
// "\connect NAME" / "\connect -reuse-previous=on "dbname=..."" to the target.
bool allowed_line(std::string_view line, std::string_view target) {
  line = trim_blanks(line);
  const std::string name = command_name(line);
  std::string_view rest = trim_blanks(line.substr(name.size()));
  if (name == "\\restrict" || name == "\\unrestrict") {
    if (rest.empty()) return false;
    for (char c : rest) {
      if (!is_key_char(c)) return false;
    }
    return true;
  }
  if (name != "\\connect" && name != "\\c") return false;
  constexpr std::string_view kReuse = "-reuse-previous=on ";
  if (rest.substr(0, kReuse.size()) == kReuse) {
    auto conn = unquote_identifier(trim_blanks(rest.substr(kReuse.size())));
    if (!conn) return false;
    auto db = connstr_dbname(*conn);
    return db && *db == target;
  }
  if (!rest.empty() && rest.front() == '"') {
    auto db = unquote_identifier(rest);
    return db && *db == target;
  }
  for (char c : rest) {
    if (!(is_key_char(c) || c == '_' || c == '.')) return false;
  }
  return !rest.empty() && rest == target;
}

// One reading of the script under one set of string rules. Positions are
// offsets in the whole script; the lexer is restarted past each backslash
// line and each COPY's data, where psql too goes on at a line start.
class Reader {
 public:
  Reader(std::string_view text, const sql::SqlDialectRules& rules, std::string_view target)
      : full_(text), rules_(rules), target_(target), lexer_(text, rules) {}

  PsqlScriptScan run() {
    sql::Token t;
    while (!scan_.refused && lexer_.next(t)) {
      t.begin += base_;
      t.end += base_;
      step(t);
    }
    return std::move(scan_);
  }

 private:
  std::size_t line_end(std::size_t pos) const {
    const std::size_t lf = full_.find('\n', pos);
    return lf == std::string_view::npos ? full_.size() : lf;
  }
  std::uint64_t line_of(std::size_t pos) const {
    std::uint64_t n = 1;
    for (std::size_t i = 0; i < pos; ++i) n += full_[i] == '\n';
    return n;
  }
  bool at_line_start(std::size_t pos) const {
    std::size_t i = pos;
    while (i > 0 && (full_[i - 1] == ' ' || full_[i - 1] == '\t')) --i;
    return i == 0 || full_[i - 1] == '\n';
  }
  void resume_at(std::size_t pos) {
    base_ = pos;
    lexer_ = sql::SqlLexer(full_.substr(pos), rules_);
  }
  void refuse(std::size_t pos, std::string name) { scan_.refused = {{line_of(pos), std::move(name)}}; }

  void step(const sql::Token& t) {
    const std::string_view s = full_.substr(t.begin, t.end - t.begin);
    if (t.is_trivia()) return;
    if (t.kind == sql::TokenKind::Punct && s == "\\") {
      backslash(t.begin);
      return;
    }
    if (t.kind == sql::TokenKind::Punct && s == "(") ++depth_;
    if (t.kind == sql::TokenKind::Punct && s == ")" && depth_ > 0) --depth_;
    if (t.kind == sql::TokenKind::Punct && s == ";" && depth_ == 0) {
      end_statement(t.end);
      return;
    }
    note_word(t.kind == sql::TokenKind::Word ? s : std::string_view{});
  }

  // Follows the words of a statement far enough to know a COPY ... FROM
  // stdin: its data lines follow the statement and end at a "\." line.
  void note_word(std::string_view word) {
    if (words_ == 0) copy_ = sql::equals_ignore_case(word, "COPY");
    ++words_;
    if (copy_ && depth_ == 0 && sql::equals_ignore_case(previous_, "FROM") && sql::equals_ignore_case(word, "STDIN")) {
      copy_in_ = true;
    }
    previous_ = word;
  }

  void reset_statement() {
    words_ = 0;
    depth_ = 0;
    copy_ = copy_in_ = false;
    previous_ = {};
  }

  void end_statement(std::size_t end) {
    const bool copy_in = copy_in_;
    reset_statement();
    if (!copy_in) return;
    // The rest of the COPY line is read as statements too (psql may run it
    // after the data). The data starts on the next line and ends at the
    // first line beginning "\." (psql ends there or later, never earlier).
    const std::size_t rest_end = line_end(end);
    PsqlScriptScan rest = Reader(full_.substr(end, rest_end - end), rules_, target_).run();
    if (rest.refused) {
      scan_.refused = {{line_of(end) + rest.refused->first - 1, rest.refused->second}};
      return;
    }
    std::size_t pos = rest_end;
    while (pos < full_.size()) {
      const std::size_t start = pos + 1;
      if (start < full_.size() && full_.compare(start, 2, "\\.") == 0) {
        pos = line_end(start);
        break;
      }
      pos = line_end(start);
    }
    resume_at(std::min(pos, full_.size()));
  }

  void backslash(std::size_t pos) {
    const std::size_t eol = line_end(pos);
    const std::string_view line = full_.substr(pos, eol - pos);
    if (!at_line_start(pos) || !allowed_line(line, target_)) {
      refuse(pos, command_name(line));
      return;
    }
    std::size_t begin = pos;
    while (begin > 0 && full_[begin - 1] != '\n') --begin;
    scan_.allowed_lines.emplace_back(begin, eol < full_.size() ? eol + 1 : eol);
    reset_statement();
    resume_at(eol);
  }

  std::string_view full_;
  const sql::SqlDialectRules& rules_;
  std::string_view target_;
  sql::SqlLexer lexer_;
  std::size_t base_ = 0;  // where the lexer's text starts
  PsqlScriptScan scan_;
  std::size_t words_ = 0;
  std::size_t depth_ = 0;
  bool copy_ = false;
  bool copy_in_ = false;
  std::string_view previous_;
};

}  // namespace

PsqlScriptScan scan_psql_script(std::string_view script, std::string_view target) {
  const auto& standard = sql::sql_dialect_rules(sql::SqlDialect::Postgresql);
  sql::SqlDialectRules escaping = standard;
  escaping.backslash_escapes = true;
  PsqlScriptScan first = Reader(script, standard, target).run();
  if (first.refused) return first;
  PsqlScriptScan second = Reader(script, escaping, target).run();
  if (second.refused) {
    first.refused = second.refused;
    first.allowed_lines.clear();
  }
  return first;
}

std::optional<std::string> psql_script_refusal(const PsqlScriptScan& scan) {
  if (!scan.refused) return std::nullopt;
  return "The script holds the psql command " + scan.refused->second + " on line " +
         std::to_string(scan.refused->first) +
         "; plain scripts are restored only with the backslash lines pg_dump writes (\\restrict, \\unrestrict, "
         "\\connect to the target database). Nothing was restored.";
}

}  // namespace korvanest::providers::backup_restore
