// The MongoDB tools (collections, random samples, a small find) and the
// Redis tools (one SCAN page, one bounded key read).
#include "services/assistant/tools/tool_args.hpp"
#include "services/assistant/tools/tool_text.hpp"

namespace korvanest::services::assistant::tools {
namespace {

// Checks the model's arguments for the MongoDB and Redis tools, calls the matching port and turns
// the answer into JSON. Each run follows the same order: test that the port exists, validate the
// arguments, await the port, then build the output. Problems found on the way, including
// exceptions from the port call, come back as error outputs the model can read. The tools keep no
// state between runs; the connection, database and ports come from the context passed to each
// call.
std::string missing_mongo(std::string_view tool) {
  return std::string(tool) + " is not available — MongoDB tool port missing from context.";
}
std::string missing_redis(std::string_view tool) {
  return std::string(tool) + " is not available — Redis tool port missing from context.";
}

// Returns the text of the first problem, or nothing when the name is acceptable. Letters and
// digits are ASCII only, so "users.2024-old" passes while "a b" and "$cmd" are refused.
std::optional<std::string> collection_problem(std::string_view name) {
  if (name.empty()) return "collection must not be empty";
  // The dot is part of the test: "system.users" is refused, but "system" and "systems" pass.
  // substr copes with names shorter than seven characters.
  if (name.substr(0, 7) == "system.") return "collection must not target a system.* namespace";
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return "collection must match ^[A-Za-z0-9_.\\-]+$ (got " + quote_for_message(name) + ")";
  }
  return std::nullopt;
}

// Operators that run JavaScript on the server.
const char* javascript_operator(const json& value) {
  // Searches depth first through objects and arrays and returns the first operator found, or null.
  // In {"$or":[{"a":1},{"$where":"x"}]} it goes through the array into its second object and
  // returns "$where". Only keys are tested, so the plain value in {"name":"$where"} is allowed.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "$where" || it.key() == "$function" || it.key() == "$accumulator") {
        // Returns a literal instead of a pointer into the key, so the result stays valid whatever
        // happens to the JSON value.
        return it.key() == "$where" ? "$where" : it.key() == "$function" ? "$function" : "$accumulator";
      }
      if (const char* found = javascript_operator(it.value())) return found;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (const char* found = javascript_operator(element)) return found;
    }
  }
  return nullptr;
}

std::string javascript_refusal(std::string_view tool, std::string_view where, const char* op) {
  return std::string(tool) + " `" + std::string(where) + "` must not use " + op +
         ": server-side JavaScript is not allowed.";
}

class ListCollectionsTool final : public CatalogueTool {
 public:
  ListCollectionsTool() : CatalogueTool("list_collections") {}
  Task<ToolOutput> run(json, const ToolContext& context) const override {
    // The port pointer may be null, so this test has to come before anything that uses it.
    if (!context.mongo) co_return tool_error_output(missing_mongo(name()));
    std::vector<std::string> names;
    std::exception_ptr failure;
    try {
      names = co_await context.mongo->list_collections(context.connection_id, context.database);
    } catch (...) {
      // The exception is only stored here and becomes an error output after the handler, so a port
      // failure reaches the model as text rather than leaving the tool. The other tools follow the
      // same pattern.
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    json out = json::object();
    out["collections"] = names;
    out["count"] = names.size();
    co_return tool_json_output(std::move(out));
  }
};

// Reads a random sample of a collection; the name is checked before it reaches the port, which
// places it in a shell command.
class SampleDocumentsTool final : public CatalogueTool {
 public:
  SampleDocumentsTool() : CatalogueTool("sample_documents") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    if (!context.mongo) co_return tool_error_output(missing_mongo(name()));
    auto collection = text_argument(input, "collection");
    if (!collection) co_return tool_error_output("sample_documents requires `collection` (string).");
    if (auto problem = collection_problem(*collection)) co_return tool_error_output(*problem);
    const std::uint32_t size = integer_argument(input, "sample_size", IntegerRule{5, 20});
    std::vector<json> documents;
    std::exception_ptr failure;
    try {
      documents = co_await context.mongo->sample_documents(context.connection_id, context.database, *collection, size);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    json out = json::object();
    out["collection"] = *collection;
    // Reports the size actually requested, which can differ from what the model sent. "returned"
    // may be lower when the collection holds fewer documents.
    out["sample_size"] = size;
    // The count has to be read before the documents are moved into the output below.
    out["returned"] = documents.size();
    out["documents"] = std::move(documents);
    co_return tool_json_output(std::move(out));
  }
};

// Runs a small find. The filter and projection are passed on as the model wrote them, so the shape
// checks and the JavaScript check must all be done before the port call.
class FindDocumentsTool final : public CatalogueTool {
 public:
  FindDocumentsTool() : CatalogueTool("find_documents") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    if (!context.mongo) co_return tool_error_output(missing_mongo(name()));
    auto collection = text_argument(input, "collection");
    if (!collection) co_return tool_error_output("find_documents requires `collection` (string).");
    if (auto problem = collection_problem(*collection)) co_return tool_error_output(*problem);
    // A missing filter is an error rather than "match all", so the model has to write {} to read
    // without a condition. The object test comes first because the lookups below need an object.
    if (!input.is_object() || !input.contains("filter")) {
      co_return tool_error_output("find_documents requires `filter` (object). Use {} for no filter.");
    }
    const json& filter = input["filter"];
    if (!filter.is_object()) co_return tool_error_output("find_documents `filter` must be an object.");
    std::optional<json> projection;
    // Presence alone triggers the check, so an explicit null projection is refused, not treated as
    // absent.
    if (input.contains("projection")) {
      if (!input["projection"].is_object()) co_return tool_error_output("find_documents `projection` must be an object.");
      projection = input["projection"];
    }
    // Both documents end up in the same command, so each is searched: $function, for one, can also
    // appear in a projection.
    if (const char* op = javascript_operator(filter)) co_return tool_error_output(javascript_refusal(name(), "filter", op));
    if (projection) {
      if (const char* op = javascript_operator(*projection)) {
        co_return tool_error_output(javascript_refusal(name(), "projection", op));
      }
    }
    const std::uint32_t limit = integer_argument(input, "limit", IntegerRule{20, 100});
    std::vector<json> documents;
    std::exception_ptr failure;
    try {
      documents = co_await context.mongo->find_documents(context.connection_id, context.database, *collection, filter,
                                                         projection, limit);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    json out = json::object();
    out["collection"] = *collection;
    out["limit"] = limit;
    out["returned"] = documents.size();
    out["documents"] = std::move(documents);
    co_return tool_json_output(std::move(out));
  }
};

// Shared by the key pattern and the key name; the name argument only labels the message. "user:1"
// passes, while "user 1" is refused.
std::optional<std::string> redis_argument_problem(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + " must not be empty";
  for (std::size_t pos = 0; pos < value.size();) {
    // next_code_point moves pos forward, which is why the loop header has no step. Checking whole
    // code points also catches white space outside ASCII, such as U+00A0.
    const std::uint32_t cp = next_code_point(value, pos);
    if (is_unicode_white_space(cp) || is_control_character(cp)) {
      return std::string(name) + " must not contain whitespace or control characters (got " +
             quote_for_message(value) + ")";
    }
  }
  return std::nullopt;
}

// Lists one page of keys per call. The model continues by sending the returned nextCursor back as
// the cursor, with the same pattern.
class ListKeysTool final : public CatalogueTool {
 public:
  ListKeysTool() : CatalogueTool("list_keys") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    if (!context.redis) co_return tool_error_output(missing_redis(name()));
    // Only a missing pattern becomes "*"; the fallback value then goes through the same check as a
    // given one.
    const std::string pattern = text_argument(input, "pattern").value_or("*");
    if (auto problem = redis_argument_problem("pattern", pattern)) co_return tool_error_output(*problem);
    const std::uint32_t limit = integer_argument(input, "limit", IntegerRule{50, 500});
    std::optional<std::string> cursor = text_argument(input, "cursor");
    // An empty cursor means the same as none: start from the beginning.
    if (cursor && cursor->empty()) cursor.reset();
    KeyScanPage page;
    std::exception_ptr failure;
    try {
      page = co_await context.redis->scan_keys(context.connection_id, context.database, pattern, cursor, limit);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    json keys = json::array();
    for (const auto& k : page.keys) {
      json entry = json::object();
      entry["name"] = k.name;
      entry["key_type"] = k.key_type;
      // The field is left out when there is no value, so the model does not see a made-up number.
      if (k.ttl_seconds) entry["ttl_seconds"] = *k.ttl_seconds;
      keys.push_back(std::move(entry));
    }
    json out = json::object();
    out["pattern"] = pattern;
    out["limit"] = limit;
    out["returned"] = page.keys.size();
    out["keys"] = std::move(keys);
    // Present in each successful answer, with null when the port gives no further cursor, so the
    // model can tell the end of the scan from a forgotten field.
    out["nextCursor"] = page.next_cursor ? json(*page.next_cursor) : json(nullptr);
    co_return tool_json_output(std::move(out));
  }
};

// Reads one key by its exact name. The size limits are applied in the port, so the tool offers no
// argument for them.
class GetKeyTool final : public CatalogueTool {
 public:
  GetKeyTool() : CatalogueTool("get_key") {}
  Task<ToolOutput> run(json input, const ToolContext& context) const override {
    if (!context.redis) co_return tool_error_output(missing_redis(name()));
    auto key = text_argument(input, "key");
    if (!key) co_return tool_error_output("get_key requires `key` (string).");
    if (auto problem = redis_argument_problem("key", *key)) co_return tool_error_output(*problem);
    KeyReadOutput read;
    std::exception_ptr failure;
    try {
      read = co_await context.redis->read_key(context.connection_id, context.database, *key);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return tool_error_output(port_failure_text(name(), as_app_error(failure)));
    json out = json::object();
    out["key"] = read.key;
    out["key_type"] = read.key_type;
    out["value"] = std::move(read.value);
    // Collections are read in part: the model learns how much there is.
    if (read.total) {
      // Both fields are written together, because "truncated" describes how the elements shown
      // relate to the total. With 5000 elements and the limit of 1000, total is 5000 and truncated
      // is true.
      out["total"] = *read.total;
      out["truncated"] = read.truncated;
    }
    co_return tool_json_output(std::move(out));
  }
};

}  // namespace

// The factories hand out pointers to const, which fits the const run(): one instance can serve
// many calls, each with its own context.
std::shared_ptr<const AssistantTool> make_list_collections_tool() { return std::make_shared<ListCollectionsTool>(); }
std::shared_ptr<const AssistantTool> make_sample_documents_tool() { return std::make_shared<SampleDocumentsTool>(); }
std::shared_ptr<const AssistantTool> make_find_documents_tool() { return std::make_shared<FindDocumentsTool>(); }
std::shared_ptr<const AssistantTool> make_list_keys_tool() { return std::make_shared<ListKeysTool>(); }
std::shared_ptr<const AssistantTool> make_get_key_tool() { return std::make_shared<GetKeyTool>(); }

}  // namespace korvanest::services::assistant::tools
