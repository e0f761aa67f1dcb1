/*
 * Stores one filter setup per connection, database and table, and converts it between structs and
 * strictly checked JSON text. On loading, a row's filter text passes through a duplicate-key check
 * and then through typed readers that throw FilterJsonError with a precise message. On saving, the
 * same structure is written back as text into a single column. The database functions each run
 * under the storage lock and turn StoreError into an AppError that names the failed step.
 */
#include "repositories/store/table_filter_states.hpp"

#include <set>

#include "support/time.hpp"

namespace korvanest::repositories::store {
namespace {

// The position of a text is the numeric value of its FilterOperator: read_operator casts the index
// to the enum and filter_operator_text casts it back. Reordering or inserting entries without the
// same change to the enum would alter the meaning of operators, for example "LIKE" at index 6.
// Matching is exact, so "like" or "EXISTS" is refused.
constexpr std::string_view kOperatorTexts[] = {"=",       "!=",          ">",        "<",      ">=",
                                               "<=",      "LIKE",        "IN",       "IS NULL", "IS NOT NULL",
                                               "NOT LIKE", "NOT IN",     "exists",   "not exists"};

// Describes the offending value for fail_type. Strings are dumped with their JSON quotes, so the
// text "5" given for a boolean reads: invalid type: string "5", expected a boolean.
std::string found_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void filter_fail(const std::string& message) { throw FilterJsonError(message); }

[[noreturn]] void fail_type(const json& v, std::string_view expected) {
  filter_fail("invalid type: " + found_text(v) + ", expected " + std::string(expected));
}

std::string read_string(const json& v) {
  if (!v.is_string()) fail_type(v, "a string");
  return v.get<std::string>();
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) fail_type(v, "a boolean");
  return v.get<bool>();
}

FilterOperator read_operator(const json& v) {
  const std::string text = read_string(v);
  for (std::size_t i = 0; i < std::size(kOperatorTexts); ++i) {
    if (text == kOperatorTexts[i]) return static_cast<FilterOperator>(i);
  }
  // The list of accepted texts is built only on failure; the first entry gets no leading comma.
  std::string expected;
  for (auto t : kOperatorTexts) expected += (expected.empty() ? "`" : ", `") + std::string(t) + "`";
  filter_fail("unknown variant `" + text + "`, expected one of " + expected);
}

// JSON null means no operator and is not an error, while any text other than the exact upper-case
// "AND" or "OR" is.
std::optional<LogicOperator> read_logic(const json& v) {
  if (v.is_null()) return std::nullopt;
  const std::string text = read_string(v);
  if (text == "AND") return LogicOperator::And;
  if (text == "OR") return LogicOperator::Or;
  filter_fail("unknown variant `" + text + "`, expected `AND` or `OR`");
}

// Accepts two layouts: an array of exactly six values in fixed order, or an object with named
// keys. In the array the logic operator must be present, though it may be null; in the object it
// may be left out. Unknown object keys are ignored.
Filter read_filter(const json& v) {
  Filter f;
  if (v.is_array()) {
    if (v.size() != 6) filter_fail("invalid length " + std::to_string(v.size()) + ", expected struct Filter with 6 elements");
    f.id = read_string(v[0]);
    f.column = read_string(v[1]);
    f.op = read_operator(v[2]);
    f.value = read_string(v[3]);
    f.enabled = read_bool(v[4]);
    f.logic_operator = read_logic(v[5]);
    return f;
  }
  if (!v.is_object()) fail_type(v, "struct Filter");
  // Tracks the five required keys only; logicOperator has no slot because its absence is allowed.
  bool seen[5] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "id") f.id = read_string(*it), seen[0] = true;
    else if (k == "column") f.column = read_string(*it), seen[1] = true;
    else if (k == "operator") f.op = read_operator(*it), seen[2] = true;
    else if (k == "value") f.value = read_string(*it), seen[3] = true;
    else if (k == "enabled") f.enabled = read_bool(*it), seen[4] = true;
    else if (k == "logicOperator") f.logic_operator = read_logic(*it);
  }
  // Same order as the slots of seen. The first gap is the one reported, so an empty object fails
  // with the missing field `id`.
  constexpr const char* names[] = {"id", "column", "operator", "value", "enabled"};
  for (int i = 0; i < 5; ++i) {
    if (!seen[i]) filter_fail(std::string("missing field `") + names[i] + "`");
  }
  return f;
}

// One unreadable filter throws and so rejects the whole list; no partial list is returned.
std::vector<Filter> read_filter_list(const json& v) {
  if (!v.is_array()) fail_type(v, "a sequence");
  std::vector<Filter> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(read_filter(item));
  return out;
}

// Lower-case "t" at index 10, as in "2024-05-01t10:00:00", is raised to "T" because the store's
// rule names only "T" or a space as separator. The size check keeps shorter texts from being
// indexed out of range.
SystemTime read_state_time(const std::string& text) {
  std::string s = text;
  if (s.size() > 10 && s[10] == 't') s[10] = 'T';
  // A zone-less stamp (as the column default writes it) is UTC.
  if (auto t = parse_store_timestamp(s)) return *t;
  // An unreadable stamp does not make the saved filters unloadable; the current time stands in for
  // it. The row itself is not changed, so repeated loads can give different times.
  return now_utc();
}

}  // namespace

std::string_view filter_operator_text(FilterOperator op) { return kOperatorTexts[static_cast<int>(op)]; }
std::string_view logic_operator_text(LogicOperator op) { return op == LogicOperator::And ? "AND" : "OR"; }

// Like a single filter, the config may be an object or an array. The array form holds one element,
// the filter list itself, and leaves filter_logic unset. In the object form "filters" is required,
// while a missing or null "filterLogic" both mean unset. Duplicate keys can no longer be seen in a
// parsed value, so that check belongs to deserialize_filter_config.
FilterConfig filter_config_from_json(const json& v) {
  FilterConfig config;
  if (v.is_array()) {
    if (v.size() != 1) {
      filter_fail("invalid length " + std::to_string(v.size()) + ", expected struct FilterConfig with 1 element");
    }
    config.filters = read_filter_list(v[0]);
    return config;
  }
  if (!v.is_object()) fail_type(v, "struct FilterConfig");
  auto it = v.find("filters");
  if (it == v.end()) filter_fail("missing field `filters`");
  config.filters = read_filter_list(*it);
  if (auto logic = v.find("filterLogic"); logic != v.end()) config.filter_logic = read_logic(*logic);
  return config;
}

FilterConfig deserialize_filter_config(std::string_view text) {
  // Track the keys of every open object so a repeated key is refused rather
  // than silently keeping the last value.
  std::vector<std::set<std::string>> open_objects;
  // Holds the first repeated key; once it is set, no further keys are recorded.
  std::string duplicate;
  // Each object start pushes a fresh key set and its end pops it, so two filters in a list may
  // both have "id", while {"id":"a","id":"b"} fails on the second insert. The callback returns
  // true throughout, which keeps every parsed value.
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && duplicate.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  json value;
  // Parser errors are rethrown as FilterJsonError, so callers handle syntax and structure failures
  // alike. A syntax error takes precedence over a duplicate key, which is reported only after
  // parsing has finished.
  try {
    value = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    filter_fail(e.what());
  }
  if (!duplicate.empty()) filter_fail("duplicate field `" + duplicate + "`");
  return filter_config_from_json(value);
}

json filter_config_to_json(const FilterConfig& config) {
  json list = json::array();
  for (const Filter& f : config.filters) {
    json item = json::object();
    item["id"] = f.id;
    item["column"] = f.column;
    item["operator"] = filter_operator_text(f.op);
    item["value"] = f.value;
    item["enabled"] = f.enabled;
    // Written even when unset, as null, whereas filterLogic below is left out when unset. Both
    // forms read back as no value.
    item["logicOperator"] = f.logic_operator ? json(logic_operator_text(*f.logic_operator)) : json(nullptr);
    list.push_back(std::move(item));
  }
  json out = json::object();
  out["filters"] = std::move(list);
  if (config.filter_logic) out["filterLogic"] = logic_operator_text(*config.filter_logic);
  return out;
}

std::string serialize_filter_config(const FilterConfig& config) { return filter_config_to_json(config).dump(); }

// Nests the filters as a JSON object, unlike the database column, which holds them as serialized
// text.
json table_filter_state_to_json(const TableFilterState& s) {
  json out = json::object();
  out["id"] = s.id;
  out["connection_id"] = s.connection_id;
  out["database_name"] = s.database_name;
  out["table_name"] = s.table_name;
  out["filters"] = filter_config_to_json(s.filters);
  out["show_filters"] = s.show_filters;
  out["created_at"] = format_rfc3339_z(s.created_at);
  out["updated_at"] = format_rfc3339_z(s.updated_at);
  return out;
}

std::string serialize_table_filter_state(const TableFilterState& s) { return table_filter_state_to_json(s).dump(); }

// Returns nullopt when no row matches. Failures are told apart by stage: SYS_003 for preparing,
// QUERY_001 for binding, stepping or reading columns, and SYS_002 for filter text that does not
// parse. These pass through with_connection unchanged because it remaps only StoreError.
std::optional<TableFilterState> get_table_filter_state(const Storage& storage, std::string_view connection_id,
                                                       std::string_view database_name, std::string_view table_name) {
  return storage.with_connection([&](Database& db) -> std::optional<TableFilterState> {
    // Declared outside the try blocks because the statement prepared in the first is stepped and
    // read in the second.
    Statement s;
    try {
      s = db.prepare(
          "SELECT id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at "
          "FROM table_filter_states WHERE connection_id = ?1 AND database_name = ?2 AND table_name = ?3");
    } catch (const StoreError& e) {
      throw AppError(ErrorCode::SYS_003, "Failed to prepare statement: " + e.text());
    }
    TableFilterState state;
    std::string filters, created, updated;
    try {
      s.bind_all(connection_id, database_name, table_name);
      if (!s.step()) return std::nullopt;
      // Column positions follow the SELECT list, so a change to either must be made in both.
      state.id = s.text(0);
      state.connection_id = s.text(1);
      state.database_name = s.text(2);
      state.table_name = s.text(3);
      filters = s.text(4);
      state.show_filters = s.boolean(5);
      created = s.text(6);
      updated = s.text(7);
    } catch (const StoreError& e) {
      throw AppError(ErrorCode::QUERY_001, "Failed to query filter state: " + e.text());
    }
    try {
      state.filters = deserialize_filter_config(filters);
    } catch (const FilterJsonError& e) {
      throw AppError(ErrorCode::SYS_002, std::string("Failed to parse filters JSON: ") + e.what());
    }
    state.created_at = read_state_time(created);
    state.updated_at = read_state_time(updated);
    return state;
  });
}

// Inserts the state or, when the connection, database and table already have a row, updates it in
// place. The update leaves id and created_at alone: saving id "b" over a row with id "a" keeps
// "a", and the caller's state is not told. SQLite accepts this conflict clause only with a unique
// index or primary key on exactly those three columns.
void save_table_filter_state(const Storage& storage, const TableFilterState& state) {
  storage.with_connection([&](Database& db) {
    try {
      Statement s = db.prepare(
          "INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters, show_filters, "
          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(connection_id, "
          "database_name, table_name) DO UPDATE SET filters = excluded.filters, show_filters = "
          "excluded.show_filters, updated_at = excluded.updated_at");
      // The arguments follow ?1 to ?8, and bind_all throws before binding if the count differs.
      s.bind_all(state.id, state.connection_id, state.database_name, state.table_name,
                 serialize_filter_config(state.filters), state.show_filters,
                 format_datetime_rfc3339(state.created_at), format_datetime_rfc3339(state.updated_at));
      s.run();
    } catch (const StoreError& e) {
      throw AppError(ErrorCode::SYS_003, "Failed to save filter state: " + e.text());
    }
  });
}

// Deleting a state that does not exist succeeds silently, since no matching row is not an error in
// SQLite.
void delete_table_filter_state(const Storage& storage, std::string_view connection_id,
                               std::string_view database_name, std::string_view table_name) {
  storage.with_connection([&](Database& db) {
    try {
      Statement s = db.prepare(
          "DELETE FROM table_filter_states\n"
          "                 WHERE connection_id = ?1 AND database_name = ?2 AND table_name = ?3");
      s.bind_all(connection_id, database_name, table_name);
      s.run();
    } catch (const StoreError& e) {
      throw AppError(ErrorCode::SYS_003, "Failed to delete filter state: " + e.text());
    }
  });
}

// Removes the states of every database and table under the connection with one statement, so
// either all of them go or, on failure, none.
void delete_connection_filter_states(const Storage& storage, std::string_view connection_id) {
  storage.with_connection([&](Database& db) {
    try {
      Statement s = db.prepare("DELETE FROM table_filter_states WHERE connection_id = ?1");
      s.bind_all(connection_id);
      s.run();
    } catch (const StoreError& e) {
      throw AppError(ErrorCode::SYS_003, "Failed to delete connection filter states: " + e.text());
    }
  });
}

}  // namespace korvanest::repositories::store
