// The structure view of one collection: its indexes with their sizes, the
// estimated count, and the fields a sample of up to 100 documents shows.
// Refusals of the server leave a part empty; a lost connection ends it.
#include <cmath>
#include <limits>

#include "domain/schema_records.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

using domain::DocumentIndex;
using domain::DocumentIndexKey;
using domain::InferredField;
using domain::json;

// This bound serves both ways of sampling in get_table_structure, the "$sample" stage and the
// plain find that stands in for it, so field statistics rest on at most this many documents.
constexpr std::int64_t kSampleSize = 100;

// These names go into a sorted set per field, so types that share a name merge: a field holding
// code both with and without scope lists "javascript" once.
std::string structure_type_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_DOCUMENT: return "object";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_CODE:
    case BSON_TYPE_CODEWSCOPE: return "javascript";
    case BSON_TYPE_INT32: return "int32";
    case BSON_TYPE_INT64: return "int64";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_DECIMAL128: return "decimal128";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_MAXKEY: return "maxKey";
    case BSON_TYPE_MINKEY: return "minKey";
    case BSON_TYPE_DBPOINTER: return "dbPointer";
    default: return "unknown";
  }
}

// A tree of what the sample shows: each node holds its own tallies, and the fields nested below it
// sit in children, keyed by full dotted path. The types are a set, so a field that is a string in
// some documents and null in others keeps both names without duplicates.
struct FieldStatistics {
  std::string name;
  std::string path;
  std::set<std::string> types;
  std::map<std::string, FieldStatistics> children;
  std::uint64_t count = 0;
  bool is_object = false;
  bool is_array = false;
};
using StatisticsMap = std::map<std::string, FieldStatistics>;

// Fields below MongoDB's own nesting limit only: a sample from a server that
// nests deeper is described to that depth.
void collect_field_statistics(const bson_t* document, const std::string& prefix, StatisticsMap& map,
                              std::size_t depth = 0) {
  bson_iter_t it;
  if (!bson_iter_init(&it, document)) return;
  while (bson_iter_next(&it)) {
    const std::string key(bson_iter_key(&it), bson_iter_key_len(&it));
    // Array positions never enter the path: for {"items": [{"price": 5}]} the recursion passes
    // "items" as prefix, giving "items.price". Objects in different elements therefore add to the
    // same entry.
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    // The first sighting creates the entry and names it; later sightings of the same path find it
    // and only add to its tallies.
    auto [entry, created] = map.try_emplace(path);
    FieldStatistics& stats = entry->second;
    if (created) {
      stats.name = key;
      stats.path = path;
    }
    // Counts sightings, not documents: below an array this runs once for each element object
    // holding the key, so one document can add several.
    ++stats.count;
    stats.types.insert(structure_type_name(bson_iter_type(&it)));
    // At the depth limit the flags are still set but nothing is recursed into, which bounds the
    // call stack. Such a field shows as an object or array without children.
    if (depth + 1 >= kMongoCellDepth) {
      stats.is_array = stats.is_array || BSON_ITER_HOLDS_ARRAY(&it);
      stats.is_object = stats.is_object || BSON_ITER_HOLDS_DOCUMENT(&it);
    } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
      stats.is_array = true;
      bson_iter_t element;
      if (bson_iter_recurse(&it, &element)) {
        while (bson_iter_next(&element)) {
          // Only objects inside an array add children. For [1, "a", {"b": 2}] the field gets the
          // type "array" and one child "b"; the number and the string leave no trace.
          if (!BSON_ITER_HOLDS_DOCUMENT(&element)) continue;
          const BsonDocument child = BsonDocument::from_iter(element);
          collect_field_statistics(child.get(), path, stats.children, depth + 1);
        }
      }
    } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      stats.is_object = true;
      const BsonDocument child = BsonDocument::from_iter(it);
      collect_field_statistics(child.get(), path, stats.children, depth + 1);
    }
  }
}

// Turns the tree into output records, one level per call. The divisor is the sample size at the
// top and the parent's own count below it, so a nested frequency is relative to its parent: with
// 100 documents, 40 having an object "address" and 30 of those a "city", "address" gets 0.4 and
// "address.city" gets 30 / 40 = 0.75.
std::vector<InferredField> build_inferred_fields(const StatisticsMap& map, std::uint64_t divisor,
                                                 const std::set<std::string>& indexed) {
  std::vector<InferredField> out;
  out.reserve(map.size());
  for (const auto& [path, stats] : map) {
    InferredField f;
    f.name = stats.name;
    f.path = stats.path;
    f.field_types.assign(stats.types.begin(), stats.types.end());
    // An empty sample gives a zero divisor, which must not reach the division.
    f.frequency = divisor == 0 ? 0.0 : static_cast<double>(stats.count) / static_cast<double>(divisor);
    f.is_object = stats.is_object;
    f.is_array = stats.is_array;
    f.children = build_inferred_fields(stats.children, stats.count, indexed);
    // The match is on the exact full path: an index on "address.city" marks that child but not its
    // parent "address".
    f.is_indexed = indexed.count(stats.path) > 0;
    f.is_primary_key = stats.path == "_id";
    out.push_back(std::move(f));
  }
  // The map already orders paths by their bytes; "_id" goes first.
  std::stable_partition(out.begin(), out.end(), [](const InferredField& f) { return f.path == "_id"; });
  return out;
}

std::int32_t key_direction_number(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32: return bson_iter_int32(&it);
    case BSON_TYPE_INT64: return static_cast<std::int32_t>(static_cast<std::uint32_t>(bson_iter_int64(&it)));
    case BSON_TYPE_DOUBLE: {
      const double v = bson_iter_double(&it);
      // NaN and out-of-range doubles must be caught before the cast below, because converting them
      // to an integer is undefined behaviour in C++.
      if (std::isnan(v)) return 0;
      if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
      if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
      return static_cast<std::int32_t>(v);
    }
    default: return 1;
  }
}

json to_json(const bson_iter_t& it) {
  const BsonDocument doc = BsonDocument::from_iter(it);
  // With exceptions switched off, text that does not parse yields a discarded value, which becomes
  // JSON null here instead of ending the whole structure read.
  const json parsed = json::parse(doc.relaxed_json(), nullptr, false);
  return parsed.is_discarded() ? json(nullptr) : parsed;
}

// The collation's options that the index sets, "locale" first.
json collation_json(const bson_iter_t& it) {
  const BsonDocument doc = BsonDocument::from_iter(it);
  const json given = json::parse(doc.relaxed_json(), nullptr, false);
  json out = json::object();
  if (given.is_discarded() || !given.is_object()) return out;
  // "locale" is present in the result whenever the collation parsed as an object, as an empty
  // string if the server gave no string for it. The options below are copied only if given, and
  // other keys are dropped.
  out["locale"] = given.contains("locale") && given["locale"].is_string() ? given["locale"] : json("");
  for (const char* key : {"strength", "caseLevel", "caseFirst", "numericOrdering", "alternate", "maxVariable",
                          "normalization", "backwards"}) {
    if (given.contains(key)) out[key] = given[key];
  }
  return out;
}

// Takes every key of every index, whatever its position: an index on {"a": 1, "b": -1} adds both
// "a" and "b".
std::set<std::string> indexed_paths(const std::vector<DocumentIndex>& indexes) {
  std::set<std::string> out;
  for (const auto& index : indexes) {
    for (const auto& key : index.keys) out.insert(key.field);
  }
  return out;
}

// A failure of the client: a lost connection ends the whole operation.
void throw_if_lost(const bson_error_t& error) {
  // Returns normally for other errors, so each caller then decides whether to carry on with an
  // empty part or to throw.
  if (auto lost = mongo_connection_lost_error(error)) throw *lost;
}

std::map<std::string, std::int64_t> index_sizes(mongoc_client_t* client, const std::string& db,
                                                const std::string& collection) {
  std::map<std::string, std::int64_t> sizes;
  BsonDocument command;
  BSON_APPEND_UTF8(command.get(), "collStats", collection.c_str());
  bson_t reply;
  bson_error_t error{};
  const bool ok = mongoc_client_command_simple(client, db.c_str(), command.get(), nullptr, &reply, &error);
  // The driver initialises the reply on failure too, so it is copied and destroyed before the
  // result is checked; returning earlier would leak it.
  const BsonDocument owned(bson_copy(&reply));
  bson_destroy(&reply);
  // A server that refuses collStats costs only the sizes: the empty map leaves size_bytes unset on
  // the indexes, which are still listed.
  if (!ok) {
    throw_if_lost(error);
    return sizes;
  }
  bson_iter_t it, entry;
  if (!bson_iter_init_find(&it, owned.get(), "indexSizes") || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
      !bson_iter_recurse(&it, &entry)) {
    return sizes;
  }
  while (bson_iter_next(&entry)) {
    // The server may report a size as either integer width, so both are accepted; an entry of
    // another type is skipped.
    if (BSON_ITER_HOLDS_INT32(&entry)) sizes[bson_iter_key(&entry)] = bson_iter_int32(&entry);
    if (BSON_ITER_HOLDS_INT64(&entry)) sizes[bson_iter_key(&entry)] = bson_iter_int64(&entry);
  }
  return sizes;
}

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// Reads a cursor to its end. A lost connection ends the operation; another
// failure stops reading. Returns whether the cursor failed before it gave anything.
bool drain(mongoc_cursor_t* cursor, std::vector<BsonDocument>& into, bson_error_t& error) {
  // The cursor owns the document it hands out and may reuse it on the next step, so the loop keeps
  // copies.
  const bson_t* doc = nullptr;
  // The starting size lets the return value speak of this call alone, even if the vector already
  // held documents.
  const std::size_t before = into.size();
  while (mongoc_cursor_next(cursor, &doc)) into.emplace_back(bson_copy(doc));
  // A clean end, including an empty result, returns false. So does a failure after some documents:
  // if 40 arrive before the error, those 40 stay and the caller goes on with them. True means an
  // error and nothing read.
  if (!mongoc_cursor_error(cursor, &error)) return false;
  throw_if_lost(error);
  return into.size() == before;
}

std::vector<DocumentIndex> list_document_indexes(mongoc_collection_t* collection,
                                                 const std::map<std::string, std::int64_t>& sizes) {
  Cursor cursor(mongoc_collection_find_indexes_with_opts(collection, nullptr));
  std::vector<BsonDocument> entries;
  bson_error_t error{};
  // The result is ignored on purpose of the partial view: a refusal leaves the entries read so
  // far, possibly none, while a lost connection still throws from inside drain.
  drain(cursor.get(), entries, error);
  std::vector<DocumentIndex> out;
  for (const auto& entry : entries) {
    bson_iter_t key;
    // An entry without a key document would become an index with no fields, so it is left out.
    if (!bson_iter_init_find(&key, entry.get(), "key") || !BSON_ITER_HOLDS_DOCUMENT(&key)) continue;
    out.push_back(document_index_from_entry(entry, sizes));
  }
  return out;
}

}  // namespace

// Merges all sampled documents into one tree before building the records, since frequencies need
// the final counts. An empty sample yields no fields.
std::vector<InferredField> infer_document_fields(const std::vector<BsonDocument>& sample,
                                                 const std::set<std::string>& indexed) {
  StatisticsMap map;
  for (const auto& doc : sample) collect_field_statistics(doc.get(), "", map);
  return build_inferred_fields(map, sample.size(), indexed);
}

// Translates one entry of the server's index listing. Missing or wrongly typed attributes fall
// back to defaults or stay unset rather than failing, so one unusual index does not hide the
// others.
DocumentIndex document_index_from_entry(const BsonDocument& entry, const std::map<std::string, std::int64_t>& sizes) {
  DocumentIndex index;
  bson_iter_t it;
  index.name = bson_iter_init_find(&it, entry.get(), "name") && BSON_ITER_HOLDS_UTF8(&it)
                   ? std::string(bson_iter_utf8(&it, nullptr))
                   : std::string("unknown");
  index.index_type = "B-tree";
  bson_iter_t keys, key;
  if (bson_iter_init_find(&keys, entry.get(), "key") && BSON_ITER_HOLDS_DOCUMENT(&keys) &&
      bson_iter_recurse(&keys, &key)) {
    while (bson_iter_next(&key)) {
      DocumentIndexKey k;
      k.field = std::string(bson_iter_key(&key), bson_iter_key_len(&key));
      // A string in place of a direction names a special index kind. It is kept as the direction,
      // and the four known kinds also replace the "B-tree" default: {"a": 1, "loc": "2dsphere"}
      // becomes a "2dsphere" index with directions 1 and "2dsphere". An unlisted kind leaves the
      // type as it was.
      if (BSON_ITER_HOLDS_UTF8(&key)) {
        const std::string kind = bson_iter_utf8(&key, nullptr);
        k.direction = kind;
        if (kind == "text") index.index_type = "Text";
        if (kind == "2d") index.index_type = "2d";
        if (kind == "hashed") index.index_type = "Hashed";
        if (kind == "2dsphere") index.index_type = "2dsphere";
      } else {
        k.direction = key_direction_number(key);
      }
      index.keys.push_back(std::move(k));
    }
  }
  index.unique = bson_iter_init_find(&it, entry.get(), "unique") && bson_iter_as_bool(&it);
  // Unlike unique, which is always assigned, sparse and the attributes after it are set only when
  // the entry carries them.
  if (bson_iter_init_find(&it, entry.get(), "sparse")) index.sparse = bson_iter_as_bool(&it);
  // Any numeric type is accepted, so a lifetime stored as the double 3600.0 is read as 3600.
  if (bson_iter_init_find(&it, entry.get(), "expireAfterSeconds") && BSON_ITER_HOLDS_NUMBER(&it)) {
    index.expire_after_seconds = bson_iter_as_int64(&it);
  }
  if (bson_iter_init_find(&it, entry.get(), "partialFilterExpression") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    index.partial_filter_expression = to_json(it);
  }
  if (bson_iter_init_find(&it, entry.get(), "collation") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    index.collation = collation_json(it);
  }
  index.compound = index.keys.size() > 1;
  // Sizes are matched by index name, so this must come after the name is read; an index without a
  // reported size keeps size_bytes unset.
  if (const auto size = sizes.find(index.name); size != sizes.end()) index.size_bytes = size->second;
  return index;
}

// All driver calls run in one blocking task on a single leased client. The task holds its own
// copies of the pool pointer and the names. The collection handle is declared after the lease and
// so is destroyed before the client goes back.
Task<domain::TableStructure> MongodbProvider::get_table_structure(std::string database, std::string table) const {
  const std::shared_ptr<MongoPool> pool = pool_or_throw();
  auto work = [pool, database, table]() -> domain::TableStructure {
    MongoPool::Lease lease(*pool);
    mongoc_client_t* client = lease.get();
    std::unique_ptr<mongoc_collection_t, void (*)(mongoc_collection_t*)> collection(
        mongoc_client_get_collection(client, database.c_str(), table.c_str()), mongoc_collection_destroy);
    domain::DocumentStructure structure;
    // The order matters: the sizes are attached while the indexes are listed, and the indexed
    // paths must be known before the fields are built.
    const auto sizes = index_sizes(client, database, table);
    structure.indexes = list_document_indexes(collection.get(), sizes);
    const std::set<std::string> indexed = indexed_paths(structure.indexes);

    bson_error_t error{};
    const std::int64_t count =
        mongoc_collection_estimated_document_count(collection.get(), nullptr, nullptr, nullptr, &error);
    // A negative count signals failure. If the server merely refused, total_documents keeps its
    // default and the sampling goes on.
    if (count >= 0) {
      structure.total_documents = count;
    } else {
      throw_if_lost(error);
    }

    std::vector<BsonDocument> sample;
    {
      BsonDocument pipeline;
      // Builds {"pipeline": [{"$sample": {"size": 100}}]} in place. Each nested part must be
      // closed before its parent is touched again, hence the ends in reverse order.
      bson_t stages, stage, sample_arg;
      BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &stages);
      BSON_APPEND_DOCUMENT_BEGIN(&stages, "0", &stage);
      BSON_APPEND_DOCUMENT_BEGIN(&stage, "$sample", &sample_arg);
      BSON_APPEND_INT64(&sample_arg, "size", kSampleSize);
      bson_append_document_end(&stage, &sample_arg);
      bson_append_document_end(&stages, &stage);
      bson_append_array_end(pipeline.get(), &stages);
      Cursor cursor(mongoc_collection_aggregate(collection.get(), MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr));
      // The error struct is shared by several calls, so it is cleared to keep an earlier refusal's
      // text out of this one.
      error = bson_error_t{};
      drain(cursor.get(), sample, error);
    }
    // Reached when "$sample" was refused or when the collection is empty; a partly read sample is
    // kept and skips this. The plain find takes whichever documents the server returns first.
    if (sample.empty()) {
      BsonDocument filter, options;
      BSON_APPEND_INT64(options.get(), "limit", kSampleSize);
      Cursor cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), options.get(), nullptr));
      error = bson_error_t{};
      // Only here does a refusal end the view, because neither way of reading gave a document. An
      // empty collection does not throw: drain returns false and the structure has a sample size
      // of 0 and no fields.
      if (drain(cursor.get(), sample, error)) {
        throw AppError(ErrorCode::QUERY_001, "Failed to sample documents: " + redact_secrets(error.message));
      }
    }
    // The number actually read, which is also the divisor for the frequencies: a collection of 37
    // documents gives 37, not 100.
    structure.sample_size = sample.size();
    structure.fields = infer_document_fields(sample, indexed);
    return structure;
  };
  co_return co_await pool->run(std::move(work));
}

// The client's estimate (no documents are counted), in the selected database.
Task<std::optional<std::int64_t>> MongodbProvider::get_estimated_count(std::optional<std::string>,
                                                                       std::string table) const {
  // The target is read once, so the database name and the pool used below belong to the same
  // snapshot.
  const Target t = target();
  auto work = [pool = t.pool, db = t.database, table]() -> std::optional<std::int64_t> {
    MongoPool::Lease lease(*pool);
    std::unique_ptr<mongoc_collection_t, void (*)(mongoc_collection_t*)> collection(
        mongoc_client_get_collection(lease.get(), db.c_str(), table.c_str()), mongoc_collection_destroy);
    bson_error_t error{};
    const std::int64_t count =
        mongoc_collection_estimated_document_count(collection.get(), nullptr, nullptr, nullptr, &error);
    // Here the count is the whole answer, so a refusal is thrown, whereas get_table_structure
    // tolerates it. A lost connection is checked first so that it keeps its own error.
    if (count < 0) {
      throw_if_lost(error);
      throw AppError(ErrorCode::QUERY_001, "Failed to get estimated count: " + redact_secrets(error.message));
    }
    return count;
  };
  co_return co_await t.pool->run(std::move(work));
}

}  // namespace korvanest::providers::database::mongodb
