/*
 * Decides whether a statement gets a row limit and how large it is. Two functions read the stored
 * settings' text, and effective_row_limit weighs their values against the caller's options, the
 * classification and the statement itself, where a single objection means no limit.
 */
#include "services/database/limit_rules.hpp"

#include <limits>

#include "sql/sql_classifier.hpp"

namespace korvanest::services::database {

namespace sql = korvanest::sql;

// Only the exact text "false" switches it off; a missing setting, an empty one or "FALSE" leaves
// it on.
bool auto_limit_enabled(const std::optional<std::string>& stored) { return !(stored && *stored == "false"); }

std::uint64_t auto_limit_value(const std::optional<std::string>& stored) {
  if (!stored) return kDefaultAutoLimit;
  std::string_view text = *stored;
  // One plus sign is accepted: "+500" gives 500, while "+" alone, "-5" and "5 " give the default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultAutoLimit;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultAutoLimit;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
    // still fits, being the largest 64-bit value, and a 6 gives the default.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultAutoLimit;
    value = value * 10 + digit;
  }
  return value;
}

bool row_limit_follows_settings(const domain::ExecuteOptions& options,
                                domain::ports::StatementClassification classification) {
  return std::holds_alternative<domain::AutoLimitFromPreference>(domain::effective_limit_policy(options)) &&
         classification.read_only && classification.kind == domain::StatementKind::Read;
}

std::optional<RowLimit> effective_row_limit(const domain::ExecuteOptions& options,
                                            domain::ports::StatementClassification classification,
                                            domain::ports::ParserDialect dialect, std::string_view text,
                                            bool setting_enabled, std::uint64_t setting_limit) {
  const auto policy = domain::effective_limit_policy(options);
  if (std::holds_alternative<domain::AutoLimitDisabled>(policy)) return std::nullopt;
  if (!classification.read_only || classification.kind != domain::StatementKind::Read) return std::nullopt;
  // Without a parser dialect the text is not examined and the classification alone decides.
  if (dialect != domain::ports::ParserDialect::None) {
    if (!sql::is_query_statement(text, dialect)) return std::nullopt;
    if (auto parsed = sql::parse_single_statement(text, dialect); parsed && parsed->query) {
      if (parsed->query->has_into || parsed->query->locking_clauses > 0) return std::nullopt;
    }
    if (sql::has_query_limit(text, dialect)) return std::nullopt;
  }
  std::uint64_t limit = 0;
  // An explicit limit applies even when the setting is off. From either source, 0 means no limit.
  if (const auto* explicit_limit = std::get_if<domain::AutoLimitExplicit>(&policy)) {
    limit = explicit_limit->limit;
  } else {
    if (!setting_enabled) return std::nullopt;
    limit = setting_limit;
  }
  if (limit == 0) return std::nullopt;
  return RowLimit{limit, options.offset.value_or(0)};
}

}  // namespace korvanest::services::database
