// Plans of a typed statement: the wrapped command sent as "explain" with the
// verbosity of the plan alone or of a measured run, the reply kept as JSON
// text, and a tree of stages for the plan view.
#include <cmath>
#include <limits>

#include "providers/database/mongodb/command/command_document.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

using domain::json;
using domain::PlanMetric;
using domain::PlanNode;

// The gate that run_explain applies before anything is sent. Estimated counts, listings,
// db.runCommand and writes give false. An aggregation passes even when it writes; run_explain then
// refuses that case only for a measured run.
bool explainable(const MongoCommand& command) {
  return std::holds_alternative<cmd::Find>(command) || std::holds_alternative<cmd::FindOne>(command) ||
         std::holds_alternative<cmd::Count>(command) || std::holds_alternative<cmd::Distinct>(command) ||
         std::holds_alternative<cmd::Aggregate>(command);
}

// Whole numbers as they are (unsigned ones saturating), others truncated
// toward zero and saturating; NaN gives 0.
std::optional<PlanMetric> stage_metric(const json& stage, const char* field, const char* key) {
  const auto it = stage.find(field);
  // A missing or non-numeric field yields no metric at all, so the plan view never shows a made-up
  // zero for it.
  if (it == stage.end() || !it->is_number()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t whole = 0;
  // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
  // values, and reading one above the int64 maximum as signed would turn it negative.
  if (it->is_number_unsigned()) {
    whole = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), static_cast<std::uint64_t>(kMax)));
  } else if (it->is_number_integer()) {
    whole = it->get<std::int64_t>();
  } else if (const double value = it->get<double>(); std::isnan(value)) {
    whole = 0;
  } else if (value >= 9223372036854775807.0) {
    // As a double the literal above rounds to 2^63, one past the largest int64, so the comparison
    // has to be >=: casting that value would be undefined behaviour.
    whole = kMax;
  } else if (value <= -9223372036854775808.0) {
    whole = kMin;
  } else {
    // Only values inside the int64 range get here, which keeps the cast defined: 12.9 gives 12 and
    // -12.9 gives -12.
    whole = static_cast<std::int64_t>(value);
  }
  return PlanMetric{key, std::to_string(whole)};
}

// `present` tells a key that is absent or not a string from one that holds an empty string, which
// the returned text alone cannot do.
std::string text_or_empty(const json& object, const char* key, bool& present) {
  const auto it = object.find(key);
  present = it != object.end() && it->is_string();
  return present ? it->get<std::string>() : std::string();
}

}  // namespace

bool pipeline_writes_output(const std::vector<BsonDocument>& stages) {
  return std::any_of(stages.begin(), stages.end(), [](const BsonDocument& stage) {
    return bson_has_field(stage.get(), "$out") || bson_has_field(stage.get(), "$merge");
  });
}

PlanNode mongo_explain_node(const json& stage) {
  PlanNode node;
  // A malformed stage still becomes a node, so its place among its parent's children is kept.
  if (!stage.is_object()) {
    node.label = "Stage";
    return node;
  }
  // The children are built by recursion. A stage with one input nests it under inputStage, one
  // with several lists them under inputStages; both are read, the single one first.
  if (const auto input = stage.find("inputStage"); input != stage.end()) node.children.push_back(mongo_explain_node(*input));
  if (const auto inputs = stage.find("inputStages"); inputs != stage.end() && inputs->is_array()) {
    for (const auto& child : *inputs) node.children.push_back(mongo_explain_node(child));
  }
  bool has_label = false;
  node.label = text_or_empty(stage, "stage", has_label);
  if (!has_label) node.label = "Stage";
  std::string detail;
  bool has_index = false, has_direction = false;
  const std::string index = text_or_empty(stage, "indexName", has_index);
  const std::string direction = text_or_empty(stage, "direction", has_direction);
  if (has_index) detail = "index: " + index;
  // The separator appears only when an index name precedes it: index age_1 with direction forward
  // gives "index: age_1 · forward", the direction alone just "forward".
  if (has_direction) detail += (has_index ? " \u00b7 " : "") + direction;
  if (has_index || has_direction) node.detail = detail;
  // Pairs of the reply's field and the key shown for it; their order is the order of the metrics
  // in the node.
  static const std::pair<const char*, const char*> kMetrics[] = {
      {"nReturned", "returned"}, {"executionTimeMillisEstimate", "ms"}, {"keysExamined", "keys"}, {"docsExamined", "docs"}};
  for (const auto& [field, key] : kMetrics) {
    if (auto metric = stage_metric(stage, field, key)) node.metrics.push_back(std::move(*metric));
  }
  return node;
}

std::optional<PlanNode> mongo_explain_tree(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  // Tried first because a measured reply can carry the queryPlanner section as well, and only the
  // executed stages hold the counters that become metrics.
  if (const auto stats = reply.find("executionStats");
      stats != reply.end() && stats->is_object() && stats->contains("executionStages")) {
    return mongo_explain_node(stats->at("executionStages"));
  }
  if (const auto planner = reply.find("queryPlanner");
      planner != reply.end() && planner->is_object() && planner->contains("winningPlan")) {
    return mongo_explain_node(planner->at("winningPlan"));
  }
  // Reached when neither section is at the top level of the reply, as when an aggregation reports
  // its stages one by one. The result is flat: one child per element, without metrics.
  if (const auto stages = reply.find("stages"); stages != reply.end() && stages->is_array() && !stages->empty()) {
    PlanNode pipeline;
    pipeline.label = "Pipeline";
    for (const auto& element : *stages) {
      PlanNode child;
      // The label is the element's first key, so {"$sort": {...}} is shown as "$sort".
      child.label = element.is_object() && !element.empty() ? element.begin().key() : "stage";
      pipeline.children.push_back(std::move(child));
    }
    return pipeline;
  }
  return std::nullopt;
}

Task<domain::ExplainResult> MongodbProvider::explain(std::string sql) const {
  co_return co_await run_explain(std::move(sql), "queryPlanner");
}

Task<domain::ExplainResult> MongodbProvider::explain_analyze(std::string sql) const {
  co_return co_await run_explain(std::move(sql), "executionStats");
}

Task<domain::ExplainResult> MongodbProvider::run_explain(std::string sql, std::string verbosity) const {
  // Text that does not parse throws here, before the connection is looked at.
  const MongoCommand command = take_parsed(sql);
  if (!explainable(command)) {
    throw AppError(ErrorCode::RES_003, "Only find/aggregate/count/distinct queries can be explained");
  }
  // The planner verbosity does not run the pipeline, so a writing aggregation may still be
  // explained that way; executionStats would execute it. The check looks at the document as it is
  // sent, so a stage brought in by the options counts too.
  if (const auto* a = std::get_if<cmd::Aggregate>(&command);
      a && verbosity == "executionStats" && !mongo_command_reads_only(command)) {
    throw AppError(ErrorCode::RES_003, "Aggregations with a $out/$merge stage write data and cannot be measured");
  }
  const Target t = target();
  BsonDocument document;
  const BsonDocument wrapped = build_mongo_command(command);
  // The server takes the first key of a command document as the command's name, so "explain" has
  // to be appended before "verbosity".
  BSON_APPEND_DOCUMENT(document.get(), "explain", wrapped.get());
  BSON_APPEND_UTF8(document.get(), "verbosity", verbosity.c_str());
  // The job owns the document and shares the pool and the slot, because it runs on another thread.
  // It asks for no session of its own, as there is one reply and no cursor to follow, but it still
  // joins an open transaction.
  auto work = [pool = t.pool, slot = transaction_, db = t.database, document = std::move(document)] {
    return with_client(*pool, *slot, false, [&](mongoc_client_t* client, mongoc_client_session_t* session) {
      return run_command_blocking(client, db, document, session);
    });
  };
  const BsonDocument reply = co_await t.pool->run(std::move(work));
  domain::ExplainResult result;
  result.query = std::move(sql);
  result.format = domain::ExplainFormat::Json;
  // With exceptions switched off a parse failure gives a discarded value; the reply's text is then
  // returned as it is, without a tree.
  const json parsed = json::parse(reply.relaxed_json(), nullptr, false);
  if (parsed.is_discarded()) {
    result.raw = reply.relaxed_json();
  } else {
    // The replace handler puts U+FFFD in place of invalid UTF-8, on which dump would otherwise
    // throw.
    result.raw = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
    result.tree = mongo_explain_tree(parsed);
  }
  co_return result;
}

}  // namespace korvanest::providers::database::mongodb
