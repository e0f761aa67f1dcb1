// Recursive descent over the command grammar. Each rule is one member function;
// `rule()` wraps a body with what every rule shares: node building, restoring
// the position on failure and the furthest-failure record for the error text.
//
// Implicit whitespace (and comments) is skipped only by the bodies of normal
// rules, between their elements; atomic and compound-atomic rules never skip.
#include "providers/database/mongodb/command/shell_grammar.hpp"

#include <algorithm>
#include <array>

namespace korvanest::providers::database::mongodb {

namespace {

using R = MongoShellRule;

// Indexed by the numeric value of the rule in shell_rule_name, so the entries must stay in the
// order of the MongoShellRule enumerators.
constexpr std::array<std::string_view, 32> kRuleNames = {
    "EOI",         "query",    "show_cmd",   "show_target", "db_cmd",   "bracket_coll", "dotted",
    "collection",  "method_call", "args",    "value",       "call",     "new_kw",       "object",
    "pair",        "key",      "array",      "string",      "dq_inner", "sq_inner",     "escape",
    "regex",       "regex_body", "regex_flags", "number",   "boolean",  "null",         "bare_ident",
    "ident",       "ident_char", "WHITESPACE", "COMMENT",
};

// Byte length of the character at `pos`: a well-formed UTF-8 sequence, or one
// byte of malformed input so that every byte still counts as some character.
std::size_t char_length(std::string_view in, std::size_t pos) {
  // The lead byte proposes a length, and both the remaining size and the continuation bytes must
  // confirm it. `pos` must be inside the input.
  const auto lead = static_cast<unsigned char>(in[pos]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (pos + n > in.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(in[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return c == '$' || c == '_' || is_alpha(c); }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// Decides which nodes a rule leaves. Normal and Compound keep their own node and those of nested
// rules, Atomic keeps its own but none from inside, and Silent keeps neither. Skipping whitespace
// is up to the bodies, not to this value.
enum class Kind { Normal, Atomic, Compound, Silent };

// Holds one parse from start to end. Rules advance `pos_` and push finished nodes on `nodes_`; a
// failing rule puts both back, while the failure record survives so that the error can point at
// the furthest place reached.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  ShellParseResult run() {
    // A successful query() has gathered the other nodes as its children, so the last node is the
    // whole tree.
    if (query() && !nodes_.empty()) return std::move(nodes_.back());
    return error();
  }

 private:
  // ---- shared machinery -------------------------------------------------

  template <class Body>
  bool rule(R r, Kind kind, Body&& body) {
    // Once the nesting limit is hit, further rules fail at once. This includes eoi(), so query()
    // cannot succeed even if an optional part swallowed the failure.
    if (too_deep_) return false;
    const std::size_t start = pos_;
    const std::size_t mark = nodes_.size();
    // Read before `atomic_` is raised, so an atomic rule still yields its own node while the rules
    // inside it yield none and record no failures.
    const bool yields = kind != Kind::Silent && atomic_ == 0;
    const std::size_t before = yields ? attempts_at(start) : 0;
    const bool suppresses = kind == Kind::Atomic || kind == Kind::Silent;
    if (suppresses) ++atomic_;
    const bool ok = body();
    if (suppresses) --atomic_;
    if (ok) {
      if (yields) {
        ShellNode node{r, start, pos_, {}};
        // Nodes above `mark` were pushed by this body and become the children, in source order;
        // the new node then takes their place on the stack.
        node.children.assign(std::make_move_iterator(nodes_.begin() + static_cast<std::ptrdiff_t>(mark)),
                             std::make_move_iterator(nodes_.end()));
        nodes_.resize(mark);
        nodes_.push_back(std::move(node));
      }
      return true;
    }
    pos_ = start;
    nodes_.resize(mark);
    if (yields && !too_deep_) record_failure(r, start, before);
    return false;
  }

  // The number of entries recorded at `pos`, which is zero unless `pos` is the furthest failure so
  // far. Comparing it before and after a body shows how many its inner rules added.
  std::size_t attempts_at(std::size_t pos) const { return pos == fail_pos_ ? expected_.size() : 0; }

  // The furthest failure and the rules that failed there. A rule whose own
  // failure adds exactly one deeper entry leaves that entry to speak for it.
  void record_failure(R r, std::size_t pos, std::size_t before) {
    // In pair(), a failing key() adds one entry and pair() leaves it, so the error says "key". In
    // key() itself, string() and ident() add two, which are cut back to `before` and replaced by
    // "key".
    const std::size_t now = attempts_at(pos);
    if (now > before && now - before == 1) return;
    if (pos == fail_pos_) {
      expected_.resize(std::min(before, expected_.size()));
    } else if (pos > fail_pos_) {
      expected_.clear();
      fail_pos_ = pos;
    }
    if (pos == fail_pos_) expected_.push_back(r);
  }

  // A group inside a rule body: restores the position and the nodes when it fails.
  template <class Body>
  bool group(Body&& body) {
    const std::size_t start = pos_;
    const std::size_t mark = nodes_.size();
    if (body()) return true;
    pos_ = start;
    nodes_.resize(mark);
    return false;
  }

  bool at_end() const { return pos_ >= in_.size(); }
  // Gives '\0' past the end, so look-ahead needs no bounds check of its own. Where the end has to
  // be told apart from a real zero byte, use at_end().
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0'; }

  bool lit(std::string_view s) {
    if (in_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  bool any() {
    if (at_end()) return false;
    pos_ += char_length(in_, pos_);
    return true;
  }

  // WHITESPACE* (COMMENT WHITESPACE*)*
  void skip() {
    while (whitespace()) {
    }
    // Each turn consumes at least the two opening characters of a comment, so the loop ends. An
    // unterminated block comment fails and is left unread for the next element to stumble on.
    while (group([&] {
      if (!comment()) return false;
      while (whitespace()) {
      }
      return true;
    })) {
    }
  }

  // ---- the rules --------------------------------------------------------

  bool query() {
    return rule(R::query, Kind::Normal, [&] {
      skip();
      if (!show_cmd() && !db_cmd()) return false;
      skip();
      if (lit(";")) {
        // Further semicolons may be separated by whitespace. The last, failing turn gives back the
        // whitespace it skipped, so skip() runs again before the end check.
        while (group([&] { skip(); return lit(";"); })) {
        }
      }
      skip();
      return eoi();
    });
  }

  bool eoi() {
    return rule(R::EOI, Kind::Normal, [&] { return at_end(); });
  }

  bool show_cmd() {
    return rule(R::show_cmd, Kind::Normal, [&] {
      if (!lit("show")) return false;
      skip();
      return show_target();
    });
  }

  bool show_target() {
    return rule(R::show_target, Kind::Normal,
                [&] { return lit("dbs") || lit("databases") || lit("collections"); });
  }

  bool db_cmd() {
    return rule(R::db_cmd, Kind::Normal, [&] {
      if (!lit("db")) return false;
      skip();
      return bracket_coll() || dotted();
    });
  }

  // "." method_call, then further ones each after implicit whitespace.
  bool chained_calls(bool at_least_one) {
    // Shared by the first call and the later ones. The callers differ: bracket_coll() has read no
    // call yet and needs one here, while dotted() has already read its own.
    auto one = [&] {
      if (!lit(".")) return false;
      skip();
      return method_call();
    };
    if (at_least_one && !group(one)) return false;
    while (group([&] { skip(); return one(); })) {
    }
    return true;
  }

  bool bracket_coll() {
    return rule(R::bracket_coll, Kind::Normal, [&] {
      if (!lit("[")) return false;
      skip();
      if (!string()) return false;
      skip();
      if (!lit("]")) return false;
      skip();
      return chained_calls(true);
    });
  }

  bool dotted() {
    return rule(R::dotted, Kind::Normal, [&] {
      if (!lit(".")) return false;
      skip();
      // The collection is optional, and a following "." decides. In `db.users.find()` the group
      // takes `users.`; in `db.stats()` it first reads `stats` as a collection, finds "(" instead
      // of ".", and rolls back so that method_call() reads `stats`.
      group([&] {
        if (!collection()) return false;
        skip();
        return lit(".");
      });
      skip();
      if (!method_call()) return false;
      skip();
      return chained_calls(false);
    });
  }

  bool collection() {
    return rule(R::collection, Kind::Atomic, [&] {
      if (!ident()) return false;
      // Takes a further part only when another "." follows it, which leaves the method name out.
      // In `a.b.find(` the part `.b` is accepted and `.find` is given back, so the collection is
      // `a.b`.
      while (group([&] { return lit(".") && ident() && peek() == '.'; })) {
      }
      return true;
    });
  }

  bool method_call() {
    return rule(R::method_call, Kind::Normal, [&] {
      if (!ident()) return false;
      skip();
      if (!lit("(")) return false;
      skip();
      // The result is ignored because an argument list may be empty; if args() fails it has
      // restored the position, and the closing parenthesis then decides.
      args();
      skip();
      return lit(")");
    });
  }

  bool args() {
    return rule(R::args, Kind::Normal, [&] {
      if (!value()) return false;
      separated_values();
      skip();
      // An optional trailing comma. separated_values() gives back a comma that no value follows,
      // so it is still unread here.
      lit(",");
      return true;
    });
  }

  // ("," value)* after a first value, whitespace allowed around the commas.
  void separated_values() {
    while (group([&] {
      skip();
      if (!lit(",")) return false;
      skip();
      return value();
    })) {
    }
  }

  // Every nested object, array and call argument passes through here, so `depth_` bounds the
  // recursion. The first position past the limit is kept in `deep_pos_`, and the early return
  // stops a later attempt from overwriting it.
  bool value() {
    if (too_deep_) return false;
    if (depth_ >= kShellMaxNesting) {
      too_deep_ = true;
      deep_pos_ = pos_;
      return false;
    }
    ++depth_;
    const bool ok = rule(R::value, Kind::Normal, [&] {
      // The first match wins, so the order matters. call() comes before bare_ident(), which would
      // otherwise take the name and leave "(" unread; boolean() and null_() come before it too, or
      // `true` would become a plain identifier.
      return object() || array() || call() || regex() || string() || number() || boolean() || null_() ||
             bare_ident();
    });
    --depth_;
    return ok;
  }

  bool call() {
    return rule(R::call, Kind::Normal, [&] {
      // Optional, hence the ignored result. In `new Date()` it takes `new`; in `newId()` the check
      // on the following character rejects it and ident() reads the full name.
      new_kw();
      skip();
      if (!ident()) return false;
      skip();
      if (!lit("(")) return false;
      skip();
      args();
      skip();
      return lit(")");
    });
  }

  bool new_kw() {
    return rule(R::new_kw, Kind::Atomic, [&] { return lit("new") && !is_ident_char(peek()); });
  }

  bool object() {
    return rule(R::object, Kind::Normal, [&] {
      if (!lit("{")) return false;
      skip();
      // The group makes the pairs optional for an empty object. A comma with no pair after it is
      // given back by the inner group and picked up below as a trailing one.
      group([&] {
        if (!pair()) return false;
        while (group([&] {
          skip();
          if (!lit(",")) return false;
          skip();
          return pair();
        })) {
        }
        return true;
      });
      skip();
      lit(",");
      skip();
      return lit("}");
    });
  }

  bool pair() {
    return rule(R::pair, Kind::Normal, [&] {
      if (!key()) return false;
      skip();
      if (!lit(":")) return false;
      skip();
      return value();
    });
  }

  bool key() {
    return rule(R::key, Kind::Normal, [&] { return string() || ident(); });
  }

  bool array() {
    return rule(R::array, Kind::Normal, [&] {
      if (!lit("[")) return false;
      skip();
      group([&] {
        if (!value()) return false;
        separated_values();
        return true;
      });
      skip();
      lit(",");
      skip();
      return lit("]");
    });
  }

  bool string() {
    // Compound keeps the inner node, whose span is the text between the quotes, still with its
    // escapes; the span of the string node includes the quotes.
    return rule(R::string, Kind::Compound, [&] {
      return group([&] { return lit("\"") && dq_inner() && lit("\""); }) ||
             group([&] { return lit("'") && sq_inner() && lit("'"); });
    });
  }

  // (escape / !(quote / BACKSLASH) ANY)*
  bool quoted_inner(char quote) {
    for (;;) {
      // Escapes are tried first, so an escaped quote does not end the string. A backslash with
      // nothing after it stops the loop, and the closing quote then fails to match. An empty inner
      // text succeeds.
      if (escape()) continue;
      if (at_end() || peek() == quote || peek() == '\\') return true;
      any();
    }
  }
  bool dq_inner() {
    return rule(R::dq_inner, Kind::Atomic, [&] { return quoted_inner('"'); });
  }
  bool sq_inner() {
    return rule(R::sq_inner, Kind::Atomic, [&] { return quoted_inner('\''); });
  }

  bool escape() {
    return rule(R::escape, Kind::Atomic, [&] { return group([&] { return lit("\\") && any(); }); });
  }

  bool regex() {
    return rule(R::regex, Kind::Compound, [&] {
      return lit("/") && regex_body() && lit("/") && regex_flags();
    });
  }

  // As JavaScript reads a regular expression literal: a slash inside a
  // character class ([/]) does not end it, and neither part may span a line.
  bool regex_body() {
    return rule(R::regex_body, Kind::Atomic, [&] {
      std::size_t taken = 0;
      bool in_class = false;
      for (;; ++taken) {
        // A backslash right before a line terminator is not taken as an escape and ends the body
        // at the check below. Taking escapes before the bracket checks keeps `\[` and `\]` from
        // changing `in_class`.
        if (!at_line_end(1) && escape()) continue;
        if (at_end() || peek() == '\\' || at_line_end(0) || (peek() == '/' && !in_class)) break;
        if (peek() == '[') in_class = true;
        if (peek() == ']') in_class = false;
        any();
      }
      // An empty body fails, so `//` is not a regular expression.
      return taken > 0;
    });
  }

  // A line terminator `ahead` bytes on: LF, CR, U+2028 or U+2029.
  bool at_line_end(std::size_t ahead) const {
    const char c = peek(ahead);
    // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8.
    return c == '\n' || c == '\r' ||
           (c == '\xE2' && peek(ahead + 1) == '\x80' && (peek(ahead + 2) == '\xA8' || peek(ahead + 2) == '\xA9'));
  }

  bool regex_flags() {
    return rule(R::regex_flags, Kind::Atomic, [&] {
      while (is_alpha(peek())) ++pos_;
      return true;
    });
  }

  bool digits() {
    const std::size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    return pos_ > start;
  }

  bool number() {
    return rule(R::number, Kind::Atomic, [&] {
      lit("-");
      if (!digits()) return false;
      // Fraction and exponent are separate groups, so an incomplete one is given back: `1e+`
      // matches as `1` and leaves `e+` for the next rule.
      group([&] { return lit(".") && digits(); });
      group([&] {
        if (peek() != 'e' && peek() != 'E') return false;
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        return digits();
      });
      return true;
    });
  }

  bool boolean() {
    // The check on the next character keeps a longer name such as `trueish` from being split;
    // bare_ident() takes it whole instead.
    return rule(R::boolean, Kind::Atomic,
                [&] { return (lit("true") || lit("false")) && !is_ident_char(peek()); });
  }

  bool null_() {
    return rule(R::null, Kind::Atomic, [&] { return lit("null") && !is_ident_char(peek()); });
  }

  bool bare_ident() {
    return rule(R::bare_ident, Kind::Atomic, [&] { return ident(); });
  }

  bool ident() {
    return rule(R::ident, Kind::Atomic, [&] {
      if (!is_ident_start(peek())) return false;
      // Moving one byte is enough, as the accepted characters are all ASCII.
      ++pos_;
      while (is_ident_char(peek())) ++pos_;
      return true;
    });
  }

  bool whitespace() {
    return rule(R::WHITESPACE, Kind::Silent, [&] {
      const char c = peek();
      if (at_end() || (c != ' ' && c != '\t' && c != '\r' && c != '\n')) return false;
      ++pos_;
      return true;
    });
  }

  bool comment() {
    return rule(R::COMMENT, Kind::Silent, [&] {
      if (lit("//")) {
        while (!at_end() && peek() != '\n') any();
        return true;
      }
      if (!lit("/*")) return false;
      while (!at_end() && !(peek() == '*' && peek(1) == '/')) any();
      return lit("*/");
    });
  }

  // ---- the error --------------------------------------------------------

  ShellSyntaxError error() const {
    ShellSyntaxError e;
    e.position = too_deep_ ? deep_pos_ : fail_pos_;
    if (too_deep_) {
      e.message = "nesting deeper than " + std::to_string(kShellMaxNesting) + " levels";
    } else {
      e.expected = expected_;
      // std::unique drops only neighbouring duplicates, so the list is sorted first; the names
      // then appear in enumerator order.
      std::sort(e.expected.begin(), e.expected.end());
      e.expected.erase(std::unique(e.expected.begin(), e.expected.end()), e.expected.end());
    }
    place(e);
    return e;
  }

  // Line, column and the shown line of the error position.
  void place(ShellSyntaxError& e) const {
    // Only breaks before the position raise the line number, so an error sitting on a line feed
    // belongs to the line it ends.
    const std::size_t at = std::min(e.position, in_.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at;) {
      if (in_[i] == '\n') {
        ++e.line;
        line_start = i + 1;
      }
      i += char_length(in_, i);
    }
    std::size_t line_end = in_.find('\n', line_start);
    line_end = line_end == std::string_view::npos ? in_.size() : line_end + 1;
    const std::string_view line = in_.substr(line_start, line_end - line_start);
    // When the error is on the line break itself, the break is shown as visible symbols so the
    // caret has something to point at; otherwise its characters are dropped from the shown line.
    const bool on_break = at < in_.size() && (in_[at] == '\n' || (in_[at] == '\r' && at + 1 < in_.size() &&
                                                                  in_[at + 1] == '\n'));
    for (const char c : line) {
      if (c == '\r') {
        if (on_break) e.line_text += "\u240D";
      } else if (c == '\n') {
        if (on_break) e.line_text += "\u240A";
      } else {
        e.line_text += c;
      }
    }
    // Columns count characters; the CR of a CR LF pair belongs to the break.
    for (std::size_t i = line_start; i < at;) {
      const bool cr_of_break = in_[i] == '\r' && i + 1 < in_.size() && in_[i + 1] == '\n';
      if (!cr_of_break) ++e.column;
      i += char_length(in_, i);
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  // A stack: finished nodes wait here until the enclosing rule collects them.
  std::vector<ShellNode> nodes_;
  std::size_t fail_pos_ = 0;
  std::vector<R> expected_;
  // How many Atomic or Silent rules are open; nodes and failures are kept only while it is zero.
  int atomic_ = 0;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::size_t deep_pos_ = 0;
};

std::string expected_text(const std::vector<MongoShellRule>& rules) {
  std::string out = "expected ";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Gives "a", "a or b" and "a, b, or c" for one, two and three rules.
    if (i > 0) out += rules.size() == 2 ? " or " : (i + 1 == rules.size() ? ", or " : ", ");
    out += shell_rule_name(rules[i]);
  }
  return out;
}

}  // namespace

std::string_view shell_rule_name(MongoShellRule rule) { return kRuleNames[static_cast<std::size_t>(rule)]; }

std::string ShellSyntaxError::to_string() const {
  const std::string number = std::to_string(line);
  const std::string pad(number.size(), ' ');
  // The underline: a tab stays a tab so the caret lines up under the shown text.
  std::string underline;
  std::size_t count = 0;
  // Columns start at 1, so column 4 puts three characters before the caret and column 1 none.
  for (std::size_t i = 0; i < line_text.size() && count + 1 < column;) {
    const char c = line_text[i];
    underline += c == '\t' ? '\t' : ' ';
    ++count;
    i += char_length(line_text, i);
  }
  // Fills up with spaces when the column lies beyond the shown text, as at the end of the input.
  while (count + 1 < column) {
    underline += ' ';
    ++count;
  }
  std::string out;
  out += pad + "--> " + number + ":" + std::to_string(column) + "\n";
  out += pad + " |\n";
  out += number + " | " + line_text + "\n";
  out += pad + " | " + underline + "^---\n";
  out += pad + " |\n";
  // A set message, as for too deep nesting, replaces the list of expected rules.
  out += pad + " = " + (message.empty() ? expected_text(expected) : message);
  return out;
}

// Nodes carry byte offsets rather than text, so the caller needs the same `text` to read what they
// cover.
ShellParseResult parse_shell_statement(std::string_view text) { return Parser(text).run(); }

}  // namespace korvanest::providers::database::mongodb
