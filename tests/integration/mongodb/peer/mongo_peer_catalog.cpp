// Databases, collections and indexes: their listings, statistics,
// creation, renaming and removal.
#include <algorithm>
#include <utility>

#include "mongo_peer.hpp"
#include "mongo_peer_commands.hpp"
#include "mongo_peer_state.hpp"
#include "mongo_peer_values.hpp"

namespace korvanest::tests::mongo_peer::detail {

namespace {

// Adds up the encoded BSON lengths, so an empty document counts 5 bytes (length field and
// terminator) and an empty collection gives 0. Every size the listings and statistics report comes
// from this sum, not from real storage.
std::int64_t data_size(const Collection& coll) {
  std::int64_t size = 0;
  for (const Doc& d : coll.docs()) size += d.get()->len;
  return size;
}

}  // namespace

// Builds the databases array by hand: a BSON array is a document whose keys are "0", "1" and so
// on, which is why the entries go into a plain Doc with a running index. With nameOnly, each entry
// is cut down to its name and totalSize is left out.
Doc list_databases(Context& c) {
  const bool names_only = flag_of(c.body, "nameOnly");
  Doc list;
  std::size_t i = 0;
  std::int64_t total = 0;
  for (const auto& [name, db] : c.store) {
    std::int64_t size = 0;
    for (const auto& [coll_name, coll] : db) size += data_size(coll);
    total += size;
    bson_t entry;
    // The entry is written in place inside the list, so it must be ended before the next one
    // begins.
    bson_append_document_begin(list.get(), std::to_string(i++).c_str(), -1, &entry);
    BSON_APPEND_UTF8(&entry, "name", name.c_str());
    if (!names_only) {
      append_size(c, &entry, "sizeOnDisk", size);
      // Empty here means that the database has no collections, not that it has no documents.
      // Dropping the last collection leaves the database in the store, so it stays listed with
      // empty true until dropDatabase removes it.
      BSON_APPEND_BOOL(&entry, "empty", db.empty());
    }
    bson_append_document_end(list.get(), &entry);
  }
  Doc out;
  BSON_APPEND_ARRAY(out.get(), "databases", list.get());
  if (!names_only) append_size(c, out.get(), "totalSize", total);
  return ok(c, std::move(out));
}

// Walks the collections and views of one database and answers them as a cursor. A database the
// store doesn't know gives an empty listing, not an error.
Doc list_collections(Context& c) {
  const bool names_only = flag_of(c.body, "nameOnly");
  const auto filter = sub_document(c.body, "filter");
  std::vector<Doc> entries;
  const auto db = c.store.find(c.db);
  if (db != c.store.end()) {
    for (const auto& [name, coll] : db->second) {
      Doc e;
      BSON_APPEND_UTF8(e.get(), "name", name.c_str());
      BSON_APPEND_UTF8(e.get(), "type", coll.view_on ? "view" : "collection");
      if (!names_only) {
        bson_t options;
        BSON_APPEND_DOCUMENT_BEGIN(e.get(), "options", &options);
        // create keeps viewOn out of the stored options, so adding it here and then concatenating
        // the options shows it once.
        if (coll.view_on) BSON_APPEND_UTF8(&options, "viewOn", coll.view_on->c_str());
        bson_concat(&options, coll.options.get());
        bson_append_document_end(e.get(), &options);
        bson_t info;
        BSON_APPEND_DOCUMENT_BEGIN(e.get(), "info", &info);
        BSON_APPEND_BOOL(&info, "readOnly", coll.view_on.has_value());
        bson_append_document_end(e.get(), &info);
      }
      // The filter runs on the finished entry, so it can select by name, type or a dotted field
      // such as info.readOnly. With nameOnly, the options and info fields aren't there to be
      // matched.
      if (matches(e.get(), filter ? filter->get() : nullptr)) entries.push_back(std::move(e));
    }
  }
  // A batch of 1 << 30 (1073741824) puts the whole listing in the first batch, so the cursor id is
  // 0 and no getMore follows.
  return cursor_reply(c, c.db + ".$cmd.listCollections", std::move(entries), 1 << 30, false);
}

// This index is never stored in a collection's own index list. Listings put it first and counts
// add 1 for it, so a handler that touches indexes must keep that extra one in mind.
Doc id_index() {
  return Doc::from_json(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})");
}

Doc list_indexes(Context& c) {
  const std::string coll = text_of(c.body, "listIndexes");
  const Collection* found = find_collection(c, c.db, coll);
  if (!found) return error(26, "NamespaceNotFound", "ns does not exist: " + ns(c, coll));
  std::vector<Doc> indexes{id_index()};
  for (const Doc& d : found->indexes) indexes.push_back(d);
  return cursor_reply(c, ns(c, coll), std::move(indexes), 1 << 30, false);
}

// Totals one database. Two collections with 3 and 5 documents, one of them with a single index of
// its own, give objects 8, indexes 3 and indexSize 3 * 4096 = 12288. An unknown database answers
// zeros with ok.
Doc db_stats(Context& c) {
  std::int64_t objects = 0, size = 0, collections = 0, views = 0, indexes = 0;
  const auto db = c.store.find(c.db);
  if (db != c.store.end()) {
    for (const auto& [name, coll] : db->second) {
      // A view raises only the views count; it adds no documents, no bytes and not even an _id
      // index.
      if (coll.view_on) {
        ++views;
        continue;
      }
      ++collections;
      objects += static_cast<std::int64_t>(coll.docs().size());
      size += data_size(coll);
      indexes += 1 + static_cast<std::int64_t>(coll.indexes.size());
    }
  }
  Doc out;
  BSON_APPEND_UTF8(out.get(), "db", c.db.c_str());
  append_size(c, out.get(), "collections", collections);
  append_size(c, out.get(), "views", views);
  append_size(c, out.get(), "objects", objects);
  append_size(c, out.get(), "dataSize", size);
  append_size(c, out.get(), "storageSize", size);
  append_size(c, out.get(), "indexes", indexes);
  append_size(c, out.get(), "indexSize", indexes * 4096);
  append_size(c, out.get(), "totalSize", size + indexes * 4096);
  return ok(c, std::move(out));
}

// Each index counts as a flat 4096 bytes, so totalIndexSize agrees with the sum of indexSizes: two
// indexes besides _id give nindexes 3 and 12288 bytes.
Doc coll_stats(Context& c) {
  const std::string coll = text_of(c.body, "collStats");
  const Collection* found = find_collection(c, c.db, coll);
  if (!found) return error(26, "NamespaceNotFound", "ns not found: " + ns(c, coll));
  Doc out;
  BSON_APPEND_UTF8(out.get(), "ns", ns(c, coll).c_str());
  append_size(c, out.get(), "size", data_size(*found));
  append_size(c, out.get(), "count", static_cast<std::int64_t>(found->docs().size()));
  append_size(c, out.get(), "storageSize", data_size(*found));
  append_size(c, out.get(), "nindexes", 1 + static_cast<std::int64_t>(found->indexes.size()));
  append_size(c, out.get(), "totalIndexSize", 4096 * (1 + static_cast<std::int64_t>(found->indexes.size())));
  bson_t sizes;
  BSON_APPEND_DOCUMENT_BEGIN(out.get(), "indexSizes", &sizes);
  append_size(c, &sizes, "_id_", 4096);
  for (const Doc& index : found->indexes) append_size(c, &sizes, text_of(index.get(), "name").c_str(), 4096);
  bson_append_document_end(out.get(), &sizes);
  return ok(c, std::move(out));
}

// Collections and views share one map per database, so a name taken by either one is refused.
Doc create(Context& c) {
  const std::string coll = text_of(c.body, "create");
  if (find_collection(c, c.db, coll)) return error(48, "NamespaceExists", "Collection " + ns(c, coll) + " already exists.");
  // The subscripts create the database too when this is its first collection.
  Collection& made = c.store[c.db][coll];
  if (has(c.body, "viewOn")) made.view_on = text_of(c.body, "viewOn");
  // The options a listing shows again: everything but the name and the envelope.
  bson_iter_t it;
  bson_iter_init(&it, c.body);
  while (bson_iter_next(&it)) {
    const std::string key = bson_iter_key(&it);
    if (key == "create" || key == "viewOn" || key == "pipeline" || key == "writeConcern" || key[0] == '$' ||
        key == "lsid" || key == "txnNumber" || key == "autocommit" || key == "startTransaction") {
      continue;
    }
    // Copies the value with its BSON type unchanged. From {create: "logs", capped: true, size:
    // 4096, $db: "app"}, the stored options keep capped and size.
    bson_append_iter(made.options.get(), key.c_str(), -1, &it);
  }
  return ok(c);
}

Doc drop(Context& c) {
  const std::string coll = text_of(c.body, "drop");
  const auto db = c.store.find(c.db);
  if (db == c.store.end() || !db->second.count(coll)) return error(26, "NamespaceNotFound", "ns not found");
  // Counted before the erase, which destroys the index list; the 1 is the _id index.
  const auto indexes = static_cast<int32_t>(1 + db->second[coll].indexes.size());
  db->second.erase(coll);
  Doc out;
  BSON_APPEND_INT32(out.get(), "nIndexesWas", indexes);
  BSON_APPEND_UTF8(out.get(), "ns", ns(c, coll).c_str());
  return ok(c, std::move(out));
}

// Erasing a name the store doesn't hold does nothing, so dropping an unknown database also answers
// ok.
Doc drop_database(Context& c) {
  c.store.erase(c.db);
  Doc out;
  BSON_APPEND_UTF8(out.get(), "dropped", c.db.c_str());
  return ok(c, std::move(out));
}

Doc create_indexes(Context& c) {
  const std::string coll = text_of(c.body, "createIndexes");
  // Must be read before the next line, whose subscripts create the collection when it's missing.
  const bool created = find_collection(c, c.db, coll) == nullptr;
  Collection& target = c.store[c.db][coll];
  const auto before = static_cast<int32_t>(1 + target.indexes.size());
  for (const Doc& index : array_documents(c.body, "indexes")) {
    Doc entry;
    // The version goes first, then the fields of the request's index follow in their own order, so
    // the entry has the same shape as the one id_index gives. Two new indexes on a fresh
    // collection report 1 before and 3 after.
    BSON_APPEND_INT32(entry.get(), "v", 2);
    bson_concat(entry.get(), index.get());
    target.indexes.push_back(std::move(entry));
  }
  Doc out;
  BSON_APPEND_INT32(out.get(), "numIndexesBefore", before);
  BSON_APPEND_INT32(out.get(), "numIndexesAfter", static_cast<int32_t>(1 + target.indexes.size()));
  BSON_APPEND_BOOL(out.get(), "createdCollectionAutomatically", created);
  return ok(c, std::move(out));
}

// The index field is either a text, which is an index name or "*" for all, or a key document. The
// _id index isn't in the list searched here, so "*" can't remove it.
Doc drop_indexes(Context& c) {
  const std::string coll = text_of(c.body, "dropIndexes");
  Collection* found = find_collection(c, c.db, coll);
  if (!found) return error(26, "NamespaceNotFound", "ns not found");
  bson_iter_t index;
  bson_iter_init_find(&index, c.body, "index");
  const auto before = static_cast<int32_t>(1 + found->indexes.size());
  auto& list = found->indexes;
  const auto removed = std::remove_if(list.begin(), list.end(), [&](const Doc& d) {
    if (BSON_ITER_HOLDS_UTF8(&index)) {
      const std::string name = bson_iter_utf8(&index, nullptr);
      return name == "*" || text_of(d.get(), "name") == name;
    }
    const auto key = sub_document(d.get(), "key");
    const auto wanted = sub_document(c.body, "index");
    // bson_equal compares the encoded bytes, so field order and number types count: {a: 1} as
    // Int32 doesn't match {a: 1.0} as Double.
    return key && wanted && bson_equal(key->get(), wanted->get());
  });
  // remove_if only moves the kept indexes to the front; an unchanged end means nothing matched,
  // and the list is then still as it was.
  if (removed == list.end()) return error(27, "IndexNotFound", "index not found with name [" + text_of(c.body, "index") + "]");
  list.erase(removed, list.end());
  Doc out;
  BSON_APPEND_INT32(out.get(), "nIndexesWas", before);
  return ok(c, std::move(out));
}

// Takes full namespaces, so a collection can move from one database to another.
Doc rename_collection(Context& c) {
  if (c.db != "admin") return error(13, "Unauthorized", "renameCollection may only be run against the admin database.");
  const std::string from = text_of(c.body, "renameCollection");
  const std::string to = text_of(c.body, "to");
  // Splits at the first dot only, because collection names may contain dots: "app.logs.old"
  // becomes "app" and "logs.old".
  const auto split = [](const std::string& s) { return std::make_pair(s.substr(0, s.find('.')), s.substr(s.find('.') + 1)); };
  const auto [from_db, from_coll] = split(from);
  const auto [to_db, to_coll] = split(to);
  // The source is checked before the target is touched, so a rename that fails here can't have
  // dropped the target.
  if (!find_collection(c, from_db, from_coll)) return error(26, "NamespaceNotFound", "Source collection " + from + " does not exist");
  if (find_collection(c, to_db, to_coll)) {
    if (!flag_of(c.body, "dropTarget")) return error(48, "NamespaceExists", "target namespace exists");
    c.store[to_db].erase(to_coll);
  }
  // The whole Collection moves, so its documents, indexes, options and view source go along under
  // the new name. The last subscript creates the target database if it's new.
  Collection moved = std::move(c.store[from_db][from_coll]);
  c.store[from_db].erase(from_coll);
  c.store[to_db][to_coll] = std::move(moved);
  return ok(c);
}

}  // namespace korvanest::tests::mongo_peer::detail
