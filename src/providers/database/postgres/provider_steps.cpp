/*
 * Runs the steps a PostgreSQL read shares: streaming a result into converted rows, learning type
 * and key facts from the catalogue, turning driver errors into application errors, and reading
 * EXPLAIN output as a plan tree. A read sends its statement, checks the first row's type and table
 * oids against the shared catalogue cache, fills gaps over a side pool or afterwards on the same
 * connection, then builds one result shape that converts the rows. Catalogue lookups are best
 * effort, so a driver error there leaves the cache incomplete and the read goes on. Driver text
 * passes through redaction or masking before it enters an application error.
 */
#include "providers/database/postgres/provider_steps.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "providers/database/postgres/param_binding.hpp"
#include "providers/database/driver/result_rows.hpp"
#include "sql/sql_lexer.hpp"
#include "sql/sql_quote.hpp"
#include "support/base64.hpp"
#include "support/redact.hpp"
#include "support/time.hpp"

namespace korvanest::providers::database::postgres {

namespace sql = korvanest::sql;

// Redacts the driver's text but not the prefix, so callers must keep secrets out of the prefix
// themselves.
AppError driver_error(ErrorCode code, std::string_view prefix, const PgError& error) {
  return AppError(code, std::string(prefix) + redact_secrets(error.what()));
}

// Rewrites a server error raised by a paged statement so that its text and position refer to what
// the user typed. Without a paged query, or for an error that did not come from the server, the
// error is returned unchanged.
PgError in_user_text(const PgError& error, const korvanest::sql::PagedQuery* paged) {
  if (!paged || !error.is_server()) return error;
  return error.with_text(korvanest::sql::postgres_message_in_user_text(error.text(), error.position(), *paged));
}

// Decides whether an error means the connection is gone. If so, the given error is replaced
// outright, prefix and driver text included; otherwise it is handed back, with a liveness hint
// added for a pool timeout.
AppError map_lost_connection(AppError built, const PgError& error) {
  const auto& state = error.sqlstate();
  // SQLSTATE class 08 covers connection exceptions and 57P01 is an administrator's shutdown. 08004
  // is left out because there the server answered and refused the connection: 08006 becomes
  // CONN_011, while 08004 keeps the error it came with.
  const bool lost = error.kind() == PgErrorKind::Io || state == "57P01" ||
                    (state.size() == 5 && state.compare(0, 2, "08") == 0 && state != "08004");
  if (lost) return AppError(ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
  if (error.kind() == PgErrorKind::PoolTimeout) built.add_context("probe_liveness", "1");
  return built;
}

AppError lost_connection(ErrorCode code, std::string_view prefix, const PgError& error) {
  return map_lost_connection(driver_error(code, prefix, error), error);
}

// Chooses the code from the error's kind alone, without looking at the SQLSTATE. A missing row and
// a pool timeout use the stock message for their code, so the driver's text is dropped for those
// two.
AppError app_error_from_client_error(const PgError& error) {
  switch (error.kind()) {
    case PgErrorKind::Configuration: return AppError(ErrorCode::VALID_007, redact_secrets(error.what()));
    case PgErrorKind::Io: return AppError(ErrorCode::SYS_001, redact_secrets(error.what()));
    case PgErrorKind::NoRow: return AppError::from_code(ErrorCode::RES_001);
    case PgErrorKind::PoolTimeout: return AppError::from_code(ErrorCode::CONN_005);
    default: return AppError(ErrorCode::SYS_003, redact_secrets(error.what()));
  }
}

AppError pg_connect_error(std::string_view context, const PgError& error, const std::vector<std::string>& secrets) {
  ConnectFailure failure;
  failure.display_text = mask_secrets(error.what(), secrets);
  // TLS is tested first, so a TLS failure stays one even if it carries a SQLSTATE. With neither,
  // the failure keeps its default kind.
  if (error.kind() == PgErrorKind::Tls) {
    failure.kind = ConnectFailure::Kind::Tls;
  } else if (!error.sqlstate().empty()) {
    failure.kind = ConnectFailure::Kind::Server;
    failure.sqlstate = error.sqlstate();
  }
  AppError built = connect_error_to_app_error(context, failure);
  // A password the server asked for and libpq did not have is refused on our
  // side, without a SQLSTATE; the user answers it the same way as a wrong one.
  const ErrorCode code = is_missing_password(error) ? ErrorCode::CONN_012 : *parse_error_code(built.code());
  // Masked again: the context is ours, but redaction must see the whole text.
  return AppError(code, mask_secrets(built.message(), secrets));
}

// Returns schema and table, with public standing in for a missing schema. For example, orders
// gives public and orders, sales.orders gives sales and orders, and the unquoted a.b.c gives a and
// b.c.
std::pair<std::string, std::string> split_table_name(std::string_view table) {
  // A part in double quotes keeps its dots (public."a.b"); an unquoted text
  // is split at its first dot, as the schema tree gives it.
  if (table.find('"') != std::string_view::npos) {
    try {
      auto parts = sql::split_qualified_name(sql::SqlDialect::Postgresql, table);
      return {parts.schema.empty() ? std::string("public") : std::move(parts.schema), std::move(parts.name)};
    } catch (const std::exception&) {
      // Not a well-formed quoted name: taken as it stands below.
    }
  }
  const auto dot = table.find('.');
  if (dot == std::string_view::npos) return {"public", std::string(table)};
  return {std::string(table.substr(0, dot)), std::string(table.substr(dot + 1))};
}

// Converts one cell to JSON by its tag; each branch dereferences get_if, so it relies on the tag
// matching the stored type. Bytes become base64 text, decimals stay text and so keep their digits,
// arrays recurse item by item, and a tag without a case becomes null.
domain::json db_value_json(const domain::DbValue& value) {
  using domain::DbValueTag;
  switch (value.tag()) {
    case DbValueTag::Null: return nullptr;
    case DbValueTag::Bool: return *value.get_if<bool>();
    case DbValueTag::Int32: return *value.get_if<std::int32_t>();
    case DbValueTag::Int64: return *value.get_if<std::int64_t>();
    case DbValueTag::UInt64: return *value.get_if<std::uint64_t>();
    // Widening keeps the exact float value, so a stored 0.1 shows up as about 0.10000000149 rather
    // than 0.1.
    case DbValueTag::Float32: return static_cast<double>(*value.get_if<float>());
    case DbValueTag::Float64: return *value.get_if<double>();
    case DbValueTag::String: return *value.get_if<std::string>();
    case DbValueTag::Bytes: {
      const auto& b = *value.get_if<domain::DbBytes>();
      return base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case DbValueTag::Decimal: return value.get_if<domain::DbDecimal>()->text;
    case DbValueTag::Date: return format_date(*value.get_if<std::chrono::year_month_day>());
    case DbValueTag::Time: return format_time_of_day(value.get_if<domain::DbTime>()->since_midnight);
    case DbValueTag::Interval: return value.get_if<domain::DbInterval>()->text;
    case DbValueTag::Datetime: {
      const auto& dt = *value.get_if<domain::DbDatetime>();
      return format_datetime_rfc3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(dt.utc));
    }
    case DbValueTag::Uuid: return format_uuid(*value.get_if<domain::DbUuid>());
    case DbValueTag::Json: return *value.get_if<domain::json>();
    case DbValueTag::Ejson: return value.get_if<domain::DbEjson>()->value;
    case DbValueTag::Array: {
      domain::json out = domain::json::array();
      for (const auto& item : value.get_if<domain::DbArray>()->items) out.push_back(db_value_json(item));
      return out;
    }
    default: break;
  }
  return nullptr;
}

// Quotes every name, even a plain one, so that case and reserved words survive. An inner double
// quote is doubled: a"b becomes "a""b".
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Builds PostgreSQL's array text form, such as {23,25}, or {} for no oids. Digits and commas need
// no escaping inside it.
std::string oid_array_literal(const std::vector<Oid32>& oids) {
  std::string out = "{";
  for (std::size_t i = 0; i < oids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(oids[i]);
  }
  out += '}';
  return out;
}

constexpr Oid32 kOidArray = 1028;

// Oids are unsigned 32-bit values, so they are cast to int8 to be read without overflowing a
// signed 32-bit integer.
constexpr std::string_view kTypeLookup =
    "SELECT t.oid::int8 AS oid, t.typname::text AS typname, t.typtype::text AS typtype, "
    "t.typcategory::text AS category, t.typelem::int8 AS elem, t.typbasetype::int8 AS base, "
    "t.typdelim::text AS delim FROM pg_catalog.pg_type t WHERE t.oid = ANY($1::oid[])";

// A primary key over several columns gives one row per column, and a table without a primary key
// gives no row.
constexpr std::string_view kKeyLookup =
    "SELECT i.indrelid::int8 AS rel, k.attnum::int8 AS attnum FROM pg_catalog.pg_index i "
    "CROSS JOIN LATERAL unnest(i.indkey::int2[]) AS k(attnum) WHERE i.indisprimary AND i.indrelid = ANY($1::oid[])";

char first_char(const PgRows& rows, int row, std::string_view name, char fallback) {
  auto t = rows.text(row, name);
  return t && !t->empty() ? (*t)[0] : fallback;
}

void learn_types(const PgRows& rows, CatalogCache& catalog) {
  for (int r = 0; r < rows.size(); ++r) {
    PgTypeInfo info;
    info.oid = static_cast<Oid32>(rows.i64(r, "oid").value_or(0));
    info.name = rows.text_or(r, "typname", "");
    info.typtype = first_char(rows, r, "typtype", 'b');
    info.category = first_char(rows, r, "category", 'U');
    info.element = static_cast<Oid32>(rows.i64(r, "elem").value_or(0));
    info.base = static_cast<Oid32>(rows.i64(r, "base").value_or(0));
    info.delimiter = first_char(rows, r, "delim", ',');
    // pg_type also sets typelem for some types that are not true arrays, such as point. Clearing
    // it has to come before the cell kind is chosen from it on the next line.
    if (info.category != 'A') info.element = 0;
    info.cell = cell_kind_for(info.typtype, info.category, info.element, info.oid);
    if (info.oid) catalog.types().learn(std::move(info));
  }
}

// Gathers the key's column numbers under their table's oid. Tables that returned no row are absent
// from the map.
PrimaryKeyMap keys_from(const PgRows& rows) {
  PrimaryKeyMap found;
  for (int r = 0; r < rows.size(); ++r) {
    auto rel = rows.i64(r, "rel");
    auto attnum = rows.i64(r, "attnum");
    if (rel && attnum) found[static_cast<Oid32>(*rel)].push_back(static_cast<int>(*attnum));
  }
  return found;
}

// Runs the needed lookups on a connection that must be free to execute statements. Types come
// first, so a driver error there also skips the key lookup; exceptions of other types still reach
// the caller.
Task<void> learn_on(PgConnection& conn, const std::vector<Oid32>& unknown_types, const std::vector<Oid32>& tables,
                    CatalogCache& catalog) {
  try {
    if (!unknown_types.empty()) {
      PgParams p;
      p.add_text(kOidArray, oid_array_literal(unknown_types));
      auto out = co_await conn.execute(kTypeLookup, p);
      learn_types(out.rows, catalog);
    }
    if (!tables.empty()) {
      PgParams p;
      p.add_text(kOidArray, oid_array_literal(tables));
      auto out = co_await conn.execute(kKeyLookup, p);
      // The full list of requested tables goes along with the keys found, because a table without
      // a primary key appears in no row and could not be told from the map alone.
      catalog.store_keys(tables, keys_from(out.rows));
    }
  } catch (const PgError&) {
    // Unknown types convert as text and tables without known keys get
    // positional row keys; neither fails the read.
  }
}

// Whether a result's types or its tables' keys are not known yet.
bool catalog_lacks(const pg_result* description, CatalogCache& catalog) {
  if (!catalog.types().unknown(result_type_oids(description)).empty()) return true;
  std::vector<Oid32> missing;
  // Called for its second argument, which collects the tables whose keys are not cached; the
  // returned keys are not needed here.
  catalog.keys_for(result_table_oids(description), missing);
  return !missing.empty();
}

}  // namespace

// Works out what the cache lacks for this result and sends no query when nothing is missing. The
// connection must not be in the middle of a stream.
Task<void> learn_catalog(PgConnection& conn, const pg_result* description, CatalogCache& catalog) {
  auto unknown = catalog.types().unknown(result_type_oids(description));
  std::vector<Oid32> missing;
  catalog.keys_for(result_table_oids(description), missing);
  if (unknown.empty() && missing.empty()) co_return;
  co_await learn_on(conn, unknown, missing, catalog);
}

// Does the same on a borrowed connection, so the caller's own may still be streaming. False means
// no connection could be had; true means the lookup was not needed or was attempted, not that it
// succeeded.
Task<bool> learn_catalog_via_pool(PgPool& pool, const pg_result* description, CatalogCache& catalog) {
  auto unknown = catalog.types().unknown(result_type_oids(description));
  std::vector<Oid32> missing;
  catalog.keys_for(result_table_oids(description), missing);
  if (unknown.empty() && missing.empty()) co_return true;
  auto lease = co_await pool.try_acquire();
  if (!lease) co_return false;
  // Declared after the lease so that it is destroyed first, while the leased connection is still
  // held.
  PgConnection::CatalogueReads catalogue(**lease);
  co_await learn_on(**lease, unknown, missing, catalog);
  co_return true;
}

// Streams one statement into a QueryResult. The first row settles how the shape is found: from the
// cache, through the side pool, by holding rows back until this connection is free, or, failing
// these, from whatever is known. The tap and origins may be null.
Task<QueryResult> read_all(PgConnection& conn, const std::string& sql, const PgParams& params, CatalogAccess access,
                           domain::RowTap* tap, std::vector<std::pair<Oid32, int>>* origins, bool kept) {
  // Row by row, each converted as it comes while the server still sends the
  // rest: the conversion no longer waits for the whole result, and the
  // result's text and its converted values are not held side by side.
  if (kept) co_await conn.start_stream_kept(sql, params);
  else co_await conn.start_stream(sql, params);
  CatalogCache unshared;
  // A reference rather than a copy, so types learned while the rows stream in are visible when the
  // shape is described. The local cache stands in when the caller gives no catalogue.
  const PgTypeCache& types = access.catalog ? access.catalog->types() : unshared.types();
  std::optional<ResultShape> shape;
  std::vector<domain::ResultRow> rows;
  // Rows kept as they came until the end of the result, when the catalogue
  // has to be read on this connection (busy until then).
  std::vector<PgResultPtr> waiting;
  // Rows shown to the tap so far, a few hundred at a time.
  constexpr std::size_t kTapRows = 256;
  std::size_t tapped = 0;
  // Keys still missing at this point are ignored, and the shape is built without them.
  auto describe = [&](const pg_result* row) {
    PrimaryKeyMap keys;
    if (access.catalog) {
      std::vector<Oid32> missing;
      keys = access.catalog->keys_for(result_table_oids(row), missing);
    }
    shape = describe_result(row, types, keys);
  };
  for (;;) {
    PgResultPtr row = co_await conn.next_row();
    if (!row) break;
    // Once one row is held back, the rest must follow it, which keeps the server's order and
    // leaves the rows vector empty until the stream ends.
    if (!waiting.empty()) {
      waiting.push_back(std::move(row));
      continue;
    }
    if (!shape) {
      // Having no catalogue counts as learned, since there is nothing to fill; this also guards
      // the dereferences of access.catalog below.
      bool learned = !access.catalog || !catalog_lacks(row.get(), *access.catalog);
      if (!learned && access.side_pool) {
        learned = co_await learn_catalog_via_pool(*access.side_pool, row.get(), *access.catalog);
      }
      if (!learned && access.on_connection) {
        waiting.push_back(std::move(row));
        continue;
      }
      describe(row.get());
    }
    rows.emplace_back();
    convert_row(row.get(), 0, *shape, rows.back());
    if (tap && rows.size() - tapped >= kTapRows) {
      // The span points into the rows vector, which may reallocate on the next append, so the tap
      // must not keep it after the call. With 600 rows converted as they come, the tap sees 256,
      // 256 and finally 88.
      tap->rows(std::span(rows).subspan(tapped));
      tapped = rows.size();
    }
  }
  // The stream has ended, so this connection can now run the lookups that were put off. If they
  // fail, the shape is still described and the held rows are converted.
  if (!waiting.empty()) {
    co_await learn_catalog(conn, waiting.front().get(), *access.catalog);
    describe(waiting.front().get());
    rows.resize(waiting.size());
    for (std::size_t r = 0; r < waiting.size(); ++r) {
      convert_row(waiting[r].get(), 0, *shape, rows[r]);
      // Freed row by row, so the raw text shrinks as the converted values grow.
      waiting[r].reset();
    }
  }
  if (tap && rows.size() > tapped) tap->rows(std::span(rows).subspan(tapped));
  // The shape is unset here when no row arrived at all; the result then has no columns, and
  // origins is left untouched.
  if (!shape) co_return driver::make_query_result({}, {});
  if (origins) *origins = shape->origins;
  co_return driver::make_query_result(std::move(shape->columns), std::move(rows));
}

// ------------------------------------------------------------------ explain

namespace {

// A string is returned as it is, because dump would add quotes and escapes and the plan text could
// no longer be parsed as its own JSON document.
std::string cell_text(const domain::json& cell) {
  if (cell.is_null()) return {};
  if (cell.is_string()) return cell.get<std::string>();
  return cell.dump();
}

std::string metric_text(double v) {
  // Whole numbers print without decimals: 42.0 gives 42 and 3.14159 gives 3.14. The bound keeps
  // the cast well inside the range of long long; larger values take the two-decimal form.
  if (std::floor(v) == v && std::fabs(v) < 9e15) return std::to_string(static_cast<long long>(v));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The returned pointer refers into the given value and lasts no longer than it. Null covers a
// non-object, a missing key and a member that is not a string.
const domain::json* string_member(const domain::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

// Builds a node and, through Plans, its children recursively. Missing members are skipped, so even
// a non-object yields a bare node labelled Node. A detail may read: on orders · using orders_pkey
// · cond: (id = 1).
domain::PlanNode pg_plan_node(const domain::json& value) {
  domain::PlanNode node;
  const auto* type = string_member(value, "Node Type");
  node.label = type ? type->get<std::string>() : "Node";
  std::vector<std::string> details;
  if (const auto* rel = string_member(value, "Relation Name")) details.push_back("on " + rel->get<std::string>());
  if (const auto* idx = string_member(value, "Index Name")) details.push_back("using " + idx->get<std::string>());
  // The filter is shown just when there is no index condition, so a node having both shows the
  // condition alone.
  if (const auto* cond = string_member(value, "Index Cond")) {
    details.push_back("cond: " + cond->get<std::string>());
  } else if (const auto* filter = string_member(value, "Filter")) {
    details.push_back("filter: " + filter->get<std::string>());
  }
  if (!details.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < details.size(); ++i) {
      if (i) joined += " \u00b7 ";
      joined += details[i];
    }
    node.detail = std::move(joined);
  }
  // The actual figures appear in plans that were run with ANALYZE; a plain EXPLAIN gives the first
  // two.
  static constexpr std::pair<const char*, const char*> kMetrics[] = {
      {"Plan Rows", "rows"}, {"Total Cost", "cost"}, {"Actual Rows", "actual rows"}, {"Actual Total Time", "actual ms"}};
  if (value.is_object()) {
    for (const auto& [member, key] : kMetrics) {
      auto it = value.find(member);
      if (it != value.end() && it->is_number()) node.metrics.push_back({key, metric_text(it->get<double>())});
    }
    auto plans = value.find("Plans");
    if (plans != value.end() && plans->is_array()) {
      for (const auto& child : *plans) node.children.push_back(pg_plan_node(child));
    }
  }
  return node;
}

// JSON output is taken from the first cell of the first row, while other formats are joined from
// the first cell of each row. The raw text is kept either way, so a plan that cannot be parsed
// still reaches the caller without a tree.
domain::ExplainResult pg_explain_plan(std::string query, domain::ExplainFormat format,
                                      const std::vector<domain::ResultRow>& rows) {
  domain::ExplainResult out;
  out.query = std::move(query);
  out.format = format;
  if (format == domain::ExplainFormat::Json) {
    if (!rows.empty() && !rows.front().empty()) out.raw = cell_text(rows.front().front());
    // Parsing with exceptions turned off marks bad or empty text as discarded. The checks after it
    // expect PostgreSQL's layout, an array whose first object holds Plan.
    auto plan = domain::json::parse(out.raw, nullptr, false);
    if (!plan.is_discarded() && plan.is_array() && !plan.empty() && plan.front().is_object() &&
        plan.front().contains("Plan")) {
      out.tree = pg_plan_node(plan.front()["Plan"]);
    }
    return out;
  }
  std::string raw;
  bool first = true;
  for (const auto& row : rows) {
    if (row.empty()) continue;
    // The flag, not the row index, decides on the line break, so a skipped empty row at the start
    // leaves no blank line.
    if (!first) raw += '\n';
    raw += cell_text(row.front());
    first = false;
  }
  out.raw = std::move(raw);
  return out;
}

}  // namespace korvanest::providers::database::postgres
