/*
 * Translates a MongoCommand into the BSON the server expects and reads meaning back out of
 * commands and replies. build_mongo_command visits the variant with a Builder, whose overloads
 * append to one output document; the server takes the first key as the command's name, so the
 * order of appends matters. The other public functions inspect finished documents and keep no
 * state between calls. Replies are read leniently: fields that are absent or of an unexpected type
 * are treated as not there.
 */
#include "providers/database/mongodb/command/command_document.hpp"

#include <charconv>
#include <cmath>

namespace korvanest::providers::database::mongodb {

namespace {

// The lengths are passed explicitly because a string_view need not end in NUL.
void append_string(bson_t* doc, std::string_view key, std::string_view value) {
  bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), value.data(), static_cast<int>(value.size()));
}
void append_doc(bson_t* doc, std::string_view key, const BsonDocument& value) {
  bson_append_document(doc, key.data(), static_cast<int>(key.size()), value.get());
}
void append_bool(bson_t* doc, std::string_view key, bool value) {
  bson_append_bool(doc, key.data(), static_cast<int>(key.size()), value);
}
void append_int32(bson_t* doc, std::string_view key, std::int32_t value) {
  bson_append_int32(doc, key.data(), static_cast<int>(key.size()), value);
}
// BSON has no unsigned integer, so the value must fit in 63 bits to keep its sign.
void append_int64(bson_t* doc, std::string_view key, std::uint64_t value) {
  bson_append_int64(doc, key.data(), static_cast<int>(key.size()), static_cast<std::int64_t>(value));
}

// An array of documents under `key`.
template <class Each>
void append_array(bson_t* doc, std::string_view key, std::size_t count, Each&& each) {
  bson_t array;
  bson_append_array_begin(doc, key.data(), static_cast<int>(key.size()), &array);
  for (std::size_t i = 0; i < count; ++i) {
    // A BSON array is a document whose keys are "0", "1", "2" and so on, in order.
    const std::string index = std::to_string(i);
    bson_t item;
    bson_append_document_begin(&array, index.c_str(), static_cast<int>(index.size()), &item);
    // The callback may append only to the item it is given: `array` and `doc` must not be touched
    // while a child of theirs is open.
    each(i, &item);
    bson_append_document_end(&array, &item);
  }
  bson_append_array_end(doc, &array);
}

// Copies `from` into `into`: a key already present keeps its place and takes
// the new value, a new key is appended. `skip` names a key left out.
BsonDocument merge(const BsonDocument& into, const BsonDocument& from, std::string_view skip = {}) {
  // With {a: 1, b: 2} and {b: 3, c: 4} the result is {a: 1, b: 3, c: 4}; skipping "b" gives {a: 1,
  // b: 2, c: 4}. Building a new document keeps the order, since libbson can only append.
  BsonDocument out;
  bson_iter_t it;
  bson_iter_init(&it, into.get());
  while (bson_iter_next(&it)) {
    bson_iter_t found;
    const char* key = bson_iter_key(&it);
    // A skipped key keeps the value it has in `into`, even when `from` has one too.
    const bool replaced = bson_iter_init_find(&found, from.get(), key) && std::string_view(key) != skip;
    // A length of -1 lets libbson measure the NUL-terminated key itself.
    bson_append_iter(out.get(), key, -1, replaced ? &found : &it);
  }
  bson_iter_init(&it, from.get());
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    // Keys present in `into` were settled by the first loop; adding them again would make
    // duplicates.
    if (std::string_view(key) == skip || bson_has_field(into.get(), key)) continue;
    bson_append_iter(out.get(), key, -1, &it);
  }
  return out;
}

// The shortest fixed form has no exponent and no trailing ".0": 1.0 gives "1" and -1.0 gives "-1",
// so a double key direction is named like an integer one.
std::string double_name_text(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string key_value_text(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32: return std::to_string(bson_iter_int32(&it));
    case BSON_TYPE_INT64: return std::to_string(bson_iter_int64(&it));
    case BSON_TYPE_DOUBLE: return double_name_text(bson_iter_double(&it));
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      return std::string(text, length);
    }
    default: {
      // The value's relaxed extended JSON, as libbson writes it.
      BsonDocument holder;
      // libbson renders whole documents, so the single value is wrapped under a one-letter key and
      // the wrapping is cut off below.
      bson_append_value(holder.get(), "v", 1, bson_iter_value(const_cast<bson_iter_t*>(&it)));
      std::string text = holder.relaxed_json();
      const std::size_t colon = text.find(" : ");
      // For true the text is { "v" : true }, 14 characters with the separator at 5: four
      // characters from position 8 remain, which drops the closing space and brace.
      if (colon != std::string::npos && text.size() >= colon + 5) text = text.substr(colon + 3, text.size() - colon - 5);
      return text;
    }
  }
}

struct Builder {
  BsonDocument out;
  // Points into `out` as it was at construction. Assigning `out` swaps in another bson_t and
  // destroys this one, so an overload that assigns must not use `d` afterwards. A copied Builder
  // would still point at the original's document.
  bson_t* d = out.get();

  void operator()(const cmd::Find& c) {
    append_string(d, "find", c.collection);
    append_doc(d, "filter", c.filter);
    if (c.projection) append_doc(d, "projection", *c.projection);
    if (c.sort) append_doc(d, "sort", *c.sort);
    if (c.skip) append_int64(d, "skip", *c.skip);
    if (c.limit) append_int64(d, "limit", *c.limit);
  }
  void operator()(const cmd::FindOne& c) {
    append_string(d, "find", c.collection);
    append_doc(d, "filter", c.filter);
    append_int32(d, "limit", 1);
    // Asks the server to close the cursor after the first batch, so nothing is left to fetch or
    // kill.
    append_bool(d, "singleBatch", true);
  }
  void operator()(const cmd::Count& c) {
    append_string(d, "count", c.collection);
    append_doc(d, "query", c.filter);
  }
  // Without a query the server answers from collection metadata instead of scanning.
  void operator()(const cmd::EstimatedDocumentCount& c) { append_string(d, "count", c.collection); }
  void operator()(const cmd::Distinct& c) {
    append_string(d, "distinct", c.collection);
    append_string(d, "key", c.key);
  }
  void operator()(const cmd::Aggregate& c) {
    BsonDocument base;
    append_string(base.get(), "aggregate", c.collection);
    bson_t array;
    bson_append_array_begin(base.get(), "pipeline", -1, &array);
    for (std::size_t i = 0; i < c.pipeline.size(); ++i) {
      const std::string index = std::to_string(i);
      bson_append_document(&array, index.c_str(), -1, c.pipeline[i].get());
    }
    bson_append_array_end(base.get(), &array);
    // The server requires a cursor field on aggregate; an empty one means default batch sizes.
    append_doc(base.get(), "cursor", BsonDocument());
    // Options win over the keys built above: {cursor: {batchSize: 5}} replaces the empty cursor in
    // place, and other options follow at the end. A "pipeline" option would replace the stages
    // too, so only the finished document shows what is run.
    out = merge(base, c.options);
  }
  void operator()(const cmd::Insert& c) {
    append_string(d, "insert", c.collection);
    bson_t array;
    bson_append_array_begin(d, "documents", -1, &array);
    // Positions follow the batch, so the "index" of a write error in the reply points back to the
    // same entry of c.documents.
    for (std::size_t i = 0; i < c.documents.size(); ++i) {
      const std::string index = std::to_string(i);
      bson_append_document(&array, index.c_str(), -1, c.documents[i].get());
    }
    bson_append_array_end(d, &array);
  }
  void operator()(const cmd::Update& c) {
    append_string(d, "update", c.collection);
    append_array(d, "updates", 1, [&](std::size_t, bson_t* u) {
      append_doc(u, "q", c.filter);
      append_doc(u, "u", c.update);
      append_bool(u, "multi", c.multi);
      append_bool(u, "upsert", c.upsert);
    });
  }
  // No "multi" is sent: the server's default is false, and a replacement can apply to one document
  // only.
  void operator()(const cmd::Replace& c) {
    append_string(d, "update", c.collection);
    append_array(d, "updates", 1, [&](std::size_t, bson_t* u) {
      append_doc(u, "q", c.filter);
      append_doc(u, "u", c.replacement);
      append_bool(u, "upsert", c.upsert);
    });
  }
  void operator()(const cmd::Delete& c) {
    append_string(d, "delete", c.collection);
    append_array(d, "deletes", 1, [&](std::size_t, bson_t* u) {
      append_doc(u, "q", c.filter);
      // For a delete, 0 means every match and 1 means the first match only.
      append_int32(u, "limit", c.multi ? 0 : 1);
    });
  }
  void operator()(const cmd::FindAndModify& c) {
    append_string(d, "findAndModify", c.collection);
    append_doc(d, "query", c.filter);
    // The flags are sent only when set, since false is the server's default for each.
    if (c.remove) append_bool(d, "remove", true);
    if (c.update) append_doc(d, "update", *c.update);
    if (c.return_new) append_bool(d, "new", true);
    if (c.upsert) append_bool(d, "upsert", true);
    if (c.projection) append_doc(d, "fields", *c.projection);
    if (c.sort) append_doc(d, "sort", *c.sort);
  }
  void operator()(const cmd::DropCollection& c) { append_string(d, "drop", c.collection); }
  void operator()(const cmd::CreateCollection& c) { append_string(d, "create", c.name); }
  void operator()(const cmd::DropDatabase&) { append_int32(d, "dropDatabase", 1); }
  void operator()(const cmd::CreateIndex& c) {
    append_string(d, "createIndexes", c.collection);
    BsonDocument index;
    append_doc(index.get(), "key", c.keys);
    bson_iter_t name;
    // A name that is not a string counts as none, and the default name is used.
    if (bson_iter_init_find(&name, c.options.get(), "name") && BSON_ITER_HOLDS_UTF8(&name)) {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&name, &length);
      append_string(index.get(), "name", std::string_view(text, length));
    } else {
      append_string(index.get(), "name", default_index_name(c.keys));
    }
    // Leaving out "name" keeps the one chosen above; otherwise an option of the wrong type would
    // overwrite the default. The remaining options follow "key" and "name".
    const BsonDocument merged = merge(index, c.options, "name");
    bson_t array;
    bson_append_array_begin(d, "indexes", -1, &array);
    bson_append_document(&array, "0", 1, merged.get());
    bson_append_array_end(d, &array);
  }
  void operator()(const cmd::ListIndexes& c) { append_string(d, "listIndexes", c.collection); }
  void operator()(const cmd::DropIndex& c) {
    append_string(d, "dropIndexes", c.collection);
    // The server accepts either an index's name or its key document in the same field.
    if (const auto* name = std::get_if<std::string>(&c.index)) {
      append_string(d, "index", *name);
    } else {
      append_doc(d, "index", std::get<BsonDocument>(c.index));
    }
  }
  // Sent as given, so the caller's document must already start with the command's name.
  void operator()(const cmd::RunCommand& c) { out = c.command; }
  void operator()(const cmd::ListDatabases&) {
    append_int32(d, "listDatabases", 1);
    append_bool(d, "nameOnly", true);
  }
  void operator()(const cmd::ListCollections&) {
    append_int32(d, "listCollections", 1);
    // The reply then leaves out each collection's options and index details.
    append_bool(d, "nameOnly", true);
  }
};

// Servers may send the same field as a double, an integer or a boolean, so all are compared as
// double. Other types, Decimal128 among them, give nullopt rather than 0.
std::optional<double> numeric(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: return bson_iter_double(&it);
    case BSON_TYPE_INT32: return bson_iter_int32(&it);
    case BSON_TYPE_INT64: return static_cast<double>(bson_iter_int64(&it));
    case BSON_TYPE_BOOL: return bson_iter_bool(&it) ? 1.0 : 0.0;
    default: return std::nullopt;
  }
}

std::optional<std::string> errmsg_of(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "errmsg") || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

}  // namespace

BsonDocument build_mongo_command(const MongoCommand& command) {
  Builder builder;
  // The builder is visited by reference, so the chosen overload fills this very object.
  std::visit(builder, command);
  // A member is not moved implicitly on return; without the move the document would be copied.
  return std::move(builder.out);
}

bool command_pipeline_writes(const BsonDocument& command) {
  bson_iter_t it, stage;
  if (!bson_iter_init_find(&it, command.get(), "pipeline") || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &stage)) {
    return false;
  }
  while (bson_iter_next(&stage)) {
    // A stage that is not a document cannot name an operator and is passed over. Only a stage's
    // own top-level keys are checked.
    if (!BSON_ITER_HOLDS_DOCUMENT(&stage)) continue;
    const BsonDocument doc = BsonDocument::from_iter(stage);
    if (bson_has_field(doc.get(), "$out") || bson_has_field(doc.get(), "$merge")) return true;
  }
  return false;
}

std::string default_index_name(const BsonDocument& keys) {
  std::string name;
  bson_iter_t it;
  bson_iter_init(&it, keys.get());
  // Key order is part of the name: {a: 1, b: -1} gives "a_1_b_-1", and {t: "text"} gives "t_text".
  // No keys give an empty name.
  while (bson_iter_next(&it)) {
    if (!name.empty()) name += "_";
    name += bson_iter_key(&it);
    name += "_";
    name += key_value_text(it);
  }
  return name;
}

std::int64_t document_integer_field(const BsonDocument& doc, std::string_view key) {
  bson_iter_t it;
  // libbson looks up NUL-terminated keys, which a string_view does not promise.
  const std::string k(key);
  if (!bson_iter_init_find(&it, doc.get(), k.c_str())) return 0;
  if (BSON_ITER_HOLDS_INT64(&it)) return bson_iter_int64(&it);
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
  // A missing field, a stored 0 and a double such as 5.0 all end up as 0, so callers cannot tell
  // them apart.
  return 0;
}

std::optional<std::string> mongo_reply_failure(const BsonDocument& reply) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply.get(), "ok")) {
    const auto ok = numeric(it);
    // Any number other than 1 is a failure, and true counts as 1. A missing or non-numeric "ok"
    // falls through to the checks below.
    if (ok && *ok != 1.0) return "MongoDB command error: " + errmsg_of(reply.get()).value_or("Unknown error");
  }
  // Writes report failed documents under ok 1: the first error speaks for them.
  if (bson_iter_init_find(&it, reply.get(), "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_t item;
    // An empty array is not a failure. The order of checks decides which message wins: a reply
    // with both kinds of error reports the write error.
    if (bson_iter_recurse(&it, &item) && bson_iter_next(&item) && BSON_ITER_HOLDS_DOCUMENT(&item)) {
      const BsonDocument first = BsonDocument::from_iter(item);
      return "MongoDB write error: " + errmsg_of(first.get()).value_or("Unknown error");
    }
  }
  if (bson_iter_init_find(&it, reply.get(), "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    const BsonDocument concern = BsonDocument::from_iter(it);
    return "MongoDB write concern error: " + errmsg_of(concern.get()).value_or("Unknown error");
  }
  return std::nullopt;
}

std::optional<InsertProgress> ordered_insert_progress(const BsonDocument& command, const BsonDocument& reply) {
  bson_iter_t it;
  // Only the first key names a command, so a later "insert" field does not count.
  if (!bson_iter_init(&it, command.get()) || !bson_iter_next(&it) || std::string_view(bson_iter_key(&it)) != "insert") {
    return std::nullopt;
  }
  // Just the first write error is read: an ordered insert stops there.
  bson_iter_t errors, first, index;
  if (!bson_iter_init_find(&errors, reply.get(), "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&errors) ||
      !bson_iter_recurse(&errors, &first) || !bson_iter_next(&first) || !BSON_ITER_HOLDS_DOCUMENT(&first) ||
      !bson_iter_recurse(&first, &index) || !bson_iter_find(&index, "index")) {
    return std::nullopt;
  }
  const auto refused = numeric(index);
  bson_iter_t n;
  if (!refused || !bson_iter_init_find(&n, reply.get(), "n")) return std::nullopt;
  const auto written = numeric(n);
  if (!written) return std::nullopt;
  // If the third of five documents is refused in an ordered insert, `n` is 2 and the index is 2:
  // two were written, and the last two were not tried.
  return InsertProgress{static_cast<std::int64_t>(*written), static_cast<std::int64_t>(*refused)};
}

}  // namespace korvanest::providers::database::mongodb
