#include "providers/backup_restore/utils/psql_script_scan.hpp"

#include <algorithm>
#include <set>

#include "sql/sql_lexer.hpp"

namespace korvanest::providers::backup_restore {
namespace {

namespace sql = korvanest::sql;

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
  // psql reads a name up to the first byte that is no letter, digit or "_".
  if (line.size() <= name.size() || (line[name.size()] != ' ' && line[name.size()] != '\t')) return false;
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
// What a statement does to standard_conforming_strings.
enum class StringRule { Untouched, On, Off, Unknown };

// How many times the readings may split on a switch they cannot follow.
constexpr int kMaxSplits = 16;
// How deep readings may run inside one another (one per new session).
constexpr int kMaxNesting = 200;

const sql::SqlDialectRules& rules_for(bool escaping) {
  static const sql::SqlDialectRules standard = sql::sql_dialect_rules(sql::SqlDialect::Postgresql);
  static const sql::SqlDialectRules escapes = [] {
    sql::SqlDialectRules r = standard;
    r.backslash_escapes = true;
    return r;
  }();
  return escaping ? escapes : standard;
}

// A statement that may leave psql reading the rest in an encoding whose
// second bytes can be ASCII, the first one found: its offset in the whole
// script and its first words.
using EncodingNote = std::optional<std::pair<std::size_t, std::string>>;

// Client encodings of two-byte characters whose second byte can be a quote
// or a backslash, as the server spells them and their aliases (compared
// without case, "_" and "-").
bool ascii_second_byte_encoding(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  for (std::string_view unsafe : {"sjis", "shiftjis", "mskanji", "win932", "windows932", "shiftjis2004", "big5",
                                  "win950", "windows950", "gbk", "win936", "windows936", "cp936", "gb18030", "uhc",
                                  "win949", "windows949", "johab"}) {
    if (key == unsafe) return true;
  }
  return false;
}

class Reader {
 public:
  // `follow`: whether the reading follows the script's own switches; a
  // reading that does not keeps its rule to the end.
  // Where a reading already went from (its offset in the whole script and
  // its rule): a second reading from the same place would find the same.
  using Starts = std::set<std::pair<std::size_t, bool>>;

  Reader(std::string_view text, bool escaping, std::string_view target, int& splits, Starts& starts,
         EncodingNote& encoding, std::size_t origin = 0, bool follow = true)
      : full_(text), escaping_(escaping), rules_(&rules_for(escaping)), target_(target), lexer_(text, *rules_),
        splits_(splits), starts_(starts), encoding_(encoding), origin_(origin), follow_(follow) {}

  PsqlScriptScan run() {
    sql::Token t;
    while (!scan_.refused && !done_ && lexer_.next(t)) {
      t.begin += base_;
      t.end += base_;
      step(t);
    }
    if (!scan_.refused && !done_) check_encoding();  // a last statement without ";"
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
    lexer_ = sql::SqlLexer(full_.substr(pos), *rules_);
  }

  // The rest of the script read as well under the other string rule (a
  // switch whose outcome the text does not settle); its refusal is ours.
  // `counted`: a split of a switch this scan cannot follow (bounded by
  // kMaxSplits); new sessions are bounded by their places instead. Each
  // reading runs inside the one it split from: their nesting is bounded too.
  void split_at(std::size_t pos, bool follow, bool counted = true) {
    if ((counted && ++splits_ > kMaxSplits) || nesting_ >= kMaxNesting) {
      refuse(pos, "SET standard_conforming_strings");
      return;
    }
    Reader other_reader(full_.substr(pos), !escaping_, target_, splits_, starts_, encoding_, origin_ + pos, follow);
    other_reader.nesting_ = nesting_ + 1;
    PsqlScriptScan other = other_reader.run();
    if (other.refused) scan_.refused = {{line_of(pos) + other.refused->first - 1, other.refused->second}};
  }

  // From here on either rule may hold at any statement's end, set in ways
  // the text does not show (a function, a trigger, a DO block, a new
  // session): the rest is read under each rule throughout, as a reading
  // that switched part-way finds nothing that one of those two misses.
  void stop_following(std::size_t pos) {
    if (!follow_) return;
    follow_ = false;
    split_at(pos, false);
  }

  // psql lexes what follows a statement under the rule the server then has:
  // a SET of standard_conforming_strings changes how the rest is read.
  // With ON_ERROR_STOP a SET that fails ends the script, so a plain SET is
  // followed; SET LOCAL, RESET, DEFAULT, set_config and a rollback after a
  // switch may leave either rule, and the rest is read both ways.
  void after_statement(std::size_t end) {
    if (!follow_) return;
    if (set_config_argument_) runs_code_ = true;  // set_config without its argument read
    const StringRule rule = string_rule();
    if (rule == StringRule::Unknown || runs_code_) {
      stop_following(end);
      return;
    }
    const bool rollback = !statement_.empty() && (sql::equals_ignore_case(statement_[0], "ROLLBACK") ||
                                                  sql::equals_ignore_case(statement_[0], "ABORT"));
    if (rollback && switched_) {
      split_at(end, true);
      return;
    }
    if (rule == StringRule::Untouched) return;
    const bool escaping = rule == StringRule::Off;
    if (escaping == escaping_) return;
    escaping_ = escaping;
    switched_ = true;
    rules_ = &rules_for(escaping);
    resume_at(end);
  }

  StringRule string_rule() const {
    if (!mentions_rule_) return StringRule::Untouched;
    // SET [SESSION] standard_conforming_strings {= | TO} value
    std::size_t i = 0;
    if (statement_.size() < 4 || !sql::equals_ignore_case(statement_[i++], "SET")) return StringRule::Unknown;
    if (sql::equals_ignore_case(statement_[i], "SESSION")) ++i;
    if (statement_.size() != i + 3 || !sql::equals_ignore_case(statement_[i], "standard_conforming_strings")) {
      return StringRule::Unknown;
    }
    if (statement_[i + 1] != "=" && !sql::equals_ignore_case(statement_[i + 1], "TO")) return StringRule::Unknown;
    std::string value(statement_[i + 2]);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    for (std::string_view on : {"on", "true", "yes", "1"}) {
      if (sql::equals_ignore_case(value, on)) return StringRule::On;
    }
    for (std::string_view off : {"off", "false", "no", "0"}) {
      if (sql::equals_ignore_case(value, off)) return StringRule::Off;
    }
    return StringRule::Unknown;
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
    if (statement_begin_ == std::string_view::npos) statement_begin_ = t.begin;
    note_word(t.kind == sql::TokenKind::Word ? s : std::string_view{});
    note_token(s);
  }

  void note_token(std::string_view s) {
    if (statement_.size() < 8) statement_.push_back(s);
    ++tokens_;
    std::string_view bare = s;
    if (bare.size() >= 2 && (bare.front() == '"' || bare.front() == '\'')) bare = bare.substr(1, bare.size() - 2);
    if (sql::equals_ignore_case(bare, "standard_conforming_strings")) {
      mentions_rule_ = true;
    } else if (contains_ignore_case(s, "standard_conforming_strings")) {
      runs_code_ = true;  // inside a body or a longer text: not a switch this scan reads
    }
    note_config(s);
    note_encoding(s);
    // U&"..." names may spell anything.
    if (tokens_ >= 2 && s == "&" && (previous_token_ == "U" || previous_token_ == "u")) runs_code_ = true;
    if (tokens_ == 1) {
      for (std::string_view word : {"DO", "CALL", "EXECUTE", "PREPARE", "LOAD", "RESET", "DISCARD"}) {
        if (sql::equals_ignore_case(s, word)) runs_code_ = true;
      }
      creates_ = sql::equals_ignore_case(s, "CREATE") || sql::equals_ignore_case(s, "ALTER");
    } else if (creates_) {
      for (std::string_view word : {"FUNCTION", "PROCEDURE", "TRIGGER", "RULE", "EXTENSION", "AGGREGATE",
                                    "OPERATOR", "CAST", "LANGUAGE", "TRANSFORM", "EVENT"}) {
        if (sql::equals_ignore_case(s, word)) runs_code_ = true;
      }
    }
    previous_token_ = s;
  }

  // What may change the client encoding psql lexes by: a name holding
  // client_encoding, SET NAMES, a string or body that speaks of an encoding
  // (a DO block, EXECUTE, set_config), a setting named by anything but a
  // plain literal. Only a plain SET to a literal is judged by its value.
  void note_encoding(std::string_view s) {
    if (contains_ignore_case(s, "client_encoding")) encoding_mentioned_ = true;
    const bool text = !s.empty() && (s.front() == '\'' || s.front() == '$' || s.back() == '\'');
    if (text && contains_ignore_case(s, "encoding")) encoding_mentioned_ = true;
    if (tokens_ == 2 && sql::equals_ignore_case(previous_token_, "SET") && sql::equals_ignore_case(s, "NAMES")) {
      encoding_mentioned_ = true;
    }
    // RESET ALL, DISCARD ALL: back to the session's first encoding, unseen.
    if (tokens_ == 2 && sql::equals_ignore_case(s, "ALL") &&
        (sql::equals_ignore_case(previous_token_, "RESET") || sql::equals_ignore_case(previous_token_, "DISCARD"))) {
      encoding_mentioned_ = true;
    }
  }

  // SET [SESSION | LOCAL] client_encoding {= | TO} value, or SET NAMES value,
  // to an encoding whose bytes the scan reads as psql does.
  bool plain_safe_encoding_set() const {
    const auto& t = statement_;
    std::size_t i = 0;
    if (t.empty() || !sql::equals_ignore_case(t[i++], "SET")) return false;
    if (i < t.size() && (sql::equals_ignore_case(t[i], "SESSION") || sql::equals_ignore_case(t[i], "LOCAL"))) ++i;
    if (i >= t.size()) return false;
    if (sql::equals_ignore_case(t[i], "NAMES")) {
      ++i;
    } else if (sql::equals_ignore_case(t[i], "client_encoding") && i + 1 < t.size() &&
               (t[i + 1] == "=" || sql::equals_ignore_case(t[i + 1], "TO"))) {
      i += 2;
    } else {
      return false;
    }
    if (i + 1 != tokens_ || i >= t.size()) return false;
    std::string_view value = t[i];
    // DEFAULT: whatever the session started with, which the text does not show.
    if (sql::equals_ignore_case(value, "DEFAULT")) return false;
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    for (char c : value) {
      if (!is_key_char(c) && c != '_' && c != '-') return false;
    }
    return !value.empty() && !ascii_second_byte_encoding(value);
  }

  void check_encoding() {
    if (encoding_ || !(encoding_mentioned_ || setting_computed_)) return;
    if (!setting_computed_ && plain_safe_encoding_set()) return;
    std::string first;
    for (std::size_t i = 0; i < statement_.size() && i < 4; ++i) first += (i ? " " : "") + std::string(statement_[i]);
    encoding_ = {{origin_ + statement_begin_, first}};
  }

  static bool contains_ignore_case(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
      if (sql::equals_ignore_case(text.substr(i, word.size()), word)) return true;
    }
    return false;
  }

  // A name holding "config" may change the rule (set_config), except
  // pg_dump's SELECT pg_catalog.set_config('search_path', '', false): a call
  // naming another setting by a plain literal.
  void note_config(std::string_view s) {
    const std::size_t at = tokens_ - 1;  // this token's index in the statement
    if (set_config_argument_ && at == set_config_argument_ + 1) {
      // The literal is the whole argument.
      set_config_argument_ = 0;
      if (s != ",") runs_code_ = setting_computed_ = true;
      return;
    }
    if (set_config_argument_ && at == set_config_argument_) {
      const bool plain = s.size() >= 2 && s.front() == '\'' && s.find('\\') == std::string_view::npos;
      if (!plain) setting_computed_ = true;
      if (!plain || contains_ignore_case(s, "standard_conforming_strings")) runs_code_ = true;
      return;
    }
    if (set_config_argument_ && at == set_config_argument_ - 1 && s != "(") runs_code_ = true;
    if (!contains_ignore_case(s, "config")) return;
    const auto& t = statement_;
    const bool call_of_pg_dump = sql::equals_ignore_case(s, "set_config") && !t.empty() &&
                                 sql::equals_ignore_case(t[0], "SELECT") &&
                                 (at == 1 || (at == 3 && sql::equals_ignore_case(t[1], "pg_catalog") && t[2] == "."));
    if (call_of_pg_dump) {
      set_config_argument_ = at + 2;
    } else {
      runs_code_ = true;
      if (contains_ignore_case(s, "set_config")) setting_computed_ = true;
    }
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
    statement_.clear();
    encoding_mentioned_ = setting_computed_ = false;
    statement_begin_ = std::string_view::npos;
    mentions_rule_ = false;
    runs_code_ = false;
    creates_ = false;
    tokens_ = 0;
    previous_token_ = {};
    set_config_argument_ = 0;
    words_ = 0;
    depth_ = 0;
    copy_ = copy_in_ = false;
    previous_ = {};
  }

  void end_statement(std::size_t end) {
    check_encoding();
    const bool copy_in = copy_in_;
    if (!copy_in) {
      after_statement(end);
      reset_statement();
      return;
    }
    reset_statement();
    // The rest of the COPY line is read as statements too (psql may run it
    // after the data). The data starts on the next line and ends at the
    // first line beginning "\." (psql ends there or later, never earlier).
    const std::size_t rest_end = line_end(end);
    PsqlScriptScan rest =
        Reader(full_.substr(end, rest_end - end), escaping_, target_, splits_, starts_, encoding_, origin_ + end, false)
            .run();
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
    // A new session starts under the server's rule, whichever it is.
    const std::string name = command_name(trim_blanks(line));
    if (follow_ && (name == "\\connect" || name == "\\c")) {
      if (!starts_.insert({origin_ + eol, escaping_}).second) {
        done_ = true;  // another reading goes on from here under this rule
        return;
      }
      if (starts_.insert({origin_ + eol, !escaping_}).second) split_at(eol, true, false);
    }
  }

  std::string_view full_;
  bool escaping_;
  const sql::SqlDialectRules* rules_;
  std::string_view target_;
  sql::SqlLexer lexer_;
  int& splits_;
  Starts& starts_;
  EncodingNote& encoding_;
  std::size_t origin_;
  bool done_ = false;
  int nesting_ = 0;  // readings this one runs inside
  bool switched_ = false;  // a SET changed the rule this reading started with
  // The statement's first tokens, and whether it names the string rule.
  std::vector<std::string_view> statement_;
  bool mentions_rule_ = false;
  bool follow_ = true;
  // The statement may run code or name the rule in a way not read here.
  bool runs_code_ = false;
  bool creates_ = false;
  std::size_t tokens_ = 0;
  std::string_view previous_token_;
  std::size_t set_config_argument_ = 0;  // index of set_config's first argument, 0 when none
  bool encoding_mentioned_ = false;
  bool setting_computed_ = false;  // set_config of a setting not named by a plain literal
  std::size_t statement_begin_ = std::string_view::npos;
  std::size_t base_ = 0;  // where the lexer's text starts
  PsqlScriptScan scan_;
  std::size_t words_ = 0;
  std::size_t depth_ = 0;
  bool copy_ = false;
  bool copy_in_ = false;
  std::string_view previous_;
};

std::uint64_t line_at(std::string_view script, std::size_t pos) {
  return 1 + static_cast<std::uint64_t>(std::count(script.begin(), script.begin() + std::min(pos, script.size()), '\n'));
}

}  // namespace

PsqlScriptScan scan_psql_script(std::string_view script, std::string_view target) {
  // The server's rule at the start is not known: the script is read from
  // either, each reading following the script's own switches.
  int splits = 0;
  Reader::Starts starts;
  EncodingNote encoding;
  PsqlScriptScan first = Reader(script, false, target, splits, starts, encoding).run();
  if (!first.refused) {
    PsqlScriptScan second = Reader(script, true, target, splits, starts, encoding).run();
    if (second.refused) {
      first.refused = second.refused;
      first.allowed_lines.clear();
    }
  }
  if (const auto nul = script.find('\0'); nul != std::string_view::npos) first.nul_byte_line = line_at(script, nul);
  if (encoding) first.encoding_change = {{line_at(script, encoding->first), encoding->second}};
  return first;
}

std::optional<std::string> psql_script_refusal(const PsqlScriptScan& scan, bool psql_restricted) {
  if (scan.refused) {
    if (scan.refused->second.rfind('\\', 0) != 0) {
      return "The script changes how psql reads its strings (standard_conforming_strings, new sessions) too often "
             "to be checked (line " +
             std::to_string(scan.refused->first) + "). Nothing was restored.";
    }
    return "The script holds the psql command " + scan.refused->second + " on line " +
           std::to_string(scan.refused->first) +
           "; plain scripts are restored only with the backslash lines pg_dump writes (\\restrict, \\unrestrict, "
           "\\connect to the target database). Nothing was restored.";
  }
  // psql in restricted mode refuses every backslash command itself,
  // however it reads the bytes around them.
  if (psql_restricted) return std::nullopt;
  if (scan.nul_byte_line) {
    return "The script holds a NUL byte on line " + std::to_string(*scan.nul_byte_line) +
           ", where psql would end the line; this psql cannot be told to refuse backslash commands itself (it has "
           "no \\restrict), so the script is not restored. Nothing was restored.";
  }
  if (scan.encoding_change) {
    return "The script changes the client encoding on line " + std::to_string(scan.encoding_change->first) + " (" +
           scan.encoding_change->second +
           ") in a way that can make psql read quotes and backslashes where the check does not; this psql cannot be "
           "told to refuse backslash commands itself (it has no \\restrict), so the script is not restored. Nothing "
           "was restored.";
  }
  return std::nullopt;
}

}  // namespace korvanest::providers::backup_restore
