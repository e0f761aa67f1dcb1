// The read-only statement guard: SQL written by the model is parsed in the
// connection's dialect and refused unless it is exactly one statement that
// reads. It is the first filter only; the statement then runs in a
// read-only, time-limited transaction that is rolled back.
//
// Fails closed: a text that does not parse, several statements, and any
// statement kind not known to read are refused, with a reason for the model.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "domain/database_type.hpp"
#include "domain/ports/provider_types.hpp"

namespace korvanest::services::assistant::validators {

struct ReadOnlyVerdict {
  enum class Kind { Allowed, ProposeAsText, Blocked };
  Kind kind = Kind::Blocked;
  std::string reason;  // empty for Allowed

  static ReadOnlyVerdict allowed() { return {Kind::Allowed, {}}; }
  static ReadOnlyVerdict propose(std::string reason) { return {Kind::ProposeAsText, std::move(reason)}; }
  static ReadOnlyVerdict blocked(std::string reason) { return {Kind::Blocked, std::move(reason)}; }
  bool operator==(const ReadOnlyVerdict&) const = default;
};

class ReadOnlyStatementGuard {
 public:
  virtual ~ReadOnlyStatementGuard() = default;
  // Pure; never throws.
  virtual ReadOnlyVerdict classify_readonly_statement(std::string_view statement) const = 0;
};

// The four SQL dialects share one classification, parameterised by dialect.
class SqlReadOnlyGuard : public ReadOnlyStatementGuard {
 public:
  explicit SqlReadOnlyGuard(domain::ports::ParserDialect dialect) : dialect_(dialect) {}
  ReadOnlyVerdict classify_readonly_statement(std::string_view statement) const override;

 private:
  domain::ports::ParserDialect dialect_;
};

class PostgresReadOnlyGuard final : public SqlReadOnlyGuard {
 public:
  PostgresReadOnlyGuard() : SqlReadOnlyGuard(domain::ports::ParserDialect::Postgresql) {}
};
class MySqlReadOnlyGuard final : public SqlReadOnlyGuard {
 public:
  MySqlReadOnlyGuard() : SqlReadOnlyGuard(domain::ports::ParserDialect::Mysql) {}
};
class SqliteReadOnlyGuard final : public SqlReadOnlyGuard {
 public:
  SqliteReadOnlyGuard() : SqlReadOnlyGuard(domain::ports::ParserDialect::Sqlite) {}
};
class MssqlReadOnlyGuard final : public SqlReadOnlyGuard {
 public:
  MssqlReadOnlyGuard() : SqlReadOnlyGuard(domain::ports::ParserDialect::Mssql) {}
};

// Every other database type: every statement is refused.
class UnsupportedReadOnlyGuard final : public ReadOnlyStatementGuard {
 public:
  explicit UnsupportedReadOnlyGuard(domain::DatabaseType type) : type_(type) {}
  ReadOnlyVerdict classify_readonly_statement(std::string_view statement) const override;

 private:
  domain::DatabaseType type_;
};

std::unique_ptr<ReadOnlyStatementGuard> readonly_guard_for(domain::DatabaseType type);

}  // namespace korvanest::services::assistant::validators
