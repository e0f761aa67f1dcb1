/*
 * Turns libpq's failures into PgError values. A failed result is read field by field, while a
 * failed connection attempt offers only message text, so its SQLSTATE is parsed out of the verbose
 * wording and the kind is chosen from what was found. A failure of an open connection becomes Io
 * with libpq's text. The errors own copies of their strings, so they outlive the result or
 * connection they were built from.
 */
#include "providers/database/postgres/pg_error.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace korvanest::providers::database::postgres {

PgError::PgError(PgErrorKind kind, std::string text, std::string sqlstate)
    : std::runtime_error(std::move(text)), kind_(kind), sqlstate_(std::move(sqlstate)) {}

std::string trim_libpq_message(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  return std::string(message);
}

namespace {

bool is_sqlstate_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// "SEVERITY:  XXXXX: " at position i of line: returns the index of the code.
std::size_t find_code(std::string_view line) {
  // In "FATAL:  28P01: password" the separator is at 5, so code is 8, and ": " must stand at 13
  // and 14. A separator that fails the test is passed over, since a line can hold others before
  // the severity.
  for (std::size_t at = line.find(":  "); at != std::string_view::npos; at = line.find(":  ", at + 1)) {
    std::size_t code = at + 3;
    // Five code characters and ": " need seven bytes; later matches would have even fewer left.
    if (code + 7 > line.size()) break;
    bool ok = line[code + 5] == ':' && line[code + 6] == ' ';
    for (std::size_t k = 0; ok && k < 5; ++k) ok = is_sqlstate_char(line[code + k]);
    // The severity before the colon is an upper-case word (FATAL, ERROR, ...).
    ok = ok && at > 0 && std::isupper(static_cast<unsigned char>(line[at - 1]));
    if (ok) return code;
  }
  return std::string_view::npos;
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// An absent field is null, which a std::string must not be built from.
const char* field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

}  // namespace

VerboseConnectMessage parse_verbose_connect_message(std::string_view message) {
  VerboseConnectMessage out;
  std::string previous;
  for (auto line : split_lines(message)) {
    if (line.rfind("LOCATION:  ", 0) == 0) continue;
    std::string cleaned;
    if (auto code = find_code(line); code != std::string_view::npos) {
      // The first code wins, but later lines still have theirs cut out of the text.
      if (out.sqlstate.empty()) out.sqlstate = std::string(line.substr(code, 5));
      cleaned = std::string(line.substr(0, code)) + std::string(line.substr(code + 7));
    } else {
      cleaned = std::string(line);
    }
    // sslmode=prefer tries twice and repeats the same refusal.
    if (!previous.empty() && cleaned == previous) continue;
    if (!out.text.empty()) out.text += '\n';
    out.text += cleaned;
    previous = std::move(cleaned);
  }
  out.text = trim_libpq_message(out.text);
  return out;
}

bool looks_like_tls_failure(std::string_view message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view needle : {"ssl", "certificate", "tls"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Such a message has no SQLSTATE and no TLS word, so from_connect_failure files it as Io and only
// the wording tells it apart.
bool is_missing_password(const PgError& error) {
  return error.kind() == PgErrorKind::Io && error.text().find("no password supplied") != std::string::npos;
}

PgError PgError::from_result(const pg_result* result, const pg_conn* conn) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (!state || !*state) {
    std::string text = result ? trim_libpq_message(PQresultErrorMessage(result)) : std::string();
    if (text.empty() && conn) text = trim_libpq_message(PQerrorMessage(conn));
    if (text.empty()) text = "the statement failed without a message";
    // Without a SQLSTATE the connection's status decides: Io if it is bad, otherwise Server with
    // an empty sqlstate.
    bool lost = conn && PQstatus(conn) == CONNECTION_BAD;
    return PgError(lost ? PgErrorKind::Io : PgErrorKind::Server, std::move(text));
  }
  std::string text = field(result, PG_DIAG_MESSAGE_PRIMARY);
  if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) {
    text += "\nDETAIL: ";
    text += detail;
  }
  if (const char* hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT)) {
    text += "\nHINT: ";
    text += hint;
  }
  PgError error(PgErrorKind::Server, std::move(text), state);
  if (const char* position = PQresultErrorField(result, PG_DIAG_STATEMENT_POSITION)) {
    error.position_ = static_cast<std::size_t>(std::strtoul(position, nullptr, 10));
  }
  return error;
}

// The constructor does not take refused_ and position_, so they are copied by hand; a new field
// needs the same.
PgError PgError::with_text(std::string text) const {
  PgError out(kind_, std::move(text), sqlstate_);
  out.refused_ = refused_;
  out.position_ = position_;
  return out;
}

PgError PgError::from_connect_failure(const pg_conn* conn) {
  auto parsed = parse_verbose_connect_message(conn ? PQerrorMessage(conn) : "out of memory");
  if (parsed.text.empty()) parsed.text = "could not connect to the server";
  // The SQLSTATE is tested before the wording, because a server's refusal can mention SSL too and
  // would otherwise be reported as Tls.
  if (!parsed.sqlstate.empty()) return PgError(PgErrorKind::Server, parsed.text, parsed.sqlstate);
  if (looks_like_tls_failure(parsed.text)) return PgError(PgErrorKind::Tls, parsed.text);
  return PgError(PgErrorKind::Io, parsed.text);
}

PgError PgError::from_connection(const pg_conn* conn) {
  std::string text = conn ? trim_libpq_message(PQerrorMessage(conn)) : std::string("out of memory");
  if (text.empty()) text = "connection to the server was lost";
  return PgError(PgErrorKind::Io, std::move(text));
}

}  // namespace korvanest::providers::database::postgres
