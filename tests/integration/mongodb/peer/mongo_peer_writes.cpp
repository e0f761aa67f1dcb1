// The writing commands: insert, update, delete and findAndModify.
#include <cmath>
#include <cstring>
#include <limits>

#include "mongo_peer.hpp"
#include "mongo_peer_commands.hpp"
#include "mongo_peer_state.hpp"
#include "mongo_peer_values.hpp"

namespace korvanest::tests::mongo_peer::detail {

namespace {

// Carries out the test peer's insert, update, delete and findAndModify commands on stored
// documents and builds their replies. A command reads its arguments from the BSON body in the
// context, looks up its collection by database and name, changes it and passes the counts to ok.
// Insert refuses duplicates through the collection's set of id keys, while the other three work on
// the vector from change_docs and pick documents with matches. Update and findAndModify share
// apply_update, which builds a new document and leaves its input as it was.
Doc with_object_id(Doc d) {
  if (has(d.get(), "_id")) return d;
  Doc out;
  bson_oid_t oid;
  // With a null context libbson uses its default one to generate the id. It is appended before the
  // other fields are copied, so _id comes first.
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(out.get(), "_id", &oid);
  bson_concat(out.get(), d.get());
  return out;
}

// A BSON array is a document keyed "0", "1" and so on, so n is the place among the errors while
// index is the place in the request. If only the third document is a duplicate, n is 0 and index
// is 2.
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
      // NaNs may differ in payload bits, which the byte copy below would carry into the key, so
      // the payload is replaced and the sign kept.
      if (std::isnan(v)) v = std::copysign(std::numeric_limits<double>::quiet_NaN(), v);
      char key[1 + sizeof v] = {'n'};
      std::memcpy(key + 1, &v, sizeof v);
      // The length is passed because the double's bytes may contain zeros. The leading letter
      // keeps the kinds apart, so a number never has the key of a text.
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

}  // namespace

// Documents with ids 1, 1 and 2 show the two modes: ordered stores the first, reports index 1 and
// stops with n = 1; unordered goes on and ends with n = 2 and the same error.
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
    // Testing and recording the id are one step, so two equal ids within the same command are
    // caught as well.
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

namespace {

// Applies $set, $unset and $inc, or replaces the document keeping its _id.
Doc apply_update(const Doc& original, const bson_t* update) {
  bson_iter_t first;
  // The first key alone decides between operators and replacement. An empty update has no first
  // key and counts as a replacement, which leaves just the _id.
  const bool operators = bson_iter_init(&first, update) && bson_iter_next(&first) && bson_iter_key(&first)[0] == '$';
  if (!operators) {
    Doc out;
    bson_iter_t id;
    if (bson_iter_init_find(&id, original.get(), "_id")) bson_append_iter(out.get(), "_id", -1, &id);
    bson_iter_t it;
    bson_iter_init(&it, update);
    while (bson_iter_next(&it)) {
      // The original's _id has already been written, so one in the replacement is skipped rather
      // than appended a second time.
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
  // Walking the original keeps its field order. For a field named by several operators, $set wins
  // over $inc and $inc over $unset. A field of 5 with $inc 2 becomes the int64 7.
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
  // Fields the original lacks go to the end. For $inc the amount itself is stored, as if the field
  // had been 0.
  for (const auto* extra : {&set, &inc}) {
    if (!*extra) continue;
    bson_iter_init(&it, (*extra)->get());
    while (bson_iter_next(&it)) {
      if (!bson_has_field(original.get(), bson_iter_key(&it))) bson_append_iter(out.get(), bson_iter_key(&it), -1, &it);
    }
  }
  return out;
}

}  // namespace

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
      // Must run before the move overwrites d. Setting a status to the value it already has raises
      // n but not modified.
      if (!bson_equal(changed.get(), d.get())) ++modified;
      d = std::move(changed);
      if (!multi) break;
    }
    if (!any && flag_of(updates[i].get(), "upsert")) {
      // The new document starts from the query's fields, without top-level operators such as $or.
      // A query {status: "open"} with $set {n: 1} gives a new _id, then status and n.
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
      // Appended after the loop over docs has ended, as growing the vector inside it would
      // invalidate its iterators. Later entries of the same command can match the new document.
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
    // erase returns the position after the removed document, so the iterator advances by itself
    // only when nothing was erased. A limit of 1 stops at the first match; other values remove all
    // matches.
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
  // A copy is needed because the stored document is erased or overwritten below, while the reply
  // may still have to show the old state.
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

}  // namespace korvanest::tests::mongo_peer::detail
