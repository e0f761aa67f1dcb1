#include "sql/secret_columns.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "sql/called_functions.hpp"

namespace korvanest::sql {
namespace {

using Kind = NameToken::Kind;

enum class Clause { None, With, Select, From, Other };

// One level of parentheses: a query (the statement, a subquery, a CTE) or
// an expression. A query is transparent when the server follows its
// columns' sources through it: the statement, a derived table, a CTE.
struct Frame {
  bool query = false;
  bool transparent = false;
  Clause clause = Clause::None;
};

// Words that end an alias or a select-list item, or open a clause: never a
// column's or a table's name here.
constexpr std::string_view kKeywords[] = {
    "select", "from",   "where",   "group",    "having",  "order",   "limit", "offset",  "window",    "fetch",
    "for",    "on",     "using",   "returning", "union",  "intersect", "except", "into", "values",    "join",
    "with",   "as",     "distinct", "all",     "by",      "lateral", "inner", "left",    "right",     "full",
    "outer",  "cross",  "natural", "and",      "or",      "not",     "is",    "null",    "in",        "like",
    "ilike",  "between", "case",   "when",     "then",    "else",    "end",   "collate", "escape",    "similar",
    "asc",    "desc",   "nulls",   "over",     "filter",  "within",  "table", "only",    "recursive", "qualify",
    "regexp", "rlike"};
// Words that open a clause where no select-list item stands.
constexpr std::string_view kClauseWords[] = {"where",  "group", "having",    "order", "limit",  "offset",
                                             "window", "fetch", "for",       "on",    "using",  "returning",
                                             "into",   "values", "qualify"};

template <class List>
bool listed(const List& list, std::string_view w) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}
bool keyword(const NameToken& t) { return t.kind == Kind::Name && t.word && listed(kKeywords, t.text); }
bool is_word(const NameToken& t, std::string_view w) { return t.kind == Kind::Name && t.word && t.text == w; }
bool is_punct(const NameToken& t, char c) { return t.kind == Kind::Punct && t.text.size() == 1 && t.text[0] == c; }
bool plain_name(const NameToken& t) { return t.kind == Kind::Name && !keyword(t); }

// Reads the text twice: first for the names of its FROM clauses (tables and
// their aliases), then for the places where secret columns and whole rows
// stand.
class Walk {
 public:
  Walk(const std::vector<NameToken>& tokens, SecretText kind, const std::set<std::string>& secret_relations,
       bool postgres)
      : t_(tokens), kind_(kind), secret_relations_(secret_relations), postgres_(postgres) {}

  std::optional<std::string> run() {
    pass(true);
    return pass(false);
  }

 private:
  std::optional<std::string> pass(bool collect) {
    std::vector<Frame> frames{{true, true, Clause::None}};
    std::optional<std::string> first_mention;
    bool set_operation = false;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      Frame& f = frames.back();
      const NameToken& tok = t_[i];
      if (is_punct(tok, '(')) {
        const bool query = i + 1 < t_.size() && (is_word(t_[i + 1], "select") || is_word(t_[i + 1], "with") ||
                                                 is_word(t_[i + 1], "values") || is_word(t_[i + 1], "table"));
        const bool transparent =
            query && f.query && f.transparent && (f.clause == Clause::From || f.clause == Clause::With);
        frames.push_back({query, transparent, Clause::None});
        continue;
      }
      if (is_punct(tok, ')')) {
        if (frames.size() > 1) frames.pop_back();
        continue;
      }
      if (keyword(tok)) {
        if (!f.query) continue;
        if (tok.text == "select") f.clause = Clause::Select;
        else if (tok.text == "from" || tok.text == "join") f.clause = Clause::From;
        else if (tok.text == "with") f.clause = Clause::With;
        else if (tok.text == "union" || tok.text == "intersect" || tok.text == "except") set_operation = true;
        else if (listed(kClauseWords, tok.text)) f.clause = Clause::Other;
        continue;
      }
      if (collect) {
        if (f.query && f.clause == Clause::From && tok.kind == Kind::Name && !followed_by_call_or_dot(i)) {
          note_from_name(i);
        }
        continue;
      }
      if (is_punct(tok, '*') && !f.query && i >= 2 && is_punct(t_[i - 1], '.')) {
        // t.* inside an expression: the whole row, secret columns and all.
        if (carries_secret(t_[i - 2].text)) {
          return "the whole row of '" + t_[i - 2].text + "', which holds a secret column, inside an expression";
        }
        continue;
      }
      if (tok.kind != Kind::Name || followed_by_call_or_dot(i)) continue;
      if (i > 0 && is_word(t_[i - 1], "as")) continue;  // an alias
      if (f.query && f.clause == Clause::From) continue;
      const bool qualified = i > 0 && is_punct(t_[i - 1], '.');
      if (!qualified && from_names_.contains(tok.text) && carries_secret(tok.text)) {
        return "the whole row of '" + tok.text + "', which holds a secret column";
      }
      if (!is_secret_column_name(tok.text)) continue;
      if (!first_mention) first_mention = tok.text;
      if (kind_ == SecretText::FunctionBody) return "secret column '" + tok.text + "' in a function's body";
      const bool item = f.query && f.transparent && f.clause == Clause::Select && starts_item(i) && ends_item(i);
      if (!item) return "secret column '" + tok.text + "' inside an expression, a condition or a subquery";
      if (kind_ == SecretText::ViewDefinition && renamed(i)) {
        return "secret column '" + tok.text + "' under another name in a view";
      }
      // MySQL and MariaDB name a derived table's or a CTE's column as the
      // source of what reads it (PostgreSQL follows it to the table).
      if (!postgres_ && frames.size() > 1 && renamed(i)) {
        return "secret column '" + tok.text + "' under another name in a derived table or a CTE";
      }
    }
    if (set_operation && first_mention) {
      return "secret column '" + *first_mention + "' in a set operation (UNION, INTERSECT or EXCEPT)";
    }
    return std::nullopt;
  }

  bool followed_by_call_or_dot(std::size_t i) const {
    return i + 1 < t_.size() && (is_punct(t_[i + 1], '(') || is_punct(t_[i + 1], '.'));
  }

  // A table's name, or the alias written after it (AS or not).
  void note_from_name(std::size_t i) {
    from_names_.insert(t_[i].text);
    std::size_t prev = i;
    if (prev > 0 && is_word(t_[prev - 1], "as")) --prev;
    if (prev > 0 && plain_name(t_[prev - 1])) aliases_[t_[i].text] = t_[prev - 1].text;
  }

  bool carries_secret(const std::string& name) const {
    if (!postgres_) return false;
    if (secret_relations_.contains(name)) return true;
    auto it = aliases_.find(name);
    return it != aliases_.end() && secret_relations_.contains(it->second);
  }

  // Preceded (past its qualifiers) by SELECT, DISTINCT, ALL or a comma.
  bool starts_item(std::size_t i) const {
    std::size_t j = i;
    while (j >= 2 && is_punct(t_[j - 1], '.') && t_[j - 2].kind == Kind::Name) j -= 2;
    if (j == 0) return false;
    const NameToken& p = t_[j - 1];
    return is_punct(p, ',') || is_word(p, "select") || is_word(p, "distinct") || is_word(p, "all");
  }

  bool ends_after(std::size_t at) const {
    if (at + 1 >= t_.size()) return true;
    const NameToken& n = t_[at + 1];
    return is_punct(n, ',') || is_punct(n, ')') || is_punct(n, ';') || is_word(n, "from") || is_word(n, "into");
  }
  // Followed by the end of the item: a comma, FROM, INTO, the end, or an alias and then one of those.
  bool ends_item(std::size_t i) const {
    if (ends_after(i)) return true;
    const NameToken& n = t_[i + 1];
    if (is_word(n, "as")) return i + 2 < t_.size() && t_[i + 2].kind == Kind::Name && ends_after(i + 2);
    return plain_name(n) && ends_after(i + 1);
  }
  bool renamed(std::size_t i) const {
    std::size_t alias = i + 1;
    if (alias < t_.size() && is_word(t_[alias], "as")) ++alias;
    return alias < t_.size() && t_[alias].kind == Kind::Name && !keyword(t_[alias]) && t_[alias].text != t_[i].text;
  }

  const std::vector<NameToken>& t_;
  SecretText kind_;
  const std::set<std::string>& secret_relations_;
  bool postgres_;
  std::set<std::string> from_names_;
  std::map<std::string, std::string> aliases_;
};

}  // namespace

bool is_secret_column_name(std::string_view column) {
  const std::string lower = ascii_lower_name(column);
  for (std::string_view part : {"password", "passwd", "secret", "api_key", "apikey", "private_key", "access_key",
                                "access_token", "refresh_token", "auth_token", "authentication_string", "credential"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  // Whole parts of a name such as "user_pwd" or "token".
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = start;
    while (end < lower.size() && ((lower[end] >= 'a' && lower[end] <= 'z') || (lower[end] >= '0' && lower[end] <= '9')))
      ++end;
    const std::string_view part = std::string_view(lower).substr(start, end - start);
    if (part == "pwd" || part == "pw" || part == "pass" || part == "token") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> secret_column_refusal(std::string_view text, ParserDialect dialect, SecretText kind,
                                                 const std::set<std::string>& secret_relations) {
  const auto tokens = read_name_tokens(text, dialect);
  // Only PostgreSQL has row values that a table's name stands for.
  return Walk(tokens, kind, secret_relations, dialect == ParserDialect::Postgresql).run();
}

}  // namespace korvanest::sql
