// explain: the plans of find, count, distinct and aggregate.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "mongo_peer.hpp"
#include "mongo_peer_commands.hpp"
#include "mongo_peer_state.hpp"

namespace korvanest::tests::mongo_peer::detail {

namespace {

// Plans as a server writes them: an index whose first key is a top-level
// field of the filter is scanned (FETCH over IXSCAN), else the collection
// (COLLSCAN); a sort without such an index adds SORT, a limit LIMIT. With
// executionStats the stages carry their counters. An aggregation that is not
// only $match/$sort/$skip/$limit answers its "stages" list, $cursor first.
struct PlanInput {
  std::string coll;
  Doc filter;
  std::optional<Doc> sort;
  std::int64_t limit = 0;
  const char* root = nullptr;  // COUNT or DISTINCT_SCAN wraps the scan
};

// Tries the _id index first, then the collection's own in stored order, and returns the first
// whose leading key is also in the filter. Later keys don't count: with the index {a: 1, b: 1},
// the filter {a: 5} finds it and {b: 5} does not. A null coll gives no index, so the plan becomes
// a COLLSCAN.
std::optional<Doc> usable_index(const Collection* coll, const bson_t* filter) {
  if (!coll) return std::nullopt;
  std::vector<Doc> indexes{id_index()};
  for (const Doc& d : coll->indexes) indexes.push_back(d);
  for (const Doc& index : indexes) {
    const auto key = sub_document(index.get(), "key");
    bson_iter_t it;
    if (key && bson_iter_init(&it, key->get()) && bson_iter_next(&it) && has(filter, bson_iter_key(&it))) return index;
  }
  return std::nullopt;
}

// Builds the plan from the inside out: the scan first, then SORT or LIMIT around it, then the
// root, so the returned document is the outermost stage. total is the size of the collection,
// matched the number of documents that pass the filter; no index is really walked, all counters
// derive from these two.
Doc plan_stage(const PlanInput& in, const Collection* coll, std::size_t total, std::size_t matched, bool stats) {
  const auto index = usable_index(coll, in.filter.get());
  // Writes nothing without stats, so the same code yields both the bare winningPlan and the
  // counted executionStages. keys and docs are optional because only IXSCAN reads keys and only
  // FETCH and COLLSCAN read documents.
  const auto counters = [&](bson_t* stage, std::size_t returned, std::optional<std::size_t> keys,
                            std::optional<std::size_t> docs) {
    if (!stats) return;
    BSON_APPEND_INT32(stage, "nReturned", static_cast<int32_t>(returned));
    BSON_APPEND_INT32(stage, "executionTimeMillisEstimate", 0);
    // With 10 documents of which 3 match, each stage reports 11 here, whatever it returns itself.
    BSON_APPEND_INT32(stage, "works", static_cast<int32_t>(std::max(total, matched) + 1));
    BSON_APPEND_INT32(stage, "advanced", static_cast<int32_t>(returned));
    BSON_APPEND_BOOL(stage, "isEOF", true);
    if (keys) BSON_APPEND_INT32(stage, "keysExamined", static_cast<int32_t>(*keys));
    if (docs) BSON_APPEND_INT32(stage, "docsExamined", static_cast<int32_t>(*docs));
  };
  // 7 matches with a limit of 5 return 5; a limit of 0 means none and returns all 7. The sign is
  // tested before the cast, as a negative limit would turn into a huge unsigned number.
  const std::size_t returned = in.limit > 0 ? std::min<std::size_t>(matched, static_cast<std::size_t>(in.limit)) : matched;
  Doc scan;
  if (index) {
    Doc ixscan;
    BSON_APPEND_UTF8(ixscan.get(), "stage", "IXSCAN");
    // Each match is taken to cost one key here and one document in the FETCH above: 3 matches out
    // of 10 documents give keysExamined 3 and docsExamined 3.
    counters(ixscan.get(), matched, matched, std::nullopt);
    BSON_APPEND_DOCUMENT(ixscan.get(), "keyPattern", sub_document(index->get(), "key")->get());
    BSON_APPEND_UTF8(ixscan.get(), "indexName", text_of(index->get(), "name").c_str());
    BSON_APPEND_BOOL(ixscan.get(), "isMultiKey", false);
    BSON_APPEND_BOOL(ixscan.get(), "isUnique", flag_of(index->get(), "unique"));
    BSON_APPEND_BOOL(ixscan.get(), "isSparse", flag_of(index->get(), "sparse"));
    BSON_APPEND_UTF8(ixscan.get(), "direction", "forward");
    BSON_APPEND_DOCUMENT(ixscan.get(), "indexBounds", Doc().get());
    BSON_APPEND_UTF8(scan.get(), "stage", "FETCH");
    counters(scan.get(), matched, std::nullopt, matched);
    BSON_APPEND_DOCUMENT(scan.get(), "inputStage", ixscan.get());
  } else {
    BSON_APPEND_UTF8(scan.get(), "stage", "COLLSCAN");
    // Without an index the whole collection is read: 3 matches out of 10 documents give nReturned
    // 3 but docsExamined 10, and no keysExamined at all.
    counters(scan.get(), matched, std::nullopt, total);
    if (bson_count_keys(in.filter.get()) > 0) BSON_APPEND_DOCUMENT(scan.get(), "filter", in.filter.get());
    BSON_APPEND_UTF8(scan.get(), "direction", "forward");
  }
  // The index gives the order when the sort starts with its first key.
  const bool index_sorts = index && in.sort && first_key(in.sort->get()) == first_key(sub_document(index->get(), "key")->get());
  // A SORT carries the limit itself as limitAmount, so a separate LIMIT stage appears only when
  // there is no sort or the index already gives the order.
  if (in.sort && !index_sorts) {
    Doc sort;
    BSON_APPEND_UTF8(sort.get(), "stage", "SORT");
    counters(sort.get(), returned, std::nullopt, std::nullopt);
    BSON_APPEND_DOCUMENT(sort.get(), "sortPattern", in.sort->get());
    BSON_APPEND_UTF8(sort.get(), "type", "simple");
    if (in.limit > 0) BSON_APPEND_INT64(sort.get(), "limitAmount", in.limit);
    BSON_APPEND_DOCUMENT(sort.get(), "inputStage", scan.get());
    // The append above copied scan into the new stage as inputStage, so the variable is free to
    // take over the wrapper.
    scan = std::move(sort);
  } else if (in.limit > 0) {
    Doc limit;
    BSON_APPEND_UTF8(limit.get(), "stage", "LIMIT");
    counters(limit.get(), returned, std::nullopt, std::nullopt);
    BSON_APPEND_INT64(limit.get(), "limitAmount", in.limit);
    BSON_APPEND_DOCUMENT(limit.get(), "inputStage", scan.get());
    scan = std::move(limit);
  }
  // The root returns no documents, only a result computed from them, hence nReturned 0;
  // append_plan reports the same 0 at the top level.
  if (in.root) {
    Doc root;
    BSON_APPEND_UTF8(root.get(), "stage", in.root);
    counters(root.get(), 0, std::nullopt, std::nullopt);
    BSON_APPEND_DOCUMENT(root.get(), "inputStage", scan.get());
    scan = std::move(root);
  }
  return scan;
}

// {queryPlanner, executionStats?} of one query.
void append_plan(Context& c, bson_t* out, const PlanInput& in, bool stats) {
  const Collection* coll = find_collection(c, c.db, in.coll);
  const std::vector<Doc> all = read_collection(c, in.coll);
  // The filter is really run over the stored documents, so the counters agree with what find or
  // count would see. Sorting is left out, as it cannot change a count.
  const std::size_t matched = filtered(all, in.filter.get()).size();
  bson_t planner;
  // A child opened with BEGIN writes into its parent's buffer: out must not be appended to until
  // the matching end, so planner is closed before exec is opened.
  BSON_APPEND_DOCUMENT_BEGIN(out, "queryPlanner", &planner);
  BSON_APPEND_INT32(&planner, "plannerVersion", 1);
  BSON_APPEND_UTF8(&planner, "namespace", ns(c, in.coll).c_str());
  BSON_APPEND_BOOL(&planner, "indexFilterSet", false);
  BSON_APPEND_DOCUMENT(&planner, "parsedQuery", in.filter.get());
  BSON_APPEND_DOCUMENT(&planner, "winningPlan", plan_stage(in, coll, all.size(), matched, false).get());
  BSON_APPEND_ARRAY(&planner, "rejectedPlans", Doc().get());
  bson_append_document_end(out, &planner);
  if (!stats) return;
  // Same inputs as for winningPlan, so the same tree, this time with counters.
  const Doc stages = plan_stage(in, coll, all.size(), matched, true);
  const bool indexed = usable_index(coll, in.filter.get()).has_value();
  bson_t exec;
  BSON_APPEND_DOCUMENT_BEGIN(out, "executionStats", &exec);
  BSON_APPEND_BOOL(&exec, "executionSuccess", true);
  const std::size_t returned =
      in.limit > 0 ? std::min<std::size_t>(matched, static_cast<std::size_t>(in.limit)) : matched;
  // The totals repeat the choices of plan_stage (limit, root, index or not) and have to change
  // together with it, or they contradict the stages below them.
  BSON_APPEND_INT32(&exec, "nReturned", static_cast<int32_t>(in.root ? 0 : returned));
  BSON_APPEND_INT32(&exec, "executionTimeMillis", 0);
  BSON_APPEND_INT32(&exec, "totalKeysExamined", static_cast<int32_t>(indexed ? matched : 0));
  BSON_APPEND_INT32(&exec, "totalDocsExamined", static_cast<int32_t>(indexed ? matched : all.size()));
  BSON_APPEND_DOCUMENT(&exec, "executionStages", stages.get());
  bson_append_document_end(out, &exec);
}

}  // namespace

// Checks the request, reduces the nested command to a PlanInput, lets append_plan write the plan
// and adds the server and the echoed command. Only the shape of the command is read; nothing is
// executed beyond counting the matches.
Doc explain(Context& c) {
  const auto inner = sub_document(c.body, "explain");
  if (!inner) return error(9, "FailedToParse", "explain command requires a nested object");
  const std::string verbosity = has(c.body, "verbosity") ? text_of(c.body, "verbosity") : "allPlansExecution";
  if (verbosity != "queryPlanner" && verbosity != "executionStats" && verbosity != "allPlansExecution") {
    return error(2, "BadValue", "verbosity string must be one of {'queryPlanner', 'executionStats', 'allPlansExecution'}");
  }
  // allPlansExecution gives the same answer as executionStats, since there are never rejected
  // plans to report on.
  const bool stats = verbosity != "queryPlanner";
  bson_iter_t it;
  // The first key names the command and its value the collection, as in {count: "items", query:
  // {...}}, so the order of keys in the nested document matters.
  bson_iter_init(&it, inner->get());
  bson_iter_next(&it);
  const std::string command = bson_iter_key(&it);
  PlanInput in;
  in.coll = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
  // find keeps its filter under another key than count and distinct. If it is absent, in.filter
  // stays empty and matches every document.
  const char* filter_key = command == "find" ? "filter" : "query";
  if (auto f = sub_document(inner->get(), filter_key)) in.filter = std::move(*f);
  Doc out;
  if (command == "find" || command == "count" || command == "distinct") {
    in.sort = sub_document(inner->get(), "sort");
    // A negative limit means the same number in a single batch, so -5 plans like 5.
    in.limit = command == "find" ? std::abs(integer_of(inner->get(), "limit", 0)) : 0;
    if (command == "count") in.root = "COUNT";
    append_plan(c, out.get(), in, stats);
  } else if (command == "aggregate") {
    const auto pipeline = array_documents(inner->get(), "pipeline");
    // Counts the stages that the query plan takes over: $match, $sort, $group gives 2, and the
    // $group is listed after the $cursor.
    std::size_t leading = 0;
    for (const Doc& stage : pipeline) {
      const std::string op = first_key(stage.get());
      if (op != "$match" && op != "$sort" && op != "$limit" && op != "$skip") break;
      if (op == "$match" && leading == 0) in.filter = *sub_document(stage.get(), "$match");
      if (op == "$sort") in.sort = sub_document(stage.get(), "$sort");
      ++leading;
    }
    // Also true for an empty pipeline (0 == 0), which is planned as a plain scan.
    if (leading == pipeline.size()) {
      append_plan(c, out.get(), in, stats);
    } else {
      bson_t stages, first;
      BSON_APPEND_ARRAY_BEGIN(out.get(), "stages", &stages);
      BSON_APPEND_DOCUMENT_BEGIN(&stages, "0", &first);
      bson_t cursor;
      BSON_APPEND_DOCUMENT_BEGIN(&first, "$cursor", &cursor);
      append_plan(c, &cursor, in, stats);
      // Nested children are closed innermost first; only then may stages receive its further
      // elements.
      bson_append_document_end(&first, &cursor);
      bson_append_document_end(&stages, &first);
      for (std::size_t i = leading; i < pipeline.size(); ++i) {
        // Array elements are keyed by position and $cursor holds "0": with leading 2, the stage at
        // i = 2 becomes "1".
        bson_append_document(&stages, std::to_string(i - leading + 1).c_str(), -1, pipeline[i].get());
      }
      bson_append_array_end(out.get(), &stages);
    }
  } else {
    return error(59, "CommandNotFound", "Explain failed due to unknown command: " + command);
  }
  Doc server = Doc::from_json(R"({"host": "127.0.0.1", "port": 27017, "version": "7.0.0"})");
  BSON_APPEND_DOCUMENT(out.get(), "serverInfo", server.get());
  BSON_APPEND_DOCUMENT(out.get(), "command", inner->get());
  return ok(c, std::move(out));
}

}  // namespace korvanest::tests::mongo_peer::detail
