/*
 * Builds the SQL text that reads PostgreSQL and CockroachDB catalogs, and turns what was read back
 * into DDL. The functions keep no state between calls and send nothing to a server: each returns
 * text, or throws AppError when an input cannot be written into it. Where a statement has $n
 * slots, names travel as parameters; where the syntax has no slot, they pass through quote,
 * escape_literal or a character check in the anonymous namespace. The structure statements supply
 * the columns, indexes, keys and checks of one table, from which build_table_ddl assembles the
 * CREATE text. Parameter order differs between the statements, so callers must bind for the
 * particular function.
 */
#include "providers/database/postgres/pg_catalog_sql.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include "support/app_error.hpp"

namespace korvanest::providers::database::postgres {

namespace {

// Wraps a name as a double-quoted identifier, doubling each quote inside it, so a"b becomes
// "a""b". Quoting also keeps the case: Users stays Users instead of folding to users. Pass the
// bare name, because one that is already quoted would get a second layer that becomes part of the
// name.
std::string quote(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Quotes each name by itself and joins them with ", ", so a and b give "a", "b". An empty list
// gives empty text, and callers that put it between parentheses must check for that first.
std::string quote_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote(names[i]);
  }
  return out;
}

// Returns only the inside of a string literal: it doubles single quotes, so it's becomes it''s,
// and the caller adds the surrounding quotes. Backslashes pass through unchanged, so the result
// belongs in a plain '...' literal and not in an E'...' one.
std::string escape_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values, which a plain char can hold for bytes above 0x7f.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Decodes one UTF-8 sequence at i; returns the code point (or -1).
long next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xxxxxxx is one byte, 110 two, 1110 three,
  // 11110 four. Anything else, such as a stray continuation byte, gives 0. A sequence cut off by
  // the end of the text is caught by the size check, so s[i + k] below stays in range.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Moving on by one byte even on failure guarantees progress, so loops that run until i reaches
    // the size always end.
    ++i;
    return -1;
  }
  // The mask keeps the payload bits of the first byte, and each later byte adds six. For C3 A9 the
  // length is 2, 0xC3 & 0x1f is 3, and (3 << 6) | 0x29 gives 0xE9, the letter é.
  long cp = len == 1 ? c : c & (0x7f >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

// Letters and digits of any alphabet (non-ASCII code points count as such),
// and "_": what an inline UNIQUE constraint's column may be spelled with.
bool is_word_character(long cp) {
  // The -1 of a failed decode must be turned away before the ASCII test: it is below 0x80 and
  // would otherwise reach std::isalnum.
  if (cp < 0) return false;
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == '_';
  return true;
}

}  // namespace

// These names go into the listing SQL between single quotes without escaping, so an added name
// must not contain a quote.
std::vector<std::string> system_schema_names(bool is_cockroach) {
  std::vector<std::string> names = {"pg_catalog", "information_schema", "pg_toast"};
  if (is_cockroach) names.emplace_back("crdb_internal");
  return names;
}

// Joins four selects into one result. The column names come from the first select, so every branch
// must keep the same four columns in the same order, and relations carry a NULL signature. The
// signature is what tells overloaded routines apart, since their schema and name are equal. The
// prokind filter leaves out aggregates and window functions.
std::string build_object_listing_sql(bool include_system, bool is_cockroach) {
  std::string list;
  for (const auto& name : system_schema_names(is_cockroach)) {
    if (!list.empty()) list += ", ";
    list += "'" + name + "'";
  }
  // The relation views expose the schema as schemaname, while the routine branch reads n.nspname,
  // hence two filters. With include_system set, relations still leave out pg_toast and routines
  // are not filtered at all.
  const std::string a = include_system ? "schemaname <> 'pg_toast'" : "schemaname NOT IN (" + list + ")";
  const std::string b = include_system ? "TRUE" : "n.nspname NOT IN (" + list + ")";
  return "SELECT tablename as object_name, schemaname as schema_name, 'TABLE' as table_type, NULL as signature\n"
         "FROM pg_tables WHERE " + a + "\n"
         "UNION ALL\n"
         "SELECT viewname as object_name, schemaname as schema_name, 'VIEW' as table_type, NULL as signature\n"
         "FROM pg_views WHERE " + a + "\n"
         "UNION ALL\n"
         "SELECT matviewname as object_name, schemaname as schema_name, 'MATERIALIZED VIEW' as table_type, "
         "NULL as signature\n"
         "FROM pg_matviews WHERE " + a + "\n"
         "UNION ALL\n"
         "SELECT p.proname as object_name, n.nspname as schema_name,\n"
         "CASE p.prokind WHEN 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END as table_type,\n"
         "pg_get_function_identity_arguments(p.oid) as signature\n"
         "FROM pg_proc p\n"
         "JOIN pg_namespace n ON n.oid = p.pronamespace\n"
         "WHERE p.prokind IN ('f', 'p') AND " + b + "\n"
         "ORDER BY schema_name, object_name";
}

// With analyze set the server really runs the statement, so an INSERT or DELETE takes effect
// unless the caller rolls it back. PostgreSQL is asked for a JSON plan, CockroachDB for its plain
// text output, so the two results need different parsing. The statement is appended as it stands
// and must be a single one.
std::string explain_statement(std::string_view statement, bool analyze, bool is_cockroach) {
  std::string s(statement);
  if (is_cockroach) return (analyze ? "EXPLAIN ANALYZE " : "EXPLAIN ") + s;
  return (analyze ? "EXPLAIN (ANALYZE, FORMAT JSON) " : "EXPLAIN (FORMAT JSON) ") + s;
}

// Binds the table as $1 and the schema as $2, the reverse of the structure statements. For
// CockroachDB the size is a NULL typed as bigint, so the result keeps the same column and type on
// both servers. A table that does not exist gives no row rather than a NULL size.
std::string table_size_sql(bool is_cockroach) {
  return std::string("SELECT ") + (is_cockroach ? "NULL::bigint" : "pg_total_relation_size(c.oid)") +
         " as size\n"
         "FROM pg_class c\n"
         "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "WHERE c.relname = $1 AND n.nspname = $2";
}

// $1 is the table and $2 the schema. row_count comes from reltuples, the planner's estimate, not a
// count; recent servers hold -1 there for a table never analyzed. The tablespace is NULL when the
// table lives in the database's default one, because reltablespace is then 0 and matches no row;
// the LEFT JOIN keeps the table's row in that case.
std::string table_properties_sql(bool is_cockroach) {
  return std::string(
             "SELECT\n"
             "r.rolname AS owner,\n"
             "t.spcname AS tablespace,\n"
             "obj_description(c.oid) AS comment,\n"
             "c.reltuples::bigint AS row_count,\n") +
         (is_cockroach ? "NULL::bigint" : "pg_total_relation_size(c.oid)") +
         " AS data_size\n"
         "FROM pg_class c\n"
         "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "LEFT JOIN pg_roles r ON r.oid = c.relowner\n"
         "LEFT JOIN pg_tablespace t ON t.oid = c.reltablespace\n"
         "WHERE c.relname = $1 AND n.nspname = $2";
}

// Binds database, table and schema, in that order. The database is only compared with
// current_database(), so asking for another one returns no rows instead of an error. Each key
// lookup is a lateral subquery with LIMIT 1, which keeps one row per column even when several
// constraints use it. Each column of a composite key is flagged: UNIQUE (a, b) marks both a and b
// as unique. Primary-key columns count as unique here too.
std::string columns_sql() {
  return "SELECT\n"
         "a.attname AS column_name,\n"
         "format_type(a.atttypid, a.atttypmod) AS full_type,\n"
         "NOT a.attnotnull AS is_nullable,\n"
         "pg_get_expr(ad.adbin, ad.adrelid) AS column_default,\n"
         "a.attnum AS ordinal_position,\n"
         "col_description(pgc.oid, a.attnum) AS column_comment,\n"
         "COALESCE(pk.is_pk, false) AS is_primary_key,\n"
         "COALESCE(fk.is_fk, false) AS is_foreign_key,\n"
         "COALESCE(uq.is_unique, false) OR COALESCE(pk.is_pk, false) AS is_unique,\n"
         "pgc.oid::int8 AS table_oid\n"
         "FROM pg_attribute a\n"
         "JOIN pg_class pgc ON pgc.oid = a.attrelid\n"
         "JOIN pg_namespace n ON n.oid = pgc.relnamespace\n"
         "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum\n"
         "LEFT JOIN LATERAL (SELECT true AS is_pk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND "
         "con.contype = 'p' AND a.attnum = ANY(con.conkey) LIMIT 1) pk ON true\n"
         "LEFT JOIN LATERAL (SELECT true AS is_fk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND "
         "con.contype = 'f' AND a.attnum = ANY(con.conkey) LIMIT 1) fk ON true\n"
         "LEFT JOIN LATERAL (SELECT true AS is_unique FROM pg_constraint con WHERE con.conrelid = pgc.oid AND "
         "con.contype = 'u' AND a.attnum = ANY(con.conkey) LIMIT 1) uq ON true\n"
         "WHERE current_database() = $1 AND pgc.relname = $2 AND n.nspname = $3\n"
         "AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f')\n"
         "AND a.attnum > 0 AND NOT a.attisdropped\n"
         "ORDER BY a.attnum";
}

// Binds schema then table. Unlike columns_sql, is_unique reflects UNIQUE constraints alone and not
// the primary key. is_indexed is true for a column stored in an index at any position; an
// expression such as lower(name) is held as 0 in indkey and marks no column. The collation is NULL
// when it is the default one, so that DDL built from the row does not spell it out.
std::string structure_columns_sql() {
  // Sequence settings are read for identity columns only; a serial column's sequence shows through
  // its nextval default instead. pg_get_serial_sequence returns quoted text such as
  // "Sales"."Order_id_seq", so the pg_sequences side has to go through quote_ident as well, or
  // names that need quoting would not match.
  return "SELECT\n"
         "a.attname AS column_name,\n"
         "format_type(a.atttypid, a.atttypmod) AS full_type,\n"
         "NOT a.attnotnull AS is_nullable,\n"
         "pg_get_expr(ad.adbin, ad.adrelid) AS column_default,\n"
         "a.attgenerated <> '' AS is_generated,\n"
         "a.attgenerated::text AS generated_kind,\n"
         "a.attidentity::text AS identity,\n"
         "a.attnum AS ordinal_position,\n"
         "col_description(pgc.oid, a.attnum) AS column_comment,\n"
         "coll.collname AS collation_name,\n"
         "seq.start_value AS seq_start, seq.increment_by AS seq_increment, seq.min_value AS seq_min, "
         "seq.max_value AS seq_max, seq.cache_size AS seq_cache, seq.cycle AS seq_cycle, "
         "seq.data_type AS seq_data_type,\n"
         "COALESCE(pk.is_pk, false) AS is_primary_key, COALESCE(uq.is_unique, false) AS is_unique, "
         "COALESCE(fk.is_fk, false) AS is_foreign_key, COALESCE(ix.is_indexed, false) AS is_indexed\n"
         "FROM pg_attribute a\n"
         "JOIN pg_class pgc ON pgc.oid = a.attrelid\n"
         "JOIN pg_namespace pgn ON pgn.oid = pgc.relnamespace\n"
         "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum\n"
         "LEFT JOIN pg_collation coll ON coll.oid = a.attcollation AND coll.collname <> 'default'\n"
         "LEFT JOIN LATERAL (SELECT s.start_value, s.increment_by, s.min_value, s.max_value, s.cache_size, s.cycle, "
         "s.data_type::text AS data_type FROM pg_sequences s "
         "JOIN pg_get_serial_sequence(quote_ident(pgn.nspname) || '.' || quote_ident(pgc.relname), a.attname) "
         "AS owned(seqname) ON true "
         "WHERE a.attidentity <> '' "
         "AND owned.seqname = quote_ident(s.schemaname) || '.' || quote_ident(s.sequencename) LIMIT 1) seq ON true\n"
         "LEFT JOIN LATERAL (SELECT true AS is_pk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND "
         "con.contype = 'p' AND a.attnum = ANY(con.conkey) LIMIT 1) pk ON true\n"
         "LEFT JOIN LATERAL (SELECT true AS is_unique FROM pg_constraint con WHERE con.conrelid = pgc.oid AND "
         "con.contype = 'u' AND a.attnum = ANY(con.conkey) LIMIT 1) uq ON true\n"
         "LEFT JOIN LATERAL (SELECT true AS is_fk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND "
         "con.contype = 'f' AND a.attnum = ANY(con.conkey) LIMIT 1) fk ON true\n"
         "LEFT JOIN LATERAL (SELECT true AS is_indexed FROM pg_index pi WHERE pi.indrelid = pgc.oid AND "
         "a.attnum = ANY(pi.indkey) LIMIT 1) ix ON true\n"
         "WHERE pgn.nspname = $1 AND pgc.relname = $2\n"
         "AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f')\n"
         "AND a.attnum > 0 AND NOT a.attisdropped\n"
         "ORDER BY a.attnum";
}

// server_version is in the numeric form where 150000 means 15.0, so 140011 takes the branch
// without the newer column. plainly_inlineable is false when the index carries INCLUDE columns
// (indnkeyatts below indnatts) or treats NULLs as equal, since a bare UNIQUE (...) would lose
// either property.
std::string structure_indexes_sql(int server_version) {
  // indnullsnotdistinct exists from PostgreSQL 15 on.
  const std::string inlineable = server_version >= 150000
                                     ? "(ix.indnkeyatts = ix.indnatts AND NOT ix.indnullsnotdistinct) AS plainly_inlineable,"
                                     : "(ix.indnkeyatts = ix.indnatts) AS plainly_inlineable,";
  // Key columns are read as text through pg_get_indexdef, which covers expressions as well as
  // names. indkey is an int2vector with subscripts from 0 while pg_get_indexdef counts columns
  // from 1, hence k + 1; passing 0 would return the whole CREATE INDEX statement. A name that
  // needs quoting comes back already quoted. The condition is NULL unless the index is partial.
  return "SELECT ic.relname AS index_name, am.amname AS index_type, ix.indisunique AS is_unique, "
         "ix.indisprimary AS is_primary, ic.reltuples::bigint AS cardinality,\n"
         "pg_get_expr(ix.indpred, ix.indrelid) AS condition,\n"
         "pg_get_indexdef(ix.indexrelid, 0, false) AS index_def,\n" +
         inlineable +
         "\n"
         "ARRAY(SELECT pg_get_indexdef(ix.indexrelid, k + 1, false) FROM generate_subscripts(ix.indkey, 1) AS k "
         "ORDER BY k) AS column_names\n"
         "FROM pg_index ix JOIN pg_class tc ON tc.oid = ix.indrelid JOIN pg_class ic ON ic.oid = ix.indexrelid\n"
         "JOIN pg_namespace n ON n.oid = tc.relnamespace JOIN pg_am am ON am.oid = ic.relam\n"
         "WHERE n.nspname = $1 AND tc.relname = $2 ORDER BY ic.relname";
}

// WITH ORDINALITY and the ordering by ord keep both arrays in key order, so columns[i] references
// referenced_columns[i]. For FOREIGN KEY (b, a) REFERENCES t (y, x) the arrays are {b,a} and
// {y,x}; ordering by attnum instead could pair a with y.
std::string structure_foreign_keys_sql() {
  // Tail of a CASE, used for both the delete and the update action. foreign_key_clauses compares
  // against the exact text NO ACTION, so the spelling here and there must stay equal.
  static constexpr std::string_view kAction =
      "WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' "
      "WHEN 'd' THEN 'SET DEFAULT' ELSE 'NO ACTION' END";
  return std::string("SELECT con.conname AS constraint_name,\n") +
         "ARRAY(SELECT a.attname FROM unnest(con.conkey) WITH ORDINALITY AS ck(attnum, ord) JOIN pg_attribute a "
         "ON a.attrelid = con.conrelid AND a.attnum = ck.attnum ORDER BY ck.ord) AS columns,\n"
         "ref_cl.relname AS referenced_table,\n"
         "ARRAY(SELECT a.attname FROM unnest(con.confkey) WITH ORDINALITY AS fk(attnum, ord) JOIN pg_attribute a "
         "ON a.attrelid = con.confrelid AND a.attnum = fk.attnum ORDER BY fk.ord) AS referenced_columns,\n"
         "CASE con.confdeltype " + std::string(kAction) + " AS on_delete,\n"
         "CASE con.confupdtype " + std::string(kAction) + " AS on_update,\n"
         "pg_get_constraintdef(con.oid) AS definition\n"
         "FROM pg_constraint con JOIN pg_class cl ON cl.oid = con.conrelid JOIN pg_namespace n ON n.oid = cl.relnamespace\n"
         "LEFT JOIN pg_class ref_cl ON ref_cl.oid = con.confrelid\n"
         "WHERE con.contype = 'f' AND n.nspname = $1 AND cl.relname = $2 ORDER BY con.conname";
}

// tgtype is a bit set: 2 is BEFORE, 4 INSERT, 8 DELETE, 16 UPDATE, 32 TRUNCATE and 64 INSTEAD OF,
// with AFTER when neither 2 nor 64 is set. A value of 23 is 16 + 4 + 2 + 1, which gives BEFORE
// with INSERT and UPDATE, the 1 marking a row-level trigger. Triggers that the server creates to
// enforce foreign keys are left out through tgisinternal. Any tgenabled value other than D counts
// as enabled, including those tied to the replication role.
std::string structure_triggers_sql() {
  return "SELECT t.tgname AS trigger_name, pg_get_triggerdef(t.oid) AS definition, t.tgenabled != 'D' AS enabled, "
         "em.text AS event,\n"
         "CASE WHEN t.tgtype::int & 2 = 2 THEN 'BEFORE' WHEN t.tgtype::int & 64 = 64 THEN 'INSTEAD OF' ELSE 'AFTER' "
         "END AS timing\n"
         "FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "CROSS JOIN LATERAL (\n"
         "SELECT string_agg(evt, ' OR ') AS text FROM unnest(ARRAY["
         "CASE WHEN t.tgtype::int & 4 = 4 THEN 'INSERT' END, CASE WHEN t.tgtype::int & 8 = 8 THEN 'DELETE' END, "
         "CASE WHEN t.tgtype::int & 16 = 16 THEN 'UPDATE' END, CASE WHEN t.tgtype::int & 32 = 32 THEN 'TRUNCATE' END"
         "]) AS evt WHERE evt IS NOT NULL\n"
         ") em\n"
         "WHERE NOT t.tgisinternal AND n.nspname = $1 AND c.relname = $2 ORDER BY t.tgname";
}

// The expression column holds the complete text from pg_get_constraintdef, including the word
// CHECK, and build_table_ddl therefore adds no keyword of its own. A check that names no column,
// such as CHECK (1 > 0), gives an empty array.
std::string structure_checks_sql() {
  return "SELECT con.conname AS constraint_name, pg_get_constraintdef(con.oid) AS expression,\n"
         "ARRAY(SELECT a.attname FROM unnest(con.conkey) WITH ORDINALITY AS ck(attnum, ord) JOIN pg_attribute a "
         "ON a.attrelid = con.conrelid AND a.attnum = ck.attnum ORDER BY ck.ord) AS columns\n"
         "FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "WHERE con.contype = 'c' AND n.nspname = $1 AND c.relname = $2 ORDER BY con.conname";
}

// relkind is cast from the internal "char" type to text so that it reads as an ordinary string;
// build_table_ddl compares it with "v" and "m". view_def is NULL for other kinds.
std::string relation_kind_sql() {
  return "SELECT c.relkind::text AS relkind,\n"
         "CASE WHEN c.relkind IN ('m', 'v') THEN pg_get_viewdef(c.oid, false) END AS view_def\n"
         "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "WHERE n.nspname = $1 AND c.relname = $2";
}

// A table has at most one primary key, so the result is one row or none. The definition starts
// with PRIMARY KEY, ready to follow CONSTRAINT and the name.
std::string primary_key_constraint_sql() {
  return "SELECT con.conname AS constraint_name, pg_get_constraintdef(con.oid) AS definition\n"
         "FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "WHERE con.contype = 'p' AND n.nspname = $1 AND c.relname = $2 LIMIT 1";
}

// PostgreSQL names the index behind a UNIQUE constraint after the constraint, which is why
// build_table_ddl can look these definitions up by index name.
std::string unique_constraints_sql() {
  return "SELECT con.conname AS constraint_name, pg_get_constraintdef(con.oid) AS definition\n"
         "FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "WHERE con.contype = 'u' AND n.nspname = $1 AND c.relname = $2 ORDER BY con.conname";
}

// Covers the whole database in one statement. information_schema.tables has no OID, so the
// relation is found again by schema and name to read its comment, and the LEFT JOINs keep a table
// listed even if that lookup finds nothing. It shows only relations the user has some access to.
std::string batch_tables_sql() {
  return "SELECT t.table_name, t.table_schema, t.table_type, obj_description(c.oid) as table_comment\n"
         "FROM information_schema.tables t\n"
         "LEFT JOIN pg_namespace ns ON ns.nspname = t.table_schema\n"
         "LEFT JOIN pg_class c ON c.relname = t.table_name AND c.relnamespace = ns.oid\n"
         "WHERE t.table_catalog = $1\n"
         "AND t.table_schema NOT IN ('pg_catalog', 'information_schema')\n"
         "ORDER BY t.table_schema, t.table_name";
}

// Reads the columns of all user schemas at once. Ordering by schema, table and attnum puts the
// rows of one table next to each other in column order. The rows include materialized views, which
// information_schema.tables does not list.
std::string batch_columns_sql() {
  return "SELECT\n"
         "n.nspname AS table_schema,\n"
         "pgc.relname AS table_name,\n"
         "a.attname AS column_name,\n"
         "format_type(a.atttypid, a.atttypmod) AS full_type,\n"
         "NOT a.attnotnull AS is_nullable,\n"
         "pg_get_expr(ad.adbin, ad.adrelid) AS column_default,\n"
         "a.attnum AS ordinal_position,\n"
         "col_description(pgc.oid, a.attnum) AS column_comment\n"
         "FROM pg_attribute a\n"
         "JOIN pg_class pgc ON pgc.oid = a.attrelid\n"
         "JOIN pg_namespace n ON n.oid = pgc.relnamespace\n"
         "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum\n"
         "WHERE current_database() = $1\n"
         "AND n.nspname NOT IN ('pg_catalog', 'information_schema')\n"
         "AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f')\n"
         "AND a.attnum > 0 AND NOT a.attisdropped\n"
         "ORDER BY n.nspname, pgc.relname, a.attnum";
}

// Gives one row for each column of each constraint, so a primary key on (a, b) yields two rows.
// The join compares the table name as well, because PostgreSQL allows the same constraint name on
// two tables of one schema, and matching by name alone would mix their columns.
std::string batch_constraints_sql() {
  return "SELECT\n"
         "tc.table_schema,\n"
         "tc.table_name,\n"
         "kcu.column_name,\n"
         "tc.constraint_type\n"
         "FROM information_schema.table_constraints tc\n"
         "JOIN information_schema.key_column_usage kcu\n"
         "ON tc.constraint_name = kcu.constraint_name\n"
         "AND tc.table_schema = kcu.table_schema\n"
         "AND tc.table_name = kcu.table_name\n"
         "WHERE tc.table_catalog = $1\n"
         "AND tc.table_schema NOT IN ('pg_catalog', 'information_schema')\n"
         "AND tc.constraint_type IN ('PRIMARY KEY', 'FOREIGN KEY', 'UNIQUE')";
}

// Carries the schemas of both ends, since a key may point into another schema. The two arrays are
// aggregated in key order, so the same position in each forms a pair.
std::string batch_foreign_keys_sql() {
  return "SELECT\n"
         "cl.oid AS table_oid,\n"
         "nl.nspname AS table_schema,\n"
         "cl.relname AS table_name,\n"
         "c.conname  AS constraint_name,\n"
         "cr.relname AS referenced_table,\n"
         "nr.nspname AS referenced_schema,\n"
         "(\n"
         "SELECT array_agg(att.attname ORDER BY u.ord)\n"
         "FROM unnest(c.conkey) WITH ORDINALITY AS u(attnum, ord)\n"
         "JOIN pg_attribute att\n"
         "ON att.attrelid = c.conrelid AND att.attnum = u.attnum\n"
         ") AS columns,\n"
         "(\n"
         "SELECT array_agg(att.attname ORDER BY u.ord)\n"
         "FROM unnest(c.confkey) WITH ORDINALITY AS u(attnum, ord)\n"
         "JOIN pg_attribute att\n"
         "ON att.attrelid = c.confrelid AND att.attnum = u.attnum\n"
         ") AS referenced_columns\n"
         "FROM pg_constraint c\n"
         "JOIN pg_class cl     ON cl.oid = c.conrelid\n"
         "JOIN pg_namespace nl ON nl.oid = cl.relnamespace\n"
         "JOIN pg_class cr     ON cr.oid = c.confrelid\n"
         "JOIN pg_namespace nr ON nr.oid = cr.relnamespace\n"
         "JOIN pg_database db  ON db.datname = $1\n"
         "WHERE c.contype = 'f'\n"
         "AND nl.nspname NOT IN ('pg_catalog', 'information_schema')\n"
         "ORDER BY nl.nspname, cl.relname, c.conname";
}

// information_schema.tables, less the columns not read: relkinds r, v, f and
// p; other sessions' temporary schemas hidden; a relation listed when the
// user owns it (or is a member of its owner) or holds any privilege on it
// or on one of its columns. The comment is the pg_description row that
// obj_description() reads.
std::string catalog_tables_sql() {
  // The temporary schema is tested first, so a temporary table reads as LOCAL TEMPORARY although
  // its relkind is r. The classoid condition matters because OIDs are unique only within one
  // catalog, and objsubid = 0 picks the relation's own comment rather than one of its columns'. A
  // comma-separated privilege list is satisfied by any one of its entries.
  return "SELECT c.oid AS table_oid, c.relname AS table_name, n.nspname AS table_schema,\n"
         "CASE WHEN n.oid = pg_my_temp_schema() THEN 'LOCAL TEMPORARY'\n"
         "WHEN c.relkind IN ('r', 'p') THEN 'BASE TABLE'\n"
         "WHEN c.relkind = 'v' THEN 'VIEW'\n"
         "WHEN c.relkind = 'm' THEN 'MATERIALIZED VIEW'\n"
         "WHEN c.relkind = 'f' THEN 'FOREIGN' END AS table_type,\n"
         "c.relkind = 'v' AS is_plain_view,\n"
         "d.description AS table_comment\n"
         "FROM pg_class c\n"
         "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "LEFT JOIN pg_description d ON d.objoid = c.oid AND d.classoid = 'pg_class'::regclass AND d.objsubid = 0\n"
         "WHERE current_database() = $1\n"
         "AND c.relkind IN ('r', 'v', 'm', 'f', 'p')\n"
         "AND n.nspname NOT IN ('pg_catalog', 'information_schema')\n"
         "AND NOT pg_is_other_temp_schema(n.oid)\n"
         "AND (pg_has_role(c.relowner, 'USAGE')\n"
         "OR has_table_privilege(c.oid, 'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER')\n"
         "OR has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE, REFERENCES'))\n"
         "ORDER BY n.nspname, c.relname";
}

// Every column of the listed relation kinds, unordered (the caller groups by
// table_oid and orders by attnum). Defaults are written without the
// relation's context unless they are generation expressions: only those
// refer to columns, and opening each relation to write a constant costs more
// than the rest of the statement. The key flags are what
// information_schema.table_constraints joined with key_column_usage report:
// key columns of primary-key, unique and foreign-key constraints of tables
// and partitioned tables, seen by the owner or by a user with a
// non-SELECT privilege on the table and any privilege on the column.
std::string catalog_columns_sql() {
  // The subquery k collapses all constraints on a column into one row with bool_or, so a column in
  // both the primary key and a foreign key appears once with both flags set. Without the GROUP BY
  // the outer join would repeat that column. Columns in no visible constraint get NULL from the
  // join, which COALESCE turns into false.
  return "SELECT\n"
         "a.attrelid AS table_oid,\n"
         "a.attname AS column_name,\n"
         "format_type(a.atttypid, a.atttypmod) AS full_type,\n"
         "NOT a.attnotnull AS is_nullable,\n"
         "CASE WHEN a.attgenerated = '' THEN pg_get_expr(ad.adbin, 0) ELSE pg_get_expr(ad.adbin, ad.adrelid) END\n"
         "AS column_default,\n"
         "a.attnum AS ordinal_position,\n"
         "d.description AS column_comment,\n"
         "COALESCE(k.is_primary, false) AS is_primary,\n"
         "COALESCE(k.is_foreign, false) AS is_foreign,\n"
         "COALESCE(k.is_unique, false) AS is_unique\n"
         "FROM pg_attribute a\n"
         "JOIN pg_class c ON c.oid = a.attrelid\n"
         "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum\n"
         "LEFT JOIN pg_description d ON d.objoid = a.attrelid AND d.classoid = 'pg_class'::regclass\n"
         "AND d.objsubid = a.attnum\n"
         "LEFT JOIN (\n"
         "SELECT con.conrelid, u.attnum,\n"
         "bool_or(con.contype = 'p') AS is_primary,\n"
         "bool_or(con.contype = 'f') AS is_foreign,\n"
         "bool_or(con.contype = 'u') AS is_unique\n"
         "FROM pg_constraint con\n"
         "JOIN pg_class r ON r.oid = con.conrelid\n"
         "CROSS JOIN LATERAL unnest(con.conkey) AS u(attnum)\n"
         "WHERE con.contype IN ('p', 'u', 'f')\n"
         "AND r.relkind IN ('r', 'p')\n"
         "AND NOT pg_is_other_temp_schema(r.relnamespace)\n"
         "AND (pg_has_role(r.relowner, 'USAGE')\n"
         "OR ((has_table_privilege(r.oid, 'INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER')\n"
         "OR has_any_column_privilege(r.oid, 'INSERT, UPDATE, REFERENCES'))\n"
         "AND has_column_privilege(r.oid, u.attnum, 'SELECT, INSERT, UPDATE, REFERENCES')))\n"
         "GROUP BY con.conrelid, u.attnum\n"
         ") k ON k.conrelid = a.attrelid AND k.attnum = a.attnum\n"
         "WHERE current_database() = $1\n"
         "AND n.nspname NOT IN ('pg_catalog', 'information_schema')\n"
         "AND c.relkind IN ('r', 'p', 'v', 'm', 'f')\n"
         "AND a.attnum > 0 AND NOT a.attisdropped";
}

std::string views_sql() {
  return "SELECT table_name as view_name, table_schema as schema_name FROM information_schema.views WHERE "
         "table_catalog = $1 AND table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY table_schema, "
         "table_name";
}

// information_schema.routines has a row per overload, so one name can appear several times here.
// Telling them apart needs the signature from build_object_listing_sql or routine_overloads_sql.
std::string functions_sql() {
  return "SELECT routine_name as function_name, routine_schema as schema_name, data_type as return_type FROM "
         "information_schema.routines WHERE routine_catalog = $1 AND routine_type = 'FUNCTION' AND routine_schema NOT "
         "IN ('pg_catalog', 'information_schema') ORDER BY routine_schema, routine_name";
}

std::string procedures_sql() {
  return "SELECT routine_name as procedure_name, routine_schema as schema_name FROM information_schema.routines WHERE "
         "routine_catalog = $1 AND routine_type = 'PROCEDURE' AND routine_schema NOT IN ('pg_catalog', "
         "'information_schema') ORDER BY routine_schema, routine_name";
}

// $1 is the name and $2 the schema; $3 exists only when with_signature is true, so the number of
// bound values must follow the flag. The signature is compared as text and must match
// pg_get_function_identity_arguments exactly. Without it, each overload of the name comes back as
// its own row, ordered by OID.
std::string routine_ddl_sql(bool with_signature) {
  std::string sql =
      "SELECT pg_get_functiondef(p.oid) as definition\n"
      "FROM pg_proc p\n"
      "JOIN pg_namespace n ON n.oid = p.pronamespace\n"
      "WHERE p.proname = $1 AND n.nspname = $2\n";
  if (with_signature) sql += "AND pg_get_function_identity_arguments(p.oid) = $3\n";
  return sql + "ORDER BY p.oid";
}

// Any routine_type other than PROCEDURE, in whatever case, is treated as a function. No signature
// leaves out the argument list, while an empty one writes (), so the two are different requests.
std::string cockroach_routine_ddl_sql(std::string_view schema, std::string_view name, std::string_view routine_type,
                                      const std::optional<std::string>& signature) {
  std::string type = upper_ascii(routine_type);
  const std::string keyword = type == "PROCEDURE" ? "PROCEDURE" : "FUNCTION";
  std::string sql = "SHOW CREATE " + keyword + " " + quote(schema) + "." + quote(name);
  if (signature) {
    // The statement takes no parameter slot: the signature is checked
    // against a fixed character set before it is placed in the text.
    const std::string& s = *signature;
    for (std::size_t i = 0; i < s.size();) {
      const long cp = next_code_point(s, i);
      // A failed decode gives -1 and is refused: it is not at least 0x80, and the cp >= 0 test
      // fails before std::isalnum is reached. Thus numeric(10,2), text[] passes, while a semicolon
      // or a single quote throws. Letters outside ASCII are accepted for type names in other
      // alphabets.
      const bool ok = cp >= 0x80 || (cp >= 0 && (std::isalnum(static_cast<int>(cp)) || cp == '_' || cp == ' ' ||
                                                 cp == ',' || cp == '.' || cp == '"' || cp == '[' || cp == ']' ||
                                                 cp == '(' || cp == ')'));
      if (!ok) {
        throw AppError(ErrorCode::QUERY_001,
                       "Routine signature contains characters that are not allowed: only letters, digits, "
                       "underscores, spaces, commas, periods, double quotes, brackets and parentheses are accepted");
      }
    }
    sql += "(" + s + ")";
  }
  return sql;
}

// The casts fix the parameter types: without them the server would have to infer each from its
// comparison. $3 is the one-letter prokind, f for functions or p for procedures.
std::string routine_overloads_sql() {
  return "SELECT pg_get_function_identity_arguments(p.oid) as args FROM pg_proc p JOIN pg_namespace n ON n.oid = "
         "p.pronamespace WHERE p.proname = $1::name AND n.nspname = $2::name AND p.prokind = $3::\"char\" ORDER BY p.oid";
}

// Only the schema and name are quoted. kind_word and signature enter the text as given, so they
// must already be valid SQL, the signature in the form routine_overloads_sql returns. For
// FUNCTION, public, area and "integer, integer" the result is DROP FUNCTION IF EXISTS
// "public"."area"(integer, integer). The argument list picks out one overload.
std::string build_routine_drop_sql(std::string_view kind_word, std::string_view schema, std::string_view name,
                                   std::string_view signature) {
  return "DROP " + std::string(kind_word) + " IF EXISTS " + quote(schema) + "." + quote(name) + "(" +
         std::string(signature) + ")";
}

// Returns schema and name, with public when no schema is written: sales.total(integer) gives sales
// and total, and total gives public and total.
std::pair<std::string, std::string> split_routine_name(std::string_view name) {
  // The argument list has to go before the dot is looked for, because a type in it may carry a
  // schema: total(app.money) would otherwise be split inside its arguments.
  const auto paren = name.find('(');
  if (paren != std::string_view::npos) name = name.substr(0, paren);
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return {"public", std::string(name)};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// Picks a single relation and lists its live columns, or returns no rows if nothing matches. Pairs
// rank by their position from 1. Search-path matches rank from 1000001, so a listed pair wins over
// the search path: with two pairs and a table in the second path schema the ranks are 1, 2 and
// 1000002. The search-path branch leaves out the implicit pg_catalog. base_oid is 0 unless the
// type is a domain.
std::string attribute_lookup_sql() {
  // $1: a JSON array of [schema, name] pairs, tried in order; $2: the name
  // looked up in the search path when no pair names a relation.
  std::string sql =
      "WITH first_match AS (\n"
      "SELECT found.class_oid FROM (\n"
      "SELECT c.oid AS class_oid, w.ord AS rank\n"
      "FROM json_array_elements($1::json) WITH ORDINALITY AS w(pair, ord)\n"
      "JOIN pg_namespace n ON n.nspname = w.pair->>0\n"
      "JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = w.pair->>1\n"
      "UNION ALL\n"
      "SELECT c.oid, 1000000 + array_position(current_schemas(false), n.nspname)\n"
      "FROM pg_class c\n"
      "JOIN pg_namespace n ON c.relnamespace = n.oid\n"
      "WHERE c.relname = $2 AND n.nspname = ANY(current_schemas(false))\n"
      ") AS found\n"
      "ORDER BY found.rank\n";
  sql +=
      "LIMIT 1\n"
      ")\n"
      "SELECT\n"
      "a.attname        AS name,\n"
      "a.atttypid       AS oid,\n"
      "a.atttypmod      AS type_mod,\n"
      "NOT a.attnotnull AS nullable,\n"
      "t.typname        AS type_name,\n"
      "t.typtype        AS type_type,\n"
      "t.typbasetype    AS base_oid\n"
      "FROM pg_attribute a\n"
      "JOIN first_match  fm ON a.attrelid = fm.class_oid\n"
      "JOIN pg_type      t  ON a.atttypid = t.oid\n"
      "WHERE a.attnum > 0\n"
      "AND NOT a.attisdropped\n"
      "ORDER BY a.attnum";
  return sql;
}

// $1 is an array of enum type OIDs. Ordering by type keeps the labels of one enum together, and
// enumsortorder gives their declared order, which differs from creation order when a label was
// added with BEFORE or AFTER.
std::string enum_labels_sql() {
  return "SELECT enumtypid, enumlabel\n"
         "FROM pg_enum\n"
         "WHERE enumtypid = ANY($1)\n"
         "ORDER BY enumtypid, enumsortorder";
}

// Accepts values such as en_US.UTF-8, C or de_DE@euro, and refuses an empty value, blanks and
// quotes. create_database_sql puts the value into a literal without escaping it, so widening this
// set means adding escaping there.
bool validate_locale_value(std::string_view value) {
  if (value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '@';
  });
}

// CREATE DATABASE takes no parameter slots, so each option is quoted, checked or parsed before it
// joins the text. Clauses appear in the fixed order below, whatever the order of the map, and keys
// not looked up here are ignored.
std::string create_database_sql(std::string_view name,
                                 const std::optional<std::map<std::string, std::string>>& options) {
  static constexpr std::array<std::string_view, 42> kEncodings = {
      "SQL_ASCII", "UTF8",     "UNICODE",  "LATIN1",       "LATIN2",  "LATIN3",     "LATIN4",         "LATIN5",
      "LATIN6",    "LATIN7",   "LATIN8",   "LATIN9",       "LATIN10", "WIN1250",    "WIN1251",        "WIN1252",
      "WIN1253",   "WIN1254",  "WIN1255",  "WIN1256",      "WIN1257", "WIN1258",    "WIN866",         "WIN874",
      "KOI8R",     "KOI8U",    "EUC_CN",   "EUC_JP",       "EUC_JIS_2004", "EUC_KR", "EUC_TW",        "ISO_8859_5",
      "ISO_8859_6", "ISO_8859_7", "ISO_8859_8", "SJIS",    "SHIFT_JIS_2004", "BIG5", "GBK",            "GB18030",
      "JOHAB",     "MULE_INTERNAL"};
  std::string sql = "CREATE DATABASE " + quote(name);
  if (!options || options->empty()) return sql;
  const auto& o = *options;
  std::vector<std::string> clauses;
  auto get = [&](const char* key) -> const std::string* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
  };
  if (auto v = get("owner")) clauses.push_back("OWNER = " + quote(*v));
  if (auto v = get("encoding")) {
    // The comparison ignores case, but the text is written as the user gave it: utf8 passes as
    // UTF8 and becomes ENCODING = 'utf8'. A match with this list also rules out quotes, so no
    // escaping follows.
    if (std::find(kEncodings.begin(), kEncodings.end(), upper_ascii(*v)) == kEncodings.end()) {
      throw AppError(ErrorCode::VALID_001, "Unsupported PostgreSQL encoding: '" + *v + "'");
    }
    clauses.push_back("ENCODING = '" + *v + "'");
  }
  for (const char* key : {"lc_collate", "lc_ctype"}) {
    if (auto v = get(key)) {
      if (!validate_locale_value(*v)) throw AppError(ErrorCode::VALID_001, "Invalid locale value: '" + *v + "'");
      clauses.push_back(std::string(key == std::string_view("lc_collate") ? "LC_COLLATE" : "LC_CTYPE") + " = '" +
                        *v + "'");
    }
  }
  if (auto v = get("tablespace")) clauses.push_back("TABLESPACE = " + quote(*v));
  if (auto v = get("template")) clauses.push_back("TEMPLATE = " + quote(*v));
  if (auto v = get("connection_limit")) {
    std::string_view t = *v;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    // std::from_chars reads a minus sign but not a plus sign, so a leading plus is dropped first.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text has to be consumed: 10x stops at x and throws, and so does a number too large
    // for 64 bits, through ec. The parsed number is what gets written, so " +10 " becomes
    // CONNECTION LIMIT = 10, and -1, which PostgreSQL reads as no limit, is allowed.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
      throw AppError(ErrorCode::VALID_001, "connection_limit must be an integer, got: '" + *v + "'");
    }
    clauses.push_back("CONNECTION LIMIT = " + std::to_string(n));
  }
  // Options that hold only unknown keys produce no clause, and the statement must then not end in
  // a bare WITH.
  if (clauses.empty()) return sql;
  sql += " WITH";
  for (const auto& c : clauses) sql += " " + c;
  return sql;
}

// The server refuses this inside a transaction block, so it has to be sent by itself. IF EXISTS
// makes a missing database a notice instead of an error.
std::string drop_database_sql(std::string_view name) { return "DROP DATABASE IF EXISTS " + quote(name); }

// PostgreSQL refuses to rename the database the session is connected to, so this must run from a
// connection to another one.
std::string rename_database_sql(std::string_view old_name, std::string_view new_name) {
  return "ALTER DATABASE " + quote(old_name) + " RENAME TO " + quote(new_name);
}

// Lists only the settings that differ from what the server would choose, and returns nullopt when
// none do, so an ordinary identity column gets no option list. An integer sequence with start 1,
// increment 1, min 1, max 2147483647, cache 1 and no cycle gives nullopt. Any data_type other than
// smallint and integer uses the 64-bit range.
std::optional<std::string> format_identity_options(const SequenceSettings& seq) {
  std::int64_t lower = std::numeric_limits<std::int64_t>::min();
  std::int64_t upper = std::numeric_limits<std::int64_t>::max();
  if (seq.data_type == "smallint") {
    lower = -32768;
    upper = 32767;
  } else if (seq.data_type == "integer") {
    lower = -2147483648LL;
    upper = 2147483647LL;
  }
  const bool ascending = seq.increment >= 0;
  // The default start follows the actual bound, not the default one: an ascending sequence starts
  // at its MINVALUE, a descending one at its MAXVALUE. With min 10 and start 10 only MINVALUE 10
  // is written, and the server arrives at the same start.
  const std::int64_t default_start = ascending ? seq.min : seq.max;
  // A descending sequence defaults to the range from the type's lowest value up to -1. A smallint
  // one with increment -1, min -32768, max -1 and start -1 therefore gives just ( INCREMENT BY -1
  // ).
  const std::int64_t default_min = ascending ? 1 : lower;
  const std::int64_t default_max = ascending ? upper : -1;
  std::vector<std::string> parts;
  if (seq.start != default_start) parts.push_back("START WITH " + std::to_string(seq.start));
  if (seq.increment != 1) parts.push_back("INCREMENT BY " + std::to_string(seq.increment));
  if (seq.min != default_min) parts.push_back("MINVALUE " + std::to_string(seq.min));
  if (seq.max != default_max) parts.push_back("MAXVALUE " + std::to_string(seq.max));
  if (seq.cache != 1) parts.push_back("CACHE " + std::to_string(seq.cache));
  if (seq.cycle) parts.push_back("CYCLE");
  if (parts.empty()) return std::nullopt;
  std::string out = "( ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out + " )";
}

// Produces one indented line per column without a trailing comma; build_table_ddl adds the
// separators. The type, default, generation expression and identity options are copied as SQL
// text, so only the column name and collation are quoted here.
std::vector<std::string> build_column_definition_lines(const std::vector<domain::StructureColumn>& columns) {
  std::vector<std::string> lines;
  for (const auto& c : columns) {
    std::string line = "    " + quote(c.name) + " " + c.data_type;
    if (c.collation) line += " COLLATE " + quote(*c.collation);
    if (!c.nullable) line += " NOT NULL";
    // Generated, identity and default are mutually exclusive in PostgreSQL, hence the chain: the
    // catalog keeps a generation expression where it keeps defaults, and writing both would be
    // rejected. A generated column without a known expression is written as a plain column. A kind
    // other than VIRTUAL becomes STORED.
    if (c.is_generated) {
      if (c.generation_expression) {
        line += " GENERATED ALWAYS AS (" + *c.generation_expression + ") " +
                (c.generated_kind && *c.generated_kind == "VIRTUAL" ? "VIRTUAL" : "STORED");
      }
    } else if (c.is_identity) {
      line += " GENERATED " + c.identity_generation.value_or("BY DEFAULT") + " AS IDENTITY";
      if (c.identity_options) line += " " + *c.identity_options;
    } else if (c.default_value) {
      line += " DEFAULT " + *c.default_value;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Tells whether UNIQUE (columns) alone can reproduce the index. It does not look at is_unique, so
// the caller has to. Another access method, a WHERE condition, INCLUDE columns or NULLS NOT
// DISTINCT each rule it out.
bool is_inline_unique_index(const domain::StructureIndex& index) {
  if (index.index_type != "btree" || index.condition || !index.plainly_inlineable || index.columns.empty()) {
    return false;
  }
  // A column entry may be an expression or an already quoted name. email and größe pass, while
  // lower(email), "Order" with its quotes and name DESC fail on the parenthesis, quote or space.
  // Quoting such text as a name would refer to a column that does not exist.
  for (const auto& name : index.columns) {
    for (std::size_t i = 0; i < name.size();) {
      if (!is_word_character(next_code_point(name, i))) return false;
    }
  }
  return true;
}

// Uses the server's own definition when there is one, since it also carries parts such as
// DEFERRABLE or MATCH FULL. The version built from columns leaves out NO ACTION, which is the
// default for both events.
std::vector<std::string> foreign_key_clauses(const std::vector<domain::StructureForeignKey>& keys) {
  std::vector<std::string> out;
  for (const auto& fk : keys) {
    std::string clause = "CONSTRAINT " + quote(fk.name) + " ";
    if (fk.definition) {
      clause += *fk.definition;
    } else {
      clause += "FOREIGN KEY (" + quote_list(fk.columns) + ") REFERENCES " + quote(fk.referenced_table) + " (" +
                quote_list(fk.referenced_columns) + ")";
      if (fk.on_delete != "NO ACTION") clause += " ON DELETE " + fk.on_delete;
      if (fk.on_update != "NO ACTION") clause += " ON UPDATE " + fk.on_update;
    }
    out.push_back(std::move(clause));
  }
  return out;
}

// Has two paths: views and materialized views are wrapped around their stored query, and any other
// relkind is written as a table. In the table text, constraints go inside the parentheses, while
// remaining indexes and comments follow as separate statements because they need the table to
// exist. The public schema is left out of the name.
std::string build_table_ddl(std::string_view schema, std::string_view table, std::string_view relkind,
                            const std::optional<std::string>& view_definition,
                            const std::optional<PrimaryKeyConstraint>& primary_key,
                            const domain::RelationalStructure& structure,
                            const std::map<std::string, std::string>& unique_constraints) {
  const std::string q = schema == "public" ? quote(table) : quote(schema) + "." + quote(table);
  if (relkind == "v" || relkind == "m") {
    const std::string keyword = relkind == "v" ? "CREATE VIEW" : "CREATE MATERIALIZED VIEW";
    std::string def = view_definition.value_or("");
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!def.empty() && is_space(def.back())) def.pop_back();
    std::size_t lead = 0;
    while (lead < def.size() && is_space(def[lead])) ++lead;
    def.erase(0, lead);
    // Reached for a missing or blank definition. The message is returned as an ordinary string and
    // not thrown, so a caller sees it in place of the DDL.
    if (!view_definition || def.empty()) {
      return " UNSUPPORTED: Cannot reconstruct DDL for " + q + " - the view definition is unavailable.";
    }
    while (!def.empty() && def.back() == ';') def.pop_back();
    // Trailing semicolons have been removed by now, as pg_get_viewdef ends its text with one, so
    // the statement closes with exactly one.
    std::string out = keyword + " " + q + " AS\n" + def + ";\n";
    // A materialized view's indexes are part of what it is: without them a
    // copy made from this text would lose them.
    if (relkind == "m") {
      for (const auto& ix : structure.indexes) {
        if (ix.definition) out += "\n" + *ix.definition + ";\n";
      }
    }
    return out;
  }
  std::string out = "CREATE TABLE " + q + " (\n";
  auto lines = build_column_definition_lines(structure.columns);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ",\n";
    out += lines[i];
  }
  if (primary_key) {
    // Every item after the columns brings its own leading comma, so optional parts can be absent
    // without leaving a stray separator.
    out += ",\n    CONSTRAINT " + quote(primary_key->name) + " " + primary_key->definition;
  } else {
    // Without the constraint row, the key is rebuilt from the index marked primary. Its constraint
    // name is not written, so the server will choose one.
    std::vector<std::string> pk_columns;
    for (const auto& ix : structure.indexes) {
      if (ix.is_primary) pk_columns.insert(pk_columns.end(), ix.columns.begin(), ix.columns.end());
    }
    if (!pk_columns.empty()) out += ",\n    PRIMARY KEY (" + quote_list(pk_columns) + ")";
  }
  // A unique constraint whose index cannot be written inline (INCLUDE
  // columns, NULLS NOT DISTINCT) keeps its own definition: written as a bare
  // index it would come back as an index without the constraint.
  auto constraint_of = [&](const domain::StructureIndex& ix) -> const std::string* {
    auto it = unique_constraints.find(ix.name);
    return it == unique_constraints.end() ? nullptr : &it->second;
  };
  // Decides where a unique index is written, and both index loops ask it: the first writes those
  // it accepts, the second skips them, so no index is written twice or lost. A partial unique
  // index with no constraint of its name is refused here and becomes a CREATE UNIQUE INDEX after
  // the table.
  auto written_inline = [&](const domain::StructureIndex& ix) {
    return ix.is_unique && !ix.is_primary && (is_inline_unique_index(ix) || constraint_of(ix));
  };
  for (const auto& ix : structure.indexes) {
    if (!written_inline(ix)) continue;
    // The order of the two forms matters: an index that is simple enough takes the short form even
    // when a stored constraint exists. constraint_of is dereferenced only in the other branch,
    // where written_inline has shown that it is not null.
    if (is_inline_unique_index(ix)) {
      out += ",\n    CONSTRAINT " + quote(ix.name) + " UNIQUE (" + quote_list(ix.columns) + ")";
    } else {
      out += ",\n    CONSTRAINT " + quote(ix.name) + " " + *constraint_of(ix);
    }
  }
  for (const auto& clause : foreign_key_clauses(structure.foreign_keys)) out += ",\n    " + clause;
  for (const auto& check : structure.check_constraints) {
    // The stored expression already begins with CHECK, so only the constraint name is put in
    // front.
    out += ",\n    CONSTRAINT " + quote(check.name) + " " + check.expression;
  }
  out += "\n);\n";
  for (const auto& ix : structure.indexes) {
    // Primary-key indexes are skipped because the server builds them from the constraint above;
    // writing them again would clash on the name or create a duplicate.
    if (ix.is_primary || written_inline(ix)) continue;
    if (ix.definition) {
      out += "\n" + *ix.definition + ";\n";
    } else {
      // Used when the server's definition is absent. btree is the default method and is left out.
      out += "\nCREATE " + std::string(ix.is_unique ? "UNIQUE " : "") + "INDEX " + quote(ix.name) + " ON " + q;
      if (ix.index_type != "btree") out += " USING " + quote(ix.index_type);
      out += "(" + quote_list(ix.columns) + ");\n";
    }
  }
  for (const auto& c : structure.columns) {
    if (c.comment) {
      // COMMENT takes a literal and no parameter, so the text is escaped into the statement: a
      // comment of owner's id is written as 'owner''s id'.
      out += "\nCOMMENT ON COLUMN " + q + "." + quote(c.name) + " IS '" + escape_literal(*c.comment) + "';\n";
    }
  }
  if (structure.table_properties && structure.table_properties->comment) {
    out += "\nCOMMENT ON TABLE " + q + " IS '" + escape_literal(*structure.table_properties->comment) + "';\n";
  }
  return out;
}

}  // namespace korvanest::providers::database::postgres
