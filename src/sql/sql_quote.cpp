#include "sql/sql_quote.hpp"

#include <vector>

#include "support/app_error.hpp"

namespace korvanest::sql {
namespace {

std::string wrap_doubling(std::string_view name, char open, char close) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(open);
  for (const char c : name) {
    out.push_back(c);
    if (c == close) out.push_back(close);
  }
  out.push_back(close);
  return out;
}

[[noreturn]] void invalid_name(std::string message) {
  throw AppError::from_message(ErrorCode::VALID_004, message);
}

// The quote pairs a dotted name may use in the dialect.
bool opens_quote(SqlDialect dialect, char c, char& close) {
  switch (c) {
    case '"': close = '"'; return dialect != SqlDialect::Mysql;
    case '`': close = '`'; return dialect == SqlDialect::Mysql || dialect == SqlDialect::Sqlite;
    case '[': close = ']'; return dialect == SqlDialect::Mssql || dialect == SqlDialect::Sqlite;
    default: return false;
  }
}

}  // namespace

std::string quote_identifier(SqlDialect dialect, std::string_view name) {
  switch (dialect) {
    case SqlDialect::Mssql: return wrap_doubling(name, '[', ']');
    case SqlDialect::Mysql: return wrap_doubling(name, '`', '`');
    default: return wrap_doubling(name, '"', '"');
  }
}

std::string bind_placeholder(SqlDialect dialect, std::size_t index) {
  if (dialect != SqlDialect::Postgresql && dialect != SqlDialect::Mssql) return "?";
  // Appended rather than "$" + text: GCC 12 warns falsely (-Wrestrict) on the latter at -O3.
  std::string out(dialect == SqlDialect::Postgresql ? "$" : "@P");
  out.append(std::to_string(index + 1));
  return out;
}

void require_name(std::string_view what, std::string_view name) {
  if (name.empty()) invalid_name(std::string(what) + " name is empty");
  if (name.find('\0') != std::string_view::npos) invalid_name(std::string(what) + " name holds a NUL byte");
}

QualifiedName split_qualified_name(SqlDialect dialect, std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (;;) {
    std::string part;
    char close = 0;
    if (i < text.size() && opens_quote(dialect, text[i], close)) {
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        if (text[i] == close) {
          if (i + 1 < text.size() && text[i + 1] == close) {
            part.push_back(close);
            ++i;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        part.push_back(text[i]);
      }
      if (!closed) invalid_name("Name '" + std::string(text) + "' has an unclosed quote");
      if (i < text.size() && text[i] != '.') {
        invalid_name("Name '" + std::string(text) + "' has text after a quoted part");
      }
    } else {
      const std::size_t dot = text.find('.', i);
      const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
      part.assign(text.substr(i, end - i));
      i = end;
    }
    if (part.empty()) invalid_name("Name '" + std::string(text) + "' has an empty part");
    parts.push_back(std::move(part));
    if (i >= text.size()) break;
    ++i;  // the dot
    if (i >= text.size()) invalid_name("Name '" + std::string(text) + "' has an empty part");
  }
  if (parts.size() > 2) {
    invalid_name("Name '" + std::string(text) + "' has more than two parts; give the schema and the name apart");
  }
  for (const std::string& part : parts) require_name("Object", part);
  if (parts.size() == 1) return {"", std::move(parts[0])};
  return {std::move(parts[0]), std::move(parts[1])};
}

std::string quote_table_reference(SqlDialect dialect, const ObjectName& object) {
  require_name("Object", object.name);
  auto qualified = [&](std::string_view qualifier) {
    if (qualifier.empty()) return quote_identifier(dialect, object.name);
    require_name("Qualifier", qualifier);
    return quote_identifier(dialect, qualifier) + "." + quote_identifier(dialect, object.name);
  };
  switch (dialect) {
    case SqlDialect::Postgresql: return qualified(object.schema);
    case SqlDialect::Mssql:
      if (object.database.empty()) return qualified(object.schema);
      require_name("Database", object.database);
      return quote_identifier(dialect, object.database) + "." +
             qualified(object.schema.empty() ? std::string_view("dbo") : std::string_view(object.schema));
    // SQLite qualifies by its attached schema (main, temp, ...), never by the
    // file the connection opened.
    case SqlDialect::Sqlite: return qualified(object.schema);
    default: return qualified(object.database.empty() ? object.schema : object.database);
  }
}

std::string quote_string_literal(SqlDialect dialect, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) invalid_name("Text holds a NUL byte");
  std::string out = dialect == SqlDialect::Mssql ? "N'" : "'";
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
    if (c == '\\' && dialect == SqlDialect::Mysql) out.push_back('\\');
  }
  out.push_back('\'');
  return out;
}

}  // namespace korvanest::sql
