// Saved quick filters of one table (connection, database, table), kept as the
// compact JSON of a FilterConfig in table_filter_states.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repositories/store/storage.hpp"

namespace korvanest::repositories::store {

// Every operator the filter bars offer (the SQL and the document ones);
// any other text is refused.
enum class FilterOperator { Eq, NotEq, Gt, Lt, GtEq, LtEq, Like, In, IsNull, IsNotNull, NotLike, NotIn, Exists, NotExists };
enum class LogicOperator { And, Or };

std::string_view filter_operator_text(FilterOperator op);
std::string_view logic_operator_text(LogicOperator op);

struct Filter {
  std::string id;
  std::string column;
  FilterOperator op = FilterOperator::Eq;
  std::string value;
  bool enabled = false;
  std::optional<LogicOperator> logic_operator;
  bool operator==(const Filter&) const = default;
};

struct FilterConfig {
  std::vector<Filter> filters;
  // How the rows are joined ("filterLogic"); absent in states saved without it.
  std::optional<LogicOperator> filter_logic;
  bool operator==(const FilterConfig&) const = default;
};

struct TableFilterState {
  std::string id;
  std::string connection_id;
  std::string database_name;
  std::string table_name;
  FilterConfig filters;
  bool show_filters = false;
  SystemTime created_at;
  SystemTime updated_at;
};

// Thrown by the reader with the JSON reader's description.
struct FilterJsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a FilterConfig from JSON text: one value, "filters" required once,
// unknown members skipped, a key repeated within one object refused.
FilterConfig deserialize_filter_config(std::string_view text);
FilterConfig filter_config_from_json(const json& value);
json filter_config_to_json(const FilterConfig& config);
std::string serialize_filter_config(const FilterConfig& config);
json table_filter_state_to_json(const TableFilterState& state);
std::string serialize_table_filter_state(const TableFilterState& state);

std::optional<TableFilterState> get_table_filter_state(const Storage& storage, std::string_view connection_id,
                                                       std::string_view database_name, std::string_view table_name);
// Inserts, or replaces filters, show_filters and updated_at of the existing
// row for the same table (keeping its id and created_at).
void save_table_filter_state(const Storage& storage, const TableFilterState& state);
void delete_table_filter_state(const Storage& storage, std::string_view connection_id,
                               std::string_view database_name, std::string_view table_name);
void delete_connection_filter_states(const Storage& storage, std::string_view connection_id);

}  // namespace korvanest::repositories::store
