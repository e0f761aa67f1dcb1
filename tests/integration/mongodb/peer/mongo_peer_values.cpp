/*
 * Decides which documents a filter selects, how they are ordered and which of their fields are
 * returned. Filters and sorts both look fields up with find_path, which tells a missing field from
 * a null one, and rank values with compare_values, so equality in a filter and ties in a sort
 * agree. matches walks the filter field by field, calls itself for $and and $or, and leaves
 * operator documents to operator_match. Nothing here keeps state between calls.
 */
#include "mongo_peer_values.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace korvanest::tests::mongo_peer {

namespace {

// These three types compare with each other by value; any other pair of different types is ordered
// by type alone.
bool is_number(bson_type_t t) {
  return t == BSON_TYPE_DOUBLE || t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64;
}

double number_of(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_DOUBLE: return v.value.v_double;
    case BSON_TYPE_INT32: return v.value.v_int32;
    case BSON_TYPE_INT64: return static_cast<double>(v.value.v_int64);
    default: return 0;
  }
}

// libbson turns whole documents into JSON, not single values, hence the holder. Both the text and
// the holder belong to this function and must be released on the way out.
std::string value_json(const bson_value_t& v) {
  bson_t holder = BSON_INITIALIZER;
  bson_append_value(&holder, "v", 1, &v);
  char* text = bson_as_canonical_extended_json(&holder, nullptr);
  std::string out = text ? text : "";
  bson_free(text);
  bson_destroy(&holder);
  return out;
}

// field is null when the document lacks the path. The operators that give such a document an
// answer of their own come first; the check after $ne settles the rest, so the code below it may
// dereference field.
bool operator_match(const bson_value_t* field, const char* op, const bson_iter_t& arg) {
  const bson_value_t* value = bson_iter_value(const_cast<bson_iter_t*>(&arg));
  const std::string_view o(op);
  if (o == "$exists") return (field != nullptr) == bson_iter_as_bool(&arg);
  if (o == "$in" || o == "$nin") {
    bool found = false;
    bson_iter_t item;
    if (BSON_ITER_HOLDS_ARRAY(&arg) && bson_iter_recurse(&arg, &item)) {
      while (bson_iter_next(&item)) {
        const bson_value_t* candidate = bson_iter_value(&item);
        // A missing field counts as null: {$in: [null, 3]} accepts a document without the field,
        // and $nin with the same list rejects it.
        if (field ? compare_values(*field, *candidate) == 0 : candidate->value_type == BSON_TYPE_NULL) found = true;
      }
    }
    return o == "$in" ? found : !found;
  }
  if (o == "$regex") {
    if (!field || field->value_type != BSON_TYPE_UTF8 || value->value_type != BSON_TYPE_UTF8) return false;
    // Enough for tests: a pattern without metacharacters matches as a substring.
    return std::string_view(field->value.v_utf8.str).find(value->value.v_utf8.str) != std::string_view::npos;
  }
  // Only accompanies $regex, so it must not make the document fail.
  if (o == "$options") return true;
  if (o == "$ne") return !field || compare_values(*field, *value) != 0;
  if (!field) return o == "$eq" && value->value_type == BSON_TYPE_NULL;
  const int c = compare_values(*field, *value);
  if (o == "$eq") return c == 0;
  // Ranges need two numbers or two values of one type. Otherwise "5" would pass {$gt: 3}, because
  // compare_values still orders different types.
  const bool comparable = (is_number(field->value_type) && is_number(value->value_type)) ||
                          field->value_type == value->value_type;
  if (!comparable) return false;
  if (o == "$gt") return c > 0;
  if (o == "$gte") return c >= 0;
  if (o == "$lt") return c < 0;
  if (o == "$lte") return c <= 0;
  // An unknown operator matches nothing.
  return false;
}

// The first key decides: {$gt: 1} is a condition, while {a: 1} and the empty document are values
// to compare with.
bool is_operator_document(const bson_iter_t& it) {
  bson_iter_t inner;
  if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &inner) || !bson_iter_next(&inner)) return false;
  return bson_iter_key(&inner)[0] == '$';
}

}  // namespace

// A path with a dot, such as "a.b", descends into a; one without is looked up at the top level.
// out may be read only after a true result.
bool find_path(const bson_t* doc, const char* path, bson_iter_t& out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  if (!std::strchr(path, '.')) return bson_iter_find(&it, path) && (out = it, true);
  return bson_iter_find_descendant(&it, path, &out);
}

// Only the sign of the result has a meaning. Numbers compare by value, so 1 equals 1.0; then the
// type number decides, then the value within the type. Types without a case of their own are
// compared by their JSON text, which gives a stable order but not a natural one.
int compare_values(const bson_value_t& a, const bson_value_t& b) {
  if (is_number(a.value_type) && is_number(b.value_type)) {
    const double x = number_of(a), y = number_of(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.value_type != b.value_type) return a.value_type < b.value_type ? -1 : 1;
  switch (a.value_type) {
    case BSON_TYPE_UTF8: {
      const std::string_view x(a.value.v_utf8.str, a.value.v_utf8.len), y(b.value.v_utf8.str, b.value.v_utf8.len);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case BSON_TYPE_OID: return bson_oid_compare(&a.value.v_oid, &b.value.v_oid);
    case BSON_TYPE_BOOL: return static_cast<int>(a.value.v_bool) - static_cast<int>(b.value.v_bool);
    case BSON_TYPE_DATE_TIME:
      return a.value.v_datetime < b.value.v_datetime ? -1 : a.value.v_datetime > b.value.v_datetime ? 1 : 0;
    case BSON_TYPE_NULL: return 0;
    default: {
      const std::string x = value_json(a), y = value_json(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
  }
}

// Every entry of the filter has to hold, so the first failure ends the walk. A null or empty
// filter matches everything.
bool matches(const bson_t* doc, const bson_t* filter) {
  bson_iter_t f;
  if (!filter || !bson_iter_init(&f, filter)) return true;
  while (bson_iter_next(&f)) {
    const char* key = bson_iter_key(&f);
    if (std::strcmp(key, "$and") == 0 || std::strcmp(key, "$or") == 0) {
      const bool any = key[1] == 'o';
      // $and starts true and is broken by one failure, $or starts false and is made true by one
      // match. An empty list thus passes for $and and fails for $or.
      bool result = !any;
      bson_iter_t item;
      if (bson_iter_recurse(&f, &item)) {
        while (bson_iter_next(&item)) {
          uint32_t len = 0;
          const uint8_t* data = nullptr;
          bson_iter_document(&item, &len, &data);
          bson_t sub;
          // sub only looks into the filter's own bytes, so there is nothing to destroy. Elements
          // that are no documents leave data null and are skipped.
          if (!data || !bson_init_static(&sub, data, len)) continue;
          const bool m = matches(doc, &sub);
          if (any && m) result = true;
          if (!any && !m) result = false;
        }
      }
      if (!result) return false;
      continue;
    }
    bson_iter_t field;
    const bool present = find_path(doc, key, field);
    const bson_value_t* value = present ? bson_iter_value(&field) : nullptr;
    if (is_operator_document(f)) {
      bson_iter_t op;
      bson_iter_recurse(&f, &op);
      while (bson_iter_next(&op)) {
        // All operators must hold: {$gte: 1, $lt: 5} accepts 3 and rejects 5.
        if (!operator_match(value, bson_iter_key(&op), op)) return false;
      }
    } else if (BSON_ITER_HOLDS_NULL(&f)) {
      // A null in the filter accepts both a null field and a missing one.
      if (value && value->value_type != BSON_TYPE_NULL) return false;
    } else if (!value || compare_values(*value, *bson_iter_value(&f)) != 0) {
      return false;
    }
  }
  return true;
}

// The sort is stable, so documents that tie on all keys stay in stored order, and repeated queries
// give the same result.
void sort_documents(std::vector<Doc>& docs, const bson_t* sort) {
  if (!sort || bson_count_keys(sort) == 0) return;
  std::stable_sort(docs.begin(), docs.end(), [&](const Doc& a, const Doc& b) {
    bson_iter_t s;
    bson_iter_init(&s, sort);
    while (bson_iter_next(&s)) {
      const int direction = bson_iter_as_int64(&s) < 0 ? -1 : 1;
      bson_iter_t x, y;
      const bool hx = find_path(a.get(), bson_iter_key(&s), x), hy = find_path(b.get(), bson_iter_key(&s), y);
      if (!hx && !hy) continue;
      // A missing field sorts before any value when ascending and after it when descending. If
      // only a has the field, the result is 1 * 1 < 0, false, for ascending and 1 * -1 < 0, true,
      // for descending.
      if (!hx || !hy) return (hx ? 1 : -1) * direction < 0;
      const int c = compare_values(*bson_iter_value(&x), *bson_iter_value(&y));
      if (c != 0) return c * direction < 0;
    }
    // Equal documents must compare false both ways, as std::stable_sort requires.
    return false;
  });
}

// Works in two passes, because one included field changes the rule for all others: {a: 1} keeps a
// and _id, {a: 0} keeps everything but a. _id follows its own flag in both modes, so {_id: 0, a:
// 1} leaves only a.
Doc project(const bson_t* doc, const bson_t* projection) {
  if (!projection || bson_count_keys(projection) == 0) return Doc(doc, true);
  bool inclusion = false;
  bool id_included = true;
  bson_iter_t p;
  bson_iter_init(&p, projection);
  while (bson_iter_next(&p)) {
    if (std::strcmp(bson_iter_key(&p), "_id") == 0) {
      id_included = bson_iter_as_bool(&p);
    } else if (bson_iter_as_bool(&p)) {
      inclusion = true;
    }
  }
  Doc out;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    bson_iter_t rule;
    const bool named = bson_iter_init_find(&rule, projection, key);
    bool keep;
    if (std::strcmp(key, "_id") == 0) {
      keep = id_included;
    } else if (inclusion) {
      keep = named && bson_iter_as_bool(&rule);
    } else {
      keep = !named || bson_iter_as_bool(&rule);
    }
    // Fields come out in the document's order, not the projection's.
    if (keep) bson_append_iter(out.get(), key, -1, &it);
  }
  return out;
}

}  // namespace korvanest::tests::mongo_peer
