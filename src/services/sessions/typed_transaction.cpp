#include "services/sessions/typed_transaction.hpp"

#include <vector>

#include "providers/database/utils/sql/sql_lexer.hpp"

namespace korvanest::services::sessions {
namespace {

namespace sql = providers::database::utils::sql;

bool is(std::string_view word, std::string_view keyword) { return sql::equals_ignore_case(word, keyword); }

}  // namespace

TypedTransaction typed_transaction_control(std::string_view text) {
  // Generic rules: comments and quoting that every engine shares.
  const auto& rules = sql::sql_dialect_rules(sql::SqlDialect::Generic);
  std::vector<std::string_view> words;
  bool semicolon = false;
  sql::SqlLexer lexer(text, rules);
  sql::Token token{};
  while (lexer.next(token)) {
    if (token.is_trivia()) continue;
    const std::string_view t = sql::token_text(text, token);
    if (semicolon || words.size() > 2) return TypedTransaction::None;
    if (token.kind == sql::TokenKind::Punct && t == ";") {
      semicolon = true;
      continue;
    }
    if (token.kind != sql::TokenKind::Word) return TypedTransaction::None;
    words.push_back(t);
  }
  if (words.empty() || words.size() > 2) return TypedTransaction::None;
  const std::string_view first = words[0];
  const std::string_view second = words.size() == 2 ? words[1] : std::string_view{};
  const bool plain = second.empty() || is(second, "WORK") || is(second, "TRANSACTION");
  const bool tran = is(second, "TRAN");
  if (is(first, "BEGIN") && (plain || tran)) return TypedTransaction::Begin;
  if (is(first, "START") && is(second, "TRANSACTION")) return TypedTransaction::Begin;
  if (is(first, "COMMIT") && (plain || tran)) return TypedTransaction::Commit;
  if (is(first, "END") && plain) return TypedTransaction::Commit;
  if (is(first, "ROLLBACK") && (plain || tran)) return TypedTransaction::Rollback;
  return TypedTransaction::None;
}

}  // namespace korvanest::services::sessions
