// The walk from a statement's parse tree to a MongoCommand: values are built
// from the tree, each method's arguments are checked, and documents are read
// from their extended-JSON form by libbson.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "providers/database/mongodb/command/json_batch.hpp"
#include "providers/database/mongodb/command/mongo_command.hpp"
#include "providers/database/mongodb/command/shell_grammar.hpp"
#include "providers/database/mongodb/command/shell_text.hpp"
#include "providers/database/mongodb/command/shell_literals.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

using R = MongoShellRule;

// Refusals leave this file by this throw, so there are no error returns to check on the way up.
// Being [[noreturn]], it may stand as the last line of a function that returns a value, as in
// collection_method() and value().
[[noreturn]] void fail(std::string message) { throw AppError(ErrorCode::QUERY_001, std::move(message)); }

// ---- values -------------------------------------------------------------

class TreeWalk {
 public:
  // Nodes find their text through this view, so it must be the same text that was parsed, and it
  // must outlive the walk. parse_mongo_command() gives the trimmed statement to both the parser
  // and the walk.
  explicit TreeWalk(std::string_view input) : in_(input) {}

  std::string_view text(const ShellNode& n) const { return n.text(in_); }

  // A value node is a wrapper whose first child tells the kind. Arrays come back here directly,
  // objects and constructor calls by way of object() and args(), so the recursion goes as deep as
  // the statement nests.
  ShellValue value(const ShellNode& node) const {
    if (node.children.empty()) fail("Empty value");
    const ShellNode& child = node.children.front();
    switch (child.rule) {
      case R::object: return {object(child)};
      case R::array: {
        ShellArray out;
        for (const ShellNode& item : child.children) out.items.push_back(value(item));
        return {std::move(out)};
      }
      case R::string: return {ShellString{string(child)}};
      case R::call: return {call(child)};
      case R::regex: return {regex(child)};
      case R::number: return {parse_shell_number(text(child))};
      // Any text but exactly "true" becomes false, so this relies on the grammar to have settled
      // the spelling.
      case R::boolean: return {ShellBoolean{text(child) == "true"}};
      case R::null: return {ShellNull{}};
      // The name is kept as written. What it stands for is left to the conversion to extended
      // JSON.
      case R::bare_ident: return {ShellIdentifier{std::string(text(child))}};
      default: fail("Unexpected value rule: " + std::string(shell_rule_name(child.rule)));
    }
  }

  // The inner node, not the string node, is unescaped, and both quote styles take the same path.
  // Object keys, string values and db["name"] access share this method.
  std::string string(const ShellNode& node) const {
    if (node.children.empty() ||
        (node.children[0].rule != R::dq_inner && node.children[0].rule != R::sq_inner)) {
      fail("Malformed string");
    }
    return unescape_shell_string(text(node.children[0]));
  }

  // The second child, the arguments, may be absent, and the call then has an empty list. The
  // checks in collection_method() and statement() count on args.size() being what was written.
  ShellMethodCall method_call(const ShellNode& node) const {
    if (node.children.empty() || node.children[0].rule != R::ident) fail("Malformed method call");
    ShellMethodCall out{std::string(text(node.children[0])), {}};
    if (node.children.size() > 1) out.args = args(node.children[1]);
    return out;
  }

 private:
  std::vector<ShellValue> args(const ShellNode& node) const {
    std::vector<ShellValue> out;
    for (const ShellNode& item : node.children) out.push_back(value(item));
    return out;
  }

  // Entries stay in the order written and repeated names are all kept, since nothing here looks
  // for duplicates. option() depends on that order when it takes the first match.
  ShellObject object(const ShellNode& node) const {
    ShellObject out;
    for (const ShellNode& pair : node.children) {
      if (pair.children.empty() || pair.children[0].rule != R::key) fail("Malformed object key");
      const ShellNode& key = pair.children[0];
      if (key.children.empty()) fail("Malformed key");
      std::string name;
      // A bare key is taken as it stands and a quoted one is unescaped, so {a: 1} and {"a": 1}
      // give the same entry name.
      if (key.children[0].rule == R::ident) {
        name = std::string(text(key.children[0]));
      } else if (key.children[0].rule == R::string) {
        name = string(key.children[0]);
      } else {
        fail("Unexpected key rule: " + std::string(shell_rule_name(key.children[0].rule)));
      }
      if (pair.children.size() < 2) fail("Malformed object value");
      out.entries.push_back(ShellEntry{std::move(name), value(pair.children[1])});
    }
    return out;
  }

  // The keyword is optional and leaves no trace: new ObjectId("x") and ObjectId("x") give the same
  // ShellCall. The index i steps over it, so the name and arguments are found relative to i and
  // not at fixed places.
  ShellCall call(const ShellNode& node) const {
    std::size_t i = 0;
    if (i < node.children.size() && node.children[i].rule == R::new_kw) ++i;
    if (i >= node.children.size() || node.children[i].rule != R::ident) fail("Malformed constructor");
    ShellCall out{std::string(text(node.children[i])), {}};
    if (i + 1 < node.children.size() && node.children[i + 1].rule == R::args) out.args = args(node.children[i + 1]);
    return out;
  }

  // The body is copied without unescaping, because its backslashes belong to the pattern. Flags
  // stay empty when there is no second child.
  ShellRegex regex(const ShellNode& node) const {
    if (node.children.empty() || node.children[0].rule != R::regex_body) fail("Malformed regex");
    ShellRegex out{std::string(text(node.children[0])), {}};
    if (node.children.size() > 1) out.flags = std::string(text(node.children[1]));
    return out;
  }

  std::string_view in_;
};

// ---- conversions to BSON ------------------------------------------------

// One converted value: a one-member document {"v": value} and an iterator on it.
struct BsonValue {
  // The iterator points into this document's bytes, so it can be used only while the holder lives.
  BsonDocument holder;
  bson_iter_t iter{};
  bson_type_t type() const { return bson_iter_type(&iter); }
};

// Goes from shell value to extended JSON, to text, to BSON, which leaves the reading of wrappers
// such as $oid to libbson. The wrapper object is needed because a BSON document cannot be a bare
// array or scalar at the top: [1, 2] is read as {"v": [1, 2]}, and type() then reports an array.
BsonValue to_bson_value(const ShellValue& value) {
  json wrapper = json::object();
  wrapper["v"] = shell_value_to_extended_json(value);
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters. The
  // default handler would throw nlohmann's own exception here in place of an AppError.
  const std::string text = wrapper.dump(-1, ' ', false, json::error_handler_t::replace);
  bson_error_t error{};
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &error);
  if (!doc) fail("Invalid BSON/EJSON document: " + std::string(error.message));
  BsonValue out{BsonDocument(doc), {}};
  if (!bson_iter_init_find(&out.iter, out.holder.get(), "v")) fail("Invalid BSON/EJSON document: missing value");
  return out;
}

// The type is checked after libbson has read the value, because an object in the statement need
// not end as a document: {"$oid": "..."} becomes an ObjectId and is refused here, as arrays and
// scalars are.
BsonDocument to_document(const ShellValue& value) {
  BsonValue v = to_bson_value(value);
  if (v.type() != BSON_TYPE_DOCUMENT) fail("Expected a document, got " + std::string(bson_type_name(v.type())));
  return BsonDocument::from_iter(v.iter);
}

// Searches the shell value itself, before any conversion. A missing argument, an argument that is
// not an object and an absent key all give null, so callers cannot tell them apart. The first
// entry of a repeated name wins, and the result points into args.
const ShellValue* option(const std::vector<ShellValue>& args, std::size_t index, std::string_view key) {
  if (index >= args.size()) return nullptr;
  const auto* object = std::get_if<ShellObject>(&args[index].kind);
  if (!object) return nullptr;
  for (const auto& [name, value] : object->entries) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Only the literal true counts: {upsert: 1} and {upsert: "true"} both read as false, just as a
// missing option does.
bool option_flag(const std::vector<ShellValue>& args, std::size_t index, std::string_view key) {
  const ShellValue* v = option(args, index, key);
  const auto* b = v ? std::get_if<ShellBoolean>(&v->kind) : nullptr;
  return b && b->value;
}

// Leans on parse_shell_number(), which stores an integer of zero or more as uint64, a negative one
// as int64 and the rest as double. So limit(10) gives 10, limit(-1) and limit(1.5) are refused,
// and limit() gives no value.
std::optional<std::uint64_t> number_argument(const ShellMethodCall& call) {
  if (call.args.empty()) return std::nullopt;
  const auto* n = std::get_if<ShellNumber>(&call.args[0].kind);
  if (!n) fail(call.name + "() argument must be a number");
  const auto* u = std::get_if<std::uint64_t>(&n->value);
  if (!u) fail(call.name + "() argument must be a non-negative integer");
  return *u;
}

// An empty filter matches every document in the collection; that is what a call without arguments
// means to the methods that use this.
BsonDocument filter_or_empty(const std::vector<ShellValue>& args) {
  return args.empty() ? BsonDocument() : to_document(args[0]);
}

// Options are merged into the command document: a key that is one of the
// command's own fields (or a reserved $ field) would retarget or replace it.
void refuse_command_fields(const BsonDocument& options, std::string_view method,
                           std::initializer_list<std::string_view> fields) {
  bson_iter_t it;
  bson_iter_init(&it, options.get());
  while (bson_iter_next(&it)) {
    const std::string_view key = bson_iter_key(&it);
    // The names are compared exactly and only at the top level of the options. For aggregate(),
    // {"pipeline": []} is refused while {"allowDiskUse": true} passes.
    if (key.starts_with('$') || std::find(fields.begin(), fields.end(), key) != fields.end()) {
      fail(std::string(method) + " options cannot set \"" + std::string(key) + "\": it is a field of the command itself");
    }
  }
}

// ---- table A: collection methods ----------------------------------------

MongoCommand find(const std::string& collection, const ShellMethodCall& call,
                  const std::vector<ShellMethodCall>& chain) {
  if (call.args.size() > 2) fail(call.name + "() accepts at most 2 arguments (filter, projection)");
  BsonDocument filter = filter_or_empty(call.args);
  // A count() anywhere in the chain turns the whole statement into a Count that carries the filter
  // alone. This loop comes before the projection and the other links are read, so those are not
  // converted or checked in that case. The filter is moved at most once, as the move returns at
  // once.
  for (const ShellMethodCall& link : chain) {
    if (link.name == "count") return cmd::Count{collection, std::move(filter)};
  }
  cmd::Find out{collection, std::move(filter), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (call.args.size() > 1) out.projection = to_document(call.args[1]);
  // Links are applied from left to right, so a later sort, skip or limit replaces an earlier one:
  // limit(5).limit(10) gives 10, and a later sort() without arguments clears the sort. Other
  // names, such as toArray(), leave the command as it is.
  for (const ShellMethodCall& link : chain) {
    if (link.name == "sort") {
      out.sort = link.args.empty() ? std::nullopt : std::optional<BsonDocument>(to_document(link.args[0]));
    } else if (link.name == "skip") {
      out.skip = number_argument(link);
    } else if (link.name == "limit") {
      out.limit = number_argument(link);
    }
  }
  // Collections whose name begins with "system." get a ceiling of 1000 documents unless the
  // statement sets its own limit. It must come after the chain is read: limit(5000) is kept, while
  // limit() without a number still gets the 1000.
  if (collection.rfind("system.", 0) == 0 && !out.limit) out.limit = 1000;
  return out;
}

MongoCommand find_one(const std::string& collection, const ShellMethodCall& call) {
  if (call.args.size() > 2) fail(call.name + "() accepts at most 2 arguments (filter, projection)");
  BsonDocument filter = filter_or_empty(call.args);
  if (call.args.size() < 2) return cmd::FindOne{collection, std::move(filter)};
  // FindOne has no place for a projection, so findOne(filter, projection) becomes a Find with a
  // limit of 1.
  return cmd::Find{collection, std::move(filter), to_document(call.args[1]), std::nullopt, std::nullopt, 1};
}

MongoCommand aggregate(const std::string& collection, const ShellMethodCall& call) {
  if (call.args.empty() || call.args.size() > 2) fail("aggregate() expects (pipeline) or (pipeline, options)");
  // The pipeline is converted once as a whole and then split into stages. The variable has to live
  // until the loop ends, since the stage iterator reads its bytes. An empty array gives a pipeline
  // with no stages.
  BsonValue pipeline = to_bson_value(call.args[0]);
  if (pipeline.type() != BSON_TYPE_ARRAY) fail("Aggregation pipeline must be an array");
  cmd::Aggregate out{collection, {}, BsonDocument()};
  bson_iter_t stage;
  if (bson_iter_recurse(&pipeline.iter, &stage)) {
    while (bson_iter_next(&stage)) {
      if (bson_iter_type(&stage) != BSON_TYPE_DOCUMENT) {
        fail("Pipeline stage must be a document, got " + std::string(bson_type_name(bson_iter_type(&stage))));
      }
      out.pipeline.push_back(BsonDocument::from_iter(stage));
    }
  }
  if (call.args.size() == 2) {
    out.options = to_document(call.args[1]);
    refuse_command_fields(out.options, "aggregate()", {"aggregate", "pipeline"});
  }
  return out;
}

MongoCommand insert_many(const std::string& collection, const ShellMethodCall& call) {
  // Takes exactly one argument, written as an array. An empty array must stay acceptable here:
  // import_insert_many() parses insertMany([]) to get a command it can fill with documents.
  const auto* items = call.args.size() == 1 ? std::get_if<ShellArray>(&call.args[0].kind) : nullptr;
  if (!items) fail(call.name + "() expects an array of documents");
  cmd::Insert out{collection, {}};
  for (const ShellValue& item : items->items) out.documents.push_back(to_document(item));
  return out;
}

// The caller must have checked the argument count: the filter is read at index 0 and, unless
// remove is set, the update at index 1, with no test here.
MongoCommand find_and_modify(const std::string& collection, const ShellMethodCall& call, bool remove) {
  cmd::FindAndModify out;
  out.collection = collection;
  out.remove = remove;
  out.filter = to_document(call.args[0]);
  // For findOneAndReplace() this holds the replacement document; the two methods share the field.
  if (!remove) out.update = to_document(call.args[1]);
  // findOneAndDelete(filter, options) has no update, so its options sit one place earlier.
  const std::size_t options = remove ? 1 : 2;
  const ShellValue* returns = option(call.args, options, "returnDocument");
  const auto* returns_text = returns ? std::get_if<ShellString>(&returns->kind) : nullptr;
  // Two spellings ask for the changed document: returnNewDocument: true, or returnDocument:
  // "after". Any other returnDocument value, "before" included, has no effect.
  out.return_new = option_flag(call.args, options, "returnNewDocument") ||
                   (returns_text && returns_text->text == "after");
  out.upsert = option_flag(call.args, options, "upsert");
  if (const ShellValue* p = option(call.args, options, "projection")) out.projection = to_document(*p);
  if (const ShellValue* s = option(call.args, options, "sort")) out.sort = to_document(*s);
  return out;
}

// Picks the command by the exact method name, checking the argument count before it indexes into
// the arguments. Only find() looks at the chain; for the other methods the links after the first
// call have no influence on the result.
MongoCommand collection_method(const std::string& coll, const ShellMethodCall& call,
                               const std::vector<ShellMethodCall>& chain) {
  const std::string& m = call.name;
  const auto& a = call.args;
  if (m == "find") return find(coll, call, chain);
  if (m == "findOne") return find_one(coll, call);
  if (m == "count" || m == "countDocuments") {
    if (a.size() > 1) fail(m + "() accepts at most 1 argument");
    return cmd::Count{coll, filter_or_empty(a)};
  }
  if (m == "estimatedDocumentCount") return cmd::EstimatedDocumentCount{coll};
  if (m == "distinct") {
    // The size test comes first, so a[0] is read only when it exists. A wrong count and a wrong
    // type both end as null and share one message.
    const auto* key = a.size() == 1 ? std::get_if<ShellString>(&a[0].kind) : nullptr;
    if (!key) fail("distinct() expects a single field name string");
    return cmd::Distinct{coll, key->text};
  }
  if (m == "aggregate") return aggregate(coll, call);
  if (m == "insertOne") {
    if (a.size() != 1) fail(m + "() expects a single document");
    return cmd::Insert{coll, {to_document(a[0])}};
  }
  if (m == "insertMany") return insert_many(coll, call);
  if (m == "updateOne" || m == "updateMany") {
    if (a.size() < 2) fail("update() expects (filter, update)");
    BsonDocument filter = to_document(a[0]);
    BsonDocument update = to_document(a[1]);
    return cmd::Update{coll, std::move(filter), std::move(update), m == "updateMany", option_flag(a, 2, "upsert")};
  }
  if (m == "replaceOne") {
    if (a.size() < 2) fail("replaceOne() expects (filter, replacement)");
    BsonDocument filter = to_document(a[0]);
    BsonDocument replacement = to_document(a[1]);
    return cmd::Replace{coll, std::move(filter), std::move(replacement), option_flag(a, 2, "upsert")};
  }
  if (m == "deleteOne" || m == "deleteMany") {
    if (a.size() > 1) fail(m + "() accepts at most 1 argument");
    return cmd::Delete{coll, filter_or_empty(a), m == "deleteMany"};
  }
  if (m == "findOneAndUpdate" || m == "findOneAndReplace") {
    if (a.size() < 2) fail("findOneAndUpdate() / findOneAndReplace() expects (filter, update)");
    return find_and_modify(coll, call, false);
  }
  if (m == "findOneAndDelete") {
    if (a.empty()) fail("findOneAndDelete() expects (filter)");
    return find_and_modify(coll, call, true);
  }
  if (m == "createIndex") {
    if (a.empty() || a.size() > 2) fail("createIndex() expects (keys) or (keys, options)");
    BsonDocument keys = to_document(a[0]);
    BsonDocument options = a.size() == 2 ? to_document(a[1]) : BsonDocument();
    refuse_command_fields(options, "createIndex()", {"key"});
    return cmd::CreateIndex{coll, std::move(keys), std::move(options)};
  }
  if (m == "getIndexes") return cmd::ListIndexes{coll};
  if (m == "dropIndex") {
    if (a.size() != 1) fail("dropIndex() expects an index name or key spec");
    // A string is taken as the index name. Anything else must convert to a key document, so
    // dropIndex(5) fails in to_document().
    if (const auto* name = std::get_if<ShellString>(&a[0].kind)) return cmd::DropIndex{coll, name->text};
    return cmd::DropIndex{coll, to_document(a[0])};
  }
  if (m == "drop") return cmd::DropCollection{coll};
  fail("unsupported method: db." + coll + "." + m + "()");
}

// ---- table B and the statement ------------------------------------------

const ShellString* single_string(const ShellMethodCall& call) {
  return call.args.size() == 1 ? std::get_if<ShellString>(&call.args[0].kind) : nullptr;
}

// The collection is set for db.users... and db["users"]..., and absent for methods called on db
// itself. In db.users.find().limit(5) the calls are [find, limit] and the chain is [limit]. In
// db.getCollection("users").find().limit(5) they are [getCollection, find, limit], so the
// operation is at index 1 and the chain starts at 2.
MongoCommand statement(std::optional<std::string> collection, std::vector<ShellMethodCall> calls) {
  if (calls.empty()) fail("Missing operation");
  if (collection) {
    const std::vector<ShellMethodCall> chain(calls.begin() + 1, calls.end());
    return collection_method(*collection, calls[0], chain);
  }
  const ShellMethodCall& call = calls[0];
  const std::string& m = call.name;
  if (m == "getCollection") {
    const ShellString* name = single_string(call);
    if (!name) fail("getCollection() expects a collection name string");
    // This test also keeps calls[1] and begin() + 2 below within the vector.
    if (calls.size() < 2) fail("getCollection() needs a following operation");
    const std::vector<ShellMethodCall> chain(calls.begin() + 2, calls.end());
    return collection_method(name->text, calls[1], chain);
  }
  if (m == "createCollection") {
    const ShellString* name = single_string(call);
    if (!name) fail("createCollection() expects a collection name string");
    return cmd::CreateCollection{name->text};
  }
  if (m == "dropDatabase") return cmd::DropDatabase{};
  if (m == "runCommand") {
    if (call.args.size() != 1) fail("runCommand() expects a single command document");
    return cmd::RunCommand{to_document(call.args[0])};
  }
  if (m == "getCollectionNames") return cmd::ListCollections{};
  fail("unsupported method: db." + m + "()");
}

MongoCommand db_command(const TreeWalk& walk, const ShellNode& node) {
  if (node.children.empty()) fail("Malformed db command");
  const ShellNode& access = node.children[0];
  std::optional<std::string> collection;
  std::vector<ShellMethodCall> calls;
  if (access.rule == R::dotted) {
    for (const ShellNode& child : access.children) {
      if (child.rule == R::collection) {
        // A dotted name is used as written, whereas a bracketed one is a string and is unescaped
        // below.
        collection = std::string(walk.text(child));
      } else if (child.rule == R::method_call) {
        calls.push_back(walk.method_call(child));
      } else {
        fail("Unexpected access rule: " + std::string(shell_rule_name(child.rule)));
      }
    }
  } else if (access.rule == R::bracket_coll) {
    if (access.children.empty() || access.children[0].rule != R::string) fail("Malformed bracket access");
    collection = walk.string(access.children[0]);
    // Child 0 is the collection name, so the calls start at 1.
    for (std::size_t i = 1; i < access.children.size(); ++i) calls.push_back(walk.method_call(access.children[i]));
  } else {
    fail("Unexpected access rule: " + std::string(shell_rule_name(access.rule)));
  }
  return statement(std::move(collection), std::move(calls));
}

// ---- the import's insertMany -----------------------------------------------

// Integers above the int64 range are floats to the shell grammar.
void as_shell_numbers(json& value) {
  // For example, 9223372036854775808 is one above the int64 range. The JSON reader holds it as
  // unsigned, and here it becomes a double, as parse_shell_number() would make it. This has to run
  // before append_plain(), which reads integers as int64 and would otherwise get a wrapped,
  // negative number.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    value = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_structured()) {
    for (json& item : value) as_shell_numbers(item);
  }
}

// Appends a plain JSON value as libbson's JSON reader would (integers as
// Int32 when they fit, else Int64; other numbers as doubles); false for
// anything that reader could read otherwise: a key starting with '$' (an
// extended-JSON wrapper) and NUL bytes.
bool append_plain(bson_t* out, std::string_view key, const json& value) {
  // BSON keys end at their first NUL, so a key containing one cannot be stored whole.
  if (key.find('\0') != std::string_view::npos) return false;
  const char* k = key.data();
  const int n = static_cast<int>(key.size());
  switch (value.type()) {
    case json::value_t::null: return bson_append_null(out, k, n);
    case json::value_t::boolean: return bson_append_bool(out, k, n, value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      const auto v = value.get<std::int64_t>();
      // 2147483647 is stored as Int32 and 2147483648 as Int64.
      if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
        return bson_append_int32(out, k, n, static_cast<std::int32_t>(v));
      }
      return bson_append_int64(out, k, n, v);
    }
    case json::value_t::number_float: return bson_append_double(out, k, n, value.get<double>());
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.find('\0') != std::string::npos) return false;
      return bson_append_utf8(out, k, n, text.data(), static_cast<int>(text.size()));
    }
    case json::value_t::object: {
      bson_t child;
      if (!bson_append_document_begin(out, k, n, &child)) return false;
      bool ok = true;
      for (auto it = value.begin(); ok && it != value.end(); ++it) {
        // The '$' test is made on the members' keys, not on the key this call was given. That is
        // why plain_document() tests the top-level keys itself.
        ok = !it.key().starts_with('$') && append_plain(&child, it.key(), *it);
      }
      // The end call stands before && ok so that it runs even after a member has failed: a child
      // that was begun must be closed before its parent is used again.
      return bson_append_document_end(out, &child) && ok;
    }
    case json::value_t::array: {
      bson_t child;
      if (!bson_append_array_begin(out, k, n, &child)) return false;
      bool ok = true;
      std::size_t index = 0;
      for (auto it = value.begin(); ok && it != value.end(); ++it, ++index) {
        // BSON stores an array as a document whose keys are the positions "0", "1", "2" and so on.
        ok = append_plain(&child, std::to_string(index), *it);
      }
      return bson_append_array_end(out, &child) && ok;
    }
    default: return false;
  }
}

// A document of plain values straight into BSON; none when it holds
// anything else.
std::optional<BsonDocument> plain_document(const json& object) {
  BsonDocument out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // A refusal can come after some members were appended; the half-built document is then dropped
    // and the caller gets nothing.
    if (it.key().starts_with('$') || !append_plain(out.get(), it.key(), *it)) return std::nullopt;
  }
  return out;
}

// The import's statement, db.getCollection("<name>").insertMany([<objects>])
// with its documents as JSON, is read by the JSON reader in one pass over the
// batch: the shell grammar and a conversion per document cost far more on a
// thousand documents. The documents are those the grammar gives for the same
// text: JSON is the grammar's plain values, a repeated key keeps its first
// place and its last value, numbers keep their kinds. Any other text, or
// anything the JSON reader refuses, goes the grammar's way.
std::optional<MongoCommand> import_insert_many(std::string_view text, MongoCommand (*parse)(std::string_view)) {
  constexpr std::string_view kHead = "db.getCollection(\"";
  constexpr std::string_view kCall = ").insertMany([";
  // The end is tested literally, so even a trailing semicolon sends the statement to the grammar.
  if (!text.starts_with(kHead) || !text.ends_with("])")) return std::nullopt;
  // The name: a JSON string; its closing quote is the first one not escaped.
  std::size_t i = kHead.size();
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  // Here i is at the closing quote. A backslash as the last character makes the loop step past the
  // end, which the first test catches before the comparison reads from i + 1.
  if (i >= text.size() || text.compare(i + 1, kCall.size(), kCall) != 0) return std::nullopt;
  // The name keeps both quotes, so it can be put back into a statement below. For the collection
  // "a", i is 19 and the view is the 3 characters from index 17.
  const std::string_view name = text.substr(kHead.size() - 1, i + 2 - kHead.size());
  const std::size_t from = i + kCall.size();  // the '['
  // Drops only the final ')'. In db.getCollection("a").insertMany([{}]) the text has 38 characters
  // and from is 33, which leaves the 4 characters [{}].
  const std::string_view batch = text.substr(from, text.size() - 1 - from);
  // Plain documents, the import's own, straight into BSON.
  {
    std::vector<BsonDocument> plain;
    if (read_plain_json_batch(batch, plain)) {
      // The grammar reads the name from a short statement with an empty array, so names are
      // treated as in any other statement. This call enters import_insert_many() again, but an
      // empty batch is turned down by both readers, so the second pass falls through to the
      // grammar and the recursion stops there.
      MongoCommand command = parse("db.getCollection(" + std::string(name) + ").insertMany([])");
      if (auto* insert = std::get_if<cmd::Insert>(&command)) {
        insert->documents = std::move(plain);
        return command;
      }
      return std::nullopt;
    }
  }
  json wrapper = json::object();
  // A reference into the wrapper: the number changes made through it are seen when the wrapper is
  // dumped as {"v": [...]} further down.
  json& documents = wrapper["v"];
  // The third argument turns exceptions off, so a refused text gives a discarded value, which is
  // not an array and returns below. This also covers statements that merely begin and end like an
  // import, such as one with further calls after insertMany().
  documents = json::parse(batch, nullptr, false, false);
  if (!documents.is_array() || documents.empty()) return std::nullopt;
  for (const json& item : documents) {
    // The grammar's way then produces the error for an item that is not an object.
    if (!item.is_object()) return std::nullopt;
  }
  as_shell_numbers(documents);
  // The collection as the grammar reads it, with no documents.
  MongoCommand command = parse("db.getCollection(" + std::string(name) + ").insertMany([])");
  auto* insert = std::get_if<cmd::Insert>(&command);
  if (!insert) return std::nullopt;
  insert->documents.reserve(documents.size());
  for (const json& object : documents) {
    auto plain = plain_document(object);
    // Stopping early leaves fewer documents than the batch holds, and the size comparison below
    // detects it. If the third of 1000 holds a $date, two have been stored and 2 != 1000.
    if (!plain) break;
    insert->documents.push_back(std::move(*plain));
  }
  if (insert->documents.size() == documents.size()) return command;
  // Extended-JSON values: the whole batch through libbson's reader.
  insert->documents.clear();
  const std::string bson_text = wrapper.dump(-1, ' ', false, json::error_handler_t::replace);
  bson_error_t error{};
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(bson_text.data()),
                                   static_cast<ssize_t>(bson_text.size()), &error);
  if (!doc) fail("Invalid BSON/EJSON document: " + std::string(error.message));
  const BsonDocument holder(doc);
  bson_iter_t it;
  bson_iter_t item;
  if (!bson_iter_init_find(&it, holder.get(), "v") || !bson_iter_recurse(&it, &item)) {
    fail("Invalid BSON/EJSON document: missing value");
  }
  while (bson_iter_next(&item)) {
    // Each item was a JSON object, yet libbson may have read it as another type: an item {"$oid":
    // "..."} is an ObjectId by now.
    if (bson_iter_type(&item) != BSON_TYPE_DOCUMENT) {
      fail("Expected a document, got " + std::string(bson_type_name(bson_iter_type(&item))));
    }
    insert->documents.push_back(BsonDocument::from_iter(item));
  }
  return command;
}

}  // namespace

// Tries an integer first and accepts it only if the whole text was used. "42" becomes uint64 42,
// "-7" becomes int64 -7, and "4.0" stops at the point and is read again as the double 4.
// number_argument() depends on this choice of types.
ShellNumber parse_shell_number(std::string_view text) {
  std::int64_t integer = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), integer);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
    if (integer >= 0) return {static_cast<std::uint64_t>(integer)};
    return {integer};
  }
  double d = 0;
  const auto f = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
  // A number out of range still moves ptr past all its characters, so this test admits both
  // outcomes handled inside. The isfinite() check refuses "inf" and "nan", which from_chars
  // accepts as doubles.
  if (f.ptr == text.data() + text.size()) {
    if (f.ec == std::errc() && std::isfinite(d)) return {d};
    // Out of range, as JavaScript reads it: too small is zero, too large infinite.
    if (f.ec == std::errc::result_out_of_range) {
      const bool negative = text.front() == '-';
      // from_chars reports both ends of the range with the same error, so the text has to decide:
      // "1e999" becomes infinity and "-1e-999" becomes -0.0.
      if (shell_number_underflows(text)) return {negative ? -0.0 : 0.0};
      const double infinity = std::numeric_limits<double>::infinity();
      return {negative ? -infinity : infinity};
    }
  }
  fail("Invalid number: " + std::string(text));
}

MongoCommand parse_mongo_command(std::string_view statement_text) {
  const std::string_view trimmed = trim_unicode_whitespace(statement_text);
  // Tried before the grammar, and gives nothing when the text is not an import's statement. It can
  // also throw, when libbson refuses a batch.
  if (auto insert = import_insert_many(trimmed, &parse_mongo_command)) return std::move(*insert);
  ShellParseResult parsed = parse_shell_statement(trimmed);
  if (const auto* error = std::get_if<ShellSyntaxError>(&parsed)) {
    fail("Invalid MongoDB query: " + error->to_string());
  }
  // Refers into parsed, which must therefore stay in place until the command is built.
  const ShellNode& query = std::get<ShellNode>(parsed);
  if (query.children.empty()) fail("Empty query");
  const ShellNode& form = query.children[0];
  const TreeWalk walk(trimmed);
  if (form.rule == R::show_cmd) {
    if (form.children.empty() || form.children[0].rule != R::show_target) fail("Malformed show command");
    const std::string_view target = walk.text(form.children[0]);
    if (target == "dbs" || target == "databases") return cmd::ListDatabases{};
    if (target == "collections") return cmd::ListCollections{};
    fail("Unknown show target: " + std::string(target));
  }
  if (form.rule == R::db_cmd) return db_command(walk, form);
  fail("Unexpected rule: " + std::string(shell_rule_name(form.rule)));
}

}  // namespace korvanest::providers::database::mongodb
