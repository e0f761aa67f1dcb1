/*
 * Turns schema, structure, key and explain records into ordered JSON for the front end. The
 * to_json_value overloads build a tree through the static helpers above them, and since the
 * library's ordered object keeps insertion order, the order of the assignments is the order of the
 * keys in the answer. The schema tree has a second way out: write_json appends its text straight
 * to a string through the put_ and write_ helpers. Both ways have to give the same bytes, so a key
 * added, moved or made optional in one must change in the other too. No state is kept between
 * calls.
 */
#include "domain/schema_records.hpp"
#include "support/utf8.hpp"

#include <charconv>

namespace korvanest::domain {
namespace {

// For keys that are written in any case: an absent value becomes null, so the reader finds the key
// either way.
template <class T>
json or_null(const std::optional<T>& v) {
  // The parentheses matter where T is itself a JSON value, as with an index's partial filter:
  // braces could wrap the value in a one-element array instead of copying it.
  return v ? json(*v) : json(nullptr);
}

// The counterpart of or_null: an absent value adds no key at all. Swapping one for the other
// changes what the front end receives.
template <class T>
void put_if(json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

// Starts from an explicit array, so an empty list is written as [] and not as null, which a
// default-made JSON value would give.
json strings(const std::vector<std::string>& items) {
  json out = json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Picks the to_json_value overload by the item's type, so it serves SchemaTable and PlanNode
// alike; for a plan node's children this is the step that makes the writing recursive.
template <class T>
json array_of(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(to_json_value(item));
  return out;
}

// The tree form of write_schema_column: the same keys in the same order, with the first three
// always present and the rest only when set. A flag that is set to false is still written, as only
// an absent one is left out.
json schema_column(const SchemaColumn& c) {
  json out = json::object();
  out["name"] = c.name;
  out["type"] = c.type;
  out["nullable"] = c.nullable;
  put_if(out, "isPrimaryKey", c.is_primary_key);
  put_if(out, "isForeignKey", c.is_foreign_key);
  put_if(out, "isUnique", c.is_unique);
  put_if(out, "defaultValue", c.default_value);
  put_if(out, "comment", c.comment);
  put_if(out, "position", c.position);
  return out;
}

// Its text twin is the loop over foreign_keys in write_schema_table, which has to list these keys
// in the same order.
json schema_foreign_key(const SchemaForeignKey& fk) {
  json out = json::object();
  out["columns"] = strings(fk.columns);
  out["referencedTable"] = fk.referenced_table;
  out["referencedColumns"] = strings(fk.referenced_columns);
  put_if(out, "name", fk.name);
  put_if(out, "referencedSchema", fk.referenced_schema);
  return out;
}

json schema_function(const SchemaFunction& f) {
  json out = json::object();
  out["name"] = f.name;
  put_if(out, "schema", f.schema);
  // Absent and empty differ here: no list leaves the key out, while a list without entries gives
  // "parameters":[].
  if (f.parameters) out["parameters"] = strings(*f.parameters);
  put_if(out, "returnType", f.return_type);
  put_if(out, "comment", f.comment);
  return out;
}

json schema_procedure(const SchemaProcedure& p) {
  json out = json::object();
  out["name"] = p.name;
  put_if(out, "schema", p.schema);
  if (p.parameters) out["parameters"] = strings(*p.parameters);
  put_if(out, "comment", p.comment);
  return out;
}

// Unlike schema_column, this writes the full set of keys for any column, with null for what is
// absent, so that rows of the structure view have one shape.
json structure_column(const StructureColumn& c) {
  json out = json::object();
  out["name"] = c.name;
  out["dataType"] = c.data_type;
  out["nullable"] = c.nullable;
  out["defaultValue"] = or_null(c.default_value);
  out["isPrimaryKey"] = c.is_primary_key;
  out["isUnique"] = c.is_unique;
  out["isIndexed"] = c.is_indexed;
  out["isForeignKey"] = c.is_foreign_key;
  out["comment"] = or_null(c.comment);
  out["collation"] = or_null(c.collation);
  out["ordinalPosition"] = c.ordinal_position;
  out["extra"] = or_null(c.extra);
  // Has three outcomes: null when the kind is not known, otherwise one of two words. It can't go
  // through or_null, which would have to turn the enum itself into JSON instead of its name.
  if (c.default_kind) {
    out["defaultKind"] = *c.default_kind == DefaultKind::Literal ? "literal" : "expression";
  } else {
    out["defaultKind"] = nullptr;
  }
  out["autoIncrement"] = c.auto_increment;
  out["charset"] = or_null(c.charset);
  out["isGenerated"] = c.is_generated;
  out["generationExpression"] = or_null(c.generation_expression);
  out["generatedKind"] = or_null(c.generated_kind);
  out["isIdentity"] = c.is_identity;
  out["identityGeneration"] = or_null(c.identity_generation);
  out["identityOptions"] = or_null(c.identity_options);
  return out;
}

json structure_index(const StructureIndex& i) {
  json out = json::object();
  out["name"] = i.name;
  out["columns"] = strings(i.columns);
  out["isUnique"] = i.is_unique;
  out["isPrimary"] = i.is_primary;
  out["indexType"] = i.index_type;
  out["condition"] = or_null(i.condition);
  out["cardinality"] = or_null(i.cardinality);
  out["definition"] = or_null(i.definition);
  out["plainlyInlineable"] = i.plainly_inlineable;
  return out;
}

json structure_foreign_key(const StructureForeignKey& fk) {
  json out = json::object();
  out["name"] = fk.name;
  out["columns"] = strings(fk.columns);
  out["referencedTable"] = fk.referenced_table;
  out["referencedColumns"] = strings(fk.referenced_columns);
  out["onDelete"] = fk.on_delete;
  out["onUpdate"] = fk.on_update;
  out["definition"] = or_null(fk.definition);
  return out;
}

// The five lists are set to an empty array before their loops, so a table without indexes or
// triggers still answers [] for them.
json relational(const RelationalStructure& r) {
  json out = json::object();
  out["columns"] = json::array();
  for (const auto& c : r.columns) out["columns"].push_back(structure_column(c));
  out["indexes"] = json::array();
  for (const auto& i : r.indexes) out["indexes"].push_back(structure_index(i));
  out["foreignKeys"] = json::array();
  for (const auto& fk : r.foreign_keys) out["foreignKeys"].push_back(structure_foreign_key(fk));
  out["triggers"] = json::array();
  for (const auto& t : r.triggers) {
    out["triggers"].push_back(json{{"name", t.name},
                                   {"event", t.event},
                                   {"timing", t.timing},
                                   {"definition", t.definition},
                                   {"enabled", t.enabled}});
  }
  out["checkConstraints"] = json::array();
  for (const auto& c : r.check_constraints) {
    out["checkConstraints"].push_back(
        json{{"name", c.name}, {"expression", c.expression}, {"columns", strings(c.columns)}});
  }
  // Null here means there are no properties at all; a present record with nothing filled in gives
  // an object whose members are null.
  out["tableProperties"] = r.table_properties ? to_json_value(*r.table_properties) : json(nullptr);
  out["isEditable"] = r.is_editable;
  // The one key of this object that is left out when absent rather than written as null.
  if (r.row_id_column) out["rowIdColumn"] = *r.row_id_column;
  return out;
}

json inferred_field(const InferredField& f) {
  json out = json::object();
  out["name"] = f.name;
  out["path"] = f.path;
  out["fieldTypes"] = strings(f.field_types);
  out["frequency"] = f.frequency;
  out["isObject"] = f.is_object;
  out["isArray"] = f.is_array;
  out["children"] = json::array();
  // Descends into nested fields and ends at a field without children, which writes "children":[].
  // The depth of the calls equals the depth of the nesting.
  for (const auto& c : f.children) out["children"].push_back(inferred_field(c));
  out["isIndexed"] = f.is_indexed;
  out["isPrimaryKey"] = f.is_primary_key;
  return out;
}

json document(const DocumentStructure& d) {
  json out = json::object();
  out["fields"] = json::array();
  for (const auto& f : d.fields) out["fields"].push_back(inferred_field(f));
  out["indexes"] = json::array();
  for (const auto& i : d.indexes) {
    json idx = json::object();
    idx["name"] = i.name;
    idx["indexType"] = i.index_type;
    idx["keys"] = json::array();
    for (const auto& k : i.keys) {
      json key = json::object();
      key["field"] = k.field;
      // The direction is a number or a text, and the visit keeps which one it was: 1 is written as
      // 1, and a text such as "text" as a quoted string.
      std::visit([&](const auto& dir) { key["direction"] = dir; }, k.direction);
      idx["keys"].push_back(std::move(key));
    }
    idx["unique"] = i.unique;
    idx["compound"] = i.compound;
    idx["sizeBytes"] = or_null(i.size_bytes);
    idx["usageCount"] = or_null(i.usage_count);
    idx["status"] = i.status == IndexStatus::Ready ? "Ready" : "Building";
    idx["sparse"] = or_null(i.sparse);
    idx["expireAfterSeconds"] = or_null(i.expire_after_seconds);
    idx["partialFilterExpression"] = or_null(i.partial_filter_expression);
    idx["collation"] = or_null(i.collation);
    out["indexes"].push_back(std::move(idx));
  }
  out["sampleSize"] = d.sample_size;
  out["totalDocuments"] = or_null(d.total_documents);
  return out;
}

// Writes keyInfo and memory for any key, then one member for each optional part that is set.
// Presence alone decides, not the key type: a part that is set but empty is written as [], and one
// that is not set is left out.
json key_value(const KeyValueStructure& kv) {
  json out = json::object();
  // A braced list becomes a JSON object only because each entry is a pair that starts with a
  // string; an entry of another shape would turn the whole list into an array.
  out["keyInfo"] = json{{"keyType", kv.key_info.key_type}, {"encoding", kv.key_info.encoding},
                        {"ttl", kv.key_info.ttl},          {"idleTime", or_null(kv.key_info.idle_time)},
                        {"refCount", or_null(kv.key_info.ref_count)}, {"length", kv.key_info.length}};
  out["memory"] = json{{"memoryUsage", kv.memory.memory_usage},
                       {"serializedSize", or_null(kv.memory.serialized_size)},
                       {"encoding", kv.memory.encoding}};
  if (kv.fields) {
    json a = json::array();
    for (const auto& e : *kv.fields) a.push_back(json{{"field", e.field}, {"value", e.value}, {"size", e.size}});
    // Moves the finished array into the object, which spares a copy of what may be many values;
    // the local is not used afterwards.
    out["fields"] = std::move(a);
  }
  if (kv.consumer_groups) {
    json a = json::array();
    for (const auto& g : *kv.consumer_groups) {
      a.push_back(json{{"name", g.name}, {"consumers", g.consumers}, {"pending", g.pending},
                       {"lastDeliveredId", g.last_delivered_id}, {"lag", or_null(g.lag)}});
    }
    out["consumerGroups"] = std::move(a);
  }
  if (kv.list_items) {
    json a = json::array();
    for (const auto& e : *kv.list_items) a.push_back(json{{"index", e.index}, {"value", e.value}});
    out["listItems"] = std::move(a);
  }
  if (kv.set_members) {
    json a = json::array();
    for (const auto& e : *kv.set_members) a.push_back(json{{"member", e.member}});
    out["setMembers"] = std::move(a);
  }
  if (kv.sorted_set_entries) {
    json a = json::array();
    for (const auto& e : *kv.sorted_set_entries) a.push_back(json{{"member", e.member}, {"score", e.score}});
    out["sortedSetEntries"] = std::move(a);
  }
  if (kv.string_value) {
    out["stringValue"] = json{{"preview", kv.string_value->preview},
                              {"byteLength", kv.string_value->byte_length},
                              {"truncated", kv.string_value->truncated}};
    // Written only when true, so a missing "lossy" means the preview shows the text as it is
    // stored.
    if (kv.string_value->lossy) out["stringValue"]["lossy"] = true;
  }
  if (kv.stream_entries) {
    json a = json::array();
    for (const auto& e : *kv.stream_entries) {
      json fields = json::object();
      // The pairs become an object, so their order is kept but names are unique: for a=1, b=2, a=3
      // the result is {"a":3,"b":2} in shape, with the values as strings.
      for (const auto& [k, v] : e.fields) fields[k] = v;
      a.push_back(json{{"id", e.id}, {"fields", std::move(fields)}});
    }
    out["streamEntries"] = std::move(a);
  }
  return out;
}

// A JSON string as the JSON library writes it. Valid text takes the fast
// writer (the same escapes); invalid UTF-8, which only a server in a
// byte-transparent encoding can send, is left to the library so that its
// replacement characters fall where they always did.
void put_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
    return;
  }
  // The arguments ask for compact output with non-ASCII text kept as it is, like the fast writer.
  // The replace handler is needed because the default one throws on the first invalid byte, which
  // would lose the whole answer.
  out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Copies the key without escaping it, so it is fit only for plain names fixed in the code; text
// from a server goes through put_string. The comma before the key is the caller's job.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Puts the comma before each item but the first, so no trailing one has to be taken back: two
// items give ["a","b"], none gives []. The other list loops below work the same way.
void put_strings(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    put_string(out, items[i]);
  }
  out += ']';
}

// Begins with a comma, so it may only be called once the object holds a first member. The callers
// see to that by writing "name" or another fixed key first. An absent value adds nothing, not even
// the comma.
void put_optional_string(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out += ',';
  put_key(out, key);
  put_string(out, *value);
}

void put_optional_bool(std::string& out, std::string_view key, const std::optional<bool>& value) {
  if (!value) return;
  out += ',';
  put_key(out, key);
  put_bool(out, *value);
}

// The text form of schema_column. Name, type and nullable are always there, so whichever optional
// members follow, each can bring its own leading comma.
void write_schema_column(std::string& out, const SchemaColumn& c) {
  out += "{\"name\":";
  put_string(out, c.name);
  out += ",\"type\":";
  put_string(out, c.type);
  out += ",\"nullable\":";
  put_bool(out, c.nullable);
  put_optional_bool(out, "isPrimaryKey", c.is_primary_key);
  put_optional_bool(out, "isForeignKey", c.is_foreign_key);
  put_optional_bool(out, "isUnique", c.is_unique);
  put_optional_string(out, "defaultValue", c.default_value);
  put_optional_string(out, "comment", c.comment);
  if (c.position) {
    out += ",\"position\":";
    // The longest 32-bit value, -2147483648, takes 11 characters, so 16 are enough and the
    // conversion can't fail; that is why the error code is dropped. No terminating zero is
    // written, hence the append up to end.
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *c.position);
    (void)ec;
    out.append(buf, end);
  }
  out += '}';
}

// The text form of to_json_value for a SchemaTable; keep the order of the keys and the conditions
// for leaving them out in step with it.
void write_schema_table(std::string& out, const SchemaTable& t) {
  out += "{\"name\":";
  put_string(out, t.name);
  put_optional_string(out, "schema", t.schema);
  // Materialized is asked first because such a view has is_view set too; the other way round it
  // would be written as a plain "view".
  out += t.is_materialized ? ",\"type\":\"materialized_view\"" : t.is_view ? ",\"type\":\"view\"" : ",\"type\":\"table\"";
  out += ",\"columns\":[";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i) out += ',';
    write_schema_column(out, t.columns[i]);
  }
  out += ']';
  // The two lists follow different rules: indexes are left out only when absent, so an empty list
  // is written as [], whereas foreign keys are left out when there are none.
  if (t.indexes) {
    out += ",\"indexes\":";
    put_strings(out, *t.indexes);
  }
  if (!t.foreign_keys.empty()) {
    out += ",\"foreignKeys\":[";
    for (std::size_t i = 0; i < t.foreign_keys.size(); ++i) {
      const auto& fk = t.foreign_keys[i];
      if (i) out += ',';
      out += "{\"columns\":";
      put_strings(out, fk.columns);
      out += ",\"referencedTable\":";
      put_string(out, fk.referenced_table);
      out += ",\"referencedColumns\":";
      put_strings(out, fk.referenced_columns);
      put_optional_string(out, "name", fk.name);
      put_optional_string(out, "referencedSchema", fk.referenced_schema);
      out += '}';
    }
    out += ']';
  }
  put_optional_string(out, "comment", t.comment);
  out += '}';
}

// Serves both "tables" and "views", which hold records of the same type; an empty list gives [].
void write_schema_tables(std::string& out, const std::vector<SchemaTable>& tables) {
  out += '[';
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i) out += ',';
    write_schema_table(out, tables[i]);
  }
  out += ']';
}

}  // namespace

// Compares member by member, and the children compare through this same operator down the tree. A
// member added to the struct has to be added here by hand, or two fields that differ in it count
// as equal. The frequency is compared exactly, without a tolerance.
bool InferredField::operator==(const InferredField& o) const {
  return name == o.name && path == o.path && field_types == o.field_types && frequency == o.frequency &&
         is_object == o.is_object && is_array == o.is_array && children == o.children && is_indexed == o.is_indexed &&
         is_primary_key == o.is_primary_key;
}

// As with InferredField, a new member takes part only once it is named here; children are compared
// in order and to their full depth.
bool PlanNode::operator==(const PlanNode& o) const {
  return label == o.label && detail == o.detail && metrics == o.metrics && children == o.children;
}

// Used for tables and views alike through array_of. Strings go into the tree unchecked: invalid
// UTF-8 shows only when the tree is dumped, where the library throws unless it is given another
// error handler.
json to_json_value(const SchemaTable& t) {
  json out = json::object();
  out["name"] = t.name;
  put_if(out, "schema", t.schema);
  out["type"] = t.is_materialized ? "materialized_view" : t.is_view ? "view" : "table";
  out["columns"] = json::array();
  for (const auto& c : t.columns) out["columns"].push_back(schema_column(c));
  if (t.indexes) out["indexes"] = strings(*t.indexes);
  if (!t.foreign_keys.empty()) {
    out["foreignKeys"] = json::array();
    for (const auto& fk : t.foreign_keys) out["foreignKeys"].push_back(schema_foreign_key(fk));
  }
  put_if(out, "comment", t.comment);
  return out;
}

// The tree form of write_json, with the same keys and conditions. Views, functions and procedures
// are left out when absent, but written as [] when the list is there and empty.
json to_json_value(const DatabaseSchema& s) {
  json out = json::object();
  out["connectionId"] = s.connection_id;
  out["databaseName"] = s.database_name;
  out["tables"] = array_of(s.tables);
  if (s.views) out["views"] = array_of(*s.views);
  if (s.functions) {
    out["functions"] = json::array();
    for (const auto& f : *s.functions) out["functions"].push_back(schema_function(f));
  }
  if (s.procedures) {
    out["procedures"] = json::array();
    for (const auto& p : *s.procedures) out["procedures"].push_back(schema_procedure(p));
  }
  out["lastUpdated"] = s.last_updated;
  put_if(out, "version", s.version);
  return out;
}

json to_json_value(const TableInfo& t) {
  json out = json::object();
  out["name"] = t.name;
  out["schema"] = or_null(t.schema);
  out["type"] = t.type;
  out["rowCount"] = or_null(t.row_count);
  out["size"] = or_null(t.size);
  out["createdAt"] = or_null(t.created_at);
  out["updatedAt"] = or_null(t.updated_at);
  out["comment"] = or_null(t.comment);
  out["isSystem"] = t.is_system;
  out["signature"] = or_null(t.signature);
  return out;
}

json to_json_value(const DatabaseInfo& d) {
  json out = json::object();
  out["name"] = d.name;
  out["size"] = d.size;
  out["tableCount"] = d.table_count;
  out["charset"] = or_null(d.charset);
  out["collation"] = or_null(d.collation);
  out["createdAt"] = or_null(d.created_at);
  out["updatedAt"] = or_null(d.updated_at);
  return out;
}

json to_json_value(const TableProperties& p) {
  json out = json::object();
  out["engine"] = or_null(p.engine);
  out["comment"] = or_null(p.comment);
  out["owner"] = or_null(p.owner);
  out["tablespace"] = or_null(p.tablespace);
  out["collation"] = or_null(p.collation);
  out["rowCount"] = or_null(p.row_count);
  out["dataSize"] = or_null(p.data_size);
  return out;
}

// Wraps the structure in an object whose "type" tells the reader which shape "data" has.
json to_json_value(const TableStructure& s) {
  json out = json::object();
  if (const auto* r = std::get_if<RelationalStructure>(&s)) {
    out["type"] = "Relational";
    out["data"] = relational(*r);
  } else if (const auto* d = std::get_if<DocumentStructure>(&s)) {
    out["type"] = "Document";
    out["data"] = document(*d);
  } else {
    out["type"] = "KeyValue";
    // Only one alternative is left at this point, so the get succeeds. A fourth alternative added
    // to TableStructure would land here and throw, so it needs a branch of its own above.
    out["data"] = key_value(std::get<KeyValueStructure>(s));
  }
  return out;
}

// Keeps plans small by leaving out what is empty: a node with only a label "Scan" gives
// {"label":"Scan"}. Children go through array_of back into this function, so a plan is written
// from the root down.
json to_json_value(const PlanNode& n) {
  json out = json::object();
  out["label"] = n.label;
  put_if(out, "detail", n.detail);
  if (!n.metrics.empty()) {
    out["metrics"] = json::array();
    for (const auto& m : n.metrics) out["metrics"].push_back(json{{"key", m.key}, {"value", m.value}});
  }
  if (!n.children.empty()) out["children"] = array_of(n.children);
  return out;
}

json to_json_value(const ExplainResult& e) {
  // Indexed by the enum's number, so the order must match ExplainFormat: Json 0, Text 1, PlanRows
  // 2.
  static constexpr const char* formats[] = {"json", "text", "planRows"};
  json out = json::object();
  out["query"] = e.query;
  // The remainder keeps the index inside the table for a value outside the enum: 3 would read
  // "json". A fourth format needs a new name in the table and a new divisor.
  out["format"] = formats[static_cast<std::size_t>(e.format) % 3];
  out["raw"] = e.raw;
  // The tree is optional and its key is left out without it; the raw text is written in either
  // case.
  if (e.tree) out["tree"] = to_json_value(*e.tree);
  return out;
}

// Appends to the buffer and leaves what it already holds, so the schema can be placed inside a
// larger text. The caller gets the whole object, braces included.
void write_json(std::string& out, const DatabaseSchema& s) {
  // Roughly what a column takes, so that a large tree grows its buffer
  // only a few times.
  std::size_t columns = 0;
  for (const auto& t : s.tables) columns += t.columns.size();
  // For 10 tables with 100 columns in all this asks for 256 + 960 + 12800 = 14016 bytes beyond
  // what the buffer holds. It is only an estimate: views and routines are not counted, and a
  // longer text simply makes the string grow.
  out.reserve(out.size() + 256 + s.tables.size() * 96 + columns * 128);
  out += "{\"connectionId\":";
  put_string(out, s.connection_id);
  out += ",\"databaseName\":";
  put_string(out, s.database_name);
  out += ",\"tables\":";
  write_schema_tables(out, s.tables);
  if (s.views) {
    out += ",\"views\":";
    write_schema_tables(out, *s.views);
  }
  // Matches schema_function key by key: name first, since it is always there, then the optional
  // members with their own commas.
  if (s.functions) {
    out += ",\"functions\":[";
    for (std::size_t i = 0; i < s.functions->size(); ++i) {
      const auto& f = (*s.functions)[i];
      if (i) out += ',';
      out += "{\"name\":";
      put_string(out, f.name);
      put_optional_string(out, "schema", f.schema);
      if (f.parameters) {
        out += ",\"parameters\":";
        put_strings(out, *f.parameters);
      }
      put_optional_string(out, "returnType", f.return_type);
      put_optional_string(out, "comment", f.comment);
      out += '}';
    }
    out += ']';
  }
  // Like the functions, but without a return type, as in schema_procedure.
  if (s.procedures) {
    out += ",\"procedures\":[";
    for (std::size_t i = 0; i < s.procedures->size(); ++i) {
      const auto& p = (*s.procedures)[i];
      if (i) out += ',';
      out += "{\"name\":";
      put_string(out, p.name);
      put_optional_string(out, "schema", p.schema);
      if (p.parameters) {
        out += ",\"parameters\":";
        put_strings(out, *p.parameters);
      }
      put_optional_string(out, "comment", p.comment);
      out += '}';
    }
    out += ']';
  }
  // Always written, even when the text is empty, which also lets the optional version after it
  // start with a comma.
  out += ",\"lastUpdated\":";
  put_string(out, s.last_updated);
  put_optional_string(out, "version", s.version);
  out += '}';
}

// For callers that want the text on its own; it starts from an empty buffer, so the result is
// exactly one JSON object.
std::string to_json_text(const DatabaseSchema& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace korvanest::domain
