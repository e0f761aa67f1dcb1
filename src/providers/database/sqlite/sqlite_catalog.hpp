// Catalogue reads of one SQLite file: tables, columns, structure and DDL,
// from sqlite_master and the table-valued PRAGMA functions of the main
// schema. Names are always bound as parameters.
//
// Every function here is blocking and runs on the connection's worker thread
// (connection_worker.hpp). Failures are AppError with the codes the schema
// operations answer; a failure while reading rows is reported, never turned
// into a shorter list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/query_result.hpp"
#include "domain/schema_records.hpp"
#include "providers/database/sqlite/sqlite_database.hpp"

namespace korvanest::providers::database::sqlite {

// Tables and views of the main schema in schema-table order. Without system
// objects, names that begin with "sqlite_" (exactly, letter case counted)
// are left out. SCHEMA_006 on failure.
std::vector<domain::SchemaObjectEntry> read_tables(const SqliteDatabase& db, bool include_system);

// "VIEW" when the main schema's object of this name is a view, else
// "TABLE" (also for a name that names nothing). SCHEMA_008 on failure.
std::string read_object_type(const SqliteDatabase& db, const std::string& name);

// One record per column of a table or view, in column order; empty for an
// unknown table. SCHEMA_010 on failure.
std::vector<domain::SchemaColumn> read_schema_columns(const SqliteDatabase& db, const std::string& table);
std::vector<domain::ColumnInfo> read_columns(const SqliteDatabase& db, const std::string& table);

// Every table and view (no system objects) by name, each with its columns,
// read in one go so the listing is one state of the file. SCHEMA_009 /
// SCHEMA_010 on failure.
std::vector<domain::SchemaTable> read_tables_with_columns(const SqliteDatabase& db);

// The primary-key columns of a table in key order (a rowid alias declared
// INTEGER PRIMARY KEY and the keys of WITHOUT ROWID tables included); empty
// when the table declares none.
std::vector<std::string> read_primary_key(const SqliteDatabase& db, const std::string& table);

// Columns, indexes, foreign keys, triggers and CHECK constraints. An unknown
// table gives empty lists. QUERY_001 on failure.
domain::RelationalStructure read_table_structure(const SqliteDatabase& db, const std::string& table);

// The CREATE statement of a table (or view) followed by those of its indexes
// and triggers, each ended by ";" and separated by a blank line, so that
// running the text into an empty file rebuilds the same structure. QUERY_001
// "Failed to get DDL for table '<t>': ..." on failure; "Query returned no
// rows" for an unknown name.
std::string read_table_ddl(const SqliteDatabase& db, const std::string& table);

// COUNT(*) of the table. QUERY_001 "Failed to get estimated count: ...".
std::int64_t count_rows(const SqliteDatabase& db, const std::string& table);

// "name" with every " doubled, between double quotes.
std::string quote_identifier(std::string_view name);

}  // namespace korvanest::providers::database::sqlite
