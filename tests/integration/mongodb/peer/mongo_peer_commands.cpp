// The commands the peer answers. Every handler runs under the state mutex.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "mongo_peer.hpp"
#include "mongo_peer_state.hpp"
#include "mongo_peer_values.hpp"

namespace korvanest::tests::mongo_peer {

namespace {

struct Context {
  MongoPeer::Impl& impl;
  const PeerOptions& options;
  const bson_t* body;
  std::string db;
  Store& store;
  bool& close_connection;
};

void append_ok(const Context& c, bson_t* out) {
  if (c.impl.variants.ok_as_int32) {
    BSON_APPEND_INT32(out, "ok", 1);
  } else {
    BSON_APPEND_DOUBLE(out, "ok", 1.0);
  }
}

Doc ok(const Context& c, Doc out = Doc()) {
  append_ok(c, out.get());
  return out;
}

Doc error(int code, const char* code_name, const std::string& message) {
  Doc out;
  BSON_APPEND_DOUBLE(out.get(), "ok", 0.0);
  BSON_APPEND_UTF8(out.get(), "errmsg", message.c_str());
  BSON_APPEND_INT32(out.get(), "code", code);
  BSON_APPEND_UTF8(out.get(), "codeName", code_name);
  return out;
}

void append_size(const Context& c, bson_t* out, const char* key, std::int64_t value) {
  switch (c.impl.variants.sizes) {
    case ReplyVariants::Sizes::Double: BSON_APPEND_DOUBLE(out, key, static_cast<double>(value)); break;
    case ReplyVariants::Sizes::Int32: BSON_APPEND_INT32(out, key, static_cast<int32_t>(value)); break;
    case ReplyVariants::Sizes::Int64: BSON_APPEND_INT64(out, key, value); break;
  }
}

Collection* find_collection(Context& c, const std::string& db, const std::string& coll) {
  const auto d = c.store.find(db);
  if (d == c.store.end()) return nullptr;
  const auto it = d->second.find(coll);
  return it == d->second.end() ? nullptr : &it->second;
}

// The documents of a collection; a view reads its source.
std::vector<Doc> read_collection(Context& c, const std::string& coll) {
  const Collection* found = find_collection(c, c.db, coll);
  if (found && found->view_on) found = find_collection(c, c.db, *found->view_on);
  return found ? found->docs() : std::vector<Doc>{};
}

std::string ns(const Context& c, const std::string& coll) { return c.db + "." + coll; }

// A cursor reply: the first batch now, the rest kept for getMore.
Doc cursor_reply(Context& c, const std::string& space, std::vector<Doc> docs, std::int64_t batch, bool single,
                 const char* batch_key = "firstBatch") {
  if (batch <= 0) batch = 101;
  const std::size_t first = std::min<std::size_t>(docs.size(), static_cast<std::size_t>(batch));
  std::int64_t id = 0;
  const std::vector<Doc> head(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(first));
  if (!single && first < docs.size()) {
    id = c.impl.next_cursor++;
    c.impl.cursors[id] = Cursor{space, std::move(docs), first};
  }
  Doc out;
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(out.get(), "cursor", &cursor);
  append_docs(&cursor, batch_key, head);
  BSON_APPEND_INT64(&cursor, "id", id);
  BSON_APPEND_UTF8(&cursor, "ns", space.c_str());
  bson_append_document_end(out.get(), &cursor);
  return ok(c, std::move(out));
}

std::vector<Doc> filtered(std::vector<Doc> docs, const bson_t* filter) {
  std::vector<Doc> out;
  for (Doc& d : docs) {
    if (matches(d.get(), filter)) out.push_back(std::move(d));
  }
  return out;
}

std::vector<Doc> skip_limit(std::vector<Doc> docs, std::int64_t skip, std::int64_t limit) {
  if (skip > 0) docs.erase(docs.begin(), docs.begin() + std::min<std::ptrdiff_t>(skip, static_cast<std::ptrdiff_t>(docs.size())));
  if (limit > 0 && docs.size() > static_cast<std::size_t>(limit)) docs.resize(static_cast<std::size_t>(limit));
  return docs;
}

Doc find_command(Context& c) {
  const std::string coll = text_of(c.body, "find");
  const auto filter = sub_document(c.body, "filter");
  const auto sort = sub_document(c.body, "sort");
  const auto projection = sub_document(c.body, "projection");
  std::vector<Doc> docs = filtered(read_collection(c, coll), filter ? filter->get() : nullptr);
  if (sort) sort_documents(docs, sort->get());
  std::int64_t limit = integer_of(c.body, "limit", 0);
  const bool single = flag_of(c.body, "singleBatch") || limit < 0;
  docs = skip_limit(std::move(docs), integer_of(c.body, "skip", 0), limit < 0 ? -limit : limit);
  if (projection) {
    for (Doc& d : docs) d = project(d.get(), projection->get());
  }
  return cursor_reply(c, ns(c, coll), std::move(docs), integer_of(c.body, "batchSize", 101), single);
}

Doc cursor_reply_of(const Context& c, const std::string& space, const std::vector<Doc>& batch, std::int64_t id,
                    const char* batch_key) {
  Doc out;
  bson_t doc;
  BSON_APPEND_DOCUMENT_BEGIN(out.get(), "cursor", &doc);
  append_docs(&doc, batch_key, batch);
  BSON_APPEND_INT64(&doc, "id", id);
  BSON_APPEND_UTF8(&doc, "ns", space.c_str());
  bson_append_document_end(out.get(), &doc);
  return ok(c, std::move(out));
}

Doc get_more(Context& c) {
  if (c.impl.drop_get_more) {
    c.impl.drop_get_more = false;
    c.close_connection = true;
    return Doc();
  }
  const std::int64_t id = integer_of(c.body, "getMore", 0);
  const auto it = c.impl.cursors.find(id);
  if (it == c.impl.cursors.end()) return error(43, "CursorNotFound", "cursor id " + std::to_string(id) + " not found");
  if (c.impl.endless_get_more || it->second.tailing) return cursor_reply_of(c, it->second.ns, {}, id, "nextBatch");
  Cursor& cursor = it->second;
  std::int64_t batch = integer_of(c.body, "batchSize", 0);
  if (c.impl.trickle.count() > 0) {
    std::this_thread::sleep_for(c.impl.trickle);
    batch = 1;
  }
  const std::size_t left = cursor.docs.size() - cursor.next;
  const std::size_t n = batch > 0 ? std::min<std::size_t>(left, static_cast<std::size_t>(batch)) : left;
  std::vector<Doc> next(cursor.docs.begin() + static_cast<std::ptrdiff_t>(cursor.next),
                        cursor.docs.begin() + static_cast<std::ptrdiff_t>(cursor.next + n));
  cursor.next += n;
  const std::string space = cursor.ns;
  std::int64_t reply_id = id;
  if (cursor.next >= cursor.docs.size()) {
    c.impl.cursors.erase(it);
    reply_id = 0;
  }
  return cursor_reply_of(c, space, next, reply_id, "nextBatch");
}

Doc kill_cursors(Context& c) {
  std::vector<std::int64_t> killed, missing;
  bson_iter_t it, item;
  if (bson_iter_init_find(&it, c.body, "cursors") && bson_iter_recurse(&it, &item)) {
    while (bson_iter_next(&item)) {
      const std::int64_t id = bson_iter_as_int64(&item);
      (c.impl.cursors.erase(id) ? killed : missing).push_back(id);
    }
  }
  Doc out;
  for (const char* key : {"cursorsKilled", "cursorsNotFound", "cursorsAlive", "cursorsUnknown"}) {
    bson_t array;
    bson_append_array_begin(out.get(), key, -1, &array);
    const auto& list = std::strcmp(key, "cursorsKilled") == 0 ? killed : std::strcmp(key, "cursorsNotFound") == 0 ? missing : std::vector<std::int64_t>{};
    for (std::size_t i = 0; i < list.size(); ++i) bson_append_int64(&array, std::to_string(i).c_str(), -1, list[i]);
    bson_append_array_end(out.get(), &array);
  }
  return ok(c, std::move(out));
}

Doc with_object_id(Doc d) {
  if (has(d.get(), "_id")) return d;
  Doc out;
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(out.get(), "_id", &oid);
  bson_concat(out.get(), d.get());
  return out;
}

void append_write_error(bson_t* array, std::size_t n, std::size_t index, const std::string& message) {
  bson_t e;
  bson_append_document_begin(array, std::to_string(n).c_str(), -1, &e);
  BSON_APPEND_INT32(&e, "index", static_cast<int32_t>(index));
  BSON_APPEND_INT32(&e, "code", 11000);
  BSON_APPEND_UTF8(&e, "errmsg", message.c_str());
  bson_append_document_end(array, &e);
}

// The _id of a document as a text by which equal ids (numbers of any type
// alike, as the comparison of values has them) are equal texts.
std::string id_key(const Doc& d) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, d.get(), "_id")) return "-";
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE: {
      // The double's bits: as many keys as its "%.17g" text has (0 and -0
      // apart, every NaN of one sign alike), without printing it.
      double v = bson_iter_as_double(&it);
      if (std::isnan(v)) v = std::copysign(std::numeric_limits<double>::quiet_NaN(), v);
      char key[1 + sizeof v] = {'n'};
      std::memcpy(key + 1, &v, sizeof v);
      return std::string(key, sizeof key);
    }
    case BSON_TYPE_UTF8: return std::string("s") + bson_iter_utf8(&it, nullptr);
    case BSON_TYPE_OID: return std::string("o") + std::string(reinterpret_cast<const char*>(bson_iter_oid(&it)->bytes), 12);
    default: {
      Doc one;
      bson_append_iter(one.get(), "v", 1, &it);
      return "x" + one.json();
    }
  }
}

Doc insert_command(Context& c) {
  const std::string coll = text_of(c.body, "insert");
  const bool ordered = !has(c.body, "ordered") || flag_of(c.body, "ordered");
  Collection& target = c.store[c.db][coll];
  std::int32_t n = 0;
  Doc errors;
  std::size_t error_count = 0;
  std::vector<Doc> docs = array_documents(c.body, "documents");
  auto& ids = target.ids(id_key);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    Doc d = with_object_id(std::move(docs[i]));
    if (!ids.insert(id_key(d)).second) {
      append_write_error(errors.get(), error_count++, i,
                         "E11000 duplicate key error collection: " + ns(c, coll) + " index: _id_ dup key");
      if (ordered) break;
      continue;
    }
    target.append_with_id(std::move(d));
    ++n;
  }
  Doc out;
  BSON_APPEND_INT32(out.get(), "n", n);
  if (error_count > 0) BSON_APPEND_ARRAY(out.get(), "writeErrors", errors.get());
  return ok(c, std::move(out));
}

// Applies $set, $unset and $inc, or replaces the document keeping its _id.
Doc apply_update(const Doc& original, const bson_t* update) {
  bson_iter_t first;
  const bool operators = bson_iter_init(&first, update) && bson_iter_next(&first) && bson_iter_key(&first)[0] == '$';
  if (!operators) {
    Doc out;
    bson_iter_t id;
    if (bson_iter_init_find(&id, original.get(), "_id")) bson_append_iter(out.get(), "_id", -1, &id);
    bson_iter_t it;
    bson_iter_init(&it, update);
    while (bson_iter_next(&it)) {
      if (std::strcmp(bson_iter_key(&it), "_id") != 0) bson_append_iter(out.get(), bson_iter_key(&it), -1, &it);
    }
    return out;
  }
  const auto set = sub_document(update, "$set");
  const auto unset = sub_document(update, "$unset");
  const auto inc = sub_document(update, "$inc");
  Doc out;
  bson_iter_t it;
  bson_iter_init(&it, original.get());
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    bson_iter_t v;
    if (set && bson_iter_init_find(&v, set->get(), key)) {
      bson_append_iter(out.get(), key, -1, &v);
    } else if (inc && bson_iter_init_find(&v, inc->get(), key)) {
      BSON_APPEND_INT64(out.get(), key, bson_iter_as_int64(&it) + bson_iter_as_int64(&v));
    } else if (!(unset && bson_has_field(unset->get(), key))) {
      bson_append_iter(out.get(), key, -1, &it);
    }
  }
  for (const auto* extra : {&set, &inc}) {
    if (!*extra) continue;
    bson_iter_init(&it, (*extra)->get());
    while (bson_iter_next(&it)) {
      if (!bson_has_field(original.get(), bson_iter_key(&it))) bson_append_iter(out.get(), bson_iter_key(&it), -1, &it);
    }
  }
  return out;
}

Doc update_command(Context& c) {
  const std::string coll = text_of(c.body, "update");
  auto& docs = c.store[c.db][coll].change_docs();
  std::int32_t n = 0, modified = 0;
  Doc upserted;
  std::size_t upserts = 0;
  const std::vector<Doc> updates = array_documents(c.body, "updates");
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const auto q = sub_document(updates[i].get(), "q");
    const auto u = sub_document(updates[i].get(), "u");
    if (!q || !u) return error(9, "FailedToParse", "update needs q and u");
    const bool multi = flag_of(updates[i].get(), "multi");
    bool any = false;
    for (Doc& d : docs) {
      if (!matches(d.get(), q->get())) continue;
      any = true;
      ++n;
      Doc changed = apply_update(d, u->get());
      if (!bson_equal(changed.get(), d.get())) ++modified;
      d = std::move(changed);
      if (!multi) break;
    }
    if (!any && flag_of(updates[i].get(), "upsert")) {
      Doc seed;
      bson_iter_t it;
      bson_iter_init(&it, q->get());
      while (bson_iter_next(&it)) {
        if (bson_iter_key(&it)[0] != '$') bson_append_iter(seed.get(), bson_iter_key(&it), -1, &it);
      }
      Doc created = with_object_id(apply_update(seed, u->get()));
      bson_t entry;
      bson_append_document_begin(upserted.get(), std::to_string(upserts++).c_str(), -1, &entry);
      BSON_APPEND_INT32(&entry, "index", static_cast<int32_t>(i));
      bson_iter_t id;
      bson_iter_init_find(&id, created.get(), "_id");
      bson_append_iter(&entry, "_id", -1, &id);
      bson_append_document_end(upserted.get(), &entry);
      docs.push_back(std::move(created));
      ++n;
    }
  }
  Doc out;
  BSON_APPEND_INT32(out.get(), "n", n);
  BSON_APPEND_INT32(out.get(), "nModified", modified);
  if (upserts > 0) BSON_APPEND_ARRAY(out.get(), "upserted", upserted.get());
  return ok(c, std::move(out));
}

Doc delete_command(Context& c) {
  const std::string coll = text_of(c.body, "delete");
  auto& docs = c.store[c.db][coll].change_docs();
  std::int32_t n = 0;
  for (const Doc& del : array_documents(c.body, "deletes")) {
    const auto q = sub_document(del.get(), "q");
    const bool one = integer_of(del.get(), "limit", 0) == 1;
    for (auto it = docs.begin(); it != docs.end();) {
      if (matches(it->get(), q ? q->get() : nullptr)) {
        it = docs.erase(it);
        ++n;
        if (one) break;
      } else {
        ++it;
      }
    }
  }
  Doc out;
  BSON_APPEND_INT32(out.get(), "n", n);
  return ok(c, std::move(out));
}

Doc find_and_modify(Context& c) {
  const std::string coll = text_of(c.body, "findAndModify");
  auto& docs = c.store[c.db][coll].change_docs();
  const auto query = sub_document(c.body, "query");
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (matches(docs[i].get(), query ? query->get() : nullptr)) order.push_back(i);
  }
  Doc out;
  bson_t last;
  BSON_APPEND_DOCUMENT_BEGIN(out.get(), "lastErrorObject", &last);
  BSON_APPEND_INT32(&last, "n", order.empty() ? 0 : 1);
  if (!flag_of(c.body, "remove")) BSON_APPEND_BOOL(&last, "updatedExisting", !order.empty());
  bson_append_document_end(out.get(), &last);
  if (order.empty()) {
    BSON_APPEND_NULL(out.get(), "value");
    return ok(c, std::move(out));
  }
  const std::size_t at = order.front();
  Doc before = docs[at];
  if (flag_of(c.body, "remove")) {
    docs.erase(docs.begin() + static_cast<std::ptrdiff_t>(at));
    BSON_APPEND_DOCUMENT(out.get(), "value", before.get());
  } else {
    const auto update = sub_document(c.body, "update");
    if (update) docs[at] = apply_update(before, update->get());
    BSON_APPEND_DOCUMENT(out.get(), "value", flag_of(c.body, "new") ? docs[at].get() : before.get());
  }
  return ok(c, std::move(out));
}

std::string first_key(const bson_t* d) {
  bson_iter_t it;
  return bson_iter_init(&it, d) && bson_iter_next(&it) ? bson_iter_key(&it) : "";
}

bool arg_holds_key_map(const bson_t* projection) {
  bson_iter_t it, inner;
  return bson_iter_init(&it, projection) && bson_iter_next(&it) && BSON_ITER_HOLDS_DOCUMENT(&it) &&
         bson_iter_recurse(&it, &inner) && bson_iter_find(&inner, "$map");
}

Doc key_list(const Doc& d, const std::string& field) {
  Doc out;
  bson_iter_t id;
  if (bson_iter_init_find(&id, d.get(), "_id")) bson_append_iter(out.get(), "_id", -1, &id);
  bson_t array;
  bson_append_array_begin(out.get(), field.c_str(), -1, &array);
  bson_iter_t it;
  bson_iter_init(&it, d.get());
  std::size_t i = 0;
  while (bson_iter_next(&it)) bson_append_utf8(&array, std::to_string(i++).c_str(), -1, bson_iter_key(&it), -1);
  bson_append_array_end(out.get(), &array);
  return out;
}

void unwind(const Doc& d, const std::string& path, std::vector<Doc>& out) {
  bson_iter_t it, item;
  if (!bson_iter_init_find(&it, d.get(), path.c_str()) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &item)) return;
  while (bson_iter_next(&item)) {
    Doc copy;
    bson_iter_t field;
    bson_iter_init(&field, d.get());
    while (bson_iter_next(&field)) {
      if (path == bson_iter_key(&field)) {
        bson_append_iter(copy.get(), path.c_str(), -1, &item);
      } else {
        bson_append_iter(copy.get(), bson_iter_key(&field), -1, &field);
      }
    }
    out.push_back(std::move(copy));
  }
}

bool group_adds_to_set(const bson_t* group) {
  bson_iter_t it, acc;
  if (!bson_iter_init(&it, group)) return false;
  while (bson_iter_next(&it)) {
    if (BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &acc) && bson_iter_find(&acc, "$addToSet")) return true;
  }
  return false;
}

// {_id: null, name: {$addToSet: "$field"}}: one document with the distinct values.
std::vector<Doc> add_to_set_group(const std::vector<Doc>& docs, const bson_t* group) {
  std::string name, field;
  bson_iter_t it, acc;
  bson_iter_init(&it, group);
  while (bson_iter_next(&it)) {
    if (BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &acc) && bson_iter_find(&acc, "$addToSet") &&
        BSON_ITER_HOLDS_UTF8(&acc)) {
      name = bson_iter_key(&it);
      field = std::string(bson_iter_utf8(&acc, nullptr)).substr(1);
    }
  }
  if (docs.empty()) return {};
  std::vector<Doc> seen;
  Doc values;
  std::size_t n = 0;
  for (const Doc& d : docs) {
    bson_iter_t v;
    if (!find_path(d.get(), field.c_str(), v)) continue;
    Doc one;
    bson_append_iter(one.get(), "v", -1, &v);
    if (std::any_of(seen.begin(), seen.end(), [&](const Doc& s) { return bson_equal(s.get(), one.get()); })) continue;
    bson_append_iter(values.get(), std::to_string(n++).c_str(), -1, &v);
    seen.push_back(std::move(one));
  }
  Doc out;
  BSON_APPEND_NULL(out.get(), "_id");
  BSON_APPEND_ARRAY(out.get(), name.c_str(), values.get());
  return {out};
}

// {$unwind: "$f"} followed by {$group: {_id: null, f: {$addToSet: "$f"}}}.
bool unions_keys(const Doc& unwind_stage, const Doc& group_stage, const std::string& field) {
  if (text_of(unwind_stage.get(), "$unwind") != "$" + field) return false;
  const auto group = sub_document(group_stage.get(), "$group");
  bson_iter_t id;
  if (!group || !bson_iter_init_find(&id, group->get(), "_id") || !BSON_ITER_HOLDS_NULL(&id)) return false;
  const auto acc = sub_document(group->get(), field.c_str());
  return acc && text_of(acc->get(), "$addToSet") == "$" + field;
}

std::vector<Doc> key_union(const std::vector<Doc>& docs, const std::string& field) {
  if (docs.empty()) return {};
  std::vector<std::string> keys;
  for (const Doc& d : docs) {
    bson_iter_t it;
    bson_iter_init(&it, d.get());
    while (bson_iter_next(&it)) {
      const char* key = bson_iter_key(&it);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
    }
  }
  Doc out;
  BSON_APPEND_NULL(out.get(), "_id");
  bson_t array;
  bson_append_array_begin(out.get(), field.c_str(), -1, &array);
  for (std::size_t i = 0; i < keys.size(); ++i) bson_append_utf8(&array, std::to_string(i).c_str(), -1, keys[i].c_str(), -1);
  bson_append_array_end(out.get(), &array);
  return {out};
}

Doc aggregate(Context& c) {
  const std::string coll = text_of(c.body, "aggregate");
  std::vector<Doc> docs = read_collection(c, coll);
  const std::vector<Doc> pipeline = array_documents(c.body, "pipeline");
  if (!pipeline.empty() && has(pipeline[0].get(), "$changeStream")) {
    // Nothing ever changes here: the stream stays open and empty.
    const std::int64_t id = c.impl.next_cursor++;
    c.impl.cursors[id] = Cursor{ns(c, coll), {}, 0, true};
    return cursor_reply_of(c, ns(c, coll), {}, id, "firstBatch");
  }
  for (std::size_t at = 0; at < pipeline.size(); ++at) {
    const Doc& stage = pipeline[at];
    bson_iter_t it;
    bson_iter_init(&it, stage.get());
    if (!bson_iter_next(&it)) continue;
    const std::string op = bson_iter_key(&it);
    const auto arg = sub_document(stage.get(), op.c_str());
    if (op == "$match") {
      docs = filtered(std::move(docs), arg ? arg->get() : nullptr);
    } else if (op == "$sort") {
      if (arg) sort_documents(docs, arg->get());
    } else if (op == "$skip") {
      docs = skip_limit(std::move(docs), bson_iter_as_int64(&it), 0);
    } else if (op == "$limit") {
      docs = skip_limit(std::move(docs), 0, bson_iter_as_int64(&it));
    } else if (op == "$sample") {
      // Deterministic: the first documents stand for a sample.
      docs = skip_limit(std::move(docs), 0, arg ? integer_of(arg->get(), "size", 0) : 0);
    } else if (op == "$count") {
      Doc counted;
      BSON_APPEND_INT32(counted.get(), bson_iter_utf8(&it, nullptr), static_cast<int32_t>(docs.size()));
      docs = docs.empty() ? std::vector<Doc>{} : std::vector<Doc>{counted};
    } else if (op == "$group" && arg && group_adds_to_set(arg->get())) {
      docs = add_to_set_group(docs, arg->get());
    } else if (op == "$group") {
      // {_id: null | "$field", <name>: {$sum: 1}}: counts per group, in first-seen order.
      std::vector<std::pair<Doc, std::int32_t>> groups;
      bson_iter_t id;
      const bool by_field = arg && bson_iter_init_find(&id, arg->get(), "_id") && BSON_ITER_HOLDS_UTF8(&id);
      const std::string field = by_field ? std::string(bson_iter_utf8(&id, nullptr)).substr(1) : "";
      for (const Doc& d : docs) {
        Doc key;
        bson_iter_t v;
        if (by_field && find_path(d.get(), field.c_str(), v)) {
          bson_append_iter(key.get(), "_id", -1, &v);
        } else {
          BSON_APPEND_NULL(key.get(), "_id");
        }
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return bson_equal(e.first.get(), key.get()); });
        if (g == groups.end()) groups.emplace_back(std::move(key), 1);
        else ++g->second;
      }
      std::string counter;
      bson_iter_t acc;
      bson_iter_init(&acc, arg->get());
      while (bson_iter_next(&acc)) {
        if (std::strcmp(bson_iter_key(&acc), "_id") != 0) counter = bson_iter_key(&acc);
      }
      docs.clear();
      for (auto& [key, count] : groups) {
        if (!counter.empty()) BSON_APPEND_INT32(key.get(), counter.c_str(), count);
        docs.push_back(std::move(key));
      }
    } else if (op == "$project") {
      if (arg && arg_holds_key_map(arg->get()) && at + 2 < pipeline.size() &&
          unions_keys(pipeline[at + 1], pipeline[at + 2], first_key(arg->get()))) {
        // The key map, its $unwind and its $addToSet group at once: one
        // document listing the distinct keys (without a document per key).
        docs = key_union(docs, first_key(arg->get()));
        at += 2;
      } else if (arg && arg_holds_key_map(arg->get())) {
        // {field: {$map: {input: {$objectToArray: "$$ROOT"}, ..., in: "$$kv.k"}}}: the top-level keys.
        const std::string field = first_key(arg->get());
        for (Doc& d : docs) d = key_list(d, field);
      } else if (arg) {
        for (Doc& d : docs) d = project(d.get(), arg->get());
      }
    } else if (op == "$unwind") {
      const std::string path = BSON_ITER_HOLDS_UTF8(&it) ? std::string(bson_iter_utf8(&it, nullptr)).substr(1) : "";
      std::vector<Doc> out;
      for (const Doc& d : docs) unwind(d, path, out);
      docs = std::move(out);
    } else if (op == "$out") {
      const std::string target = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : text_of(arg->get(), "coll");
      c.store[c.db][target].change_docs() = docs;
      docs.clear();
    } else {
      return error(40324, "Location40324", "Unrecognized pipeline stage name: '" + op + "'");
    }
  }
  const auto cursor = sub_document(c.body, "cursor");
  return cursor_reply(c, ns(c, coll), std::move(docs), cursor ? integer_of(cursor->get(), "batchSize", 101) : 101, false);
}

Doc count_command(Context& c) {
  const std::string coll = text_of(c.body, "count");
  const auto query = sub_document(c.body, "query");
  const auto docs = filtered(read_collection(c, coll), query ? query->get() : nullptr);
  Doc out;
  BSON_APPEND_INT32(out.get(), "n", static_cast<int32_t>(docs.size()));
  return ok(c, std::move(out));
}

Doc distinct_command(Context& c) {
  const std::string coll = text_of(c.body, "distinct");
  const std::string key = text_of(c.body, "key");
  const auto query = sub_document(c.body, "query");
  std::vector<Doc> seen;
  Doc values;
  std::size_t n = 0;
  for (const Doc& d : filtered(read_collection(c, coll), query ? query->get() : nullptr)) {
    bson_iter_t v;
    if (!find_path(d.get(), key.c_str(), v)) continue;
    Doc one;
    bson_append_iter(one.get(), "v", -1, &v);
    if (std::any_of(seen.begin(), seen.end(), [&](const Doc& s) { return bson_equal(s.get(), one.get()); })) continue;
    bson_append_iter(values.get(), std::to_string(n++).c_str(), -1, &v);
    seen.push_back(std::move(one));
  }
  Doc out;
  BSON_APPEND_ARRAY(out.get(), "values", values.get());
  return ok(c, std::move(out));
}

std::int64_t data_size(const Collection& coll) {
  std::int64_t size = 0;
  for (const Doc& d : coll.docs()) size += d.get()->len;
  return size;
}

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
    bson_append_document_begin(list.get(), std::to_string(i++).c_str(), -1, &entry);
    BSON_APPEND_UTF8(&entry, "name", name.c_str());
    if (!names_only) {
      append_size(c, &entry, "sizeOnDisk", size);
      BSON_APPEND_BOOL(&entry, "empty", db.empty());
    }
    bson_append_document_end(list.get(), &entry);
  }
  Doc out;
  BSON_APPEND_ARRAY(out.get(), "databases", list.get());
  if (!names_only) append_size(c, out.get(), "totalSize", total);
  return ok(c, std::move(out));
}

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
        if (coll.view_on) BSON_APPEND_UTF8(&options, "viewOn", coll.view_on->c_str());
        bson_concat(&options, coll.options.get());
        bson_append_document_end(e.get(), &options);
        bson_t info;
        BSON_APPEND_DOCUMENT_BEGIN(e.get(), "info", &info);
        BSON_APPEND_BOOL(&info, "readOnly", coll.view_on.has_value());
        bson_append_document_end(e.get(), &info);
      }
      if (matches(e.get(), filter ? filter->get() : nullptr)) entries.push_back(std::move(e));
    }
  }
  return cursor_reply(c, c.db + ".$cmd.listCollections", std::move(entries), 1 << 30, false);
}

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

Doc db_stats(Context& c) {
  std::int64_t objects = 0, size = 0, collections = 0, views = 0, indexes = 0;
  const auto db = c.store.find(c.db);
  if (db != c.store.end()) {
    for (const auto& [name, coll] : db->second) {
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

Doc create(Context& c) {
  const std::string coll = text_of(c.body, "create");
  if (find_collection(c, c.db, coll)) return error(48, "NamespaceExists", "Collection " + ns(c, coll) + " already exists.");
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
    bson_append_iter(made.options.get(), key.c_str(), -1, &it);
  }
  return ok(c);
}

Doc drop(Context& c) {
  const std::string coll = text_of(c.body, "drop");
  const auto db = c.store.find(c.db);
  if (db == c.store.end() || !db->second.count(coll)) return error(26, "NamespaceNotFound", "ns not found");
  const auto indexes = static_cast<int32_t>(1 + db->second[coll].indexes.size());
  db->second.erase(coll);
  Doc out;
  BSON_APPEND_INT32(out.get(), "nIndexesWas", indexes);
  BSON_APPEND_UTF8(out.get(), "ns", ns(c, coll).c_str());
  return ok(c, std::move(out));
}

Doc drop_database(Context& c) {
  c.store.erase(c.db);
  Doc out;
  BSON_APPEND_UTF8(out.get(), "dropped", c.db.c_str());
  return ok(c, std::move(out));
}

Doc create_indexes(Context& c) {
  const std::string coll = text_of(c.body, "createIndexes");
  const bool created = find_collection(c, c.db, coll) == nullptr;
  Collection& target = c.store[c.db][coll];
  const auto before = static_cast<int32_t>(1 + target.indexes.size());
  for (const Doc& index : array_documents(c.body, "indexes")) {
    Doc entry;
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
    return key && wanted && bson_equal(key->get(), wanted->get());
  });
  if (removed == list.end()) return error(27, "IndexNotFound", "index not found with name [" + text_of(c.body, "index") + "]");
  list.erase(removed, list.end());
  Doc out;
  BSON_APPEND_INT32(out.get(), "nIndexesWas", before);
  return ok(c, std::move(out));
}

Doc rename_collection(Context& c) {
  if (c.db != "admin") return error(13, "Unauthorized", "renameCollection may only be run against the admin database.");
  const std::string from = text_of(c.body, "renameCollection");
  const std::string to = text_of(c.body, "to");
  const auto split = [](const std::string& s) { return std::make_pair(s.substr(0, s.find('.')), s.substr(s.find('.') + 1)); };
  const auto [from_db, from_coll] = split(from);
  const auto [to_db, to_coll] = split(to);
  if (!find_collection(c, from_db, from_coll)) return error(26, "NamespaceNotFound", "Source collection " + from + " does not exist");
  if (find_collection(c, to_db, to_coll)) {
    if (!flag_of(c.body, "dropTarget")) return error(48, "NamespaceExists", "target namespace exists");
    c.store[to_db].erase(to_coll);
  }
  Collection moved = std::move(c.store[from_db][from_coll]);
  c.store[from_db].erase(from_coll);
  c.store[to_db][to_coll] = std::move(moved);
  return ok(c);
}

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

Doc plan_stage(const PlanInput& in, const Collection* coll, std::size_t total, std::size_t matched, bool stats) {
  const auto index = usable_index(coll, in.filter.get());
  const auto counters = [&](bson_t* stage, std::size_t returned, std::optional<std::size_t> keys,
                            std::optional<std::size_t> docs) {
    if (!stats) return;
    BSON_APPEND_INT32(stage, "nReturned", static_cast<int32_t>(returned));
    BSON_APPEND_INT32(stage, "executionTimeMillisEstimate", 0);
    BSON_APPEND_INT32(stage, "works", static_cast<int32_t>(std::max(total, matched) + 1));
    BSON_APPEND_INT32(stage, "advanced", static_cast<int32_t>(returned));
    BSON_APPEND_BOOL(stage, "isEOF", true);
    if (keys) BSON_APPEND_INT32(stage, "keysExamined", static_cast<int32_t>(*keys));
    if (docs) BSON_APPEND_INT32(stage, "docsExamined", static_cast<int32_t>(*docs));
  };
  const std::size_t returned = in.limit > 0 ? std::min<std::size_t>(matched, static_cast<std::size_t>(in.limit)) : matched;
  Doc scan;
  if (index) {
    Doc ixscan;
    BSON_APPEND_UTF8(ixscan.get(), "stage", "IXSCAN");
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
    counters(scan.get(), matched, std::nullopt, total);
    if (bson_count_keys(in.filter.get()) > 0) BSON_APPEND_DOCUMENT(scan.get(), "filter", in.filter.get());
    BSON_APPEND_UTF8(scan.get(), "direction", "forward");
  }
  // The index gives the order when the sort starts with its first key.
  const bool index_sorts = index && in.sort && first_key(in.sort->get()) == first_key(sub_document(index->get(), "key")->get());
  if (in.sort && !index_sorts) {
    Doc sort;
    BSON_APPEND_UTF8(sort.get(), "stage", "SORT");
    counters(sort.get(), returned, std::nullopt, std::nullopt);
    BSON_APPEND_DOCUMENT(sort.get(), "sortPattern", in.sort->get());
    BSON_APPEND_UTF8(sort.get(), "type", "simple");
    if (in.limit > 0) BSON_APPEND_INT64(sort.get(), "limitAmount", in.limit);
    BSON_APPEND_DOCUMENT(sort.get(), "inputStage", scan.get());
    scan = std::move(sort);
  } else if (in.limit > 0) {
    Doc limit;
    BSON_APPEND_UTF8(limit.get(), "stage", "LIMIT");
    counters(limit.get(), returned, std::nullopt, std::nullopt);
    BSON_APPEND_INT64(limit.get(), "limitAmount", in.limit);
    BSON_APPEND_DOCUMENT(limit.get(), "inputStage", scan.get());
    scan = std::move(limit);
  }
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
  const std::size_t matched = filtered(all, in.filter.get()).size();
  bson_t planner;
  BSON_APPEND_DOCUMENT_BEGIN(out, "queryPlanner", &planner);
  BSON_APPEND_INT32(&planner, "plannerVersion", 1);
  BSON_APPEND_UTF8(&planner, "namespace", ns(c, in.coll).c_str());
  BSON_APPEND_BOOL(&planner, "indexFilterSet", false);
  BSON_APPEND_DOCUMENT(&planner, "parsedQuery", in.filter.get());
  BSON_APPEND_DOCUMENT(&planner, "winningPlan", plan_stage(in, coll, all.size(), matched, false).get());
  BSON_APPEND_ARRAY(&planner, "rejectedPlans", Doc().get());
  bson_append_document_end(out, &planner);
  if (!stats) return;
  const Doc stages = plan_stage(in, coll, all.size(), matched, true);
  const bool indexed = usable_index(coll, in.filter.get()).has_value();
  bson_t exec;
  BSON_APPEND_DOCUMENT_BEGIN(out, "executionStats", &exec);
  BSON_APPEND_BOOL(&exec, "executionSuccess", true);
  const std::size_t returned =
      in.limit > 0 ? std::min<std::size_t>(matched, static_cast<std::size_t>(in.limit)) : matched;
  BSON_APPEND_INT32(&exec, "nReturned", static_cast<int32_t>(in.root ? 0 : returned));
  BSON_APPEND_INT32(&exec, "executionTimeMillis", 0);
  BSON_APPEND_INT32(&exec, "totalKeysExamined", static_cast<int32_t>(indexed ? matched : 0));
  BSON_APPEND_INT32(&exec, "totalDocsExamined", static_cast<int32_t>(indexed ? matched : all.size()));
  BSON_APPEND_DOCUMENT(&exec, "executionStages", stages.get());
  bson_append_document_end(out, &exec);
}

Doc explain(Context& c) {
  const auto inner = sub_document(c.body, "explain");
  if (!inner) return error(9, "FailedToParse", "explain command requires a nested object");
  const std::string verbosity = has(c.body, "verbosity") ? text_of(c.body, "verbosity") : "allPlansExecution";
  if (verbosity != "queryPlanner" && verbosity != "executionStats" && verbosity != "allPlansExecution") {
    return error(2, "BadValue", "verbosity string must be one of {'queryPlanner', 'executionStats', 'allPlansExecution'}");
  }
  const bool stats = verbosity != "queryPlanner";
  bson_iter_t it;
  bson_iter_init(&it, inner->get());
  bson_iter_next(&it);
  const std::string command = bson_iter_key(&it);
  PlanInput in;
  in.coll = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
  const char* filter_key = command == "find" ? "filter" : "query";
  if (auto f = sub_document(inner->get(), filter_key)) in.filter = std::move(*f);
  Doc out;
  if (command == "find" || command == "count" || command == "distinct") {
    in.sort = sub_document(inner->get(), "sort");
    in.limit = command == "find" ? std::abs(integer_of(inner->get(), "limit", 0)) : 0;
    if (command == "count") in.root = "COUNT";
    append_plan(c, out.get(), in, stats);
  } else if (command == "aggregate") {
    const auto pipeline = array_documents(inner->get(), "pipeline");
    std::size_t leading = 0;
    for (const Doc& stage : pipeline) {
      const std::string op = first_key(stage.get());
      if (op != "$match" && op != "$sort" && op != "$limit" && op != "$skip") break;
      if (op == "$match" && leading == 0) in.filter = *sub_document(stage.get(), "$match");
      if (op == "$sort") in.sort = sub_document(stage.get(), "$sort");
      ++leading;
    }
    if (leading == pipeline.size()) {
      append_plan(c, out.get(), in, stats);
    } else {
      bson_t stages, first;
      BSON_APPEND_ARRAY_BEGIN(out.get(), "stages", &stages);
      BSON_APPEND_DOCUMENT_BEGIN(&stages, "0", &first);
      bson_t cursor;
      BSON_APPEND_DOCUMENT_BEGIN(&first, "$cursor", &cursor);
      append_plan(c, &cursor, in, stats);
      bson_append_document_end(&first, &cursor);
      bson_append_document_end(&stages, &first);
      for (std::size_t i = leading; i < pipeline.size(); ++i) {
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

Doc hello(const Context& c) {
  Doc out;
  const bool legacy = !has(c.body, "hello");
  BSON_APPEND_BOOL(out.get(), legacy ? "ismaster" : "isWritablePrimary", true);
  if (has(c.body, "helloOk")) BSON_APPEND_BOOL(out.get(), "helloOk", true);
  BSON_APPEND_INT32(out.get(), "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(out.get(), "maxMessageSizeBytes", 48000000);
  BSON_APPEND_INT32(out.get(), "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(out.get(), "localTime",
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  BSON_APPEND_INT32(out.get(), "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(out.get(), "connectionId", ++c.impl.connection_id);
  BSON_APPEND_INT32(out.get(), "minWireVersion", 0);
  BSON_APPEND_INT32(out.get(), "maxWireVersion", c.options.max_wire_version);
  BSON_APPEND_BOOL(out.get(), "readOnly", false);
  if (c.options.streaming_hello) {
    bson_t version;
    bson_oid_t process;
    bson_oid_init_from_string(&process, "65a000000000000000000abc");
    BSON_APPEND_DOCUMENT_BEGIN(out.get(), "topologyVersion", &version);
    BSON_APPEND_OID(&version, "processId", &process);
    BSON_APPEND_INT64(&version, "counter", 0);
    bson_append_document_end(out.get(), &version);
  }
  return out;
}

using Handler = std::function<Doc(Context&)>;

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"ping", [](Context& c) { return ok(c); }},
      {"endSessions", [](Context& c) { return ok(c); }},
      {"buildInfo", [](Context& c) { return ok(c, Doc::from_json(R"({"version": "7.0.0", "versionArray": [7, 0, 0, 0]})")); }},
      {"find", find_command},
      {"getMore", get_more},
      {"killCursors", kill_cursors},
      {"aggregate", aggregate},
      {"insert", insert_command},
      {"update", update_command},
      {"delete", delete_command},
      {"findAndModify", find_and_modify},
      {"count", count_command},
      {"distinct", distinct_command},
      {"listDatabases", list_databases},
      {"listCollections", list_collections},
      {"listIndexes", list_indexes},
      {"dbStats", db_stats},
      {"collStats", coll_stats},
      {"create", create},
      {"drop", drop},
      {"dropDatabase", drop_database},
      {"createIndexes", create_indexes},
      {"dropIndexes", drop_indexes},
      {"renameCollection", rename_collection},
      {"explain", explain},
  };
  return table;
}

std::string transaction_key(const bson_t* body) {
  const auto lsid = sub_document(body, "lsid");
  if (!lsid || !has(body, "txnNumber")) return {};
  return lsid->json() + "#" + std::to_string(integer_of(body, "txnNumber", 0));
}

}  // namespace

Doc MongoPeer::handle(const Doc& body, const std::string& db, bool& close_connection) {
  std::lock_guard lock(impl_->mutex);
  bson_iter_t first;
  if (!bson_iter_init(&first, body.get()) || !bson_iter_next(&first)) return error(9, "FailedToParse", "empty command");
  const std::string name = bson_iter_key(&first);
  Context probe{*impl_, options_, body.get(), db, impl_->data, close_connection};
  if (name == "hello" || name == "isMaster" || name == "ismaster") {
    Doc out = hello(probe);
    if (options_.set_name) {
      const std::string me = "127.0.0.1:" + std::to_string(port_);
      BSON_APPEND_UTF8(out.get(), "setName", options_.set_name->c_str());
      BSON_APPEND_INT32(out.get(), "setVersion", 1);
      BSON_APPEND_BOOL(out.get(), "secondary", false);
      bson_t hosts;
      BSON_APPEND_ARRAY_BEGIN(out.get(), "hosts", &hosts);
      BSON_APPEND_UTF8(&hosts, "0", me.c_str());
      bson_append_array_end(out.get(), &hosts);
      BSON_APPEND_UTF8(out.get(), "primary", me.c_str());
      BSON_APPEND_UTF8(out.get(), "me", me.c_str());
    }
    return ok(probe, std::move(out));
  }
  impl_->log.emplace_back(db, without_envelope(body.get()));
  if (name == "peerCommands") {
    // For clients in other languages: what was recorded so far (this call included).
    Doc list;
    for (std::size_t i = 0; i < impl_->log.size(); ++i) {
      BSON_APPEND_DOCUMENT(list.get(), std::to_string(i).c_str(), impl_->log[i].second.get());
    }
    Doc out;
    BSON_APPEND_ARRAY(out.get(), "commands", list.get());
    return ok(probe, std::move(out));
  }
  if (const auto refusal = impl_->refusals.find(name); refusal != impl_->refusals.end()) {
    Doc out;
    BSON_APPEND_DOUBLE(out.get(), "ok", 0.0);
    if (!refusal->second.empty()) BSON_APPEND_UTF8(out.get(), "errmsg", refusal->second.c_str());
    impl_->refusals.erase(refusal);
    return out;
  }
  const std::string txn = transaction_key(body.get());
  const bool starts = flag_of(body.get(), "startTransaction");
  if ((starts || name == "commitTransaction" || name == "abortTransaction") && !options_.set_name) {
    return error(20, "IllegalOperation", "Transaction numbers are only allowed on a replica set member or mongos");
  }
  if (starts) impl_->transactions[txn] = impl_->data;
  if (name == "commitTransaction" || name == "abortTransaction") {
    const auto open = impl_->transactions.find(txn);
    if (open == impl_->transactions.end()) return error(251, "NoSuchTransaction", "Transaction with " + txn + " has been aborted.");
    if (name == "commitTransaction") impl_->data = std::move(open->second);
    impl_->transactions.erase(open);
    return ok(probe);
  }
  const auto open = txn.empty() ? impl_->transactions.end() : impl_->transactions.find(txn);
  Store& store = open == impl_->transactions.end() ? impl_->data : open->second;
  Context context{*impl_, options_, body.get(), db, store, close_connection};
  const auto handler = handlers().find(name);
  if (handler == handlers().end()) return error(59, "CommandNotFound", "no such command: '" + name + "'");
  return handler->second(context);
}

}  // namespace korvanest::tests::mongo_peer
