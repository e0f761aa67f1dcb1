/*
 * Turns SQL text into a list of statement records, by recursive descent over a token array rather
 * than by building a full syntax tree. parse_sql() creates a Parser, whose run() tokenizes the
 * text, pairs the parentheses and then feeds each stretch between semicolons to parse_statement().
 * From there queries go down through parse_query(), parse_set_expr() and parse_primary(), while
 * scan_clause() and scan_group() skim over expressions and note only facts such as INTO, row locks
 * and nested data changes. Those facts flow back up through merge_flags(). Text that cannot be
 * placed makes the whole call return nullopt, never a partial list.
 */
#include "sql/sql_parser.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "sql/sql_lexer.hpp"

namespace korvanest::sql {

// Set operations nest to the left; take the chain apart iteratively so that a
// long UNION chain cannot exhaust the stack.
QueryBody::~QueryBody() {
  // Holds bodies whose children must still be detached. Only left and right are flattened here; a
  // nested query is destroyed recursively, which stays shallow because the parser limits nesting
  // depth.
  std::vector<std::unique_ptr<QueryBody>> pending;
  if (left) pending.push_back(std::move(left));
  if (right) pending.push_back(std::move(right));
  while (!pending.empty()) {
    // The popped body gives up its children before its own destructor runs at the end of the pass,
    // so that destructor finds nothing left to walk.
    std::unique_ptr<QueryBody> body = std::move(pending.back());
    pending.pop_back();
    if (body->left) pending.push_back(std::move(body->left));
    if (body->right) pending.push_back(std::move(body->right));
  }
}

namespace {

// Statement keywords of SQL Server, where statements need no ";" between them.
constexpr std::array<std::string_view, 50> kMssqlStatementWords{
    "ALTER",      "BACKUP",   "BEGIN",     "BREAK",      "BULK",     "CHECKPOINT", "CLOSE",      "COMMIT",
    "CONTINUE",   "CREATE",   "DBCC",      "DEALLOCATE", "DECLARE",  "DELETE",     "DENY",       "DROP",
    "EXEC",       "EXECUTE",  "FETCH",     "GOTO",       "GRANT",    "IF",         "INSERT",     "KILL",
    "MERGE",      "OPEN",     "PRINT",     "RAISERROR",  "READTEXT", "RECONFIGURE", "RESTORE",   "RETURN",
    "REVERT",     "REVOKE",   "ROLLBACK",  "SAVE",       "SELECT",   "SET",        "SETUSER",    "SHUTDOWN",
    "THROW",      "TRUNCATE", "UPDATE",    "UPDATETEXT", "USE",      "WAITFOR",    "WHILE",      "WRITETEXT",
    "ENABLE",     "DISABLE"};

// Each of these words inside WITH (...) adds one to locking_clauses. collect_hints() keeps its
// own, longer list for a different decision, so a new lock word may be needed in both.
constexpr std::array<std::string_view, 4> kMssqlLockHints{"UPDLOCK", "XLOCK", "TABLOCKX", "HOLDLOCK"};

// Words after EXPLAIN that begin a statement rather than name a table.
constexpr std::array<std::string_view, 26> kExplainableWords{
    "SELECT", "WITH",   "VALUES",   "TABLE",    "INSERT",  "UPDATE",  "DELETE",   "REPLACE", "MERGE",
    "CREATE", "DECLARE", "EXECUTE", "DROP",     "ALTER",   "PRAGMA",  "ATTACH",   "DETACH",  "ANALYZE",
    "VACUUM", "REINDEX", "BEGIN",   "COMMIT",   "ROLLBACK", "END",    "SAVEPOINT", "RELEASE"};

// Object words after CREATE, mapped to a type when the table of types names them.
struct ObjectWord {
  std::string_view word;
  StatementType type;
};
// Row order does not matter, because a token equals at most one of these words. Token order does:
// in CREATE VIRTUAL TABLE the word VIRTUAL is met first and gives Other before TABLE is looked at.
constexpr std::array<ObjectWord, 37> kCreateObjects{{
    {"VIRTUAL", StatementType::Other},  // SQLite CREATE VIRTUAL TABLE: a module, not a table
    {"TABLE", StatementType::CreateTable},       {"VIEW", StatementType::CreateView},
    {"INDEX", StatementType::CreateIndex},       {"EXTENSION", StatementType::CreateExtension},
    {"SCHEMA", StatementType::CreateSchema},     {"DATABASE", StatementType::CreateDatabase},
    {"FUNCTION", StatementType::CreateFunction}, {"SEQUENCE", StatementType::CreateSequence},
    {"TYPE", StatementType::CreateType},         {"ROLE", StatementType::Other},
    {"USER", StatementType::Other},              {"TRIGGER", StatementType::Other},
    {"PROCEDURE", StatementType::Other},         {"PROC", StatementType::Other},
    {"EVENT", StatementType::Other},             {"POLICY", StatementType::Other},
    {"RULE", StatementType::Other},              {"DOMAIN", StatementType::Other},
    {"LOGIN", StatementType::Other},             {"SERVER", StatementType::Other},
    {"PUBLICATION", StatementType::Other},       {"SUBSCRIPTION", StatementType::Other},
    {"COLLATION", StatementType::Other},         {"OPERATOR", StatementType::Other},
    {"CAST", StatementType::Other},              {"AGGREGATE", StatementType::Other},
    {"LANGUAGE", StatementType::Other},          {"TABLESPACE", StatementType::Other},
    {"STATISTICS", StatementType::Other},        {"SYNONYM", StatementType::Other},
    {"GROUP", StatementType::Other},             {"CONVERSION", StatementType::Other},
    {"ACCESS", StatementType::Other},            {"TRANSFORM", StatementType::Other},
    {"FOREIGN", StatementType::Other},           {"TEXT", StatementType::Other},
}};

// MATERIALIZED stands in for DROP MATERIALIZED VIEW, since only the first word after DROP is
// compared. FUNCTION is absent because drop_type() gives it a type of its own.
constexpr std::array<std::string_view, 10> kDropObjects{"TABLE",    "VIEW", "MATERIALIZED", "INDEX", "SCHEMA",
                                                        "DATABASE", "SEQUENCE", "TYPE",     "ROLE",  "USER"};

// Tells callers of parse_query() that it may have stopped early, on the INSERT, UPDATE, DELETE or
// MERGE keyword after a WITH list, so they must not demand that the cursor reached the end.
bool is_dml_body(BodyKind kind) {
  return kind == BodyKind::Insert || kind == BodyKind::Update || kind == BodyKind::Delete || kind == BodyKind::Merge;
}

// Passes up only the facts that matter at whatever depth they occur. ORDER BY, LIMIT, OFFSET and
// FETCH flags stay with the inner query, because a limit in a subquery does not bound the outer
// one.
void merge_flags(ParsedQuery& into, const ParsedQuery& from) {
  into.contains_modifying = into.contains_modifying || from.contains_modifying;
  into.has_into = into.has_into || from.has_into;
  into.locking_clauses += from.locking_clauses;
}

// Strips double quotes, backticks or square brackets and turns a doubled closing quote into one.
// Names without matching quotes come back unchanged, with their letter case kept.
std::string unquote_name(std::string_view raw) {
  if (raw.size() < 2) return std::string(raw);
  const char open = raw.front();
  const char close = open == '[' ? ']' : open;
  if ((open != '"' && open != '`' && open != '[') || raw.back() != close) return std::string(raw);
  std::string out;
  out.reserve(raw.size() - 2);
  for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
    out.push_back(raw[i]);
    // Skips the second half of a doubled quote: "a""b" becomes a"b and [a]]b] becomes a]b. The
    // test on i + 2 keeps the final closing quote from being taken as half of a pair.
    if (raw[i] == close && i + 2 < raw.size() && raw[i + 1] == close) ++i;
  }
  return out;
}

class Parser {
 public:
  // Tokens are offsets into text and text_ is only a view, so the caller's buffer must outlive the
  // parser.
  Parser(std::string_view text, ParserDialect dialect)
      : text_(text), dialect_(dialect), rules_(sql_dialect_rules(dialect)) {}

  std::optional<std::vector<ParsedStatement>> run();

 private:
  // ---- token tests
  bool is_punct(std::size_t i, std::size_t e, char c) const {
    // This and the tests below check i against e first, so callers may look ahead to i + 1 or i +
    // 2 near the end and simply get false.
    return i < e && toks_[i].kind == TokenKind::Punct && text_[toks_[i].begin] == c;
  }
  // Keyword tests build on this one, so a quoted identifier such as "select" never counts as a
  // keyword.
  bool is_word(std::size_t i, std::size_t e) const { return i < e && toks_[i].kind == TokenKind::Word; }
  bool is_name(std::size_t i, std::size_t e) const {
    return i < e && (toks_[i].kind == TokenKind::Word || toks_[i].kind == TokenKind::QuotedIdentifier);
  }
  // Has no bounds check, unlike the tests above; the caller must already know that token i exists.
  std::string_view text_of(std::size_t i) const { return token_text(text_, toks_[i]); }
  bool kw(std::size_t i, std::size_t e, std::string_view word) const {
    return is_word(i, e) && equals_ignore_case(text_of(i), word);
  }
  bool kw_any(std::size_t i, std::size_t e, std::initializer_list<std::string_view> words) const {
    return is_word(i, e) && std::any_of(words.begin(), words.end(),
                                        [&](std::string_view w) { return equals_ignore_case(text_of(i), w); });
  }
  template <std::size_t N>
  bool kw_in(std::size_t i, std::size_t e, const std::array<std::string_view, N>& words) const {
    return is_word(i, e) && std::any_of(words.begin(), words.end(),
                                        [&](std::string_view w) { return equals_ignore_case(text_of(i), w); });
  }
  bool mssql() const { return dialect_ == ParserDialect::Mssql; }
  bool mysql() const { return dialect_ == ParserDialect::Mysql; }
  bool postgres() const { return dialect_ == ParserDialect::Postgresql; }

  bool is_set_operator(std::size_t i, std::size_t e) const { return kw_any(i, e, {"UNION", "INTERSECT", "EXCEPT"}); }
  bool is_tail_start(std::size_t i, std::size_t e) const;
  bool is_boundary(std::size_t i, std::size_t e) const;
  // An opening parenthesis counts as well, because a query may be wrapped, as in (SELECT 1) UNION
  // (SELECT 2).
  bool starts_query(std::size_t i, std::size_t e) const {
    return kw_any(i, e, {"SELECT", "WITH", "VALUES", "TABLE"}) || is_punct(i, e, '(');
  }
  std::optional<BodyKind> dml_kind(std::size_t i, std::size_t e) const;

  // ---- structure
  bool parse_statement(std::size_t& i, std::size_t e, ParsedStatement& st, int depth);
  // The functions that take i by reference share one contract: on success i is moved past what was
  // read, and e is an exclusive end. False means text that could not be placed, and each caller
  // passes it up until run() gives up.
  bool parse_query(std::size_t& i, std::size_t e, ParsedQuery& q, int depth);
  bool parse_with(std::size_t& i, std::size_t e, ParsedQuery& q, int depth);
  bool parse_cte_body(std::size_t b, std::size_t c, ParsedQuery& q, int depth);
  bool parse_set_expr(std::size_t& i, std::size_t e, QueryBody& body, ParsedQuery& q, int depth);
  bool parse_primary(std::size_t& i, std::size_t e, QueryBody& body, ParsedQuery& q, int depth);
  bool scan_clause(std::size_t& i, std::size_t e, ParsedQuery& q, QueryBody* select, int depth);
  bool parse_tail(std::size_t& i, std::size_t e, ParsedQuery& q, int depth);
  bool scan_group(std::size_t open, ParsedQuery& acc, int depth);
  void notice_locks(std::size_t i, std::size_t e, ParsedQuery& acc) const;
  bool has_returning(std::size_t i, std::size_t e) const;
  void collect_calls(std::size_t b, std::size_t e, ParsedStatement& st) const;
  void collect_hints(std::size_t b, std::size_t e, ParsedStatement& st) const;

  bool parse_explain(std::size_t& i, std::size_t e, ParsedStatement& st, int depth);
  bool parse_pragma(std::size_t& i, std::size_t e, ParsedStatement& st);
  StatementType show_type(std::size_t i, std::size_t e) const;
  StatementType create_type(std::size_t i, std::size_t e) const;
  StatementType drop_type(std::size_t i, std::size_t e) const;
  StatementType alter_type(std::size_t i, std::size_t e) const;
  StatementType begin_type(std::size_t i, std::size_t e) const;
  StatementType simple_type(std::size_t i, std::size_t e) const;

  std::string_view text_;
  ParserDialect dialect_;
  const SqlDialectRules& rules_;
  std::vector<Token> toks_;
  // Filled for every parenthesis by run() before parsing starts, and 0 for other tokens. match_[i]
  // + 1 therefore skips a whole group in one step, but is meaningful only when token i is a
  // parenthesis.
  std::vector<std::size_t> match_;  // partner of each parenthesis
};

// Works in two passes, since the parse functions jump by match_ and need it complete. Text without
// statements gives an empty list, which differs from nullopt.
std::optional<std::vector<ParsedStatement>> Parser::run() {
  toks_ = tokenize(text_, rules_, false);
  match_.assign(toks_.size(), 0);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < toks_.size(); ++i) {
    const Token& t = toks_[i];
    // Only unclosed or executable trivia survives tokenize(); both are doubt.
    if (!t.closed || t.executable) return std::nullopt;
    if (t.kind != TokenKind::Punct) continue;
    const char c = text_[t.begin];
    if (c == '(') {
      open.push_back(i);
    } else if (c == ')') {
      if (open.empty()) return std::nullopt;
      // The innermost open parenthesis is on top of the stack. For the tokens ( a ( b ) ),
      // numbered 0 to 5, this pairs 2 with 4 and then 0 with 5.
      match_[open.back()] = i;
      match_[i] = open.back();
      open.pop_back();
    } else if (c == ';' && !open.empty()) {
      // Statements are cut at semicolons, so one inside a group would leave match_ pointing
      // outside its own segment.
      return std::nullopt;
    }
  }
  if (!open.empty()) return std::nullopt;

  std::vector<ParsedStatement> statements;
  std::size_t segment = 0;
  // k runs one past the last token so that a final statement without a semicolon is handled too.
  // Empty segments, as in ";;", have segment equal to k and add nothing.
  for (std::size_t k = 0; k <= toks_.size(); ++k) {
    if (k < toks_.size() && !is_punct(k, toks_.size(), ';')) continue;
    std::size_t i = segment;
    while (i < k) {
      const std::size_t start = i;
      ParsedStatement st;
      // The check that i moved on rules out an endless loop if a statement were accepted without
      // consuming a token.
      if (!parse_statement(i, k, st, 0) || i <= start) return std::nullopt;
      st.begin = toks_[start].begin;
      st.end = toks_[i - 1].end;
      // For EXPLAIN with an inner statement, parse_explain() has already gathered the calls from
      // the inner range and copied them outward.
      if (!st.explained) collect_calls(start, i, st);
      statements.push_back(std::move(st));
      // Only SQL Server may have tokens left before the semicolon: SELECT 1 SELECT 2 gives two
      // statements there and nullopt in the other dialects.
      if (i < k && !mssql()) return std::nullopt;
    }
    segment = k + 1;
  }
  return statements;
}

// Decides whether a word opens a clause after the query body. The next word or the dialect is
// tested as well, because words like ORDER, LIMIT or LOCK can otherwise be part of the clause
// being scanned.
bool Parser::is_tail_start(std::size_t i, std::size_t e) const {
  if (!is_word(i, e)) return false;
  if (kw(i, e, "ORDER")) return kw(i + 1, e, "BY");
  if (kw(i, e, "LIMIT")) return !mssql();
  // In MySQL and SQLite the OFFSET word is read as part of the LIMIT clause instead of starting
  // one.
  if (kw(i, e, "OFFSET")) return postgres() || mssql();
  if (kw(i, e, "FETCH")) {
    // FETCH NEXT 5 ROWS is a row limit, but FETCH NEXT FROM c reads a cursor. Rejecting FROM and
    // IN lets is_boundary() see the latter as a new SQL Server statement.
    return kw_any(i + 1, e, {"FIRST", "NEXT"}) && !kw_any(i + 2, e, {"FROM", "IN"});
  }
  if (kw(i, e, "FOR")) {
    return kw_any(i + 1, e, {"UPDATE", "SHARE", "NO", "KEY"}) || (mssql() && kw_any(i + 1, e, {"XML", "JSON", "BROWSE"}));
  }
  if (kw(i, e, "LOCK")) return mysql() && kw(i + 1, e, "IN");
  if (kw(i, e, "OPTION")) return mssql() && is_punct(i + 1, e, '(');
  if (kw(i, e, "PROCEDURE")) return mysql();
  return false;
}

// Finds where the next statement begins when no semicolon separates the two. Callers ask only for
// SQL Server, as many of these words are ordinary names elsewhere.
bool Parser::is_boundary(std::size_t i, std::size_t e) const {
  if (kw(i, e, "UPDATE") && is_punct(i + 1, e, '(')) return false;  // the trigger function UPDATE(column)
  if (kw_in(i, e, kMssqlStatementWords)) return true;
  // A common table expression can only begin a statement.
  if (kw(i, e, "WITH") && is_name(i + 1, e)) {
    std::size_t j = i + 2;
    if (is_punct(j, e, '(')) j = match_[j] + 1;
    // Demanding name, optional column list, AS and a parenthesis tells WITH c (a) AS (...) from a
    // table hint such as WITH (NOLOCK), which must not end the query.
    return kw(j, e, "AS") && is_punct(j + 1, e, '(');
  }
  return false;
}

// Returns the kind of data change that token i begins, or nullopt. The token is only examined, so
// the caller decides how to move on.
std::optional<BodyKind> Parser::dml_kind(std::size_t i, std::size_t e) const {
  // A following "(" makes these words functions (MySQL INSERT(), REPLACE(); T-SQL UPDATE()).
  if (is_punct(i + 1, e, '(')) return std::nullopt;
  if (kw(i, e, "INSERT")) return BodyKind::Insert;
  if (kw(i, e, "UPDATE")) return BodyKind::Update;
  if (kw(i, e, "DELETE")) return BodyKind::Delete;
  if (kw(i, e, "MERGE")) return BodyKind::Merge;
  // REPLACE is counted as an insert, except in PostgreSQL, which has no such statement.
  if (kw(i, e, "REPLACE") && !postgres()) return BodyKind::Insert;
  return std::nullopt;
}

// Reads an optional WITH list, then the set expression, then the tail clauses. When a data change
// follows the WITH list, it returns true with i still on that keyword and the rest unread.
bool Parser::parse_query(std::size_t& i, std::size_t e, ParsedQuery& q, int depth) {
  // depth is passed by value, so it counts levels of nesting and not siblings. The limit bounds
  // recursion on input with very many parentheses.
  if (++depth > kMaxNesting) return false;
  if (kw(i, e, "WITH")) {
    if (!parse_with(i, e, q, depth)) return false;
    if (auto kind = dml_kind(i, e)) {
      // WITH ... DELETE/INSERT/UPDATE/MERGE: the caller takes it from here.
      q.body.kind = *kind;
      q.contains_modifying = true;
      return true;
    }
  }
  if (!parse_set_expr(i, e, q.body, q, depth)) return false;
  return parse_tail(i, e, q, depth);
}

// Expects i on WITH and leaves it after the last table expression. Each pass of the loop reads one
// name, its optional column list and its body.
bool Parser::parse_with(std::size_t& i, std::size_t e, ParsedQuery& q, int depth) {
  ++i;
  if (kw(i, e, "RECURSIVE")) ++i;
  for (;;) {
    if (!is_name(i, e)) return false;
    CommonTableExpression cte;
    cte.name = unquote_name(text_of(i));
    ++i;
    if (is_punct(i, e, '(')) i = match_[i] + 1;  // column list
    if (!kw(i, e, "AS")) return false;
    ++i;
    // The materialization hint is skipped without being recorded, since it changes how the query
    // runs and not what it does.
    if (kw(i, e, "NOT")) ++i;
    if (kw(i, e, "MATERIALIZED")) ++i;
    if (!is_punct(i, e, '(')) return false;
    const std::size_t close = match_[i];
    cte.query = std::make_unique<ParsedQuery>();
    if (!parse_cte_body(i + 1, close, *cte.query, depth)) return false;
    // Makes a change inside the list visible on the outer query: WITH d AS (DELETE FROM t
    // RETURNING id) SELECT * FROM d has a Select body but contains_modifying set.
    merge_flags(q, *cte.query);
    q.with.push_back(std::move(cte));
    i = close + 1;
    // PostgreSQL SEARCH ... SET col / CYCLE ... SET col USING col
    while (kw_any(i, e, {"SEARCH", "CYCLE"})) {
      ++i;
      while (i < e && !is_punct(i, e, ',') && !starts_query(i, e) && !dml_kind(i, e)) {
        if (is_punct(i, e, '(')) i = match_[i];
        ++i;
      }
    }
    if (!is_punct(i, e, ',')) return true;
    ++i;
  }
}

// b and c bound the tokens inside the parentheses. An empty body is refused.
bool Parser::parse_cte_body(std::size_t b, std::size_t c, ParsedQuery& q, int depth) {
  if (b >= c) return false;
  if (starts_query(b, c)) {
    std::size_t j = b;
    if (!parse_query(j, c, q, depth)) return false;
    // A plain query must fill the parentheses exactly. A body like WITH x AS (...) DELETE ... is
    // let through with j short of c, as its kind already marks it as modifying.
    return is_dml_body(q.body.kind) || j == c;
  }
  // Any other body, known or not, may change data.
  q.body.kind = dml_kind(b, c).value_or(BodyKind::Other);
  q.contains_modifying = true;
  return true;
}

// Operators are taken in text order, so a UNION b UNION c becomes a set operation whose left side
// is a UNION b and whose right side is c. Which operator was used, and whether ALL followed, is
// not kept.
bool Parser::parse_set_expr(std::size_t& i, std::size_t e, QueryBody& body, ParsedQuery& q, int depth) {
  if (!parse_primary(i, e, body, q, depth)) return false;
  while (is_set_operator(i, e)) {
    ++i;
    if (kw_any(i, e, {"ALL", "DISTINCT"})) ++i;
    // What has been read so far becomes the left side. It must be moved out before body is reset
    // below.
    auto left = std::make_unique<QueryBody>(std::move(body));
    auto right = std::make_unique<QueryBody>();
    if (!parse_primary(i, e, *right, q, depth)) return false;
    // Moving leaves plain flags such as has_top and has_into in place, so without this reset the
    // new set operation would inherit them from its left side.
    body = QueryBody{};
    body.kind = BodyKind::SetOperation;
    body.left = std::move(left);
    body.right = std::move(right);
  }
  return true;
}

bool Parser::parse_primary(std::size_t& i, std::size_t e, QueryBody& body, ParsedQuery& q, int depth) {
  if (kw(i, e, "SELECT")) {
    body.kind = BodyKind::Select;
    ++i;
    if (mssql()) {
      // SQL Server puts these words before TOP, as in SELECT DISTINCT TOP 5, so they must be
      // stepped over for the TOP test to look at the right token.
      if (kw_any(i, e, {"ALL", "DISTINCT"})) ++i;
      body.has_top = kw(i, e, "TOP");
    }
    return scan_clause(i, e, q, &body, depth);
  }
  if (kw_any(i, e, {"VALUES", "TABLE"})) {
    body.kind = kw(i, e, "VALUES") ? BodyKind::Values : BodyKind::Table;
    ++i;
    // There is no select body to mark here, so an INTO would be recorded on the query only.
    return scan_clause(i, e, q, nullptr, depth);
  }
  if (is_punct(i, e, '(')) {
    const std::size_t close = match_[i];
    // Parentheses get a ParsedQuery of their own, so in (SELECT a FROM t LIMIT 2) ORDER BY a the
    // limit belongs to the inner query and the ordering to the outer one.
    body.kind = BodyKind::Nested;
    body.nested = std::make_unique<ParsedQuery>();
    std::size_t j = i + 1;
    if (!parse_query(j, close, *body.nested, depth)) return false;
    if (!is_dml_body(body.nested->body.kind) && j != close) return false;
    merge_flags(q, *body.nested);
    i = close + 1;
    return true;
  }
  return false;
}

// Consumes a clause up to the next set operator, tail clause or (SQL Server)
// statement keyword, looking into every parenthesised group on the way.
bool Parser::scan_clause(std::size_t& i, std::size_t e, ParsedQuery& q, QueryBody* select, int depth) {
  while (i < e) {
    if (is_punct(i, e, '(')) {
      // Groups are skipped whole after scanning, so the stop test below sees only words at the
      // query's own level. An ORDER BY inside a subquery cannot end the outer clause.
      if (!scan_group(i, q, depth)) return false;
      i = match_[i] + 1;
      continue;
    }
    if (is_word(i, e)) {
      if (is_set_operator(i, e) || is_tail_start(i, e) || (mssql() && is_boundary(i, e))) return true;
      if (kw(i, e, "INTO")) {
        // The query flag is set in any position, but the body flag only while the select itself is
        // scanned, because parse_tail() passes a null select.
        q.has_into = true;
        if (select) select->has_into = true;
      }
      notice_locks(i, e, q);
    }
    ++i;
  }
  return true;
}

// Each pass records one tail clause, steps over its opening words and lets scan_clause() run to
// the next. For PostgreSQL, ORDER BY a LIMIT 5 FOR UPDATE sets has_order_by and has_limit and adds
// one lock. The order of the clauses is not checked.
bool Parser::parse_tail(std::size_t& i, std::size_t e, ParsedQuery& q, int depth) {
  while (i < e) {
    // The tail test comes first because FETCH is both a tail word and a SQL Server statement word.
    // Asked the other way round, a row limit would be split off as a new statement.
    if (mssql() && !is_tail_start(i, e) && is_boundary(i, e)) return true;
    if (kw(i, e, "ORDER")) {
      q.has_order_by = true;
      i += 2;
    } else if (kw(i, e, "LIMIT")) {
      ++i;
      // LIMIT ALL / NULL (PostgreSQL) and a negative LIMIT (SQLite) bound nothing.
      const bool unbounded = (postgres() && kw_any(i, e, {"ALL", "NULL"})) ||
                             (dialect_ == ParserDialect::Sqlite && is_punct(i, e, '-'));
      // An unbounded LIMIT leaves the flag as it was, so has_limit means that some LIMIT really
      // caps the rows.
      q.has_limit = q.has_limit || !unbounded;
    } else if (kw(i, e, "OFFSET")) {
      q.has_offset = true;
      ++i;
    } else if (kw(i, e, "FETCH")) {
      q.has_fetch = true;
      i += 2;
    } else if (kw(i, e, "FOR")) {
      // FOR XML, JSON and BROWSE pass through here without counting as locks. FOR NO KEY UPDATE
      // counts once, since the words left after the step are scanned as ordinary tokens.
      if (kw_any(i + 1, e, {"UPDATE", "SHARE", "NO", "KEY"})) ++q.locking_clauses;
      i += 2;
    } else if (kw(i, e, "LOCK")) {
      ++q.locking_clauses;
      ++i;
    } else if (kw(i, e, "OPTION")) {
      // Leaves i on the parenthesis, so the option list is scanned as a group like others.
      ++i;
    } else if (kw(i, e, "PROCEDURE")) {
      q.has_unusual_tail = true;
      ++i;
    } else {
      return false;  // a set operator after ORDER BY/LIMIT, or anything unplaced
    }
    if (!scan_clause(i, e, q, nullptr, depth)) return false;
  }
  return true;
}

// Looks inside one parenthesised group and adds what it finds to acc. It does not move the
// caller's cursor; callers continue at match_[open] + 1.
bool Parser::scan_group(std::size_t open, ParsedQuery& acc, int depth) {
  if (++depth > kMaxNesting) return false;
  const std::size_t close = match_[open];
  const std::size_t b = open + 1;
  if (b == close) return true;
  // The contents are not read further, as the flag alone says that data may change.
  if (dml_kind(b, close)) {
    acc.contains_modifying = true;
    return true;
  }
  // A leading parenthesis is left out on purpose: ((a + b) * 2) is no query, and parse_query()
  // would refuse it. ((SELECT 1)) still works, because the loop below recurses into the inner
  // group.
  if (kw_any(b, close, {"SELECT", "WITH", "VALUES", "TABLE"})) {
    ParsedQuery sub;
    std::size_t j = b;
    if (!parse_query(j, close, sub, depth)) return false;
    // An inner query must use up its group, unless parse_query() stopped early at a data change.
    if (!is_dml_body(sub.body.kind) && j != close) return false;
    merge_flags(acc, sub);
    return true;
  }
  // Expressions, lists, arguments: only what is nested inside matters.
  for (std::size_t i = b; i < close;) {
    if (is_punct(i, close, '(')) {
      if (!scan_group(i, acc, depth)) return false;
      i = match_[i] + 1;
      continue;
    }
    if (kw(i, close, "INTO")) acc.has_into = true;
    notice_locks(i, close, acc);
    // Reached for locks behind a wrapped query, as in ((SELECT 1) FOR UPDATE). A group that starts
    // with a query word gets its locks counted by parse_tail() instead.
    if (kw(i, close, "FOR") && kw_any(i + 1, close, {"UPDATE", "SHARE", "NO", "KEY"})) ++acc.locking_clauses;
    if (mysql() && kw(i, close, "LOCK") && kw(i + 1, close, "IN")) ++acc.locking_clauses;
    ++i;
  }
  return true;
}

// SQL Server table hints that take update or exclusive locks.
void Parser::notice_locks(std::size_t i, std::size_t e, ParsedQuery& acc) const {
  if (!mssql() || !kw(i, e, "WITH") || !is_punct(i + 1, e, '(')) return;
  const std::size_t close = match_[i + 1];
  for (std::size_t j = i + 2; j < close; ++j) {
    // Counts words and not groups: WITH (UPDLOCK, HOLDLOCK) adds 2.
    if (kw_in(j, close, kMssqlLockHints)) ++acc.locking_clauses;
  }
}

// Tells whether a data change hands rows back. Only the statement's own level is searched, so a
// RETURNING inside parentheses does not count.
bool Parser::has_returning(std::size_t i, std::size_t e) const {
  for (std::size_t j = i; j < e; ++j) {
    if (is_punct(j, e, '(')) {
      // Lands on the closing parenthesis; the loop increment then steps past it.
      j = match_[j];
      continue;
    }
    if (kw(j, e, "RETURNING")) return true;
    if (mssql() && kw(j, e, "OUTPUT")) {
      // OUTPUT ... INTO @t returns no rows.
      for (std::size_t k = j + 1; k < e; ++k) {
        if (is_punct(k, e, '(')) {
          k = match_[k];
          continue;
        }
        if (kw(k, e, "INTO")) return false;
        // These words begin the next part of the statement, which ends the search for INTO. OUTPUT
        // inserted.id VALUES (1) yields true, while OUTPUT inserted.id INTO @t VALUES (1) yields
        // false.
        if (kw_any(k, e, {"VALUES", "SELECT", "DEFAULT", "FROM", "WHERE", "EXEC", "EXECUTE"})) break;
      }
      return true;
    }
  }
  return false;
}

// Tokens of one statement: a name (qualified or not) directly before "(" is
// a call, unless it is the target after INTO.
void Parser::collect_calls(std::size_t b, std::size_t e, ParsedStatement& st) const {
  // Visits every token and never jumps over groups, so calls nested in arguments and subqueries
  // are found as well.
  for (std::size_t i = b; i < e; ++i) {
    if (mysql() && kw(i, e, "INTO") && kw_any(i + 1, e, {"OUTFILE", "DUMPFILE"})) st.writes_server_file = true;
    if (kw(i, e, "SHOW") && i == b) {
      std::size_t j = i + 1;
      while (kw_any(j, e, {"FULL", "EXTENDED", "GLOBAL", "SESSION"})) ++j;
      if (is_word(j, e)) {
        st.show_word.clear();
        // Stored in upper case so that readers can compare it directly. The cast to unsigned char
        // is needed because std::toupper is undefined for negative char values.
        for (char c : text_of(j)) st.show_word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      }
    }
    // Keywords are word tokens too, so IN (...) or VALUES (...) also land in function_calls.
    // Readers of the list must expect them.
    if (!is_name(i, e) || !is_punct(i + 1, e, '(')) continue;
    // Walk back over "a.b." to see what precedes the qualified name.
    std::size_t first = i;
    while (first >= b + 2 && is_punct(first - 1, e, '.') && is_name(first - 2, e)) first -= 2;
    // In INSERT INTO s.t (a, b) the walk goes from t back to s, finds INTO before it and skips the
    // target with its column list.
    if (first > b && kw(first - 1, e, "INTO")) continue;
    // Only the last part of a qualified name is kept, so s.f(1) is recorded as f, with the offset
    // of f in the whole text.
    st.function_calls.push_back(FunctionCallRef{unquote_name(text_of(i)), toks_[i].begin});
  }
  if (mssql()) collect_hints(b, e, st);
}

// Records hint words from groups made of nothing but words and commas. WITH (NOLOCK) and t
// (UPDLOCK) are taken; t (id) is not, having neither WITH nor a lock word.
void Parser::collect_hints(std::size_t b, std::size_t e, ParsedStatement& st) const {
  for (std::size_t i = b; i < e; ++i) {
    if (!is_punct(i, e, '(') || i == b) continue;
    const std::size_t close = match_[i];
    const bool after_with = kw(i - 1, e, "WITH");
    // Empty parentheses, as in GETDATE(), can never be a hint list.
    bool plain = close > i + 1;
    bool locking = false;
    for (std::size_t j = i + 1; j < close && plain; ++j) {
      if (is_punct(j, close, ',')) continue;
      if (!is_word(j, close)) plain = false;
      else if (kw_any(j, close, {"UPDLOCK", "XLOCK", "HOLDLOCK", "TABLOCKX", "PAGLOCK", "ROWLOCK"})) locking = true;
    }
    // `t (UPDLOCK)`: the old form without WITH counts only with a lock word.
    if (!plain || !(after_with || (locking && is_name(i - 1, e)))) continue;
    for (std::size_t j = i + 1; j < close; ++j) {
      if (is_word(j, close)) st.table_hints.emplace_back(text_of(j));
    }
  }
}

bool Parser::parse_statement(std::size_t& i, std::size_t e, ParsedStatement& st, int depth) {
  if (++depth > kMaxNesting) return false;
  if (starts_query(i, e)) {
    auto q = std::make_unique<ParsedQuery>();
    if (!parse_query(i, e, *q, depth)) return false;
    switch (q->body.kind) {
      case BodyKind::Insert: st.type = StatementType::Insert; break;
      case BodyKind::Update: st.type = StatementType::Update; break;
      case BodyKind::Delete: st.type = StatementType::Delete; break;
      case BodyKind::Merge: st.type = StatementType::Merge; break;
      default: st.type = StatementType::Query; break;
    }
    if (st.type != StatementType::Query) {
      // i stands on the keyword after the WITH list here, so a RETURNING inside one of the table
      // expressions is not mistaken for the statement's own.
      st.has_returning = has_returning(i, e);
      i = e;
    }
    st.query = std::move(q);
    return true;
  }
  // A statement cannot begin with a quoted name, a number or punctuation other than an opening
  // parenthesis.
  if (!is_word(i, e)) return false;
  if (auto kind = dml_kind(i, e)) {
    st.type = *kind == BodyKind::Insert   ? StatementType::Insert
              : *kind == BodyKind::Update ? StatementType::Update
              : *kind == BodyKind::Delete ? StatementType::Delete
                                          : StatementType::Merge;
    // Unlike the WITH form above, no ParsedQuery is attached to a plain data change; type and
    // has_returning describe it.
    st.has_returning = has_returning(i + 1, e);
    i = e;
    return true;
  }
  if (kw_any(i, e, {"EXPLAIN", "DESCRIBE", "DESC"})) return parse_explain(i, e, st, depth);
  // MariaDB's ANALYZE <statement> runs the statement, like EXPLAIN ANALYZE.
  if (kw(i, e, "ANALYZE") && mysql() &&
      (kw_any(i + 1, e, {"SELECT", "WITH", "VALUES", "INSERT", "UPDATE", "DELETE", "REPLACE"}) ||
       is_punct(i + 1, e, '('))) {
    return parse_explain(i, e, st, depth);
  }
  if (kw(i, e, "PRAGMA")) return parse_pragma(i, e, st);
  // Unknown leading words are accepted as Other and not refused, so callers must treat Other as a
  // statement that might do anything.
  st.type = simple_type(i, e);
  i = e;
  return true;
}

// Classifies by the first few words and reads nothing after them. n is the token after the leading
// word and may equal e, which the keyword tests allow.
StatementType Parser::simple_type(std::size_t i, std::size_t e) const {
  const std::size_t n = i + 1;
  if (kw(i, e, "COPY")) return StatementType::Copy;
  if (kw(i, e, "TRUNCATE")) return StatementType::Truncate;
  if (kw(i, e, "CREATE")) return create_type(n, e);
  if (kw(i, e, "DROP")) return drop_type(n, e);
  if (kw(i, e, "ALTER")) return alter_type(n, e);
  if (kw(i, e, "BEGIN")) return begin_type(n, e);
  if (kw(i, e, "START")) return kw(n, e, "TRANSACTION") ? StatementType::StartTransaction : StatementType::Other;
  if (kw(i, e, "COMMIT")) return StatementType::Commit;
  if (kw(i, e, "END")) {
    // END closes a transaction in PostgreSQL and SQLite, but a block of statements in the other
    // dialects.
    return (postgres() || dialect_ == ParserDialect::Sqlite) ? StatementType::Commit : StatementType::Other;
  }
  if (kw(i, e, "ROLLBACK") || (postgres() && kw(i, e, "ABORT"))) return StatementType::Rollback;
  if (kw(i, e, "SAVEPOINT")) return StatementType::Savepoint;
  if (kw(i, e, "SAVE")) {
    return mssql() && kw_any(n, e, {"TRAN", "TRANSACTION"}) ? StatementType::Savepoint : StatementType::Other;
  }
  if (kw(i, e, "RELEASE")) return StatementType::ReleaseSavepoint;
  if (kw(i, e, "SET")) {
    std::size_t j = n;
    if (kw_any(j, e, {"GLOBAL", "SESSION", "LOCAL"})) ++j;
    // Covers both SET TRANSACTION ... and SET SESSION CHARACTERISTICS AS TRANSACTION ...; every
    // other SET is taken as an assignment.
    if (kw(j, e, "TRANSACTION") || (kw(j, e, "CHARACTERISTICS") && kw(j + 1, e, "AS") && kw(j + 2, e, "TRANSACTION"))) {
      return StatementType::SetTransaction;
    }
    return StatementType::SetVariable;
  }
  if (kw(i, e, "ANALYZE") || (postgres() && kw(i, e, "ANALYSE"))) return StatementType::AnalyzeTable;
  if (kw(i, e, "CALL")) return StatementType::Call;
  if (kw(i, e, "ATTACH")) return StatementType::AttachDatabase;
  if (kw(i, e, "USE")) return StatementType::Use;
  if (kw(i, e, "GRANT")) return StatementType::Grant;
  if (kw(i, e, "REVOKE")) return StatementType::Revoke;
  if (kw(i, e, "SHOW")) return show_type(n, e);
  return StatementType::Other;
}

StatementType Parser::create_type(std::size_t i, std::size_t e) const {
  // Modifiers (OR REPLACE, TEMP, UNIQUE, MATERIALIZED, MySQL DEFINER=...) come
  // before the object word; look a few tokens ahead for it.
  for (std::size_t j = i; j < e && j < i + 12; ++j) {
    // Passing over quoted tokens keeps a quoted name that happens to spell an object word from
    // deciding the type.
    if (!is_word(j, e)) continue;
    for (const ObjectWord& object : kCreateObjects) {
      // The first object word wins: CREATE OR REPLACE VIEW v passes over OR and REPLACE and stops
      // at VIEW.
      if (equals_ignore_case(text_of(j), object.word)) return object.type;
    }
  }
  return StatementType::Other;
}

StatementType Parser::drop_type(std::size_t i, std::size_t e) const {
  if (kw(i, e, "TEMPORARY")) ++i;
  if (kw(i, e, "FUNCTION")) return StatementType::DropFunction;
  return kw_in(i, e, kDropObjects) ? StatementType::Drop : StatementType::Other;
}

StatementType Parser::alter_type(std::size_t i, std::size_t e) const {
  while (kw_any(i, e, {"ONLINE", "IGNORE"})) ++i;
  if (kw(i, e, "TABLE")) return StatementType::AlterTable;
  if (kw(i, e, "INDEX")) return StatementType::AlterIndex;
  if (kw(i, e, "VIEW") || (kw(i, e, "MATERIALIZED") && kw(i + 1, e, "VIEW"))) return StatementType::AlterView;
  return StatementType::Other;
}

// BEGIN opens a transaction, except where it opens a block (SQL Server
// BEGIN ... END, BEGIN TRY; MariaDB BEGIN NOT ATOMIC).
StatementType Parser::begin_type(std::size_t i, std::size_t e) const {
  switch (dialect_) {
    case ParserDialect::Mssql:
      // BEGIN without one of these words opens a block and must not be reported as a transaction.
      return kw_any(i, e, {"TRAN", "TRANSACTION", "DISTRIBUTED"}) ? StatementType::StartTransaction
                                                                  : StatementType::Other;
    case ParserDialect::Mysql:
      if (kw(i, e, "WORK")) ++i;
      // Only BEGIN or BEGIN WORK with nothing behind it starts a transaction; any further token
      // suggests a block.
      return i >= e ? StatementType::StartTransaction : StatementType::Other;
    default: return StatementType::StartTransaction;
  }
}

StatementType Parser::show_type(std::size_t i, std::size_t e) const {
  while (kw_any(i, e, {"FULL", "EXTENDED", "GLOBAL", "SESSION"})) ++i;
  if (kw(i, e, "CREATE")) return StatementType::ShowCreate;
  if (kw_any(i, e, {"COLUMNS", "FIELDS"})) return StatementType::ShowColumns;
  if (kw(i, e, "TABLES")) return StatementType::ShowTables;
  if (kw_any(i, e, {"VARIABLES", "STATUS"}) && !postgres()) return StatementType::ShowVariable;
  if (postgres() && is_name(i, e)) {
    // SHOW name, SHOW a.b, SHOW ALL, SHOW TRANSACTION ISOLATION LEVEL
    for (std::size_t j = i; j < e; ++j) {
      // PostgreSQL settings consist of names and dots only, so other tokens make the statement
      // Other and not a harmless-looking variable read.
      if (!is_name(j, e) && !is_punct(j, e, '.')) return StatementType::Other;
    }
    return StatementType::ShowVariable;
  }
  // No SHOW of MySQL or MariaDB changes data, whatever follows it.
  if (mysql() && is_word(i, e)) return StatementType::Show;
  return StatementType::Other;
}

// Separates the options from what is explained, then either parses an inner statement or accepts a
// table name. explain_analyze tells whether the inner statement would really be run.
bool Parser::parse_explain(std::size_t& i, std::size_t e, ParsedStatement& st, int depth) {
  const bool mariadb_analyze = kw(i, e, "ANALYZE");
  ++i;
  bool analyze = mariadb_analyze;
  // Only PostgreSQL puts options in parentheses here. In the other dialects a parenthesis starts
  // the explained query itself.
  if (postgres() && is_punct(i, e, '(')) {
    const std::size_t close = match_[i];
    // (ANALYZE), (ANALYZE true), (ANALYZE off), (ANALYZE 0), ...
    for (std::size_t j = i + 1; j < close; ++j) {
      if (!kw_any(j, close, {"ANALYZE", "ANALYSE"})) continue;
      const bool off = kw_any(j + 1, close, {"FALSE", "OFF"}) || (j + 1 < close && text_of(j + 1) == "0");
      // ANALYZE without a value means on, and the last mention wins: (ANALYZE off, ANALYZE) ends
      // as true.
      analyze = !off;
    }
    i = close + 1;
  }
  for (;;) {
    // PostgreSQL takes the British spelling as the same option.
    if (kw(i, e, "ANALYZE") || (postgres() && kw(i, e, "ANALYSE"))) {
      analyze = true;
      ++i;
    } else if (kw_any(i, e, {"VERBOSE", "EXTENDED", "PARTITIONS"})) {
      ++i;
    } else if (kw(i, e, "QUERY") && kw(i + 1, e, "PLAN")) {
      i += 2;
    } else if (kw(i, e, "FORMAT")) {
      // FORMAT=JSON is three tokens and FORMAT JSON is two. If the value is absent, i may pass e,
      // which the check after the loop refuses.
      i += is_punct(i + 1, e, '=') ? 3 : 2;
    } else {
      break;
    }
  }
  if (i >= e) return false;
  if (kw_in(i, e, kExplainableWords) || (!postgres() && is_punct(i, e, '('))) {
    auto inner = std::make_unique<ParsedStatement>();
    const std::size_t start = i;
    if (!parse_statement(i, e, *inner, depth)) return false;
    // Same rule as in run(): only SQL Server may have another statement following without a
    // semicolon.
    if (i < e && !mssql()) return false;
    inner->begin = toks_[start].begin;
    inner->end = toks_[i - 1].end;
    if (!inner->explained) collect_calls(start, i, *inner);
    // Copied outward so that a caller who looks only at the EXPLAIN still sees the calls, hints
    // and file writes. This must happen before inner is moved away below.
    st.function_calls = inner->function_calls;
    st.table_hints = inner->table_hints;
    st.writes_server_file = inner->writes_server_file;
    st.type = StatementType::Explain;
    st.explain_analyze = analyze;
    st.explained = std::move(inner);
    return true;
  }
  // The table form describes columns and runs nothing, so combining it with ANALYZE is refused.
  if (mariadb_analyze || analyze || !is_name(i, e)) return false;
  st.type = StatementType::ExplainTable;
  i = e;
  return true;
}

bool Parser::parse_pragma(std::size_t& i, std::size_t e, ParsedStatement& st) {
  ++i;
  if (!is_name(i, e)) return false;
  st.type = StatementType::Pragma;
  st.pragma_name.push_back(unquote_name(text_of(i)));
  ++i;
  if (is_punct(i, e, '.')) {
    if (!is_name(i + 1, e)) return false;
    st.pragma_name.push_back(unquote_name(text_of(i + 1)));
    i += 2;
  }
  if (i >= e) return true;
  if (is_punct(i, e, '=')) {
    if (i + 1 >= e) return false;
    st.pragma_has_value = true;
    i = e;
    return true;
  }
  if (is_punct(i, e, '(')) {
    st.pragma_has_value = true;
    i = match_[i] + 1;
    // Nothing may follow the closing parenthesis, otherwise the statement is refused.
    return i >= e;
  }
  return false;
}

}  // namespace

// Statement and call positions in the result are byte offsets into text. Callers must keep
// nullopt, for text that was not understood, apart from an empty list, for text holding no
// statement.
std::optional<std::vector<ParsedStatement>> parse_sql(std::string_view text, ParserDialect dialect) {
  if (dialect == ParserDialect::None) return std::nullopt;
  return Parser(text, dialect).run();
}

}  // namespace korvanest::sql
