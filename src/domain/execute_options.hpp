// The options every statement travels with through query execution, with
// their companions, and the row-condition records shared by row listing,
// export and truncation.
//
// Readers take an already parsed JSON value and throw JsonReadError with the
// reader's complaint ("missing field `table`", ...). A key given twice cannot
// be seen in a parsed value (the parser kept the last one); refusing repeated
// keys is the job of whoever parses the command's text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/row_tap.hpp"

namespace korvanest::domain {

using json = nlohmann::ordered_json;

// Immutable text shared between tasks without copying (query and session ids).
using SharedText = std::shared_ptr<const std::string>;
inline SharedText make_shared_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Read from {name, value[, type]}: with type "bytes" the value is hex text
// (an optional "\x" first) and becomes a binary JSON value, bound as bytes;
// the grid sends BLOB and bytea cells this way, never as text.
struct QueryParamInput {
  std::string name;
  json value;  // null is a value
  bool operator==(const QueryParamInput&) const = default;
};

struct TableContext {
  std::string database;
  std::string table;
  bool operator==(const TableContext&) const = default;
};

struct AutoLimitFromPreference {
  bool operator==(const AutoLimitFromPreference&) const = default;
};
struct AutoLimitExplicit {
  std::uint64_t limit = 0;  // 0 means no limit
  bool operator==(const AutoLimitExplicit&) const = default;
};
struct AutoLimitDisabled {
  bool operator==(const AutoLimitDisabled&) const = default;
};
using AutoLimitPolicy = std::variant<AutoLimitFromPreference, AutoLimitExplicit, AutoLimitDisabled>;

struct ExecuteOptions {
  bool save_to_history = false;
  bool user_authored = false;
  std::optional<std::string> tab_id;
  std::vector<QueryParamInput> params;
  SharedText query_id;    // null: none
  SharedText session_id;  // null: none
  std::optional<std::uint64_t> limit;
  AutoLimitPolicy auto_limit = AutoLimitFromPreference{};
  std::optional<std::uint64_t> offset;
  std::optional<TableContext> table_context;
  std::optional<std::string> database;
  // Never read from JSON; set by the sessions service for tracked statements.
  bool tracked = false;
  // Never read from JSON; set only by the assistant's tool ports: when not
  // zero the statement runs in the providers' isolated read-only mode
  // (execute_read_isolated) bounded by this many milliseconds.
  std::uint32_t isolated_read_only_ms = 0;
  // Never read from JSON; set by a caller that sends a plain read's rows
  // on while they are read (engines that read a result whole ignore it).
  std::shared_ptr<RowTap> row_tap;
  // Never read from JSON; set by a caller whose page can read kept rows: a
  // plain read whose answer is more than a page takes whole has its rows
  // kept where this makes room for them (engines that stream), its answer
  // only the first of them.
  std::function<std::shared_ptr<RowSpill>()> spill_rows;
};

// autoLimit when Explicit or Disabled; else Explicit(limit) when limit is
// given; else FromPreference.
AutoLimitPolicy effective_limit_policy(const ExecuteOptions& options);

// Missing (nullptr) and JSON null both give the defaults.
ExecuteOptions read_execute_options(const json* value);
ExecuteOptions read_execute_options(const json& value);
TableContext read_table_context(const json& value);
QueryParamInput read_query_param_input(const json& value);
AutoLimitPolicy read_auto_limit_policy(const json& value);

// One row filter: column unquoted, operator from the fixed list of the row
// builders, value absent or null for the operators that take none.
struct FilterCondition {
  std::string column;
  std::string op;
  std::optional<json> value;
  bool operator==(const FilterCondition&) const = default;
};
struct SortCondition {
  std::string column;
  std::string direction;  // "ASC" or "DESC" in any case; checked by the builder
  bool operator==(const SortCondition&) const = default;
};
FilterCondition read_filter_condition(const json& value);
SortCondition read_sort_condition(const json& value);

// Each switch is absent, false or true; only true has an effect.
struct TruncateOptions {
  std::optional<bool> cascade;
  std::optional<bool> restart_identity;
  std::optional<bool> disable_fk_checks;
  bool operator==(const TruncateOptions&) const = default;
};
TruncateOptions read_truncate_options(const json* value);

}  // namespace korvanest::domain
