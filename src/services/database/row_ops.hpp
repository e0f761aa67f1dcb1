// Row listing and row editing of the data grid.
//
// Edits identify a row by the table's primary key, never by a column that
// merely happens to be called "id": the key columns the caller names must be
// exactly the table's primary key, a table without one cannot be edited,
// and each edit runs in a transaction of its own that is rolled back unless
// at most one row changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/execute_options.hpp"
#include "services/database/service.hpp"

namespace korvanest::services::database {

struct RowListRequest {
  std::string database;
  std::string table;
  std::optional<std::int32_t> page;
  std::optional<std::int32_t> page_size;
  std::vector<domain::FilterCondition> filters;
  std::vector<domain::SortCondition> sorts;
  std::optional<std::string> tab_id;
};

// One page of the table: CONN_002 without a saved connection, VALID_002 for
// a bad page, page size, operator or direction; execution errors unchanged.
Task<QueryResult> list_rows(DatabaseService& service, std::string connection_id, RowListRequest request);

// The number of rows the statement changed.
Task<std::uint64_t> insert_row(DatabaseService& service, std::string connection_id, std::string database,
                               std::string table, domain::json data);
Task<std::uint64_t> update_row(DatabaseService& service, std::string connection_id, std::string database,
                               std::string table, domain::json key, domain::json data);
Task<std::uint64_t> delete_row(DatabaseService& service, std::string connection_id, std::string database,
                               std::string table, domain::json key);
// `row_id`: the key value of a one-column primary key, or an object of the
// key columns and their values.
Task<std::uint64_t> update_cell(DatabaseService& service, std::string connection_id, std::string table,
                                domain::json row_id, std::string column, domain::json new_value);

}  // namespace korvanest::services::database
