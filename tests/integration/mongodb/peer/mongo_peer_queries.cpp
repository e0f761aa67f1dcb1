// The reading commands: find and its cursors (getMore, killCursors),
// aggregate, count and distinct.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "mongo_peer.hpp"
#include "mongo_peer_commands.hpp"
#include "mongo_peer_state.hpp"
#include "mongo_peer_values.hpp"

namespace korvanest::tests::mongo_peer::detail {

namespace {

// Wraps a batch as {cursor: {<batch_key>: [...], id, ns}}; batch_key is firstBatch or nextBatch.
// It only writes the reply: the caller must already have stored the cursor under id, or pass 0 to
// tell the client that nothing is left.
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

}  // namespace

// Works on the documents in a fixed order: filter, sort, skip and limit, projection. cursor_reply
// then gets the full result together with the batch size.
Doc find_command(Context& c) {
  const std::string coll = text_of(c.body, "find");
  const auto filter = sub_document(c.body, "filter");
  const auto sort = sub_document(c.body, "sort");
  const auto projection = sub_document(c.body, "projection");
  std::vector<Doc> docs = filtered(read_collection(c, coll), filter ? filter->get() : nullptr);
  if (sort) sort_documents(docs, sort->get());
  std::int64_t limit = integer_of(c.body, "limit", 0);
  // A negative limit asks for one batch only: -5 means at most 5 documents and no cursor to
  // continue with. The sign is used up here, so the next line passes on just the size.
  const bool single = flag_of(c.body, "singleBatch") || limit < 0;
  docs = skip_limit(std::move(docs), integer_of(c.body, "skip", 0), limit < 0 ? -limit : limit);
  // Projection comes last, so a sort may use a field that the client does not get back.
  if (projection) {
    for (Doc& d : docs) d = project(d.get(), projection->get());
  }
  return cursor_reply(c, ns(c, coll), std::move(docs), integer_of(c.body, "batchSize", 101), single);
}

// Hands out the next slice of a stored cursor. The switches a test can set are looked at on the
// way: a dropped connection before anything else, endless empty batches once the cursor is found,
// and the trickle when the batch is sized.
Doc get_more(Context& c) {
  // Works once: the flag is cleared before the connection is given up, so a client that reconnects
  // and asks again gets a normal answer.
  if (c.impl.drop_get_more) {
    c.impl.drop_get_more = false;
    c.close_connection = true;
    return Doc();
  }
  const std::int64_t id = integer_of(c.body, "getMore", 0);
  const auto it = c.impl.cursors.find(id);
  if (it == c.impl.cursors.end()) return error(43, "CursorNotFound", "cursor id " + std::to_string(id) + " not found");
  // An empty batch with an unchanged id keeps the client asking. The position is not moved, so a
  // stored cursor goes on where it was when endless_get_more is switched off.
  if (c.impl.endless_get_more || it->second.tailing) return cursor_reply_of(c, it->second.ns, {}, id, "nextBatch");
  Cursor& cursor = it->second;
  std::int64_t batch = integer_of(c.body, "batchSize", 0);
  // Overrides the client's batchSize: one document per reply, each after the pause.
  if (c.impl.trickle.count() > 0) {
    std::this_thread::sleep_for(c.impl.trickle);
    batch = 1;
  }
  const std::size_t left = cursor.docs.size() - cursor.next;
  // A batchSize of 0 or none means everything that is left. Example with 250 documents and next at
  // 101: batchSize 100 sends 100 and moves next to 201; the following call sends the last 49 and
  // ends the cursor.
  const std::size_t n = batch > 0 ? std::min<std::size_t>(left, static_cast<std::size_t>(batch)) : left;
  std::vector<Doc> next(cursor.docs.begin() + static_cast<std::ptrdiff_t>(cursor.next),
                        cursor.docs.begin() + static_cast<std::ptrdiff_t>(cursor.next + n));
  cursor.next += n;
  // Copied because cursor refers into the map and is gone after the erase below, while the reply
  // still needs the namespace.
  const std::string space = cursor.ns;
  std::int64_t reply_id = id;
  // The cursor ends with the reply that carries its last documents, not with an extra empty one.
  // Id 0 tells the client to stop; asking for the old id again gives CursorNotFound.
  if (cursor.next >= cursor.docs.size()) {
    c.impl.cursors.erase(it);
    reply_id = 0;
  }
  return cursor_reply_of(c, space, next, reply_id, "nextBatch");
}

// erase returns how many entries it removed, which sorts each id into killed or missing. An id
// listed twice is therefore reported in both lists.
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
  // All four arrays are written even when empty; the last two are always empty here.
  for (const char* key : {"cursorsKilled", "cursorsNotFound", "cursorsAlive", "cursorsUnknown"}) {
    bson_t array;
    bson_append_array_begin(out.get(), key, -1, &array);
    // The conditional yields a temporary vector, which the const reference keeps alive until the
    // end of the loop body.
    const auto& list = std::strcmp(key, "cursorsKilled") == 0 ? killed : std::strcmp(key, "cursorsNotFound") == 0 ? missing : std::vector<std::int64_t>{};
    for (std::size_t i = 0; i < list.size(); ++i) bson_append_int64(&array, std::to_string(i).c_str(), -1, list[i]);
    bson_append_array_end(out.get(), &array);
  }
  return ok(c, std::move(out));
}

namespace {

// Looks at the first field only, and only for the presence of $map, as in {keys: {$map: ...}}.
// What the $map computes is not read: it is taken to list the document's keys.
bool arg_holds_key_map(const bson_t* projection) {
  bson_iter_t it, inner;
  return bson_iter_init(&it, projection) && bson_iter_next(&it) && BSON_ITER_HOLDS_DOCUMENT(&it) &&
         bson_iter_recurse(&it, &inner) && bson_iter_find(&inner, "$map");
}

// {_id: 7, a: 1} with the field "keys" becomes {_id: 7, keys: ["_id", "a"]}: _id is kept as a
// field and also listed as a key.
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

// {_id: 1, t: ["x", "y"]} unwound by t gives {_id: 1, t: "x"} and {_id: 1, t: "y"}, with the
// fields in their old order. A document where the field is missing, no array or an empty array
// adds nothing to out.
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

// Decides which of the two $group forms aggregate runs: one accumulator with $addToSet is enough
// to choose the set form.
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
      // substr(1) takes the "$" off the field reference: "$city" becomes "city". With several
      // $addToSet fields the last one wins.
      field = std::string(bson_iter_utf8(&acc, nullptr)).substr(1);
    }
  }
  // No input means no group, and so no document at all rather than one with an empty array.
  if (docs.empty()) return {};
  std::vector<Doc> seen;
  Doc values;
  std::size_t n = 0;
  for (const Doc& d : docs) {
    bson_iter_t v;
    if (!find_path(d.get(), field.c_str(), v)) continue;
    // Values are wrapped under the same key so that bson_equal can compare them as whole
    // documents. It compares bytes, so an int32 1 and a double 1.0 stay two values, although
    // compare_values would call them equal.
    Doc one;
    bson_append_iter(one.get(), "v", -1, &v);
    if (std::any_of(seen.begin(), seen.end(), [&](const Doc& s) { return bson_equal(s.get(), one.get()); })) continue;
    // n grows only for a value that is kept, so the array keys run 0, 1, 2 without gaps.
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
  // All three stages must speak of the same field: for "keys" that is $unwind "$keys" and keys:
  // {$addToSet: "$keys"}. Anything else returns false, and aggregate runs the stages one by one.
  if (text_of(unwind_stage.get(), "$unwind") != "$" + field) return false;
  const auto group = sub_document(group_stage.get(), "$group");
  bson_iter_t id;
  // The _id must be present and null: grouping by a value would need one union per group.
  if (!group || !bson_iter_init_find(&id, group->get(), "_id") || !BSON_ITER_HOLDS_NULL(&id)) return false;
  const auto acc = sub_document(group->get(), field.c_str());
  return acc && text_of(acc->get(), "$addToSet") == "$" + field;
}

// {a, b} and {b, c} give one document {_id: null, <field>: ["a", "b", "c"]}. The keys are held in
// a vector, not a set, to keep the order in which they were first seen.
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

}  // namespace

// Runs the pipeline over a copy of the documents: each stage replaces docs with its result, and
// what is left after the last stage goes out through a cursor. A change stream is answered before
// the loop, as it reads no documents.
Doc aggregate(Context& c) {
  const std::string coll = text_of(c.body, "aggregate");
  std::vector<Doc> docs = read_collection(c, coll);
  const std::vector<Doc> pipeline = array_documents(c.body, "pipeline");
  if (!pipeline.empty() && has(pipeline[0].get(), "$changeStream")) {
    // Nothing ever changes here: the stream stays open and empty.
    const std::int64_t id = c.impl.next_cursor++;
    // The last value sets tailing, which makes get_more answer with empty batches until
    // killCursors removes the entry.
    c.impl.cursors[id] = Cursor{ns(c, coll), {}, 0, true};
    return cursor_reply_of(c, ns(c, coll), {}, id, "firstBatch");
  }
  // Counted by index because a $project may consume the two stages after it.
  for (std::size_t at = 0; at < pipeline.size(); ++at) {
    const Doc& stage = pipeline[at];
    bson_iter_t it;
    bson_iter_init(&it, stage.get());
    if (!bson_iter_next(&it)) continue;
    const std::string op = bson_iter_key(&it);
    // Empty when the stage's value is a scalar, as in {$limit: 5}; those branches read the value
    // through it instead.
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
      // Counting nothing yields no document, not one with 0.
      docs = docs.empty() ? std::vector<Doc>{} : std::vector<Doc>{counted};
    } else if (op == "$group" && arg && group_adds_to_set(arg->get())) {
      // This branch has to come before the plain $group below, which would count the documents
      // instead of collecting values.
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
        // Documents without the field share the null group with those where it is null. As keys
        // are compared byte by byte, 1 and 1.0 form separate groups.
        if (by_field && find_path(d.get(), field.c_str(), v)) {
          bson_append_iter(key.get(), "_id", -1, &v);
        } else {
          BSON_APPEND_NULL(key.get(), "_id");
        }
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return bson_equal(e.first.get(), key.get()); });
        if (g == groups.end()) groups.emplace_back(std::move(key), 1);
        else ++g->second;
      }
      // The count goes under the name of the last field other than _id; the accumulator's
      // expression itself is not evaluated.
      std::string counter;
      bson_iter_t acc;
      bson_iter_init(&acc, arg->get());
      while (bson_iter_next(&acc)) {
        if (std::strcmp(bson_iter_key(&acc), "_id") != 0) counter = bson_iter_key(&acc);
      }
      docs.clear();
      for (auto& [key, count] : groups) {
        // The group's key document becomes the result: {_id: "a"} seen three times turns into
        // {_id: "a", n: 3}.
        if (!counter.empty()) BSON_APPEND_INT32(key.get(), counter.c_str(), count);
        docs.push_back(std::move(key));
      }
    } else if (op == "$project") {
      // at + 2 < size must be tested first, since unions_keys is given the next two stages.
      if (arg && arg_holds_key_map(arg->get()) && at + 2 < pipeline.size() &&
          unions_keys(pipeline[at + 1], pipeline[at + 2], first_key(arg->get()))) {
        // The key map, its $unwind and its $addToSet group at once: one
        // document listing the distinct keys (without a document per key).
        docs = key_union(docs, first_key(arg->get()));
        // Together with the loop's own step this passes over the $unwind and the $group, whose
        // work is done.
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
      // Replaces the target's content and creates the collection if it is new. Going through
      // change_docs() also drops the cached _id keys, so a later insert checks duplicates against
      // the new documents. docs is cleared because the reply to $out carries none.
      c.store[c.db][target].change_docs() = docs;
      docs.clear();
    } else {
      return error(40324, "Location40324", "Unrecognized pipeline stage name: '" + op + "'");
    }
  }
  // Unlike find, aggregate has its batchSize inside the cursor document.
  const auto cursor = sub_document(c.body, "cursor");
  return cursor_reply(c, ns(c, coll), std::move(docs), cursor ? integer_of(cursor->get(), "batchSize", 101) : 101, false);
}

// The filter sits under "query" here, not "filter"; without one the whole collection is counted.
Doc count_command(Context& c) {
  const std::string coll = text_of(c.body, "count");
  const auto query = sub_document(c.body, "query");
  const auto docs = filtered(read_collection(c, coll), query ? query->get() : nullptr);
  Doc out;
  BSON_APPEND_INT32(out.get(), "n", static_cast<int32_t>(docs.size()));
  return ok(c, std::move(out));
}

// Lists the values in the order they are first met; documents without the key add nothing.
// Equality is by bytes, as in add_to_set_group, so 1 and 1.0 both appear.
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

}  // namespace korvanest::tests::mongo_peer::detail
