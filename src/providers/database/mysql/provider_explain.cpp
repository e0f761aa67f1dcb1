// Query plans: EXPLAIN FORMAT=JSON read into a tree of operations and
// tables, EXPLAIN ANALYZE (MariaDB's ANALYZE FORMAT=JSON), and the
// assistant's isolated explain.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "providers/database/mysql/mysql_provider.hpp"
#include "sql/statement_helpers.hpp"

namespace korvanest::providers::database::mysql {

namespace sql = korvanest::sql;

// --------------------------------------------------------------- explain

namespace {

// Takes a JSON number or a string that is a number to its last character, since plans carry some
// figures quoted: "100.00" gives 100, while "12 rows", an empty string or null gives nullopt and
// the caller drops the metric.
std::optional<double> number_of(const domain::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && end == s.data() + s.size()) return d;
  }
  return std::nullopt;
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Cuts the fraction off before printing, because "%.0f" alone rounds: 2.7 gives "2", not "3".
std::string whole(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
  return buf;
}

// Builds a leaf from one table element. A member that is absent or of another type is skipped
// rather than raised as an error, so the node may end up as a bare "table scan".
domain::PlanNode table_node(const domain::json& t) {
  domain::PlanNode node;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (t.is_object() && t.contains(key) && t[key].is_string()) return t[key].get<std::string>();
    return std::nullopt;
  };
  node.label = text("access_type").value_or("table") + " scan";
  std::vector<std::string> parts;
  if (auto name = text("table_name")) parts.push_back(*name);
  if (auto key = text("key")) parts.push_back("key: " + *key);
  if (!parts.empty()) {
    std::string detail = parts[0];
    // The bytes are a UTF-8 middle dot, giving for example "orders · key: idx_a"; without a table
    // name the key part stands alone.
    for (std::size_t i = 1; i < parts.size(); ++i) detail += " \xC2\xB7 " + parts[i];
    node.detail = detail;
  }
  // The contains checks and lookups below need an object; anything else keeps the plain label
  // without metrics.
  if (!t.is_object()) return node;
  // MySQL's metric names, then MariaDB's.
  if (t.contains("rows_examined_per_scan")) {
    if (auto n = number_of(t["rows_examined_per_scan"])) node.metrics.push_back({"rows", whole(*n)});
  } else if (t.contains("rows")) {
    if (auto n = number_of(t["rows"])) node.metrics.push_back({"rows", whole(*n)});
  }
  if (t.contains("r_rows")) {
    if (auto n = number_of(t["r_rows"])) node.metrics.push_back({"actual rows", two_decimals(*n)});
  }
  if (t.contains("filtered")) {
    if (auto n = number_of(t["filtered"])) node.metrics.push_back({"filtered", two_decimals(*n)});
  }
  if (t.contains("cost_info") && t["cost_info"].is_object() && t["cost_info"].contains("read_cost")) {
    if (auto n = number_of(t["cost_info"]["read_cost"])) node.metrics.push_back({"cost", two_decimals(*n)});
  }
  return node;
}

// Declared ahead because walk and walk_into call each other, one level of the plan at a time.
void walk_into(domain::PlanNode& node, const domain::json& value);

domain::PlanNode walk(std::string label, const domain::json& value) {
  domain::PlanNode node;
  node.label = std::move(label);
  walk_into(node, value);
  return node;
}

// Any object that holds a "table" member is a table; other members are
// followed when they are plan operations, so tables wrapped in join or
// ordering elements (MySQL's nested_loop, MariaDB's block-nl-join, ...)
// are found too.
void walk_into(domain::PlanNode& node, const domain::json& value) {
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& key = it.key();
    const auto& v = it.value();
    if (key == "table") {
      node.children.push_back(table_node(v));
    } else if (v.is_array()) {
      for (const auto& element : v) {
        // The tables of one array become siblings: a nested_loop of tables a and b adds two
        // children to the current node. An element without a table adds no level of its own.
        if (element.is_object() && element.contains("table")) node.children.push_back(table_node(element["table"]));
        else if (element.is_object()) walk_into(node, element);
      }
    } else if (v.is_object()) {
      // The operations listed here get a node of their own. Any other object is passed through and
      // what it holds hangs on the current node, so an unknown wrapper costs a level in the tree
      // but not the tables inside it.
      if (key == "query_block" || key == "ordering_operation" || key == "grouping_operation" ||
          key == "duplicates_removal" || key == "materialized_from_subquery" || key == "filesort" ||
          key == "temporary_table" || key == "read_sorted_file") {
        node.children.push_back(walk(key, v));
      } else {
        walk_into(node, v);
      }
    }
  }
}

}  // namespace

domain::ExplainResult mysql_explain_result(std::string query, const std::string& raw) {
  domain::ExplainResult out;
  out.query = std::move(query);
  out.format = domain::ExplainFormat::Json;
  out.raw = raw;
  // With exceptions off, malformed JSON comes back as a discarded value; the result then has the
  // raw text but no tree.
  auto parsed = domain::json::parse(raw, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("query_block")) {
    out.tree = walk("query_block", parsed["query_block"]);
  }
  return out;
}

Task<domain::ExplainResult> MysqlProvider::run_explain(std::string text, bool analyze) const {
  const std::string statement = sql::strip_explain_keyword(text);
  std::string explain;
  if (!analyze) explain = "EXPLAIN FORMAT=JSON " + statement;
  // MariaDB has no EXPLAIN ANALYZE: its form runs the statement and answers
  // the plan with measured rows as JSON.
  else if (is_mariadb_) explain = "ANALYZE FORMAT=JSON " + statement;
  else explain = "EXPLAIN ANALYZE " + statement;
  // Without parameters this takes the text protocol, on the open transaction's connection if there
  // is one, otherwise on one from the pool.
  auto result = co_await execute_read(std::move(explain), {});
  if (analyze && !is_mariadb_) {
    domain::ExplainResult out;
    out.query = std::move(text);
    out.format = domain::ExplainFormat::Text;
    // A flag rather than a test for empty raw, so that a blank first line still gets its line
    // break.
    bool first = true;
    for (const auto& row : result.rows) {
      if (row.empty()) continue;
      if (!first) out.raw += '\n';
      out.raw += sql::json_value_to_text(row.front());
      first = false;
    }
    co_return out;
  }
  std::string raw;
  // The JSON plan is read from the first cell of the first row; with no rows raw stays empty and
  // no tree is built.
  if (!result.rows.empty() && !result.rows.front().empty()) raw = sql::json_value_to_text(result.rows.front().front());
  co_return mysql_explain_result(std::move(text), raw);
}

Task<domain::ExplainResult> MysqlProvider::explain_isolated(std::string text,
                                                            std::chrono::milliseconds time_limit) const {
  const std::string statement = sql::strip_explain_keyword(text);
  // Runs on a pool connection of its own, even while a transaction is open, so the plan is made
  // without that transaction's uncommitted changes. A text of two or more statements is refused
  // before anything is sent.
  auto result = co_await execute_read_isolated("EXPLAIN FORMAT=JSON " + statement, {}, time_limit);
  std::string raw;
  if (!result.rows.empty() && !result.rows.front().empty()) raw = sql::json_value_to_text(result.rows.front().front());
  co_return mysql_explain_result(std::move(text), raw);
}

Task<domain::ExplainResult> MysqlProvider::explain(std::string text) const {
  co_return co_await run_explain(std::move(text), false);
}

// Unlike explain, this makes the server run the statement to measure it, so it takes as long as
// the statement does, and on MariaDB an analysed UPDATE changes its rows.
Task<domain::ExplainResult> MysqlProvider::explain_analyze(std::string text) const {
  co_return co_await run_explain(std::move(text), true);
}

}  // namespace korvanest::providers::database::mysql
